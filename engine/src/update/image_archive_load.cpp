#include "update/image_archive_load.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "update/package_verification.hpp"

namespace kelv {

namespace {

// What the engine reads from the archive (and from zstd) at a time.
constexpr std::size_t kArchiveChunk = 256 * 1024;
// A queue's written bytes are dropped once this many have gathered: seldom
// enough that moving the rest down costs little.
constexpr std::size_t kQueueCompaction = 1 << 20;
// docker's stream keeps this much of its end in the engine until the archive
// has been judged: more than the closing blocks of a tar stream (1 KiB), so
// that docker never sees a complete archive before the digest has matched.
constexpr std::size_t kHeldStreamTail = 64 * 1024;
// Pipes into and out of the children, where the kernel allows it.
constexpr int kArchivePipeBytes = 1 << 20;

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

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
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
    if (finished_ && held_ == 0 && queued() == 0) close();
  }

  UniqueFd fd_;
  std::string queue_;
  std::size_t sent_ = 0;
  std::size_t held_ = 0;
  bool finished_ = false;
  bool broken_ = false;
};

// A started child and how it ended: its pidfd turns readable at its end.
struct StreamChild {
  ChildProcess process;
  UniqueFd exit_fd;
  std::optional<int> status;  // the raw wait status, once reaped

  bool running() const { return !status.has_value(); }
};

// Everything `update load-images` runs, read and written in one loop: the
// archive read once, from its start, each chunk going to `sha256sum` (when a
// digest is expected) and to zstd (".zst") or straight towards docker load;
// zstd's output towards docker load; every output pipe drained. The end of
// docker's stream is held back until the archive has been judged: the
// digest matched, the archive had the size the check saw, and zstd (when
// there is one) ended well. Only then is the rest given to docker and its
// standard input closed. Otherwise docker (and zstd, and sha256sum) are
// killed, docker seen dead, and only then is its standard input closed: a
// docker load never sees the end of a stream the engine has not let go, so
// nothing of it is loaded.
class ArchiveLoad {
 public:
  ArchiveLoad(VerifiedPackage& archive, std::optional<std::string> wanted, bool compressed)
      : archive_(archive), wanted_(std::move(wanted)), compressed_(compressed) {}

  Result<ProcessOutput> run() {
    KELV_CHECK(start());
    while (busy()) {
      if (auto step = step_once(); !step.ok()) return abort(std::move(step).error());
    }
    return outcome();
  }

 private:
  Result<void> start() {
    if (::lseek(archive_.file.get(), 0, SEEK_SET) != 0) {
      return os_error("update_package_unreadable", errno);
    }
    if (wanted_) {
      KELV_TRY(UniqueFd input, digest_in_.open("sha256sum_unavailable"));
      KELV_TRY(sha256sum_, start_child(Command("sha256sum", {"-"}), input.get(),
                                       "sha256sum_unavailable"));
    }
    if (compressed_) {
      KELV_TRY(UniqueFd input, zstd_in_.open("zstd_unavailable"));
      KELV_TRY(zstd_, start_child(Command("zstd", {"-dc", "-"}), input.get(), "zstd_unavailable"));
      if (!zstd_->process.stdout_pipe()) {
        return EngineError::make("zstd_pipe_failed", "failed to capture zstd stdout");
      }
      zstd_out_ = std::move(zstd_->process.stdout_pipe());
      (void)::fcntl(zstd_out_.get(), F_SETPIPE_SZ, kArchivePipeBytes);
      set_nonblocking(zstd_out_.get());
      KELV_CHECK(open_hold_pipe());
    }
    KELV_TRY(UniqueFd input, docker_in_.open("docker_unavailable"));
    KELV_TRY(docker_,
             start_child(Command("docker", {"load"}), input.get(), "docker_unavailable"));
    if (!compressed_) docker_in_.hold_tail(kHeldStreamTail);
    return Ok{};
  }

