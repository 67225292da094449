#include "update/image_archive_load.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "update/package_verification.hpp"
#include "update/tar_follower.hpp"

namespace kelv {

namespace {

// What the engine reads from the archive (and from zstd) at a time.
constexpr std::size_t kArchiveChunk = 256 * 1024;
// A queue's written bytes are dropped once this many have gathered: seldom
// enough that moving the rest down costs little.
constexpr std::size_t kQueueCompaction = 1 << 20;
// docker's stream keeps this much of its end in the engine until the archive
// has been judged while the stream is no tar the engine follows (TarFollower);
// of a followed tar only its end stays back. docker never sees the end of
// its stream before the verdict either way: its watcher holds the stream
// open until the engine lets it end (SpawnOptions::stdin_writer).
constexpr std::size_t kHeldStreamTail = 64 * 1024;
// Pipes into and out of the children, where the kernel allows it.
constexpr int kArchivePipeBytes = 1 << 20;
// How long zstd's pipe may gather bytes before the engine moves them on.
constexpr int kGatherMilliseconds = 1;
// How much of the plain archive docker's input holds ahead of docker's reads,
// where the kernel allows it. docker's client reads 32 KiB at a time, and
// on a busy machine the engine may wait several milliseconds for a processor
// each time it is woken: less than this, and docker's reads find their input
// empty while the engine waits its turn, which is where most of a plain
// load's time went. A pipe holds that much only for a process with
// CAP_SYS_RESOURCE (past pipe-max-size, 1 MiB by default); where the kernel
// gives a local socket more room than a pipe (net.core.wmem_max, or
// CAP_NET_ADMIN), docker's input is such a socket, which wakes the engine
// only once docker has taken three quarters of it. A pipe is refilled only
// once docker has taken half of it (each read of a full pipe wakes its
// writer); the engine looks again after the time docker took for as much
// before, within these bounds.
constexpr int kPacedPipeBytes = 8 << 20;
constexpr std::chrono::microseconds kShortestPace{20};
constexpr std::chrono::microseconds kLongestPace{1000};

// A program that decompresses a stream from its standard input to its
// standard output (its name is also the word its errors start with), and
// the Debian package that brings it.
struct Decoder {
  const char* name;
  std::vector<std::string> args;
  const char* package;
};

const Decoder kZstd{"zstd", {"-dc", "-"}, "zstd"};

// The decoder for a compression docker load tells by a stream's first bytes.
Decoder decoder_of(StreamCompression compression) {
  switch (compression) {
    case StreamCompression::Gzip:
      return {"gzip", {"-dc"}, "gzip"};
    case StreamCompression::Bzip2:
      return {"bzip2", {"-dc"}, "bzip2"};
    case StreamCompression::Xz:
      return {"xz", {"-dc"}, "xz-utils"};
    case StreamCompression::Zstd:
      break;
  }
  return kZstd;
}

// The decoder an archive goes through: zstd for a ".zst" name; else the one
// docker load would use on it (docker_compression), so that docker gets the
// tar it would have decompressed. `head` is the archive's first bytes (up to
// kMagicBytes).
std::optional<Decoder> decoder_for(bool zstd_name, std::string_view head) {
  if (zstd_name) return kZstd;
  if (const auto compression = docker_compression(head)) return decoder_of(*compression);
  return std::nullopt;
}

// How many of the archive's first bytes decide its decoder.
constexpr std::size_t kMagicBytes = 8;

EngineError docker_load_failed(const ProcessOutput& docker) {
  return EngineError::make("docker_load_failed", command_output_text(docker.stderr_bytes));
}

EngineError archive_changed() {
  return EngineError::make("image_archive_changed", "image archive changed while it was loaded");
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes on their way into a child's standard input, written without
// blocking. The last `held` bytes stay queued until they are let go; a child
// that stops reading (EPIPE) breaks the outlet, and what is pushed after that
// goes nowhere.
class StdinOutlet {
 public:
  // A pipe whose read end becomes the child's standard input.
  Result<UniqueFd> open(std::string_view error_code) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(error_code, errno);
    fd_.reset(fds[1]);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kArchivePipeBytes);
    set_nonblocking(fds[1]);
    return UniqueFd(fds[0]);
  }

  // A pipe or, where the kernel gives a local socket more room than a pipe,
  // one end of a stream socket pair (the other, shut for writing, becomes
  // the child's standard input), holding up to `room` bytes. room() says
  // how much it holds.
  Result<UniqueFd> open_roomy(std::string_view error_code, int room) {
    KELV_TRY(UniqueFd pipe_end, open(error_code));
    (void)::fcntl(fd_.get(), F_SETPIPE_SZ, room);
    room_ = ::fcntl(fd_.get(), F_GETPIPE_SZ);
    if (room_ >= room) return pipe_end;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return pipe_end;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    // The kernel counts twice what it is asked for, and so reports it.
    const int asked = room / 2;
    if (::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &asked, sizeof asked) != 0) {
      (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    }
    int socket_room = 0;
    socklen_t length = sizeof socket_room;
    if (::getsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &socket_room, &length) != 0 ||
        socket_room <= room_ || ::shutdown(reader.get(), SHUT_WR) != 0) {
      return pipe_end;
    }
    set_nonblocking(writer.get());
    fd_ = std::move(writer);
    room_ = socket_room;
    socket_ = true;
    return reader;
  }

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  int room() const { return room_; }
  bool is_socket() const { return socket_; }
  bool broken() const { return broken_; }
  std::size_t queued() const { return queue_.size() - sent_; }
  bool wants_write() const { return fd_.valid() && queued() > held_; }

  void hold_tail(std::size_t bytes) { held_ = bytes; }
  void push(std::string_view bytes) {
    if (!fd_) return;
    if (sent_ == queue_.size()) {
      queue_.clear();
      sent_ = 0;
    } else if (sent_ >= kQueueCompaction) {
      queue_.erase(0, sent_);
      sent_ = 0;
    }
    queue_.append(bytes);
  }
  // Called just before the pipe closes at the end of a whole stream (not
  // when it is broken or closed early).
  void before_end(std::function<void()> hook) { before_end_ = std::move(hook); }
  // The whole stream is written: the reader may see its end.
  void end() {
    if (before_end_) before_end_();
    close();
  }

