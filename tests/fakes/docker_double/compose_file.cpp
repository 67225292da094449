/*
 * Turns compose YAML text into a list of services without a YAML parser, judging each line by its
 * indent and its first word. A caller passes the text from read_compose to compose_services, then
 * picks a service with find_service or walks the list in file order. The project name comes from
 * the same text, the environment or the file's path. Nothing is kept between calls, and a file
 * that can't be read ends the command through Exit.
 */
#include "compose_file.hpp"

#include "os_util.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fake_docker {

std::string read_compose(const std::string& path) {
  std::string raw;
  if (!read_whole(path, raw)) {
    // Taken before abspath runs, since later calls may change errno.
    std::string why = std::strerror(errno);
    for (char& c : why) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    throw Exit{1, "", "open " + abspath(path) + ": " + why + "\n"};
  }
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      // Skips the second half of a \r\n pair, so that "a\r\nb" gives one line break and not an
      // extra empty line.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

std::string clean(const std::string& v_in) {
  std::string v = strip(v_in);
  // The hash needs a space before it, so "app#1" stays whole. The comment goes before the quotes
  // do: "x:1" # note would otherwise keep its closing quote.
  const size_t hash = v.find(" #");
  if (hash != std::string::npos) v = strip(v.substr(0, hash));
  return strip_chars(strip_chars(v, "\""), "'");
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  for (;;) {
    const size_t j = text.find('\n', i);
    // Text that ends in a line break yields a last empty line, and empty text yields one empty
    // line.
    lines.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return lines;
    i = j + 1;
  }
}

std::optional<std::string> value_or_none(const std::string& v) {
  // A key with nothing after it counts as absent, so callers fall back to their default name.
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

const ComposeService* find_service(const ComposeServices& services, const std::string& name) {
  for (const auto& [n, s] : services) {
    if (n == name) return &s;
  }
  return nullptr;
}

ComposeServices compose_services(const std::string& text) {
  ComposeServices services;
  bool inside = false;
  ComposeService* svc = nullptr;
  bool in_ports = false;
  bool in_labels = false;
  for (const auto& line : lines_of(text)) {
    const std::string raw = rstrip(line);
    const std::string t = strip(raw);
    if (t == "services:") {
      inside = true;
      svc = nullptr;
      continue;
    }
    // Another top-level block ends the services. A one-line key such as "name: shop" doesn't end
    // in a colon and is dropped by the indent test further down.
    if (!raw.empty() && raw[0] != ' ' && ends_with(t, ":")) {
      inside = false;
      svc = nullptr;
      continue;
    }
    if (!inside || t.empty() || t[0] == '#') continue;
    const size_t indent = raw.find_first_not_of(' ') == std::string::npos ? raw.size() : raw.find_first_not_of(' ');
    if ((indent == 2 || indent == 3) && ends_with(t, ":")) {
      std::string name = t;
      while (ends_with(name, ":")) name.pop_back();
      ComposeService* found = nullptr;
      for (auto& [n, s] : services) {
        if (n == name) found = &s;
      }
      // A service named twice starts afresh but keeps its first place in the list.
      if (found != nullptr) {
        *found = ComposeService{};
      } else {
        services.emplace_back(name, ComposeService{});
        // Taken again after emplace_back, which may move the vector's elements and leave older
        // pointers dangling.
        found = &services.back().second;
      }
      svc = found;
      in_ports = in_labels = false;
      continue;
    }
    if (svc == nullptr || indent < 4) continue;
    // labels: a block mapping ("key: value") or list ("- key=value") below it.
    if (indent == 4 && starts_with(t, "labels:")) {
      in_labels = strip(t.substr(7)).empty();
      in_ports = false;
      continue;
    }
    if (in_labels && indent > 4) {
      std::string key, value;
      // A list item loses its quotes as a whole before the split, a mapping line loses them from
      // key and value after it. The split is at the first separator: "- a=b=c" gives a the value
      // "b=c", and "- a" gives it an empty one.
      const std::string item = t[0] == '-' ? clean(t.substr(1)) : t;
      const char sep = t[0] == '-' ? '=' : ':';
      const size_t at = item.find(sep);
      key = item.substr(0, at);
      value = at == std::string::npos ? "" : item.substr(at + 1);
      if (t[0] != '-') {
        key = clean(key);
        value = clean(value);
      }
      svc->labels[key] = value;
      continue;
    }
    in_labels = false;
    if (indent < 6 || t[0] != '-') {
      // The first image wins, because deeper lines reach this test too.
      if (starts_with(t, "image:") && !svc->image) {
        svc->image = value_or_none(clean(t.substr(6)));
      } else if (starts_with(t, "build:") && indent < 6) {
        svc->build = true;
      } else if (starts_with(t, "container_name:")) {
        svc->container_name = value_or_none(clean(t.substr(15)));
      }
      if (starts_with(t, "ports:")) {
        const std::string rest = strip(t.substr(6));
        in_ports = rest.empty();
        if (starts_with(rest, "[")) {
          // Inline form: ["8001:8000", "9001:9000"] loses its brackets, is split at the commas,
          // and each piece loses its quotes.
          const std::string items = strip_chars(rest, "[]");
          size_t i = 0;
          for (;;) {
            const size_t j = items.find(',', i);
            const std::string item = items.substr(i, j == std::string::npos ? std::string::npos : j - i);
            if (!strip(item).empty()) svc->ports.push_back(clean(item));
            if (j == std::string::npos) break;
            i = j + 1;
          }
        }
      } else if (t[0] != '-') {
        // Another key ends the ports list. A dash doesn't, so items may stand at the same indent
        // as "ports:".
        in_ports = false;
      }
    }
    if (in_ports && t[0] == '-') svc->ports.push_back(clean(t.substr(1)));
  }
  return services;
}

std::string compose_project_name(const std::string& path, const std::string& text) {
  const char* env = std::getenv("COMPOSE_PROJECT_NAME");
  std::string name = env != nullptr ? env : "";
  if (name.empty()) {
    for (const auto& line : lines_of(text)) {
      if (starts_with(line, "name:")) {
        name = clean(line.substr(5));
        break;
      }
    }
  }
  // For /srv/My.App/compose.yml this is "My.App", which the filter below turns into "myapp".
  if (name.empty()) name = basename(dirname(abspath(path)));
  std::string out;
  for (char ch : name) {
    const char c = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  const size_t first = out.find_first_not_of("_-");
  return first == std::string::npos ? "" : out.substr(first);
}

int host_port_from_mapping(const std::string& mapping) {
  std::string m = strip_chars(strip_chars(strip(mapping), "\""), "'");
  m = m.substr(0, m.find('/'));
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    const size_t j = m.find(':', i);
    parts.push_back(m.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() >= 2 && is_digits(parts[parts.size() - 2])) return std::atoi(parts[parts.size() - 2].c_str());
  return 0;
}

}  // namespace fake_docker
