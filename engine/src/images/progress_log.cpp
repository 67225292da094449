#include "images/progress_log.hpp"

#include <unistd.h>

#include <mutex>

#include "core/fd_write.hpp"

namespace kelv {

void print_progress_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // The two readers of a pull print at the same time; a line longer than a
  // pipe's atomic write could otherwise be cut into by the other stream's.
  // (std::mutex has no destructor work, so a reader still printing while
  // the process exits is safe.)
  static std::mutex stderr_lines;
  std::lock_guard<std::mutex> lock(stderr_lines);
  // A closed or full standard error must not stop the image operation.
  (void)write_all(STDERR_FILENO, whole);
}

void MirrorLog::progress(std::string_view message) {
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return;
  print_progress_line(message);
  text_ += message;
  text_.push_back('\n');
}

void MirrorLog::add(std::string_view text) { text_ += text; }

void MirrorLog::add_output(std::string_view text) {
  if (text.empty()) return;
  text_ += text;
  text_.push_back('\n');
}

}  // namespace kelv
