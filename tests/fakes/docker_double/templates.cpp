/*
 * Renders a template in two passes: render_template cuts it into literal and action tokens, then
 * Renderer walks them and looks paths up in one JSON object. block calls itself for the branches
 * of an if, and all levels share one position in the token list. An unsupported action throws
 * inside the walk and becomes an empty optional, so a caller gets the whole text or nothing.
 */
#include "templates.hpp"

#include "os_util.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace fake_docker {

namespace {

struct Token {
  bool action;
  std::string text;
};

std::string go_value(const Json* v) {
  if (v == nullptr || v->is_null()) return "<no value>";
  // Handled before py_str, which would write True and False.
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_object() || v->is_array()) return "map[...]";
  return py_str(*v);
}

const Json* lookup(const Json& obj, const std::string& path) {
  if (path == ".") return &obj;
  size_t start = 0;
  while (start < path.size() && path[start] == '.') ++start;
  const Json* cur = &obj;
  const std::string rest = path.substr(start);
  size_t i = 0;
  for (;;) {
    const size_t j = rest.find('.', i);
    const std::string part = rest.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // A path through a missing member or a non-object ends in nullptr: .A.B with A a string finds
    // nothing.
    if (!cur->is_object()) return nullptr;
    const auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (j == std::string::npos) return cur;
    i = j + 1;
  }
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Good for one rendering, as pos_ only moves forward. It keeps a reference to the object, which
// must outlive it.
class Renderer {
 public:
  Renderer(std::vector<Token> tokens, const Json& obj) : tokens_(std::move(tokens)), obj_(obj) {}

  // Renders up to an action in `stop` (returned as the second value, "" at the end).
  std::pair<std::string, std::string> block(const std::vector<std::string>& stop) {
    std::string out;
    while (pos_ < tokens_.size()) {
      const Token& tok = tokens_[pos_];
      // The stop action is not consumed, so the caller steps over it. With an empty stop list, a
      // stray "end" falls through to the unsupported case.
      if (tok.action && std::find(stop.begin(), stop.end(), tok.text) != stop.end()) return {out, tok.text};
      ++pos_;
      if (!tok.action) {
        out += tok.text;
        continue;
      }
      const auto words = split_words(tok.text);
      if (words.size() == 1 && starts_with(words[0], ".")) {
        out += go_value(lookup(obj_, words[0]));
      } else if (words.size() == 2 && words[0] == "json" && starts_with(words[1], ".")) {
        const Json* v = lookup(obj_, words[1]);
        out += dumps_compact(v ? *v : Json());
      } else if (words.size() == 2 && words[0] == "if" && starts_with(words[1], ".")) {
        const Json* cond = lookup(obj_, words[1]);
        // A nested if consumes its own else and end, so the word returned belongs to this one.
        // Both branches are rendered before the choice, so an unsupported action fails the
        // template even in the branch not taken.
        auto [yes, end] = block({"else", "end"});
        std::string no;
        if (end == "else") {
          ++pos_;
          std::tie(no, end) = block({"end"});
        }
        // An empty word means the tokens ran out before the closing action.
        if (end != "end") throw std::invalid_argument("unterminated if");
        ++pos_;
        out += truthy(cond) ? yes : no;
      } else {
        throw std::invalid_argument("unsupported action: " + tok.text);
      }
    }
    return {out, ""};
  }

 private:
  std::vector<Token> tokens_;
  const Json& obj_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> render_template(const std::string& tmpl, const Json& obj) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t j = tmpl.find("{{", i);
    if (j == std::string::npos) {
      tokens.push_back({false, tmpl.substr(i)});
      break;
    }
    if (j > i) tokens.push_back({false, tmpl.substr(i, j - i)});
    const size_t k = tmpl.find("}}", j);
    if (k == std::string::npos) return std::nullopt;
    // block compares the whole action text with "else" and "end", so blanks inside the braces have
    // to go here.
    tokens.push_back({true, strip(tmpl.substr(j + 2, k - j - 2))});
    i = k + 2;
  }
  try {
    return Renderer(std::move(tokens), obj).block({}).first;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace fake_docker
