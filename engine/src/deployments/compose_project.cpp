#include "deployments/compose_project.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelv {

namespace {

constexpr std::string_view kProjectVariable = "COMPOSE_PROJECT_NAME";

std::string unquoted_value(std::string_view value) {
  std::string text = trim_unicode(value);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// A value of a `.env` line as compose reads it: the text between the quotes
// of a quoted one (what follows the closing quote is dropped), else the text
// up to a "#" that follows white space (a comment), trimmed.
std::string dot_env_value(std::string_view value) {
  std::string text = trim_unicode(value);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    const auto close = text.find(text.front(), 1);
    if (close != std::string::npos) return text.substr(1, close - 1);
    return text;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text.resize(i);
      break;
    }
  }
  return trim_unicode(text);
}

// COMPOSE_PROJECT_NAME of the environment, else of the folder's `.env`.
std::string project_variable(const std::filesystem::path& folder) {
  if (const char* value = std::getenv(std::string(kProjectVariable).c_str()); value != nullptr && *value != '\0') {
    return value;
  }
  auto text = read_text_file_if_present((folder / ".env").string(), "env_read_failed");
  if (!text.ok() || !text->has_value()) return std::string();
  std::string found;
  for (const std::string& raw : split_lines(**text)) {
    std::string line = trim_unicode(raw);
    if (starts_with(line, "export ")) line = trim_unicode(line.substr(7));
    if (!starts_with(line, kProjectVariable)) continue;
    const std::string rest = trim_unicode(line.substr(kProjectVariable.size()));
    if (!starts_with(rest, "=")) continue;
    found = dot_env_value(std::string_view(rest).substr(1));
  }
  return found;
}

// The file's top-level `name:` (only compose v2 reads it).
std::string top_level_name(const std::string& compose_file) {
  auto text = read_text_file_if_present(compose_file, "compose_read_failed");
  if (!text.ok() || !text->has_value()) return std::string();
  for (const std::string& raw : split_lines(without_byte_order_mark(**text))) {
    if (!starts_with(raw, "name:")) continue;
    std::string_view value = std::string_view(raw).substr(5);
    if (const auto hash = value.find(" #"); hash != std::string_view::npos) value = value.substr(0, hash);
    return unquoted_value(value);
  }
  return std::string();
}

std::string kept_project_characters(std::string_view name) {
  std::string out;
  for (char c : name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_') {
      out.push_back(lower);
    }
  }
  return out;
}

}  // namespace

std::string compose_v1_project_name(std::string_view name) { return kept_project_characters(name); }

std::string compose_v2_project_name(std::string_view name) {
  std::string kept = kept_project_characters(name);
  const auto first = kept.find_first_not_of("-_");
  return first == std::string::npos ? std::string() : kept.substr(first);
}

std::vector<std::string> compose_project_names(const std::string& compose_file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(compose_file), ec);
  if (ec) absolute = std::filesystem::path(compose_file);
  const std::filesystem::path folder = absolute.lexically_normal().parent_path();
  const std::string variable = project_variable(folder);
  std::string v1;
  std::string v2;
  if (!variable.empty()) {
    v1 = compose_v1_project_name(variable);
    v2 = compose_v2_project_name(variable);
  } else {
    const std::string base = folder.filename().string();
    v1 = base.empty() ? std::string("default") : compose_v1_project_name(base);
    const std::string named = top_level_name(compose_file);
    v2 = compose_v2_project_name(named.empty() ? base : named);
  }
  std::vector<std::string> names;
  for (std::string* name : {&v2, &v1}) {
    if (!name->empty() && (names.empty() || names.front() != *name)) names.push_back(*name);
  }
  return names;
}

}  // namespace kelv
