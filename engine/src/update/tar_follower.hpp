// docker load's stream read as docker's own tar reader reads it, without
// keeping it: where the tar ends for docker, and whether docker would
// decompress the stream first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv {

// A compression docker load tells by a stream's first bytes.
enum class StreamCompression { Gzip, Bzip2, Xz, Zstd };

// The compression docker load would take `head` (a stream's first bytes)
// for: gzip, bzip2, xz, zstd, or a skippable zstd frame, of which it wants
// 8 bytes; none for any other stream.
std::optional<StreamCompression> docker_compression(std::string_view head);

// Follows docker's stream as a tar archive, as docker load's tar reader
// does, to find where the archive ends for docker: the first all-zero block
// where a header is due. docker load needs nothing after that block (and
// the one after it) to load the images, nor the end of its stream, so that
// block is docker's real end of stream: it is kept back until the archive
// has been judged, with whatever follows it. What follows the two closing
// blocks is never given to docker (it reads no further anyway).
//
// Sizes are taken as docker's reader takes them: the octal or base-256 size
// field, a "size" record of a preceding PAX header, no data for links,
// devices, directories and FIFOs, nor for an old-style entry (type NUL)
// whose name ends in "/" (a directory to docker's reader: the name as it
// makes it, from a GNU long name, a PAX "path" or the header's prefix and
// name fields), the extension blocks of an old GNU sparse header. A header
// it cannot read (bad checksum, bad number, bad PAX records) is taken as
// the end too: docker fails there or never gets it before the verdict. A
// PAX record with an empty value keeps what the header itself says.
// A stream whose first block is no tar header at all is passed on
// unfollowed: it is no tar docker reads (a compressed archive reaches
// docker decompressed, as a tar that is followed). But a stream docker
// would decompress again (its first bytes name a compression,
// docker_compression) holds a tar that is not followed: nothing of it goes
// on (compressed()).
//
// The caller moves the stream in turns: up to skippable() bytes that need
// no look (entry data) are passed on as they are and counted with skip();
// any other bytes go through feed(), at most wanted() of them at a time
// when the caller can choose.
class TarFollower {
 public:
  static constexpr std::size_t kBlock = 512;

  // How many of the next bytes may pass without being looked at.
  std::uint64_t skippable() const;
  // How many of the next bytes are looked at before anything may be skipped.
  std::size_t wanted() const;
  // The next `bytes` passed without a look (no more than skippable()).
  void skip(std::uint64_t bytes);
  // Takes the next bytes; returns how many of them come before the end.
  std::size_t feed(const char* data, std::size_t size);
  bool ended() const { return state_ == State::Ended; }
  // docker would decompress the stream itself: its first bytes, whole block
  // or not, name a compression.
  bool compressed() const;
  // The stream is a tar being followed: its first header has been read.
  bool following() const { return state_ == State::Following && seen_block_; }
  // What stays back from the end on: the rest of the end block and the
  // block after it, as far as they came.
  const std::string& end_blocks() const { return end_blocks_; }

 private:
  enum class State { Following, Unfollowed, Ended, Compressed };
  // What the data being read is kept for: the records of a PAX header, or
  // a GNU long name.
  enum class Capture { None, Pax, LongName };

  bool checksum_ok() const;
  bool take_block();
  bool start_capture(Capture what, std::int64_t size);
  bool end_capture();
  void forget_entry_headers();
  bool names_directory() const;
  std::string_view header_prefix() const;
  bool read_pax();

  State state_ = State::Following;
  std::uint64_t data_left_ = 0;  // data (and padding) before the next header
  std::string block_;            // the header block gathered so far
  bool seen_block_ = false;
  std::size_t end_room_ = 2 * kBlock;
  Capture capture_ = Capture::None;
  std::string captured_;
  std::uint64_t pad_after_capture_ = 0;
  // What the headers before an entry's own say for it.
  std::optional<std::int64_t> pax_size_;
  std::optional<std::string> pax_path_;
  std::optional<std::string> long_name_;
  bool sparse_extensions_ = false;
  std::uint64_t sparse_size_ = 0;
  std::string end_blocks_;
};

}  // namespace kelv