  // No more bytes come: the pipe is closed once the queue is written.
  void finish() {
    finished_ = true;
    close_when_done();
  }

  Result<void> write_some(std::string_view error_code) {
    while (wants_write()) {
      const ssize_t n = ::write(fd_.get(), queue_.data() + sent_, queued() - held_);
      if (n >= 0) {
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Ok{};
      if (errno != EPIPE) return os_error(error_code, errno);
      break_off();
      return Ok{};
    }
    close_when_done();
    return Ok{};
  }

  // The child stopped reading.
  void break_off() {
    broken_ = true;
    close();
  }

  void close() {
    fd_.reset();
    queue_.clear();
    queue_.shrink_to_fit();
    sent_ = 0;
  }

 private:
  void close_when_done() {
    if (fd_ && finished_ && held_ == 0 && queued() == 0) end();
  }

  UniqueFd fd_;
  std::function<void()> before_end_;
  std::string queue_;
  std::size_t sent_ = 0;
  std::size_t held_ = 0;
  bool finished_ = false;
  bool broken_ = false;
  int room_ = 0;
  bool socket_ = false;
};

// A started child and how it ended: its pidfd turns readable at its end.
struct StreamChild {
  ChildProcess process;
  UniqueFd exit_fd;
  std::optional<int> status;  // the raw wait status, once reaped
  // Once reaped, its output is read for kChildLeftOutputLimit at most: what
  // it left in its group goes with the reaping, and only a process that left
  // the group can hold the output longer. What its pipes held at the reaping
  // is its own and is read however long that takes (a docker that reads
  // slowly holds back the rest of a decoder's stream): the bytes taken from
  // each pipe once that is read.
  std::chrono::steady_clock::time_point reaped_at;
  std::uint64_t stdout_due = 0;
  std::uint64_t stderr_due = 0;
  std::uint64_t stream_due = 0;

  bool running() const { return !status.has_value(); }
};

// Everything `update load-images` runs, read and written in one loop: the
// archive read once, from its start (once more, by `sha256sum` alone, when
// the load failed before its digest was judged: run()), each chunk going to
// `sha256sum` (when a digest is expected) and to its decoder (zstd for a
// ".zst" archive, else gzip, bzip2, xz or zstd as its first bytes say) or
// straight towards docker load; the decoder's output towards docker load
// (zstd's, when its first bytes name a compression docker would undo itself,
// through the decoder of that layer first: the inner decoder); every output
// pipe drained. Every decoder is waited for and judged, the outer one first.
// Without a digest nothing needs the engine's own copy: a ".zst" archive is
// zstd's standard input itself, and the entry data of the tar going into
// docker is spliced from the archive or from zstd's pipe. The end of
// docker's stream is held back until the archive has been judged: the
// digest matched, the archive had the size the check saw, and the decoder
// (when there is one) ended well. Only then is the rest given to docker and its
// standard input let end. Otherwise docker (and the decoder, and sha256sum) are
// killed, docker seen dead, and only then is its standard input closed: a
// docker load never sees the end of a stream the engine has not let go, so
// nothing of it is loaded.
class ArchiveLoad {
 public:
  ArchiveLoad(VerifiedPackage& archive, std::optional<std::string> wanted, bool zstd_name)
      : archive_(archive), wanted_(std::move(wanted)), zstd_name_(zstd_name) {}
  // However the load ends (an exception out of run() too), docker is dead
  // before its input closes.
  ~ArchiveLoad() { end_children(); }
  ArchiveLoad(const ArchiveLoad&) = delete;
  ArchiveLoad& operator=(const ArchiveLoad&) = delete;

  // The loaded docker's output. Whatever else failed, an archive that is
  // not the one the caller named is told as such: a failure before the
  // digest was judged is answered by the digest when it does not match.
  Result<ProcessOutput> run() {
    Result<ProcessOutput> loaded = load();
    if (loaded.ok() || !wanted_ || digest_judged_ || is_digest_error(loaded.error())) {
      return loaded;
    }
    end_children();
    if (auto digest = digest_of_whole_archive();
        !digest.ok() && digest.error().code == "sha256_mismatch") {
      return std::move(digest).error();
    }
    return loaded;
  }

 private:
  Result<ProcessOutput> load() {
    KELV_CHECK(start());
    while (busy()) {
      if (auto step = step_once(); !step.ok()) return abort(std::move(step).error());
    }
    return outcome();
  }

  static bool is_digest_error(const EngineError& error) {
    return error.code == "sha256_mismatch" || starts_with(error.code, "sha256sum_");
  }

  // The digest the load did not finish, taken anew over the whole archive
  // (with docker already dead: nothing of it is loaded).
  Result<void> digest_of_whole_archive() {
    RunOptions input;
    KELV_TRY(input.stdin_fd, package_input(archive_, "sha256sum_failed"));
    KELV_TRY(const ProcessOutput digest,
             run_capture(Command("sha256sum", {"-"}), "sha256sum_unavailable", input));
    return record_digest(archive_, digest, *wanted_);
  }

