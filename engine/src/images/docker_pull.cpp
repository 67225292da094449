#include "images/docker_pull.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/docker_words.hpp"
#include "core/text.hpp"
#include "core/thread_failure.hpp"
#include "images/progress_log.hpp"

namespace kelv {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kPendingCapacity = 256;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

EngineError thread_start_failed(const std::system_error& error) {
  return EngineError::make("thread_start_failed",
                           std::string("cannot start a docker pull reader thread: ") + error.what());
}

// A reader thread shares its collector and the failure it may leave with the
// waiting thread; the shared ownership keeps them alive even when the
// waiting thread has to give up first. A reader that fails (a line too long
// for the memory left) closes its pipe, which ends the pull at its next write.
std::thread start_reader(UniqueFd fd, std::shared_ptr<StreamCollector> collector,
                         std::shared_ptr<ThreadFailure> failure, std::string_view label) {
  return std::thread([fd = std::move(fd), collector = std::move(collector), failure = std::move(failure),
                      label]() mutable {
    run_keeping_failure(*failure, [&] { read_stream_with_progress(std::move(fd), *collector, label); });
  });
}

std::string copy_out(StreamCollector& collector) {
  std::lock_guard<std::mutex> lock(collector.mutex);
  return collector.bytes;
}

}  // namespace

void emit_stream_chunk(StreamCollector& collector, std::string& pending, std::string_view label) {
  if (pending.empty()) return;
  std::string line = utf8_lossy(pending);
  pending.clear();
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && is_line_end(line[begin])) ++begin;
  while (end > begin && is_line_end(line[end - 1])) --end;
  line = line.substr(begin, end - begin);
  if (trim_unicode(line).empty()) return;

  std::string echo = "docker pull ";
  echo += label;
  echo += " | ";
  echo += line;
  print_progress_line(echo);

  std::lock_guard<std::mutex> lock(collector.mutex);
  collector.bytes += line;
  collector.bytes.push_back('\n');
}

void read_stream_with_progress(UniqueFd fd, StreamCollector& collector, std::string_view label) {
  std::string pending;
  pending.reserve(kPendingCapacity);
  char buffer[kReadBufferSize];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or a read error (dropped)
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (is_line_end(c)) {
        emit_stream_chunk(collector, pending, label);
      } else {
        pending.push_back(c);
      }
    }
  }
  emit_stream_chunk(collector, pending, label);
}

Result<ProcessOutput> docker_pull_image(std::string_view image) {
  KELV_CHECK(check_image_word(image));
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Pipe;
  spawn.stderr_mode = ChildStream::Pipe;
  // A pull can run for many minutes; it must not go on once the engine is
  // killed or interrupted.
  spawn.ends_with_engine = true;
  KELV_TRY(ChildProcess child,
           spawn_process(Command("docker", {"pull", std::string(image)}), spawn, "docker_unavailable"));

  auto out_collector = std::make_shared<StreamCollector>();
  auto err_collector = std::make_shared<StreamCollector>();
  auto failure = std::make_shared<ThreadFailure>();
  std::thread out_reader;
  std::thread err_reader;
  // The pull is given up: its child is killed and reaped, the reader that
  // did start ends at the closed pipe on its own.
  auto give_up = [&] {
    child.terminate();
    if (out_reader.joinable()) out_reader.detach();
  };
  try {
    if (child.stdout_pipe()) {
      out_reader = start_reader(std::move(child.stdout_pipe()), out_collector, failure, "stdout");
    }
    if (child.stderr_pipe()) {
      err_reader = start_reader(std::move(child.stderr_pipe()), err_collector, failure, "stderr");
    }
  } catch (const std::system_error& error) {
    give_up();
    return thread_start_failed(error);
  } catch (...) {
    give_up();
    throw;
  }

  auto waited = child.wait("docker_wait_failed");
  if (!waited.ok()) {
    if (out_reader.joinable()) out_reader.detach();
    if (err_reader.joinable()) err_reader.detach();
    return std::move(waited).error();
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  failure->rethrow_if_failed();

  ProcessOutput output;
  output.exit_code = *waited;
  output.stdout_bytes = copy_out(*out_collector);
  output.stderr_bytes = copy_out(*err_collector);
  return output;
}

}  // namespace kelv
