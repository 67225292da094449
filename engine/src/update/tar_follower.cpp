#include "update/tar_follower.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelv {

namespace {

// The most of a PAX header or long name docker's reader takes.
constexpr std::size_t kMaxSpecial = 1 << 20;
// The two zero blocks that close a tar.
constexpr std::size_t kEndBytes = 2 * TarFollower::kBlock;

// Octal as docker's reader reads it: blanks and NULs trimmed at both ends,
// then up to the first NUL; base 256 when the top bit of the first byte is
// set. Nothing when the field is not a number docker accepts.
std::optional<std::int64_t> tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    const bool negative = (static_cast<unsigned char>(field[0]) & 0x40) != 0;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(field[i]);
      if (negative) c ^= 0xff;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) > 0) return std::nullopt;
      x = x << 8 | c;
    }
    if ((x >> 63) > 0) return std::nullopt;
    return negative ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  }
  const auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (!field.empty() && blank(field.front())) field.remove_prefix(1);
  while (!field.empty() && blank(field.back())) field.remove_suffix(1);
  if (field.empty()) return 0;
  field = field.substr(0, field.find('\0'));
  std::uint64_t x = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return std::nullopt;
    if ((x >> 61) > 0) return std::nullopt;
    x = x << 3 | static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::int64_t>(x);
}

// Decimal as docker's reader reads PAX numbers: an optional sign, digits.
std::optional<std::int64_t> pax_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (x > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    x = x * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return negative ? -static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
}

std::uint64_t padded_to_blocks(std::uint64_t size) { return (size + TarFollower::kBlock - 1) / TarFollower::kBlock * TarFollower::kBlock; }

std::string_view text_until_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::optional<StreamCompression> docker_compression(std::string_view head) {
  const auto starts = [&](std::string_view magic) { return starts_with(head, magic); };
  if (starts("BZh")) return StreamCompression::Bzip2;
  if (starts(std::string_view("\x1f\x8b\x08", 3))) return StreamCompression::Gzip;
  if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return StreamCompression::Xz;
  if (starts("\x28\xb5\x2f\xfd")) return StreamCompression::Zstd;
  if (head.size() >= 8 && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50 &&
      head.substr(1, 3) == "\x2a\x4d\x18") {
    return StreamCompression::Zstd;
  }
  return std::nullopt;
}

// How many of the next bytes may pass without being looked at.
std::uint64_t TarFollower::skippable() const {
  if (state_ == State::Unfollowed) return UINT64_MAX;
  if (state_ == State::Following && capture_ == Capture::None) return data_left_;
  return 0;
}

// How many of the next bytes are looked at before anything may be skipped.
std::size_t TarFollower::wanted() const {
  if (state_ != State::Following) return SIZE_MAX;
  if (data_left_ > 0) return static_cast<std::size_t>(data_left_);  // PAX records, long name
  return kBlock - block_.size();
}

void TarFollower::skip(std::uint64_t bytes) {
  if (state_ == State::Following) data_left_ -= bytes;
}

// Takes the next bytes; returns how many of them come before the end.
std::size_t TarFollower::feed(const char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && state_ == State::Following) {
    const std::size_t n = size - used;
    if (data_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, n));
      if (capture_ != Capture::None) captured_.append(data + used, take);
      used += take;
      data_left_ -= take;
      if (data_left_ == 0 && capture_ != Capture::None && !end_capture()) {
        state_ = State::Ended;
        break;
      }
      continue;
    }
    const std::size_t before = block_.size();
    const std::size_t take = std::min(kBlock - before, n);
    block_.append(data + used, take);
    if (block_.size() < kBlock) {
      used += take;
      continue;
    }
    if (!take_block()) {
      // The end. The part of the block an earlier feed passed on is no
      // use to docker without the rest, which stays back with what follows.
      state_ = State::Ended;
      end_room_ = kEndBytes - before;
      block_.clear();
      break;
    }
    // Nothing of a stream docker would decompress goes on: what an
    // earlier feed passed of its first block is never let go either.
    if (state_ == State::Compressed) break;
    block_.clear();
    used += take;
  }
  if (state_ == State::Compressed) return used;
  if (state_ != State::Ended) return size;
  const std::size_t room = end_room_ - std::min(end_room_, end_blocks_.size());
  end_blocks_.append(data + used, std::min(room, size - used));
  return used;
}

// docker would decompress the stream itself: its first bytes, whole block
// or not, name a compression.
bool TarFollower::compressed() const {
  return state_ == State::Compressed || (!seen_block_ && docker_compression(block_));
}

