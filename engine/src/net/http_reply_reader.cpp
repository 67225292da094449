#include "net/http_reply_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "net/http_client.hpp"

namespace kelv {

namespace {

// True when a Transfer-Encoding value lists the chunked coding.
bool lists_chunked(std::string_view value) {
  for (const auto& coding : split(value, ',')) {
    if (to_lower_ascii(trim_unicode(coding)) == "chunked") return true;
  }
  return false;
}

// A head is taken this much at a time: it holds the lines it keeps and one
// such piece, however large the reads that bring it.
constexpr std::size_t kHeadPieceBytes = 1024;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::uint16_t http_last_status(std::string_view head) {
  std::uint16_t status = 0;
  for (const auto& line : split_lines(head)) {
    if (line.starts_with("HTTP/")) status = parse_status_line(line);
  }
  return status;
}

std::string HttpReplyReader::take(std::string_view piece) {
  while (!head_done_ && piece.size() > kHeadPieceBytes) {
    if (std::string error = take(piece.substr(0, kHeadPieceBytes)); !error.empty()) return error;
    piece.remove_prefix(kHeadPieceBytes);
  }
  if (head_done_) return take_body(piece);
  head_.append(piece);
  for (;;) {
    if (std::string error = scan_head(); !error.empty() || !head_done_) return error;
    std::string rest = head_.substr(head_end_);  // the start of the body
    // The head without its blank line and the line end before it.
    head_.resize(head_end_ - 2);
    if (!head_.empty() && head_.back() == '\n') head_.pop_back();
    if (!head_.empty() && head_.back() == '\r') head_.pop_back();
    const std::uint16_t status = http_last_status(head_);
    // Only the interim replies servers send (100, 102, 103) are skipped; a
    // stream under another 1xx head is read as that reply.
    if (status != 100 && status != 102 && status != 103) {
      read_framing();
      // These replies have no body, whatever their head announces.
      if (status == 204 || status == 304) {
        framing_ = Framing::Plain;
        length_ = 0;
        return "";
      }
      return take_body(rest);
    }
    // An interim reply (100 Continue, 103 Early Hints): the real one
    // follows. Its bytes still count toward the head's bound; it stands as
    // the reply when the stream ends before another head.
    interim_head_ = std::move(head_);
    head_ = std::move(rest);
    scanned_ = 0;
    line_start_ = 0;
    line_dropped_ = 0;
    head_end_ = 0;
    after_crlf_ = false;
    head_done_ = false;
  }
}

bool HttpReplyReader::complete() const {
  if (!head_done_) return false;
  if (framing_ == Framing::Chunked) return chunk_state_ == ChunkState::Done;
  return length_ && body_bytes_ == *length_;
}

std::string HttpReplyReader::finish() {
  if (!head_done_ && !interim_head_.empty() && head_.empty()) {
    head_ = std::move(interim_head_);
    head_done_ = true;
    length_ = 0;
  }
  if (!head_done_) return "";
  if (framing_ == Framing::Chunked) {
    if (chunk_state_ == ChunkState::Trailer || chunk_state_ == ChunkState::Done) return "";
    return "response body ended inside a chunk";
  }
  if (length_ && body_bytes_ < *length_) {
    return "response body ended early: got " + std::to_string(body_bytes_) + " of " +
           std::to_string(*length_) + " bytes";
  }
  end_piece();
  return "";
}

std::string HttpReplyReader::bound(std::string text) {
  over_bound_ = true;
  return text;
}

// The head ends at its first empty line after a line ended by CR LF (the
// first CR LF CR LF). A reader that hands its body on keeps of the head only
// the lines it is read for (status lines, the framing and the content type),
// so that a long head costs it no more than a short one: a line it does not
// read goes as soon as its name shows it, before its end, only counted
// toward the bounds. The lines kept move down over the ones let go once per
// piece, so that a head of many short lines costs no more time than one.
std::string HttpReplyReader::scan_head() {
  std::size_t kept = line_start_;  // the kept lines before the current one end here
  for (; scanned_ < head_.size(); ++scanned_) {
    if (head_[scanned_] != '\n') continue;
    const std::size_t end = scanned_ + 1;
    head_seen_ += end - line_start_ + line_dropped_;
    const bool crlf = scanned_ > line_start_ && head_[scanned_ - 1] == '\r';
    if (crlf && scanned_ - line_start_ + line_dropped_ == 1 && after_crlf_) {
      head_.erase(kept, line_start_ - kept);
      head_done_ = true;
      head_end_ = end - (line_start_ - kept);
      return "";
    }
    if (head_line_length(scanned_) > kHttpMaxLineBytes) {
      return bound(http_line_too_long_text("response header line"));
    }
    if (head_seen_ > kHttpMaxHeadBytes) return bound(http_head_too_large_text());
    after_crlf_ = crlf;
    const bool dropped = line_dropped_ > 0;
    line_dropped_ = 0;
    if (sink_ == nullptr || line_start_ == 0 ||
        (!dropped && head_line_is_read(line_start_, scanned_))) {
      std::copy(head_.begin() + static_cast<std::ptrdiff_t>(line_start_),
                head_.begin() + static_cast<std::ptrdiff_t>(end),
                head_.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - line_start_;
    }
    line_start_ = end;
  }
  if (head_line_length(head_.size()) > kHttpMaxLineBytes) {
    return bound(http_line_too_long_text("response header line"));
  }
  if (head_seen_ + (head_.size() - line_start_) + line_dropped_ > kHttpMaxHeadBytes) {
    return bound(http_head_too_large_text());
  }
  // The line not ended yet: once it cannot be one that is read, only its
  // last byte stays (a CR there may begin its line end).
  std::size_t from = line_start_;
  if (sink_ != nullptr && line_start_ > 0 && head_.size() > line_start_ + 1 &&
      (line_dropped_ > 0 || !head_line_may_be_read(line_start_))) {
    line_dropped_ += head_.size() - 1 - line_start_;
    from = head_.size() - 1;
  }
  std::copy(head_.begin() + static_cast<std::ptrdiff_t>(from), head_.end(),
            head_.begin() + static_cast<std::ptrdiff_t>(kept));
  head_.resize(kept + (head_.size() - from));
  line_start_ = kept;
  scanned_ = head_.size();
  return "";
}

namespace {

// The names of the header lines a reader that hands its body on looks at.
constexpr std::string_view kReadHeaderNames[] = {"transfer-encoding", "content-length",
                                                 "content-type"};
constexpr std::size_t kLongestReadHeaderName = 17;  // "transfer-encoding"

bool is_read_header_name(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  return std::find(std::begin(kReadHeaderNames), std::end(kReadHeaderNames), lower) !=
         std::end(kReadHeaderNames);
}

}  // namespace

// Whether the head line from `start` to the line feed at `lf` is one a
// reader looks at.
bool HttpReplyReader::head_line_is_read(std::size_t start, std::size_t lf) const {
  const std::string_view line = std::string_view(head_).substr(start, lf - start);
  if (line.starts_with("HTTP/")) return true;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return is_read_header_name(line.substr(0, colon));
}

// Whether the head line from `start`, not ended yet, can still turn out to
// be one a reader looks at.
bool HttpReplyReader::head_line_may_be_read(std::size_t start) const {
  const std::string_view line = std::string_view(head_).substr(start);
  constexpr std::string_view kStatus = "HTTP/";
  if (line.starts_with(kStatus) || kStatus.starts_with(line)) return true;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size() <= kLongestReadHeaderName;
  return is_read_header_name(line.substr(0, colon));
}

// The length of the head line that ends (or, so far, runs up to) `end`,
// without a CR before that point.
std::size_t HttpReplyReader::head_line_length(std::size_t end) const {
  std::size_t length = end - line_start_ + line_dropped_;
  if (length > 0 && head_[end - 1] == '\r') --length;
  return length;
}

// Chunked framing when a Transfer-Encoding header lists it (a Content-Length
// is then ignored), else the first Content-Length.
void HttpReplyReader::read_framing() {
  bool length_seen = false;
  for (const auto& line : split_lines(head_)) {
    if (auto codings = header_value(line, "transfer-encoding")) {
      if (lists_chunked(*codings)) framing_ = Framing::Chunked;
    } else if (!length_seen) {
      if (auto value = header_value(line, "content-length")) {
        length_seen = true;
        length_ = parse_content_length(*value);
      }
    }
  }
  if (framing_ == Framing::Chunked) length_.reset();
}

std::string HttpReplyReader::take_body(std::string_view piece) {
  if (framing_ == Framing::Chunked) return take_chunked(piece);
  if (length_) {
    // Bytes after the announced length are not part of the body.
    const std::uint64_t left = *length_ - body_bytes_;
    if (piece.size() > left) piece = piece.substr(0, static_cast<std::size_t>(left));
  }
  std::string error = append_body(piece);
  if (error.empty() && complete()) end_piece();
  return error;
}

// Adds decoded body bytes within the limit: held, or handed to the sink.
std::string HttpReplyReader::append_body(std::string_view bytes) {
  if (bytes.empty()) return "";
  if (limit_ && bytes.size() > *limit_ - body_bytes_) {
    return bound(http_body_too_large_text(*limit_));
  }
  body_bytes_ += bytes.size();
  if (sink_ != nullptr) {
    piece_open_ = true;
    sink_->body_part(bytes);
    return "";
  }
  reserve_body(bytes.size());
  body_.append(bytes);
  return "";
}

void HttpReplyReader::end_piece() {
  if (sink_ == nullptr || !piece_open_) return;
  piece_open_ = false;
  sink_->body_piece_end();
}

// A large body under a limit gets its room at once (the allocation is
// touched only as it fills) instead of doubling, which would hold two copies
// near the limit. A body without a limit grows as it arrives, so an
// announced length that never comes costs nothing.
void HttpReplyReader::reserve_body(std::size_t more) {
  constexpr std::size_t kSmallBody = std::size_t{1} << 20;
  if (!limit_ || body_.size() + more <= kSmallBody) return;
  std::size_t want = *limit_;
  if (length_ && *length_ < want) want = static_cast<std::size_t>(*length_);
  if (body_.capacity() < want) body_.reserve(want);
}

// Gathers one line of chunked framing from `piece` into line_; true when it
// is whole, its line end taken and removed. Longer than `max` (without its
// line end): `too_long` goes to `error`.
bool HttpReplyReader::take_line(std::string_view& piece, std::size_t max,
                                const std::string& too_long, std::string& error) {
  const std::size_t lf = piece.find('\n');
  const bool whole = lf != std::string_view::npos;
  const std::size_t take = whole ? lf + 1 : piece.size();
  line_.append(piece.substr(0, take));
  piece.remove_prefix(take);
  std::size_t length = line_.size() - (whole ? 1 : 0);
  if (length > 0 && line_[length - 1] == '\r') --length;
  if (length > max) {
    error = too_long;
    return false;
  }
  if (whole) line_.resize(length);
  return whole;
}

std::string HttpReplyReader::take_chunked(std::string_view piece) {
  static const std::string kSizeLineTooLong = http_line_too_long_text("chunk size line");
  static const std::string kTrailerLineTooLong = http_line_too_long_text("response trailer line");
  static const std::string kNoLineEnd = "response chunk is not followed by its line end";
  std::string error;
  while (!piece.empty() && chunk_state_ != ChunkState::Done) {
    switch (chunk_state_) {
      case ChunkState::SizeLine: {
        if (!take_line(piece, kHttpMaxLineBytes, kSizeLineTooLong, error)) {
          return error.empty() ? error : bound(error);
        }
        // The size, then maybe ";" and extensions, which are skipped. A blank
        // line before a size is skipped too.
        if (trim_blanks(line_).empty()) {
          line_.clear();
          break;
        }
        const std::string_view text = std::string_view(line_).substr(0, line_.find(';'));
        const auto size = parse_chunk_size(trim_blanks(text));
        if (!size.ok()) return "response chunk size is not a 64-bit hexadecimal number";
        chunk_left_ = size.value();
        chunk_state_ = chunk_left_ == 0 ? ChunkState::Trailer : ChunkState::Data;
        line_.clear();
        break;
      }
      case ChunkState::Data: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, piece.size()));
        if (error = append_body(piece.substr(0, take)); !error.empty()) return error;
        piece.remove_prefix(take);
        chunk_left_ -= take;
        if (chunk_left_ == 0) {
          end_piece();
          chunk_state_ = ChunkState::DataEnd;
        }
        break;
      }
      case ChunkState::DataEnd:
        // Only CR LF (or a bare LF) may follow a chunk's data.
        if (!take_line(piece, 0, kNoLineEnd, error)) return error;
        chunk_state_ = ChunkState::SizeLine;
        break;
      case ChunkState::Trailer:
        if (!take_line(piece, kHttpMaxLineBytes, kTrailerLineTooLong, error)) {
          return error.empty() ? error : bound(error);
        }
        if (line_.empty()) chunk_state_ = ChunkState::Done;  // trailer fields are skipped
        line_.clear();
        break;
      case ChunkState::Done:
        break;
    }
  }
  return "";
}

}  // namespace kelv
