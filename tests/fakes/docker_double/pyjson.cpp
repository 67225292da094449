/*
 * Writes JSON trees as text in Python's format and reads loosely typed values the way Python
 * would. dumps starts dump_into on an empty string, and the recursion appends to that one string,
 * sending text through string_text and finite floats through py_float. On the reading side, get
 * returns a pointer into the caller's tree, and truthy, to_int, to_float and obj_or_empty take
 * that pointer even when it is null. Such a pointer is good only while the tree is neither changed
 * nor destroyed.
 */
#include "pyjson.hpp"

#include "os_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fake_docker {

namespace {

// Six characters and the terminator fit the buffer because the mask keeps v to four hex digits. A
// code point above 0xffff has to be split into surrogates before it gets here.
void hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffff);
  out += buf;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t utf8_at(const std::string& s, size_t i, unsigned& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  size_t n = 0;
  unsigned min = 0;
  // 0xc0 and 0xc1 could only start overlong forms, so they are refused. ASCII bytes also end in
  // the 0 below, which is why string_text deals with them before calling.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // The lead byte alone does not rule out bad sequences: e0 80 80 decodes to 0, below the
  // three-byte minimum 0x800, and ed a0 80 decodes to the surrogate 0xd800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void string_text(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    // Python's ASCII mode escapes DEL as well as the control characters, hence the extra test for
    // 0x7f.
    if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
      hex4(out, c);
      ++i;
      continue;
    }
    // Without ensure_ascii, bytes from 0x80 up are copied one by one and never checked as UTF-8.
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = utf8_at(s, i, cp);
    if (n == 0) {
      hex4(out, 0xdc00 + c);  // a byte that is no UTF-8, as surrogateescape keeps it
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      hex4(out, 0xd800 + (v >> 10));
      hex4(out, 0xdc00 + (v & 0x3ff));
    } else {
      hex4(out, cp);
    }
    i += n;
  }
  out += '"';
}

// level is the depth of v itself. Its children are indented at level + 1 and its closing bracket
// at level, while the caller has already placed the opening one.
void dump_into(std::string& out, const Json& v, const JsonStyle& st, int level) {
  const auto newline = [&](int lv) {
    if (st.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(st.indent * lv), ' ');
  };
  const char* item_sep = st.indent < 0 ? st.item_sep : ",";
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // These three words are what Python's json writes, though they are not standard JSON. They
      // must be caught here because py_float needs a finite number.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += py_float(d);
      return;
    }
    case Json::value_t::string: string_text(out, v.get_ref<const std::string&>(), st.ensure_ascii); return;
    case Json::value_t::array: {
      // An empty container stays on one line even with an indent, so this return comes before any
      // newline is written.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        dump_into(out, item, st, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Pointers to the keys and values are sorted instead of the members, so v keeps its own
      // order and nothing is copied.
      std::vector<std::pair<const std::string*, const Json*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      if (st.sort_keys) {
        // std::string compares bytes as unsigned, which for UTF-8 equals code point order, the
        // order Python sorts keys in.
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) out += item_sep;
        first = false;
        newline(level + 1);
        string_text(out, *key, st.ensure_ascii);
        out += st.key_sep;
        dump_into(out, *value, st, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::string dumps(const Json& v, JsonStyle style) {
  std::string out;
  dump_into(out, v, style, 0);
  return out;
}

// repr() of a float: the shortest digits that read back the same, in fixed
// notation for exponents from -4 to 15, else as 1.5e+16.
std::string py_float(double v) {
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back to the same value.
  // The result always has an exponent when v is finite, and the parsing below relies on that.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // Without the point, the value is the first digit, a point and the other digits, times ten to
  // exp: 123.45 gives digits 12345 and exp 2.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp >= -5 + 1 && exp < 16) {
    std::string out;
    if (exp < 0) {
      // 0.00015 has digits 15 and exp -4, so three zeros go between the point and the digits.
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      // The digits end before the units place and are padded: 1500 has digits 15 and exp 3, so two
      // zeros are added. The ".0" keeps the text recognisable as a float.
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return sign + out;
  }
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  char ebuf[16];
  // The exponent has a sign and at least two digits, as in 1e-05 and 1e+100.
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return sign + mant + ebuf;
}

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_float: return py_float(v.get<double>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return dumps(v);
    // Arrays and objects come out as JSON text, with double quotes and lower-case true, not as
    // Python's repr.
    default: return dumps(v);
  }
}

// A member holding null still gives a non-null pointer, so callers can tell it from an absent one.
const Json* get(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    // NaN compares unequal to 0 and so counts as true, as in Python.
    case Json::value_t::number_float: return v.get<double>() != 0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool truthy(const Json* v) { return v != nullptr && truthy(*v); }

// The fallback serves only a null pointer. A JSON null, an array or an object goes on to the throw
// at the end.
long long to_int(const Json* v, long long fallback) {
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_float()) return static_cast<long long>(v->get<double>());
  if (v->is_number()) return v->get<long long>();
  if (v->is_string()) {
    const std::string s = strip(v->get<std::string>());
    try {
      return std::stoll(s);
    } catch (const std::exception&) {
      throw std::runtime_error("invalid literal for int(): '" + s + "'");
    }
  }
  throw std::runtime_error("int() of a value that is no number: " + dumps(*v));
}

// Follows the rules of to_int for null pointers, booleans and values that are no number, but keeps
// the fraction.
double to_float(const Json* v, double fallback) {
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string s = strip(v->get<std::string>());
    try {
      return std::stod(s);
    } catch (const std::exception&) {
      throw std::runtime_error("could not convert string to float: '" + s + "'");
    }
  }
  throw std::runtime_error("float() of a value that is no number: " + dumps(*v));
}

std::string str_at(const Json& v, const char* key) {
  const Json* m = get(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

const Json& obj_or_empty(const Json* v) {
  // Static, so the returned reference outlives the call. A truthy value that is no object is
  // returned as it is, and get then finds no member in it.
  static const Json kEmpty = Json::object();
  return truthy(v) ? *v : kEmpty;
}

std::string text_of(const Json& spec, const std::string& key) {
  if (!spec.is_object()) return "";
  const Json* hx = get(spec, (key + "_hex").c_str());
  // The hex form wins when both members are present, and it can carry bytes that JSON text cannot.
  // A null hex member counts as absent, so the plain text is used.
  if (hx != nullptr && !hx->is_null()) return from_hex(hx->is_string() ? hx->get<std::string>() : "");
  return str_at(spec, key.c_str());
}

}  // namespace fake_docker
