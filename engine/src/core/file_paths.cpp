/*
 * Builds paths as plain text and asks stat about them; a path that stat cannot reach counts as
 * neither kind of file.
 */
#include "core/file_paths.hpp"

#include <sys/stat.h>

#include "core/text.hpp"

namespace kelv {

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  // An empty left side also gets the slash, so "" and "a" give "/a".
  if (!ends_with(out, "/")) out.push_back('/');
  out += right;
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kelv
