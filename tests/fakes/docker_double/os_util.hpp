// Operating-system helpers of the docker double: output, clocks, files,
// paths as Python's os.path sees them, digests and signal names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fake_docker {

// An answer: what the call prints and the exit code it ends with.
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

inline constexpr int kUnsupported = 125;

// Writes all of data to fd 1 ("stdout") or 2 (anything else); a closed pipe ends it quietly.
void write_out(std::string_view stream, std::string_view data);

double now();                 // seconds since the epoch, as time.time()
void sleep_for(double secs);  // whole interval, also across signals

bool exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_file(const std::string& path);
// The file's bytes; false when it cannot be opened or read (errno kept).
bool read_whole(const std::string& path, std::string& out);
// One write() with O_APPEND, as a line of a log several processes share.
void append_once(const std::string& path, std::string_view data);
// Creates (or empties) a file.
void touch(const std::string& path);
void make_dirs(const std::string& path);

std::string cwd();
std::string join(const std::string& a, const std::string& b);
std::string abspath(const std::string& path);  // os.path.abspath
std::string dirname(const std::string& path);   // os.path.dirname
std::string basename(const std::string& path);  // os.path.basename

std::string sha256_hex(std::string_view data);
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t n);
  std::string hex();

 private:
  void block(const unsigned char* p);
  unsigned int h_[8];
  unsigned char buf_[64];
  size_t used_ = 0;
  unsigned long long total_ = 0;
};

std::string random_hex(size_t bytes);
std::string from_hex(std::string_view hex);  // bytes.fromhex (whitespace between bytes allowed)

// "KILL" -> SIGKILL; 0 for a name there is no signal of.
int signal_number(std::string_view name);

// Python's str.strip() and friends over ASCII whitespace, and over a set of characters.
std::string strip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);
bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
bool is_digits(std::string_view s);  // str.isdigit(): non-empty, all digits
bool is_alnum(std::string_view s);   // str.isalnum(): non-empty, all letters or digits

}  // namespace fake_docker
