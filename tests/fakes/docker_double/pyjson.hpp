// JSON values as the scenario and the state hold them (key order kept), and
// their text written as Python's json module writes it, so the files and the
// printed answers stay byte for byte those the tests know.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace fake_docker {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;           // -1: one line
  bool sort_keys = false;
  bool ensure_ascii = true;  // non-ASCII as \uXXXX; undecodable bytes as \udcXX
  const char* item_sep = ", ";
  const char* key_sep = ": ";
};

// json.dumps(v) with the given style. With an indent the item separator is ",".
std::string dumps(const Json& v, JsonStyle style = {});
inline std::string dumps_compact(const Json& v) { return dumps(v, {-1, false, true, ",", ":"}); }
inline std::string dumps_indent(const Json& v, int indent, bool sort_keys = false) {
  return dumps(v, {indent, sort_keys, true, ",", ": "});
}

// Python's str() of a value (True, None, 1.5, ...).
std::string py_str(const Json& v);
std::string py_float(double v);

// dict.get: the member, or nullptr when v is no object or has no such key.
const Json* get(const Json& v, const char* key);
// Python truthiness (None, False, 0, "", [], {} are false).
bool truthy(const Json& v);
bool truthy(const Json* v);
// int(x) / float(x) of a scenario value; the fallback when absent.
long long to_int(const Json* v, long long fallback = 0);
double to_float(const Json* v, double fallback = 0);
// The string member, or "" when absent or no string.
std::string str_at(const Json& v, const char* key);
// `get(key) or {}` of a member that should be an object.
const Json& obj_or_empty(const Json* v);

// Text of `key` in a scenario object, or the bytes of `key`_hex.
std::string text_of(const Json& spec, const std::string& key);

}  // namespace fake_docker