  Result<void> start() {
    if (::lseek(archive_.file.get(), 0, SEEK_SET) != 0) {
      return os_error("update_package_unreadable", errno);
    }
    // A ".zst" archive without a digest needs no read of the engine's: zstd
    // reads the opened file itself, once, as its standard input, and where
    // it stopped tells whether the archive kept the size the check saw.
    // Otherwise the decoder is chosen from the very bytes that stream,
    // which go on from there: they are read once, like the rest.
    decoder_reads_archive_ = zstd_name_ && !wanted_;
    if (!decoder_reads_archive_) KELV_CHECK(read_head());
    codec_ = decoder_for(zstd_name_, head_);
    compressed_ = codec_.has_value();
    if (wanted_) {
      KELV_TRY(UniqueFd input, digest_in_.open("sha256sum_unavailable"));
      KELV_TRY(sha256sum_, start_child(Command("sha256sum", {"-"}), input.get(),
                                       "sha256sum_unavailable"));
    }
    if (compressed_) {
      UniqueFd input;
      if (!decoder_reads_archive_) {
        KELV_TRY(input, decoder_in_.open(decoder_error("unavailable")));
      }
      auto decoder = start_child(Command(codec_->name, codec_->args),
                                 decoder_reads_archive_ ? archive_.file.get() : input.get(),
                                 decoder_error("unavailable"));
      if (!decoder.ok()) return decoder_unavailable(std::move(decoder).error());
      decoder_ = std::move(decoder).value();
      if (!decoder_->process.stdout_pipe()) {
        return EngineError::make(decoder_error("pipe_failed"),
                                 std::string("failed to capture ") + codec_->name + " stdout");
      }
      decoder_out_ = std::move(decoder_->process.stdout_pipe());
      // Only where zstd reads the archive itself: where the engine reads it
      // (for the digest, or for a decoder fed from here), a pause would pace
      // those reads too.
      gathers_stream_ = ::fcntl(decoder_out_.get(), F_SETPIPE_SZ, kArchivePipeBytes) >= kArchivePipeBytes &&
                        decoder_reads_archive_;
      set_nonblocking(decoder_out_.get());
    }
    UniqueFd input;
    if (!compressed_ && !wanted_) {
      KELV_TRY(input, docker_in_.open_roomy("docker_unavailable", kPacedPipeBytes));
      docker_room_ = docker_in_.room();
      // A socket paces the engine itself (it reports room only once three
      // quarters of it are free); a pipe is paced by the engine.
      if (!docker_in_.is_socket()) docker_pipe_bytes_ = docker_room_;
    } else {
      KELV_TRY(input, docker_in_.open("docker_unavailable"));
    }
    // docker's input ends only once it is whole: until then its watcher holds
    // it open too, so that not even the engine's own death ends it early.
    KELV_TRY(docker_, start_child(Command("docker", {"load"}), input.get(), "docker_unavailable",
                                  docker_in_.fd()));
    docker_in_.before_end([this] { docker_->process.let_stdin_end(); });
    // Until the stream shows itself a tar that is followed, its last bytes
    // stay back too.
    docker_in_.hold_tail(kHeldStreamTail);
    return Ok{};
  }

  // The archive's first bytes, up to kMagicBytes; fewer only at its end.
  Result<void> read_head() {
    head_.resize(kMagicBytes);
    std::size_t got = 0;
    while (got < head_.size()) {
      const ssize_t n = ::read(archive_.file.get(), head_.data() + got, head_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("update_package_unreadable", errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    head_.resize(got);
    return Ok{};
  }

  // A decoder that could not be started. The name of a ".zst" archive
  // says it needs zstd; any other archive's bytes call for their decoder,
  // which the message names with the package that brings it.
  EngineError decoder_unavailable(EngineError error) const {
    if (!zstd_name_) return with_package_hint(std::move(error), *codec_);
    return error;
  }

  static EngineError with_package_hint(EngineError error, const Decoder& decoder) {
    error.message += std::string(": the archive is compressed with ") + decoder.name +
                     "; install the Debian package " + decoder.package;
    return error;
  }

  // "gzip_failed", ...: the error codes of the decoder of the layer inside.
  std::string inner_error(std::string_view what) const {
    return std::string(inner_codec_ ? inner_codec_->name : "decoder") + "_" + std::string(what);
  }

  // "zstd_failed", "gzip_unavailable", ...: the decoder's error codes.
  std::string decoder_error(std::string_view what) const {
    return std::string(codec_ ? codec_->name : "decoder") + "_" + std::string(what);
  }

  static Result<StreamChild> start_child(const Command& command, int stdin_fd,
                                         std::string_view error_code, int stdin_writer = -1) {
    SpawnOptions options;
    options.stdin_fd = stdin_fd;
    options.ends_with_engine = true;
    options.stdin_writer = stdin_writer;
    StreamChild child;
    KELV_TRY(child.process, spawn_process(command, options, error_code));
    child.exit_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.process.pid(), 0)));
    if (!child.exit_fd) return os_error(error_code, errno);
    for (UniqueFd* pipe : {&child.process.stdout_pipe(), &child.process.stderr_pipe()}) {
      if (*pipe) set_nonblocking(pipe->get());
    }
    return child;
  }

  // The outlet the archive's bytes go to besides the digest.
  StdinOutlet& first_reader() { return compressed_ ? decoder_in_ : docker_in_; }

  bool busy() {
    auto running = [](std::optional<StreamChild>& child) {
      return child && (child->running() || child->process.stdout_pipe() ||
                       child->process.stderr_pipe());
    };
    return running(sha256sum_) || running(decoder_) || running(inner_) || running(docker_) ||
           decoder_out_.valid() || inner_out_.valid();
  }

  // `whole`: read to its end, which must be where the check saw it. Else
  // its only reader stopped reading, and the rest is not needed.
  Result<void> end_of_archive(bool whole) {
    archive_done_ = true;
    digest_in_.finish();
    if (compressed_) decoder_in_.finish();
    if (whole && archive_bytes_ != archive_.size_bytes) return archive_changed();
    return Ok{};
  }

  // Without a digest the archive's bytes need no copy of the engine's: they
  // are spliced into zstd. Where the file system cannot splice, they are read.
  bool splices_archive() const {
    return compressed_ && !wanted_ && archive_splice_works_ && head_taken_;
  }

  Result<void> splice_archive() {
    decoder_in_full_ = false;
    if (archive_done_) return Ok{};
    if (decoder_in_.broken()) return end_of_archive(false);
    // The head goes first.
    if (decoder_in_.queued() > 0) {
      decoder_in_full_ = true;
      return Ok{};
    }
    const ssize_t n = ::splice(archive_.file.get(), nullptr, decoder_in_.fd(), nullptr,
                               static_cast<std::size_t>(kArchivePipeBytes),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      archive_bytes_ += static_cast<std::uint64_t>(n);
      return Ok{};
    }
    if (n == 0) return end_of_archive(true);
    if (errno == EINTR) return Ok{};
    if (errno == EAGAIN) {
      decoder_in_full_ = true;
      return Ok{};
    }
    if (errno == EPIPE) {
      decoder_in_.break_off();
      return Ok{};
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      archive_splice_works_ = false;
      return Ok{};
    }
    return os_error("update_package_unreadable", errno);
  }