bool TarFollower::checksum_ok() const {
  const auto stored = tar_number(std::string_view(block_).substr(148, 8));
  if (!stored) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block_[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// One whole block where a header (or a sparse extension) is due; false
// at the end.
bool TarFollower::take_block() {
  if (sparse_extensions_) {
    sparse_extensions_ = block_[504] != '\0';
    if (!sparse_extensions_) data_left_ = padded_to_blocks(sparse_size_);
    return true;
  }
  const bool first = !seen_block_;
  if (first && docker_compression(block_)) {
    state_ = State::Compressed;
    return true;
  }
  seen_block_ = true;
  if (block_ == std::string(kBlock, '\0')) return false;
  if (!checksum_ok()) {
    if (!first) return false;
    state_ = State::Unfollowed;
    return true;
  }
  const char type = block_[156];
  const auto size = tar_number(std::string_view(block_).substr(124, 12));
  if (!size) return false;
  switch (type) {
    case 'x':
      // Its records replace those of an earlier PAX header.
      pax_size_.reset();
      pax_path_.reset();
      return start_capture(Capture::Pax, *size);
    case 'L':
      return start_capture(Capture::LongName, *size);
    case 'g':
      if (*size < 0) return false;
      forget_entry_headers();
      data_left_ = padded_to_blocks(static_cast<std::uint64_t>(*size));
      return true;
    case 'K':
      if (*size < 0) return false;
      data_left_ = padded_to_blocks(static_cast<std::uint64_t>(*size));
      return true;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
      forget_entry_headers();
      data_left_ = 0;
      return true;
    default: {
      const std::int64_t entry = pax_size_ ? *pax_size_ : *size;
      const bool directory = type == '\0' && names_directory();
      forget_entry_headers();
      if (directory) {
        data_left_ = 0;
        return true;
      }
      if (entry < 0) return false;
      if (type == 'S' && block_[482] != '\0') {
        sparse_extensions_ = true;
        sparse_size_ = static_cast<std::uint64_t>(entry);
        return true;
      }
      data_left_ = padded_to_blocks(static_cast<std::uint64_t>(entry));
      return true;
    }
  }
}

// The data of a PAX header or a GNU long name is read, not skipped.
bool TarFollower::start_capture(Capture what, std::int64_t size) {
  if (size < 0 || size > static_cast<std::int64_t>(kMaxSpecial)) return false;
  captured_.clear();
  pad_after_capture_ =
      padded_to_blocks(static_cast<std::uint64_t>(size)) - static_cast<std::uint64_t>(size);
  data_left_ = static_cast<std::uint64_t>(size);
  capture_ = what;
  return data_left_ > 0 || end_capture();
}

// All of it read: the records taken, then its padding skipped.
bool TarFollower::end_capture() {
  const Capture what = capture_;
  capture_ = Capture::None;
  if (what == Capture::Pax && !read_pax()) return false;
  if (what == Capture::LongName) long_name_ = std::string(text_until_nul(captured_));
  captured_.clear();
  data_left_ = pad_after_capture_;
  return true;
}

// An entry's header is done with what came before it for it.
void TarFollower::forget_entry_headers() {
  pax_size_.reset();
  pax_path_.reset();
  long_name_.reset();
}

// Whether the entry's name, as docker's reader makes it, ends in "/": a
// GNU long name, else a PAX "path" (an empty one of either counts as
// none), else the header's own name behind its prefix.
bool TarFollower::names_directory() const {
  for (const auto* name : {&long_name_, &pax_path_}) {
    if (*name && !(*name)->empty()) return (*name)->back() == '/';
  }
  const std::string_view block = block_;
  const std::string_view name = text_until_nul(block.substr(0, 100));
  const std::string_view prefix = header_prefix();
  return prefix.empty() ? ends_with(name, "/") : name.empty() || ends_with(name, "/");
}

// The prefix field, where docker's reader reads one: in a USTAR or PAX
// header (155 bytes), a STAR one (131), and a GNU one whose access and
// change time fields do not read as numbers (an old writer's USTAR prefix,
// when it is ASCII).
std::string_view TarFollower::header_prefix() const {
  const std::string_view block = block_;
  const std::string_view magic = block.substr(257, 6);
  if (magic == std::string_view("ustar\0", 6)) {
    const bool star = block.substr(508, 4) == std::string_view("tar\0", 4);
    return text_until_nul(block.substr(345, star ? 131 : 155));
  }
  if (magic != "ustar " || block.substr(263, 2) != std::string_view(" \0", 2)) return {};
  const auto unreadable = [&](std::size_t at) {
    return block[at] != '\0' && !tar_number(block.substr(at, 12));
  };
  if (!unreadable(345) && !unreadable(357)) return {};
  const std::string_view prefix = text_until_nul(block.substr(345, 155));
  const bool ascii = std::all_of(prefix.begin(), prefix.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? prefix : std::string_view();
}

// The records of a PAX header, as docker's reader takes them; the last
// "size" counts. False when docker's reader refuses them.
bool TarFollower::read_pax() {
  std::string_view rest = captured_;
  std::optional<std::string_view> size_text;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    const auto length = pax_decimal(rest.substr(0, space));
    if (!length || *length < 5 || static_cast<std::uint64_t>(*length) > rest.size()) {
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(*length);
    if (n <= space + 1) return false;
    const std::string_view record = rest.substr(space + 1, n - space - 2);
    if (rest[n - 1] != '\n') return false;
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    const bool names = key == "path" || key == "linkpath" || key == "uname" || key == "gname";
    if ((names ? value : key).find('\0') != std::string_view::npos) return false;
    if (key == "size") size_text = value;
    if (key == "path") pax_path_ = std::string(value);
    rest.remove_prefix(n);
  }
  // An empty value keeps the header's own size, as docker's reader keeps
  // any header field an empty record names.
  if (size_text && !size_text->empty()) {
    const auto value = pax_decimal(*size_text);
    if (!value) return false;
    pax_size_ = *value;
  }
  return true;
}

}  // namespace kelv
