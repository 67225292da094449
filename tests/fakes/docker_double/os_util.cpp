/*
 * Gives the docker double its low-level tools: raw fd output, wall-clock time and sleeping, small
 * file operations, path arithmetic, SHA-256, hex conversion, signal lookup and ASCII string tests.
 * Apart from the Sha256 object, the functions keep no state between calls, so callers share data
 * through the files they read and append. Failures come back as a false, a 0 or a fallback value,
 * or are dropped; nothing here throws on purpose. A digest flows from update() through the 64-byte
 * buffer into block(), and hex() pads and ends it. The path helpers build on each other: abspath()
 * uses cwd(), join() and normpath().
 */
#include "os_util.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace fake_docker {

// write() may take only part of the data, so the loop drops what was accepted and offers the rest
// again.
void write_out(std::string_view stream, std::string_view data) {
  const int fd = stream == "stdout" ? 1 : 2;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is tried again; after another error the remaining data is dropped
      // without a report. main() ignores SIGPIPE, so a closed pipe arrives here as an error rather
      // than ending the process.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

double now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_for(double secs) {
  // Written as a negation so that NaN is turned away together with zero and negative values.
  if (!(secs > 0)) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs);
  // The fraction becomes nanoseconds: 1.5 gives tv_sec 1 and tv_nsec 500000000.
  ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep() stores the time still to go in its second argument. Passing ts for both lets a
  // retry after a signal sleep only the remainder.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// stat() follows symbolic links, here and in the two tests below, so a dangling link counts as
// absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// When the open fails, out keeps its old contents; when a later read fails, it holds the bytes
// read so far.
bool read_whole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the value from read() is put back for the caller.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// The caller must pass the whole record, newline included, in one call: O_APPEND positions a
// single write at the end of the file, and splitting it would let other processes' lines fall in
// between.
void append_once(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

void make_dirs(const std::string& path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Creates the parents first: "a/b/c" makes "a", "a/b", then "a/b/c". The test i > 0 skips the
    // leading slash of an absolute path. mkdir() results are not looked at, so directories already
    // there are no obstacle.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      part = path.substr(0, i);
      if (!part.empty()) ::mkdir(part.c_str(), 0777);
    }
  }
}

std::string cwd() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means that the buffer is too small, so it is doubled; other errors give "." instead.
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string join(const std::string& a, const std::string& b) {
  // An absolute b replaces a altogether, as in os.path.join.
  if (starts_with(b, "/") || a.empty()) return b;
  return ends_with(a, "/") ? a + b : a + "/" + b;
}

namespace {

// posixpath.normpath
std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more shrink to one.
  if (starts_with(path, "/")) initial = (starts_with(path, "//") && !starts_with(path, "///")) ? 2 : 1;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where there is nothing to cancel: "a/../../b" becomes "../b". Directly
    // below the root it is dropped, so "/../a" becomes "/a".
    if (comp != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

}  // namespace

std::string abspath(const std::string& path) {
  return normpath(starts_with(path, "/") ? path : join(cwd(), path));
}

std::string dirname(const std::string& path) {
  // Without a slash rfind() gives npos, and adding 1 wraps to 0, which leaves head empty.
  const size_t i = path.rfind('/') + 1;
  std::string head = path.substr(0, i);
  // Trailing slashes go unless head is nothing but slashes: "/a/b" gives "/a", while "/a" gives
  // "/".
  if (!head.empty() && head != std::string(head.size(), '/')) {
    while (ends_with(head, "/")) head.pop_back();
  }
  return head;
}

// The same wrap from npos to 0 returns a name without slashes whole; a path ending in a slash
// gives "".
std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---------------------------------------------------------------- SHA-256

namespace {

constexpr unsigned int kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined.
constexpr unsigned int rotr(unsigned int x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      buf_{} {}

// Folds one 64-byte block into h_; p must point to at least 64 bytes. The sums rely on unsigned
// arithmetic wrapping at 32 bits.
void Sha256::block(const unsigned char* p) {
  unsigned int w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380.
    w[i] = (static_cast<unsigned int>(p[4 * i]) << 24) | (static_cast<unsigned int>(p[4 * i + 1]) << 16) |
           (static_cast<unsigned int>(p[4 * i + 2]) << 8) | static_cast<unsigned int>(p[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const unsigned int s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const unsigned int s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  unsigned int a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; ++i) {
    const unsigned int t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const unsigned int t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the old state, not stored over it, which chains the blocks together.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  while (n > 0) {
    // used_ is below 64 here, so take is at least 1 and the loop advances. On a fresh object 100
    // bytes are split into 64, which are hashed, and 36, which wait in buf_.
    const size_t take = std::min(n, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ == sizeof buf_) {
      block(buf_);
      used_ = 0;
    }
  }
}

// Pads through update() and so alters the object: call it once, after the last data.
std::string Sha256::hex() {
  // Taken before the padding, because update() counts the padding bytes in total_ as well.
  const unsigned long long bits = total_ * 8;
  const unsigned char one = 0x80;
  const unsigned char zero = 0;
  // A 0x80 byte and zeros fill the block up to 56, leaving 8 bytes for the length. A 3-byte
  // message gets 52 zeros; with 60 bytes the zeros run on into a second block.
  update(&one, 1);
  while (used_ != 56) update(&zero, 1);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(len, 8);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int v : h_) {
    for (int s = 28; s >= 0; s -= 4) out += digits[(v >> s) & 0xf];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom() may deliver fewer bytes than asked for, so got moves on by what came.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair until the second arrives, -1 meaning none is held. "4a 4B"
  // gives the bytes of "JK"; a single digit left at the end produces no byte.
  int high = -1;
  for (char ch : hex) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) continue;  // the whitespace bytes.fromhex allows between bytes
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// Names come without the SIG prefix and in either case: "kill" finds SIGKILL, while "SIGKILL"
// gives 0.
int signal_number(std::string_view name) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
                  {"TRAP", SIGTRAP}, {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},
                  {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2},
                  {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CHLD", SIGCHLD},
                  {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
                  {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
                  {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},
                  {"SYS", SIGSYS}};
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const auto& s : kSignals) {
    if (upper == s.name) return s.number;
  }
  return 0;
}

namespace {
// Python's str.strip() also counts 0x1c to 0x1f as whitespace, which C's isspace() does not in the
// "C" locale.
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
}  // namespace

std::string strip(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string rstrip(std::string_view s) {
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// chars is a set, not a prefix or suffix: characters are removed from both ends in whatever order
// they occur.
std::string strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first, or the subtraction would wrap for an s shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace fake_docker