  // The archive's next chunk, once every reader has taken the last one.
  Result<void> read_archive() {
    if (decoder_reads_archive_ || forwards_archive()) return Ok{};
    if (splices_archive()) return splice_archive();
    if (archive_done_ || digest_in_.queued() > 0 || first_reader().queued() > kHeldStreamTail) {
      return Ok{};
    }
    std::string_view chunk;
    if (!head_taken_) {
      head_taken_ = true;
      if (head_.empty()) return end_of_archive(true);
      chunk = head_;
    } else {
      ssize_t n = -1;
      do {
        n = ::read(archive_.file.get(), buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return os_error("update_package_unreadable", errno);
      if (n == 0) return end_of_archive(true);
      chunk = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    }
    archive_bytes_ += chunk.size();
    digest_in_.push(chunk);
    if (compressed_) {
      decoder_in_.push(chunk);
    } else {
      docker_in_.push(chunk.substr(0, docker_tar_.feed(chunk.data(), chunk.size())));
      release_followed_bytes();
      KELV_CHECK(refuse_compressed_stream());
    }
    return Ok{};
  }

  // docker would decompress its stream once more (a compressed stream in
  // the one the engine decompressed; of a ".zst" archive, in the layer
  // inside zstd's): the tar inside is not one the engine follows, and docker
  // load of what it would have been given decompresses only once. The load
  // ends here, before docker has any of the stream.
  Result<void> refuse_compressed_stream() const {
    if (!docker_tar_.compressed()) return Ok{};
    return EngineError::make("docker_load_failed", "image archive is compressed more than once");
  }

  // Of a tar that is followed only its end stays back (TarFollower): what comes
  // before it may all go.
  void release_followed_bytes() {
    if (docker_tar_.following() || docker_tar_.ended()) docker_in_.hold_tail(0);
  }

  // One round: waits for any descriptor that can move, then moves what it can.
  Result<void> step_once() {
    // The archive is judged after the last move before the wait, and what a
    // verdict lets go moves at once: nothing is left waiting on a wait.
    // Output whose time is over goes first, so that what it holds back is
    // judged now.
    const std::optional<std::chrono::nanoseconds> left_output = left_output_time();
    bool judged_anew = false;
    do {
      KELV_CHECK(move_bytes());
      KELV_TRY(judged_anew, judge());
    } while (judged_anew);

    std::vector<pollfd> fds;
    std::vector<std::function<Result<void>()>> actions;
    auto watch = [&](int fd, short events, std::function<Result<void>()> action) {
      fds.push_back({fd, events, 0});
      actions.push_back(std::move(action));
    };
    // The archive itself is always readable; it is read at the top of the
    // next round, so only a reader that takes its chunk keeps it moving.
    for (StdinOutlet* outlet : {&digest_in_, &decoder_in_, &inner_in_, &docker_in_}) {
      if (outlet->wants_write()) watch(outlet->fd(), POLLOUT, [] { return Result<void>(Ok{}); });
    }
    if (decoder_in_full_) watch(decoder_in_.fd(), POLLOUT, [] { return Result<void>(Ok{}); });
    if (docker_paced_) {
      // Looked at again after a moment (below).
    } else if (docker_full_ && docker_in_.is_open() && !docker_in_.wants_write()) {
      watch(docker_in_.fd(), POLLOUT, [] { return Result<void>(Ok{}); });
    } else if (compressed_ && stream_open() && !docker_in_.wants_write()) {
      watch(stream_out().get(), POLLIN, [] { return Result<void>(Ok{}); });
    }
    if (inner_ && decoder_out_) {
      if (inner_in_full_) {
        watch(inner_in_.fd(), POLLOUT, [] { return Result<void>(Ok{}); });
      } else if (!inner_in_.wants_write()) {
        watch(decoder_out_.get(), POLLIN, [] { return Result<void>(Ok{}); });
      }
    }
    for (auto* child : {&sha256sum_, &decoder_, &inner_, &docker_}) {
      if (!*child) continue;
      StreamChild& c = **child;
      const ChildPipes pipes = pipes_of(child);
      std::string* out = pipes.out;
      std::string* err = pipes.err;
      if (out && c.process.stdout_pipe()) {
        watch(c.process.stdout_pipe().get(), POLLIN,
              [&c, out] { return capture(c.process.stdout_pipe(), *out); });
      }
      if (c.process.stderr_pipe()) {
        watch(c.process.stderr_pipe().get(), POLLIN,
              [&c, err] { return capture(c.process.stderr_pipe(), *err); });
      }
      if (c.running()) watch(c.exit_fd.get(), POLLIN, [&c, pipes] { return reap(c, pipes); });
    }
    // While the next chunk can be read at once, the poll only looks.
    const bool archive_waits =
        forwards_archive() ? !docker_full_ && !docker_in_.wants_write()
        : !archive_done_ && !decoder_reads_archive_ && (splices_archive() ? !decoder_in_full_
                                             : digest_in_.queued() == 0 &&
                                                   first_reader().queued() <= kHeldStreamTail);
    if (fds.empty() && !docker_paced_) return Ok{};
    timespec pause{0, 0};
    bool bounded = archive_waits || docker_paced_;
    if (docker_paced_ && !archive_waits) pause.tv_nsec = std::chrono::nanoseconds(pace_).count();
    if (left_output && (!bounded || *left_output < std::chrono::seconds(pause.tv_sec) +
                                                       std::chrono::nanoseconds(pause.tv_nsec))) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left_output);
      pause.tv_sec = seconds.count();
      pause.tv_nsec = (*left_output - seconds).count();
      bounded = true;
    }
    int ready = -1;
    do {
      ready = ::ppoll(fds.data(), fds.size(), bounded ? &pause : nullptr, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return os_error("docker_unavailable", errno);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) KELV_CHECK(actions[i]());
    }
    return Ok{};
  }

  Result<void> move_bytes() {
    KELV_CHECK(read_archive());
    KELV_CHECK(digest_in_.write_some("sha256sum_failed"));
    KELV_CHECK(decoder_in_.write_some(decoder_error("failed")));
    KELV_CHECK(inner_in_.write_some(inner_error("failed")));
    KELV_CHECK(relay_to_inner());
    KELV_CHECK(docker_in_.write_some("docker_load_failed"));
    KELV_CHECK(forward_stream());
    return Ok{};
  }

