// Removes a temporary file on every way out unless it was renamed into place.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kelv {

class TempFileGuard {
 public:
  // `name` relative to the directory `dir_fd` (AT_FDCWD: to the working
  // directory, or an absolute path). The descriptor must outlive the guard.
  TempFileGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  explicit TempFileGuard(std::string path) : TempFileGuard(AT_FDCWD, std::move(path)) {}
  ~TempFileGuard() {
    if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  // The file was renamed into place: it is no longer the guard's.
  void disarm() { armed_ = false; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = true;
};

}  // namespace kelv
