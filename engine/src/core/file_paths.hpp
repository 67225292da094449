// Local file system paths: joining them and asking what they name.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace kelv {

// `left` and `right` with one "/" between them unless `left` ends in one.
std::string join_path(std::string_view left, std::string_view right);

// Whether the path (links followed) names a directory / a regular file.
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Whether two stat results are of one file (the same device and inode).
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace kelv