  // The stream docker gets, as the engine takes it: the inner decoder's
  // output once there is one, else the decoder's.
  UniqueFd& stream_out() { return inner_ ? inner_out_ : decoder_out_; }
  bool stream_open() const { return inner_ ? inner_out_.valid() : decoder_out_.valid(); }

  // zstd's output of a ".zst" archive is what docker load would have got
  // from `zstd -dc`, and docker decompresses that once more itself when its
  // first bytes name a compression (docker_compression): until those first
  // bytes have come, nothing of it goes on.
  bool awaits_stream_head() const { return zstd_name_ && !stream_head_taken_; }

  // The decoded stream's first bytes, up to kMagicBytes, gathered from zstd's
  // pipe; once they are all there (or the stream ended), the layer they name
  // gets its own decoder, fed from zstd's output, whose output is followed
  // as the tar; otherwise they are the tar's first bytes.
  Result<bool> pull_stream_head() {
    char head[kMagicBytes];
    ssize_t n = ::read(decoder_out_.get(), head, kMagicBytes - stream_head_.size());
    if (n > 0) decoder_out_taken_ += static_cast<std::uint64_t>(n);
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < 0) return os_error(decoder_error("failed"), errno);
    stream_head_.append(head, static_cast<std::size_t>(n));
    if (n > 0 && stream_head_.size() < kMagicBytes) return true;
    stream_head_taken_ = true;
    if (const auto compression = docker_compression(stream_head_)) {
      KELV_CHECK(start_inner_decoder(decoder_of(*compression)));
      inner_in_.push(stream_head_);
    } else {
      KELV_CHECK(take_stream_bytes(stream_head_.data(), stream_head_.size()));
    }
    if (n == 0) end_of_decoder_output();
    return true;
  }

  Result<void> start_inner_decoder(Decoder decoder) {
    inner_codec_ = std::move(decoder);
    KELV_TRY(UniqueFd input, inner_in_.open(inner_error("unavailable")));
    auto inner = start_child(Command(inner_codec_->name, inner_codec_->args), input.get(),
                             inner_error("unavailable"));
    if (!inner.ok()) return with_package_hint(std::move(inner).error(), *inner_codec_);
    inner_ = std::move(inner).value();
    if (!inner_->process.stdout_pipe()) {
      return EngineError::make(inner_error("pipe_failed"),
                               std::string("failed to capture ") + inner_codec_->name + " stdout");
    }
    inner_out_ = std::move(inner_->process.stdout_pipe());
    (void)::fcntl(inner_out_.get(), F_SETPIPE_SZ, kArchivePipeBytes);
    set_nonblocking(inner_out_.get());
    // A pause would pace zstd's output into the inner decoder too.
    gathers_stream_ = false;
    return Ok{};
  }

  // zstd's output ended: so does the inner decoder's input, once the engine
  // has written it all.
  void end_of_decoder_output() {
    decoder_out_.reset();
    if (inner_) inner_in_.finish();
  }

  // zstd's output into the inner decoder's input, spliced pipe to pipe. An
  // inner decoder that stops reading breaks it: zstd then finds its output
  // broken too.
  Result<void> relay_to_inner() {
    inner_in_full_ = false;
    if (!inner_ || !decoder_out_) return Ok{};
    while (!inner_in_.broken() && inner_in_.queued() == 0) {
      const ssize_t n = ::splice(decoder_out_.get(), nullptr, inner_in_.fd(), nullptr,
                                 static_cast<std::size_t>(kArchivePipeBytes),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        decoder_out_taken_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        end_of_decoder_output();
        return Ok{};
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        inner_in_.break_off();
        break;
      }
      if (errno != EAGAIN) return os_error(decoder_error("failed"), errno);
      // Which side held it up: zstd's pipe has bytes, so the inner
      // decoder's is full.
      int waiting = 0;
      inner_in_full_ = ::ioctl(decoder_out_.get(), FIONREAD, &waiting) == 0 && waiting > 0;
      return Ok{};
    }
    if (inner_in_.broken()) decoder_out_.reset();
    return Ok{};
  }

  // docker's stream as the engine moves it without a copy of its own: zstd's
  // output, or the archive itself when nothing else reads it (plain, no
  // digest; its first bytes have gone the way of every chunk).
  bool forwards_stream() const { return compressed_ ? stream_open() : forwards_archive(); }
  bool forwards_archive() const { return !compressed_ && !wanted_ && head_taken_ && !archive_done_; }

  // The stream towards docker. A docker that stopped reading breaks it: zstd
  // then finds its output broken too, as it would writing straight into
  // docker. The stream goes through the tar follower: entry data is spliced
  // straight into docker's pipe, headers are read and queued, from the end
  // of the tar on nothing goes before the verdict, and what follows the
  // closing blocks is read and dropped.
  Result<void> forward_stream() {
    docker_full_ = false;
    docker_paced_ = waits_for_docker_to_drain();
    if (docker_paced_) {
      docker_full_ = true;
      return Ok{};
    }
    const std::uint64_t before = spliced_bytes_;
    while (forwards_stream() && !docker_in_.wants_write()) {
      KELV_TRY(const bool moved, pull_stream());
      if (!moved) break;
      KELV_CHECK(docker_in_.write_some("docker_load_failed"));
    }
    // zstd writes in small blocks, and waking for each one costs more than
    // the move (each splice also waits for the lock of the pipe zstd is
    // writing): while zstd's pipe gave less than half of what it holds, the
    // engine lets it fill a moment before the next move. A pipe that holds
    // a full kArchivePipeBytes takes zstd longer than that to fill.
    if (decoder_out_ && !inner_ && !docker_full_ && gathers_stream_ &&
        spliced_bytes_ - before < static_cast<std::uint64_t>(kArchivePipeBytes / 2)) {
      ::poll(nullptr, 0, kGatherMilliseconds);
    }
    // With an inner decoder its output is broken; it then breaks zstd's.
    if (docker_in_.broken()) {
      stream_out().reset();
      if (forwards_archive()) KELV_CHECK(end_of_archive(false));
    }
    return Ok{};
  }

