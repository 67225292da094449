#include "launchers/secret_redaction.hpp"

#include <array>
#include <cstddef>

#include "core/text.hpp"

namespace kelv {

namespace {

constexpr std::array<std::string_view, 8> kSecretMarkers = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "ACCESS_KEY", "PRIVATE_KEY", "CREDENTIAL",
};

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_secret_variable_name(std::string_view name) {
  const std::string upper = to_upper_ascii(name);
  for (auto marker : kSecretMarkers) {
    if (contains(upper, marker)) return true;
  }
  return false;
}

std::vector<std::string> redact_secret_env_words(const std::vector<std::string>& docker_args) {
  std::vector<std::string> out = docker_args;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != "--env") continue;
    std::string& entry = out[i + 1];
    const auto eq = entry.find('=');
    const std::string_view name =
        eq == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(0, eq);
    if (eq != std::string::npos && is_secret_variable_name(name)) {
      entry = std::string(name) + "=" + std::string(kRedactedValue);
    }
    ++i;
  }
  return out;
}

}  // namespace kelv
