#include "images/progress_log.hpp"

#include <unistd.h>

#include "frame/envelope.hpp"

namespace kelv {

void print_progress_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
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