  // docker's pipe, into which the plain archive is spliced, still holds
  // more than half of what it can: the next moves wait. The next look comes
  // after the time docker took for as much as is left above the half.
  bool waits_for_docker_to_drain() {
    if (docker_pipe_bytes_ <= 0 || !forwards_archive() || !docker_in_.is_open()) return false;
    int held = 0;
    if (::ioctl(docker_in_.fd(), FIONREAD, &held) != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    const int half = docker_pipe_bytes_ / 2;
    if (held > half && looked_held_ > held) {
      const auto taken = static_cast<double>(looked_held_ - held);
      const std::chrono::duration<double> took = now - looked_at_;
      const std::chrono::duration<double> left = took * (static_cast<double>(held - half) / taken);
      pace_ = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(left),
                         kShortestPace, kLongestPace);
    }
    looked_at_ = now;
    looked_held_ = held;
    return held > half;
  }

  // One move out of zstd's pipe or the archive; false when no more can move
  // now (nothing from zstd, or docker's pipe full: docker_full_).
  Result<bool> pull_stream() {
    if (compressed_ && awaits_stream_head()) return pull_stream_head();
    const int source = compressed_ ? stream_out().get() : archive_.file.get();
    const char* const source_error =
        compressed_ ? nullptr : "update_package_unreadable";
    const std::uint64_t skippable = docker_tar_.following() ? docker_tar_.skippable() : 0;
    ssize_t n = -1;
    if (skippable > 0 && source_splices_ && docker_in_.is_open() && docker_in_.queued() == 0) {
      const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(
          skippable, std::max(docker_room_, kArchivePipeBytes)));
      // Only the plain archive goes into a socket: from the file, which
      // sendfile moves as splice does into a pipe.
      n = docker_in_.is_socket()
              ? ::sendfile(docker_in_.fd(), source, nullptr, asked)
              : ::splice(source, nullptr, docker_in_.fd(), nullptr, asked,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) docker_tar_.skip(static_cast<std::uint64_t>(n));
      if (n > 0) spliced_bytes_ += static_cast<std::uint64_t>(n);
      if (n > 0 && !compressed_ && static_cast<std::size_t>(n) < asked) {
        // A file has every byte asked for: a short move filled docker's
        // pipe, and trying again at once would only be told so. Should it
        // have stopped short for another reason, the wait for room in
        // docker's pipe returns at once.
        archive_bytes_ += static_cast<std::uint64_t>(n);
        docker_full_ = true;
        return false;
      }
      if (n < 0 && errno == EAGAIN) {
        // Which side held it up: a file always has its bytes; zstd's pipe
        // has bytes, so docker's is full.
        int waiting = 0;
        docker_full_ = !compressed_ || (::ioctl(source, FIONREAD, &waiting) == 0 && waiting > 0);
        return false;
      }
      if (n < 0 && errno == EPIPE) {
        docker_in_.break_off();
        return true;
      }
      if (n < 0 && !compressed_ && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        source_splices_ = false;  // a file system that cannot splice: read
        return true;
      }
    } else {
      const std::size_t want = std::min(docker_tar_.wanted(), buffer_.size());
      n = ::read(source, buffer_.data(), want);
      if (n > 0) KELV_CHECK(take_stream_bytes(buffer_.data(), static_cast<std::size_t>(n)));
      if (n < 0 && errno == EAGAIN) return false;
    }
    if (n > 0) {
      (compressed_ ? *pipes_of(inner_ ? &inner_ : &decoder_).stream_taken : archive_bytes_) +=
          static_cast<std::uint64_t>(n);
      return true;
    }
    if (n == 0) {
      if (!compressed_) {
        KELV_CHECK(end_of_archive(true));
        return true;
      }
      if (inner_) {
        inner_out_.reset();
      } else {
        decoder_out_.reset();
      }
      return true;
    }
    if (errno == EINTR) return true;
    if (source_error != nullptr) return os_error(source_error, errno);
    return os_error(inner_ ? inner_error("failed") : decoder_error("failed"), errno);
  }

  // Bytes of docker's stream the engine read: through the tar follower
  // towards docker.
  Result<void> take_stream_bytes(const char* data, std::size_t size) {
    const std::size_t before_end = docker_tar_.feed(data, size);
    docker_in_.push(std::string_view(data, before_end));
    release_followed_bytes();
    return refuse_compressed_stream();
  }

  static Result<void> capture(UniqueFd& pipe, std::string& text) {
    char buffer[16384];
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Ok{};
    if (n <= 0) {
      const int error_number = errno;
      pipe.reset();
      if (n < 0) return os_error("docker_unavailable", error_number);
      return Ok{};
    }
    text.append(buffer, static_cast<std::size_t>(n));
    return Ok{};
  }

  // A child's pipes as the engine moves them: its input, where its output
  // is captured (none: not captured), and the decoded stream it writes with
  // the bytes taken from it so far (none: it writes no stream).
  struct ChildPipes {
    StdinOutlet* in = nullptr;
    std::string* out = nullptr;
    std::string* err = nullptr;
    UniqueFd* stream = nullptr;
    std::uint64_t* stream_taken = nullptr;
  };

  ChildPipes pipes_of(const std::optional<StreamChild>* child) {
    if (child == &docker_) {
      return {&docker_in_, &docker_output_.stdout_bytes, &docker_output_.stderr_bytes};
    }
    if (child == &sha256sum_) {
      return {&digest_in_, &digest_output_.stdout_bytes, &digest_output_.stderr_bytes};
    }
    if (child == &inner_) {
      return {&inner_in_, nullptr, &inner_stderr_, &inner_out_, &inner_out_taken_};
    }
    return {&decoder_in_, nullptr, &decoder_stderr_, &decoder_out_, &decoder_out_taken_};
  }

  // The count of bytes taken from `pipe` once what it holds now is read.
  static std::uint64_t due_after(const UniqueFd& pipe, std::uint64_t taken) {
    int waiting = 0;
    if (pipe && ::ioctl(pipe.get(), FIONREAD, &waiting) == 0 && waiting > 0) {
      return taken + static_cast<std::uint64_t>(waiting);
    }
    return taken;
  }

  static Result<void> reap(StreamChild& child, const ChildPipes& pipes) {
    KELV_TRY(child.status, child.process.poll_wait_status("docker_unavailable"));
    if (child.status) {
      child.exit_fd.reset();
      child.reaped_at = std::chrono::steady_clock::now();
      // It wrote nothing more after its end: what its pipes hold now is all
      // of its own that is still to be read.
      child.stdout_due = due_after(child.process.stdout_pipe(), pipes.out ? pipes.out->size() : 0);
      child.stderr_due = due_after(child.process.stderr_pipe(), pipes.err->size());
      if (pipes.stream != nullptr) child.stream_due = due_after(*pipes.stream, *pipes.stream_taken);
      // Nothing reads its input any more, as when its pipe breaks: a process
      // that left its group and holds that pipe, unread, would otherwise
      // hold the load for as long as it lives.
      if (pipes.in->is_open()) pipes.in->break_off();
    }
    return Ok{};
  }

  // Lets go of the output of each reaped child whose time for it is over,
  // and says how long the next of them may still be read.
  std::optional<std::chrono::nanoseconds> left_output_time() {
    std::optional<std::chrono::nanoseconds> soonest;
    const auto now = std::chrono::steady_clock::now();
    for (auto* child : {&sha256sum_, &decoder_, &inner_, &docker_}) {
      if (!*child || (*child)->running()) continue;
      ChildProcess& process = (*child)->process;
      if (!process.stdout_pipe() && !process.stderr_pipe()) continue;
      const auto left = (*child)->reaped_at + kChildLeftOutputLimit - now;
      if (left <= std::chrono::nanoseconds::zero()) {
        const ChildPipes pipes = pipes_of(child);
        // Its own last words are still being read: the pipe is readable
        // until they are, and the poll wakes for it.
        if ((pipes.out != nullptr && pipes.out->size() < (*child)->stdout_due) ||
            pipes.err->size() < (*child)->stderr_due) {
          continue;
        }
        process.stdout_pipe().reset();
        process.stderr_pipe().reset();
        continue;
      }
      if (!soonest || left < *soonest) soonest = left;
    }
    // A decoder's output is a stream of its own that the same processes can
    // hold: once its time is over and all the decoder wrote has been taken,
    // it ends as at its end. Until then it moves as docker takes it.
    auto stream_time = [&](const std::optional<StreamChild>& child, const UniqueFd& out,
                           std::uint64_t taken, const std::function<void()>& end) {
      if (!child || child->running() || !out) return;
      const auto left = child->reaped_at + kChildLeftOutputLimit - now;
      if (left > std::chrono::nanoseconds::zero()) {
        if (!soonest || left < *soonest) soonest = left;
      } else if (taken >= child->stream_due) {
        end();
      }
    };
    stream_time(decoder_, decoder_out_, decoder_out_taken_, [this] {
      if (inner_) {
        end_of_decoder_output();
      } else {
        decoder_out_.reset();
      }
    });
    stream_time(inner_, inner_out_, inner_out_taken_, [this] { inner_out_.reset(); });
    return soonest;
  }

  static bool ended_well(const StreamChild& child) {
    return child.status && WIFEXITED(*child.status) && WEXITSTATUS(*child.status) == 0;
  }

  // Judges what is known so far: a failure ends the load at once; a sound
  // archive lets docker's stream end. True when a verdict was reached.
  Result<bool> judge() {
    if (released_) return false;
    bool judged_anew = false;
    if (sha256sum_ && !digest_judged_ && !sha256sum_->running() &&
        !sha256sum_->process.stdout_pipe() && !sha256sum_->process.stderr_pipe()) {
      digest_output_.exit_code = ended_well(*sha256sum_) ? 0 : -1;
      if (sha256sum_->status && WIFEXITED(*sha256sum_->status)) {
        digest_output_.exit_code = WEXITSTATUS(*sha256sum_->status);
      }
      digest_judged_ = true;
      if (digest_output_.success() && (!archive_done_ || digest_in_.broken())) {
        return EngineError::make("sha256sum_failed", "sha256sum ended before the archive did");
      }
      KELV_CHECK(record_digest(archive_, digest_output_, *wanted_));
      judged_anew = true;
    }
    if (decoder_reads_archive_ && !archive_done_ && !decoder_->running()) {
      KELV_CHECK(judge_archive_read_by_decoder());
    }
    if (!archive_done_ || (sha256sum_ && !digest_judged_)) return judged_anew;
    if (compressed_) {
      // zstd is judged once it has ended and said all it had to say.
      if (decoder_->running() || decoder_out_ || decoder_->process.stderr_pipe()) return judged_anew;
      if (inner_ && (inner_->running() || inner_out_ || inner_->process.stderr_pipe())) {
        return judged_anew;
      }
      if (!ended_well(*decoder_) && !stream_broken()) {
        return EngineError::make(decoder_error("failed"), command_output_text(decoder_stderr_));
      }
      if (inner_ && !ended_well(*inner_) && !stream_broken()) {
        return EngineError::make(inner_error("failed"), command_output_text(inner_stderr_));
      }
    }
    released_ = true;
    docker_in_.hold_tail(0);
    docker_in_.push(docker_tar_.end_blocks());
    docker_in_.finish();
    return true;
  }

  // zstd read the archive to its end: where it stopped reading is the size
  // it read. A zstd that failed on an archive whose size changed (cut short
  // while it streamed) failed because of that.
  Result<void> judge_archive_read_by_decoder() {
    archive_done_ = true;
    if (!ended_well(*decoder_)) {
      struct stat now {};
      if (::fstat(archive_.file.get(), &now) == 0 &&
          static_cast<std::uint64_t>(now.st_size) != archive_.size_bytes) {
        return archive_changed();
      }
      return Ok{};
    }
    const off_t end = ::lseek(archive_.file.get(), 0, SEEK_CUR);
    if (end < 0) return os_error("update_package_unreadable", errno);
    archive_bytes_ = static_cast<std::uint64_t>(end);
    if (archive_bytes_ != archive_.size_bytes) return archive_changed();
    return Ok{};
  }

  // docker stopped reading and the decoders died of the broken pipe (the
  // one that had written all it had may have ended well): docker's own
  // outcome says what went wrong.
  bool stream_broken() const {
    const bool zstd_broken = died_of_broken_pipe(*decoder_);
    const bool inner_broken = inner_ && died_of_broken_pipe(*inner_);
    return docker_in_.broken() && (zstd_broken || inner_broken) &&
           (zstd_broken || ended_well(*decoder_)) &&
           (!inner_ || inner_broken || ended_well(*inner_));
  }

  static bool died_of_broken_pipe(const StreamChild& child) {
    return child.status && WIFSIGNALED(*child.status) && WTERMSIG(*child.status) == SIGPIPE;
  }

  EngineError abort(EngineError error) {
    end_children();
    return error;
  }

  // Ends the load: every child killed with its group, docker seen dead before
  // its standard input closes, then all reaped.
  void end_children() {
    for (auto* child : {&docker_, &inner_, &decoder_, &sha256sum_}) {
      if (*child && (*child)->running()) (*child)->process.kill(SIGKILL);
    }
    if (docker_ && docker_->running()) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(docker_->process.pid()), &info,
                      WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
    }
    docker_in_.close();
    inner_in_.close();
    decoder_in_.close();
    digest_in_.close();
    for (auto* child : {&docker_, &inner_, &decoder_, &sha256sum_}) {
      if (*child) (*child)->process.terminate();
    }
  }

  Result<ProcessOutput> outcome() {
    if (docker_->status && WIFEXITED(*docker_->status)) {
      docker_output_.exit_code = WEXITSTATUS(*docker_->status);
    }
    if (compressed_) {
      const bool docker_failed = !docker_output_.success();
      if (stream_broken() && docker_failed) return docker_load_failed(docker_output_);
      if (!ended_well(*decoder_)) {
        return EngineError::make(decoder_error("failed"), command_output_text(decoder_stderr_));
      }
      if (inner_ && !ended_well(*inner_)) {
        return EngineError::make(inner_error("failed"), command_output_text(inner_stderr_));
      }
    }
    // A docker that ended before it had the whole stream did not load it.
    if (!docker_output_.success() || !released_ || docker_in_.broken()) {
      return docker_load_failed(docker_output_);
    }
    return docker_output_;
  }

  VerifiedPackage& archive_;
  std::optional<std::string> wanted_;
  bool zstd_name_;
  // The archive's first bytes, and whether they have gone the way of every
  // chunk yet.
  std::string head_;
  bool head_taken_ = false;
  std::optional<Decoder> codec_;
  bool compressed_ = false;

  // The children's inputs come before the children: members go in the
  // reverse order, so the children are killed and reaped before their
  // inputs close, whatever the destructor above left to them.
  StdinOutlet digest_in_;
  StdinOutlet decoder_in_;
  StdinOutlet inner_in_;
  StdinOutlet docker_in_;
  std::optional<StreamChild> sha256sum_;
  std::optional<StreamChild> decoder_;
  std::optional<StreamChild> inner_;
  std::optional<StreamChild> docker_;
  UniqueFd decoder_out_;
  std::uint64_t decoder_out_taken_ = 0;  // bytes taken from decoder_out_
  // The layer inside a ".zst" archive that docker would decompress itself
  // (gzip, ...), its decoder fed from zstd's output.
  std::optional<Decoder> inner_codec_;
  UniqueFd inner_out_;
  std::uint64_t inner_out_taken_ = 0;  // bytes taken from inner_out_
  std::string inner_stderr_;
  bool inner_in_full_ = false;
  // zstd's first bytes, until they decide whether a layer is inside.
  std::string stream_head_;
  bool stream_head_taken_ = false;
  // zstd reads the opened archive itself (a ".zst" archive without a digest).
  bool decoder_reads_archive_ = false;
  // The last splice into docker's pipe found it full.
  bool docker_full_ = false;
  // The size of docker's pipe when the plain archive is spliced into it
  // (else 0), and whether waits_for_docker_to_drain() held the last round's
  // moves back: what the pipe held at its last look, when, and how long the
  // next wait is.
  int docker_pipe_bytes_ = 0;
  // How much docker's input holds (0: no more than kArchivePipeBytes asked).
  int docker_room_ = 0;
  bool docker_paced_ = false;
  int looked_held_ = 0;
  std::chrono::steady_clock::time_point looked_at_;
  std::chrono::microseconds pace_ = kShortestPace;
  // The stream's source can be spliced from (a file system that cannot
  // splice is read).
  bool source_splices_ = true;
  // zstd's pipe holds kArchivePipeBytes, so the engine may let it gather.
  bool gathers_stream_ = false;
  std::uint64_t spliced_bytes_ = 0;
  // docker's stream as a tar archive.
  TarFollower docker_tar_;
  bool archive_splice_works_ = true;
  bool decoder_in_full_ = false;

  // Every read lands here, and is queued from here.
  std::vector<char> buffer_ = std::vector<char>(kArchiveChunk);
  std::uint64_t archive_bytes_ = 0;
  bool archive_done_ = false;
  bool digest_judged_ = false;
  bool released_ = false;
  ProcessOutput digest_output_;
  ProcessOutput docker_output_;
  std::string decoder_stderr_;
};

}  // namespace