  // zstd's output reaches docker by splicing, through a pipe of the engine's
  // own that keeps the held tail: the stream is moved, never copied.
  Result<void> open_hold_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return os_error("zstd_pipe_failed", errno);
    hold_out_.reset(fds[0]);
    hold_in_.reset(fds[1]);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kArchivePipeBytes);
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    hold_capacity_ = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
    // Well below the capacity, so that a full pipe always has bytes that may go.
    stream_tail_ = std::min(kHeldStreamTail, hold_capacity_ / 4);
    return Ok{};
  }

  std::size_t held_bytes() const {
    int bytes = 0;
    if (!hold_out_ || ::ioctl(hold_out_.get(), FIONREAD, &bytes) != 0) return 0;
    return static_cast<std::size_t>(bytes);
  }

  static Result<StreamChild> start_child(const Command& command, int stdin_fd,
                                         std::string_view error_code) {
    SpawnOptions options;
    options.stdin_fd = stdin_fd;
    options.ends_with_engine = true;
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
  StdinOutlet& first_reader() { return compressed_ ? zstd_in_ : docker_in_; }

  bool busy() {
    auto running = [](std::optional<StreamChild>& child) {
      return child && (child->running() || child->process.stdout_pipe() ||
                       child->process.stderr_pipe());
    };
    return running(sha256sum_) || running(zstd_) || running(docker_) || zstd_out_.valid();
  }

  // `whole`: read to its end, which must be where the check saw it. Else
  // its only reader stopped reading, and the rest is not needed.
  Result<void> end_of_archive(bool whole) {
    archive_done_ = true;
    digest_in_.finish();
    if (compressed_) zstd_in_.finish();
    if (whole && archive_bytes_ != archive_.size_bytes) return archive_changed();
    return Ok{};
  }

  // Without a digest the archive's bytes need no copy of the engine's: they
  // are spliced into zstd. Where the file system cannot splice, they are read.
  bool splices_archive() const { return compressed_ && !wanted_ && archive_splice_works_; }

  Result<void> splice_archive() {
    zstd_in_full_ = false;
    if (archive_done_) return Ok{};
    if (zstd_in_.broken()) return end_of_archive(false);
    const ssize_t n = ::splice(archive_.file.get(), nullptr, zstd_in_.fd(), nullptr,
                               static_cast<std::size_t>(kArchivePipeBytes),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      archive_bytes_ += static_cast<std::uint64_t>(n);
      return Ok{};
    }
    if (n == 0) return end_of_archive(true);
    if (errno == EINTR) return Ok{};
    if (errno == EAGAIN) {
      zstd_in_full_ = true;
      return Ok{};
    }
    if (errno == EPIPE) {
      zstd_in_.break_off();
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
    if (splices_archive()) return splice_archive();
    if (archive_done_ || digest_in_.queued() > 0 || first_reader().queued() > kHeldStreamTail) {
      return Ok{};
    }
    std::string_view chunk;
    ssize_t n = -1;
    do {
      n = ::read(archive_.file.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error("update_package_unreadable", errno);
    if (n == 0) return end_of_archive(true);
    chunk = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    archive_bytes_ += chunk.size();
    digest_in_.push(chunk);
    first_reader().push(chunk);
    return Ok{};
  }

  // One round: waits for any descriptor that can move, then moves what it can.
  Result<void> step_once() {
    // The archive is judged after the last move before the wait, and what a
    // verdict lets go moves at once: nothing is left waiting on a wait.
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
    for (StdinOutlet* outlet : {&digest_in_, &zstd_in_, &docker_in_}) {
      if (outlet->wants_write()) watch(outlet->fd(), POLLOUT, [] { return Result<void>(Ok{}); });
    }
    if (zstd_in_full_) watch(zstd_in_.fd(), POLLOUT, [] { return Result<void>(Ok{}); });
    if (compressed_) {
      const std::size_t held = held_bytes();
      if (zstd_out_ && held <= hold_capacity_ / 2) {
        watch(zstd_out_.get(), POLLIN, [] { return Result<void>(Ok{}); });
      }
      if (docker_in_.is_open() && held > (released_ ? 0 : stream_tail_)) {
        watch(docker_in_.fd(), POLLOUT, [] { return Result<void>(Ok{}); });
      }
    }
    for (auto* child : {&sha256sum_, &zstd_, &docker_}) {
      if (!*child) continue;
      StreamChild& c = **child;
      std::string* out = child == &docker_      ? &docker_output_.stdout_bytes
                         : child == &sha256sum_ ? &digest_output_.stdout_bytes
                                                : nullptr;
      std::string* err = child == &docker_      ? &docker_output_.stderr_bytes
                         : child == &sha256sum_ ? &digest_output_.stderr_bytes
                                                : &zstd_stderr_;
      if (out && c.process.stdout_pipe()) {
        watch(c.process.stdout_pipe().get(), POLLIN,
              [&c, out] { return capture(c.process.stdout_pipe(), *out); });
      }
      if (c.process.stderr_pipe()) {
        watch(c.process.stderr_pipe().get(), POLLIN,
              [&c, err] { return capture(c.process.stderr_pipe(), *err); });
      }
      if (c.running()) watch(c.exit_fd.get(), POLLIN, [&c] { return reap(c); });
    }
    // While the next chunk can be read at once, the poll only looks.
    const bool archive_waits =
        !archive_done_ && (splices_archive() ? !zstd_in_full_
                                             : digest_in_.queued() == 0 &&
                                                   first_reader().queued() <= kHeldStreamTail);
    if (fds.empty()) return Ok{};
    int ready = -1;
    do {
      ready = ::poll(fds.data(), fds.size(), archive_waits ? 0 : -1);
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
    KELV_CHECK(zstd_in_.write_some("zstd_failed"));
    KELV_CHECK(docker_in_.write_some("docker_load_failed"));
    if (compressed_) KELV_CHECK(forward_stream());
    return Ok{};
  }

  // zstd's output towards docker. A docker that stopped reading breaks the
  // stream: zstd then finds its output broken too, as it would writing
  // straight into docker.
  Result<void> forward_stream() {
    while (zstd_out_) {
      const ssize_t n = ::splice(zstd_out_.get(), nullptr, hold_in_.get(), nullptr,
                                 static_cast<std::size_t>(kArchivePipeBytes),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) continue;
      if (n == 0) {
        zstd_out_.reset();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // nothing from zstd, or the hold pipe is full
      return os_error("zstd_failed", errno);
    }
    while (docker_in_.is_open()) {
      const std::size_t held = held_bytes();
      const std::size_t keep = released_ ? 0 : stream_tail_;
      if (held <= keep) break;
      const ssize_t n = ::splice(hold_out_.get(), nullptr, docker_in_.fd(), nullptr, held - keep,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0 && errno != EPIPE) return os_error("docker_load_failed", errno);
      docker_in_.break_off();
      hold_out_.reset();
      hold_in_.reset();
      zstd_out_.reset();
    }
    if (released_ && !zstd_out_ && held_bytes() == 0) docker_in_.close();
    return Ok{};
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

  static Result<void> reap(StreamChild& child) {
    KELV_TRY(child.status, child.process.poll_wait_status("docker_unavailable"));
    if (child.status) child.exit_fd.reset();
    return Ok{};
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
    if (!archive_done_ || (sha256sum_ && !digest_judged_)) return judged_anew;
    if (compressed_) {
      // zstd is judged once it has ended and said all it had to say.
      if (zstd_->running() || zstd_out_ || zstd_->process.stderr_pipe()) return judged_anew;
      if (!ended_well(*zstd_) && !stream_broken()) {
        return EngineError::make("zstd_failed", command_output_text(zstd_stderr_));
      }
    }
    released_ = true;
    docker_in_.hold_tail(0);
    if (!compressed_) docker_in_.finish();
    return true;
  }

  // docker stopped reading and zstd died of the broken pipe: docker's own
  // outcome says what went wrong.
  bool stream_broken() const {
    return docker_in_.broken() && zstd_->status && WIFSIGNALED(*zstd_->status) &&
           WTERMSIG(*zstd_->status) == SIGPIPE;
  }

  // Ends the load: every child killed with its group, docker seen dead before
  // its standard input closes, then all reaped.
  EngineError abort(EngineError error) {
    for (auto* child : {&docker_, &zstd_, &sha256sum_}) {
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
    zstd_in_.close();
    digest_in_.close();
    for (auto* child : {&docker_, &zstd_, &sha256sum_}) {
      if (*child) (*child)->process.terminate();
    }
    return error;
  }

  Result<ProcessOutput> outcome() {
    if (docker_->status && WIFEXITED(*docker_->status)) {
      docker_output_.exit_code = WEXITSTATUS(*docker_->status);
    }
    if (compressed_) {
      const bool docker_failed = !docker_output_.success();
      if (stream_broken() && docker_failed) return docker_load_failed(docker_output_);
      if (!ended_well(*zstd_)) {
        return EngineError::make("zstd_failed", command_output_text(zstd_stderr_));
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
  bool compressed_;

  std::optional<StreamChild> sha256sum_;
  std::optional<StreamChild> zstd_;
  std::optional<StreamChild> docker_;
  StdinOutlet digest_in_;
  StdinOutlet zstd_in_;
  StdinOutlet docker_in_;
  UniqueFd zstd_out_;
  UniqueFd hold_in_;
  UniqueFd hold_out_;
  std::size_t hold_capacity_ = 0;
  std::size_t stream_tail_ = kHeldStreamTail;
  bool archive_splice_works_ = true;
  bool zstd_in_full_ = false;

  // Every read lands here, and is queued from here.
  std::vector<char> buffer_ = std::vector<char>(kArchiveChunk);
  std::uint64_t archive_bytes_ = 0;
  bool archive_done_ = false;
  bool digest_judged_ = false;
  bool released_ = false;
  ProcessOutput digest_output_;
  ProcessOutput docker_output_;
  std::string zstd_stderr_;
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
