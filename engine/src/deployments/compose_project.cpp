#include "deployments/compose_project.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "deployments/compose_dot_env.hpp"
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

constexpr std::string_view kProjectVariable = "COMPOSE_PROJECT_NAME";

// A variable as compose sees it: the environment's (set, even when empty),
// else the folder's `.env`.
std::optional<std::string> compose_variable(const DotEnvValues& dot_env, std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) return std::string(value);
  if (const auto it = dot_env.find(name); it != dot_env.end()) return it->second;
  return std::nullopt;
}

bool is_variable_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_variable_name_char(char c) { return is_variable_name_start(c) || (c >= '0' && c <= '9'); }

// The `name:` value with variables put in as compose v2 puts them in:
// "$$" is "$", "$NAME" and "${NAME}" the variable (empty when unset),
// "${NAME:-d}" / "${NAME-d}" d when unset or empty / unset, "${NAME:+r}" /
// "${NAME+r}" r when set and not empty / set. Nothing for what compose
// refuses ("${NAME:?e}" of an unset variable, a "$" it cannot read).
std::optional<std::string> compose_v2_interpolated(std::string_view text, const DotEnvValues& dot_env) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c != '$') {
      out.push_back(c);
      ++at;
      continue;
    }
    if (at + 1 < text.size() && text[at + 1] == '$') {
      out.push_back('$');
      at += 2;
      continue;
    }
    if (at + 1 < text.size() && is_variable_name_start(text[at + 1])) {
      std::size_t end = at + 1;
      while (end < text.size() && is_variable_name_char(text[end])) ++end;
      out += compose_variable(dot_env, text.substr(at + 1, end - at - 1)).value_or("");
      at = end;
      continue;
    }
    if (at + 1 >= text.size() || text[at + 1] != '{') return std::nullopt;
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = text.substr(at + 2, close - at - 2);
    std::size_t end = 0;
    while (end < inside.size() && is_variable_name_char(inside[end])) ++end;
    if (end == 0 || !is_variable_name_start(inside[0])) return std::nullopt;
    const auto value = compose_variable(dot_env, inside.substr(0, end));
    std::string_view op = inside.substr(end);
    const bool colon = !op.empty() && op.front() == ':';
    if (colon) op.remove_prefix(1);
    const bool present = value && (!colon || !value->empty());
    if (op.empty() && !colon) {
      out += value.value_or("");
    } else if (!op.empty() && op.front() == '-') {
      out += present ? *value : std::string(op.substr(1));
    } else if (!op.empty() && op.front() == '+') {
      if (present) out += op.substr(1);
    } else if (!op.empty() && op.front() == '?') {
      if (!present) return std::nullopt;
      out += *value;
    } else {
      return std::nullopt;
    }
    at = close + 1;
  }
  return out;
}

std::string unquoted_value(std::string_view value) {
  std::string text = trim_unicode(value);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// A text the YAML reader refuses (compose refuses it too): its first
// "name:" line at the margin.
std::string top_level_name_by_lines(std::string_view text) {
  for (const std::string& raw : split_lines(without_byte_order_mark(text))) {
    if (!starts_with(raw, "name:")) continue;
    std::string_view value = std::string_view(raw).substr(5);
    if (const auto hash = value.find(" #"); hash != std::string_view::npos) value = value.substr(0, hash);
    return unquoted_value(value);
  }
  return std::string();
}

// The file's top-level `name:` (only compose v2 reads it) as a YAML reader
// reads it: the first document's "name" entry (merge keys applied, a key
// written twice holding its last value) when it is a scalar; a null is none.
// Its variables are put in from the environment and the folder's `.env`.
std::string top_level_name(const std::string& compose_file, const DotEnvValues& dot_env) {
  auto text = read_text_file_if_present(compose_file, "compose_read_failed");
  if (!text.ok() || !text->has_value()) return std::string();
  const auto yaml = read_compose_yaml(**text);
  std::string name;
  if (!yaml) {
    name = top_level_name_by_lines(**text);
  } else if (const auto entry = compose_entry(compose_mapping_entries(yaml->root()), "name");
             entry && entry->IsScalar()) {
    name = entry->Scalar();
  }
  return compose_v2_interpolated(name, dot_env).value_or(std::string());
}

// Lower-cased as both composes lower-case (Unicode's rules: the Kelvin sign
// and the dotted capital I become "k" and "i"), then only a-z, 0-9, "-"
// and "_" kept.
std::string kept_project_characters(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xe2\x84\xaa") {
      out.push_back('k');
      i += 2;
      continue;
    }
    if (name.substr(i, 2) == "\xc4\xb0") {
      out.push_back('i');
      i += 1;
      continue;
    }
    const char c = name[i];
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
  const std::string dot_env_text = folder_dot_env_text(folder);
  const DotEnvValues dot_env = dot_env_values(dot_env_text);
  const std::string base = folder.filename().string();
  // The two composes read the .env by different rules.
  std::string variable_129;
  if (const char* value = std::getenv(std::string(kProjectVariable).c_str()); value != nullptr) {
    variable_129 = value;
  } else if (const DotEnv129Values values = dot_env_129_values(dot_env_text);
             values.contains(kProjectVariable)) {
    variable_129 = values.find(kProjectVariable)->second.value_or(std::string());
  }
  std::string v1 = !variable_129.empty() ? compose_v1_project_name(variable_129)
                   : base.empty()        ? std::string("default")
                                         : compose_v1_project_name(base);
  const std::string variable = compose_variable(dot_env, kProjectVariable).value_or(std::string());
  std::string v2;
  if (!variable.empty()) {
    v2 = compose_v2_project_name(variable);
  } else {
    const std::string named = compose_v2_project_name(top_level_name(compose_file, dot_env));
    v2 = named.empty() ? compose_v2_project_name(base) : named;
  }
  std::vector<std::string> names;
  for (std::string* name : {&v2, &v1}) {
    if (!name->empty() && (names.empty() || names.front() != *name)) names.push_back(*name);
  }
  return names;
}

}  // namespace kelv
