#include "deployments/container_names.hpp"

#include <cstddef>

#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::size_t kMaxNameChars = 120;

bool is_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string managed_container_name(std::string_view prefix, std::string_view raw) {
  std::string name(prefix);
  name.push_back('-');
  // Walk the raw text character by character: a UTF-8 lead byte and its
  // continuation bytes (10xxxxxx) are one character and give one "-".
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      name.push_back(is_kept(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    name.push_back('-');
    ++i;
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
  }
  // The prefix may hold non-ASCII text; cut by characters.
  if (is_valid_utf8(name)) {
    if (utf8_length(name) > kMaxNameChars) return utf8_first_chars(name, kMaxNameChars);
  } else if (name.size() > kMaxNameChars) {
    name.resize(kMaxNameChars);
  }
  return name;
}

}  // namespace kelv
