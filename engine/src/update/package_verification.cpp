#include "update/package_verification.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/text.hpp"

namespace kelv {

namespace {

bool is_blank(std::string_view text) {
  return trim_unicode(text).empty();
}

// The first word of a text, white space around it dropped.
std::string first_word(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\v\f\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_first_of(" \t\n\v\f\r", begin);
  return std::string(text.substr(begin, end - begin));  // npos - begin: to the end
}

}  // namespace

Result<std::string> normalize_sha256(std::string_view text) {
  std::string digest = to_lower_ascii(trim_unicode(text));
  bool hex = digest.size() == 64;
  for (char c : digest) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!hex) return EngineError::make("invalid_sha256", "sha256 must be a 64-character hex string");
  return digest;
}

std::string path_argument(const std::string& path) {
  return starts_with(path, "-") ? "./" + path : path;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> file_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

Result<VerifiedPackage> verify_update_package(const std::string& path,
                                              const std::optional<std::string>& expected) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return EngineError::make("update_package_unreadable", os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return EngineError::make("update_package_not_file", "update package path must be a file");
  }
  VerifiedPackage package;
  package.path = path;
  package.size_bytes = static_cast<std::uint64_t>(info.st_size);
  if (!expected || is_blank(*expected)) return package;

  KELV_TRY(std::string wanted, normalize_sha256(*expected));
  KELV_TRY(auto run,
           run_capture(Command("sha256sum", {path_argument(path)}), "sha256sum_unavailable"));
  if (!run.success())
    return EngineError::make("sha256sum_failed", command_output_text(run.stderr_bytes));
  std::string word = first_word(utf8_lossy(run.stdout_bytes));
  if (word.empty()) return EngineError::make("sha256sum_failed", "sha256sum returned empty output");
  // For a file name holding a backslash or a newline, sha256sum escapes the
  // name and marks the line with a "\" before the digest.
  if (word.front() == '\\') word.erase(0, 1);
  KELV_TRY(std::string actual, normalize_sha256(word));
  if (actual != wanted)
    return EngineError::make("sha256_mismatch", "update package SHA256 does not match");
  package.sha256_actual = std::move(actual);
  package.sha256_expected = std::move(wanted);
  return package;
}

void add_package_fields(nlohmann::json& object, const VerifiedPackage& package) {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  object["path"] = package.path;
  object["sha256_actual"] = optional_text(package.sha256_actual);
  object["sha256_expected"] = optional_text(package.sha256_expected);
  object["size_bytes"] = package.size_bytes;
}

nlohmann::json update_result(std::string_view action, bool dry_run,
                             const VerifiedPackage& package) {
  nlohmann::json result = nlohmann::json::object();
  result["action"] = action;
  result["dry_run"] = dry_run;
  add_package_fields(result, package);
  return result;
}

void add_program_outputs(nlohmann::json& result, const ProcessOutput& output) {
  result["exit_code"] = 0;
  result["stdout"] = command_output_text(output.stdout_bytes);
  result["stderr"] = command_output_text(output.stderr_bytes);
}

}  // namespace kelv
