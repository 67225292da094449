// Looking up members of JSON input objects.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelv {

// The member `key` of an object; null when the value is not an object or has
// no such member.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` when it is a non-empty text.
inline std::optional<std::string> non_empty_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// The first of `keys` that holds a non-empty text.
inline std::optional<std::string> first_non_empty_text(const nlohmann::json& object,
                                                       std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = non_empty_text(object, key)) return text;
  }
  return std::nullopt;
}

}  // namespace kelv
