// The log of one image operation: progress lines are printed on standard
// error as they happen and kept; log-only additions are kept silently.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelv {

// Writes one whole line (text plus "\n") to standard error in one write.
void print_progress_line(std::string_view line);

class MirrorLog {
 public:
  // Trailing CR/LF removed; nothing when nothing remains; otherwise printed
  // on standard error and kept followed by "\n".
  void progress(std::string_view message);
  // Kept as it is, not printed.
  void add(std::string_view text);
  // Appends output text followed by "\n" when it is not empty.
  void add_output(std::string_view text);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace kelv