bool is_zstd_archive(std::string_view path) {
  const std::string_view name = last_component(path);
  return is_valid_utf8(name) && ends_with(name, ".zst");
}

Result<std::string> update_load_images(const Options& options) {
  KELV_TRY(const std::string path, require_arg(options, "--path"));
  const auto sha256 = arg_value(options, "--sha256");
  const bool dry_run = arg_flag(options, "--dry-run");
  if (dry_run) {
    KELV_TRY(VerifiedPackage package, verify_update_package(path, sha256));
    nlohmann::json result = update_result("load-images", dry_run, package);
    result["loaded"] = false;
    return json_dump(result);
  }
  // The file is checked without its digest here: the digest is taken while
  // the archive streams into the load, over exactly the bytes docker gets.
  KELV_TRY(VerifiedPackage package, verify_update_package(path, std::nullopt));
  std::optional<std::string> wanted;
  if (sha256 && !is_blank(*sha256)) {
    KELV_TRY(wanted, normalize_sha256(*sha256));
  }
  ArchiveLoad load(package, std::move(wanted), is_zstd_archive(path));
  KELV_TRY(ProcessOutput docker, load.run());
  nlohmann::json result = update_result("load-images", dry_run, package);
  result["loaded"] = true;
  add_program_outputs(result, docker);
  return json_dump(result);
}

}  // namespace kelv
