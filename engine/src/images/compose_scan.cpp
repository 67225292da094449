#include "images/compose_scan.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "images/compose_line_scanner.hpp"
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

// One compose line: raw without trailing white space, t without leading
// white space as well.
struct ComposeLine {
  std::string raw;
  std::string t;

  // White space is Unicode white space: a no-break space after "web:" is
  // trailing white space like a blank. The "x" keeps the line's start as is.
  explicit ComposeLine(std::string_view line) {
    std::string marked(1, 'x');
    marked.append(line);
    raw = trim_unicode(marked).substr(1);
    t = trim_unicode(raw);
  }

  bool services() const { return t == "services:"; }
  bool top_level_key() const { return !starts_with(raw, " ") && !t.empty() && ends_with(t, ":"); }
  bool service_header() const {
    return starts_with(raw, "  ") && !starts_with(raw, "    ") && !t.empty() && ends_with(t, ":");
  }
  bool property() const { return starts_with(raw, "    "); }
};

// Trimmed, then leading/trailing double quotes, then single quotes removed.
std::string clean_value(std::string_view text) {
  std::string value = trim_unicode(text);
  for (char quote : {'"', '\''}) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && value[begin] == quote) ++begin;
    while (end > begin && value[end - 1] == quote) --end;
    value = value.substr(begin, end - begin);
  }
  return value;
}

// The text of a value as written, before clean_value: a quoted value up to
// its closing quote, a plain one up to a comment (" #"). A quoted value that
// goes on past its line is taken as it stands.
std::string value_text(std::string_view rest) {
  const std::string value = trim_unicode(rest);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    const char quote = value.front();
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\') {
        ++i;
      } else if (quote == '\'' && value[i] == '\'' && i + 1 < value.size() && value[i + 1] == '\'') {
        ++i;
      } else if (value[i] == quote) {
        return value.substr(0, i + 1);
      }
    }
    return value;
  }
  if (!value.empty() && value.front() == '#') return {};
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return trim_unicode(value.substr(0, i));
  }
  return value;
}

// The cleaned value of an "image:" line's t.
std::string image_value(const std::string& t) { return clean_value(value_text(std::string_view(t).substr(6))); }

// Tells a service's own keys from deeper ones: the first property line of a
// service (not blank, not a comment) sets the indentation of its own keys.
class OwnKeys {
 public:
  void start_service() { indent_ = kNotSeen; }
  bool own(const ComposeLine& line) {
    if (!line.property() || line.t.empty() || line.t.front() == '#') return false;
    const std::size_t indent = line.raw.size() - trim_unicode(line.raw).size();
    if (indent_ == kNotSeen) indent_ = indent;
    return indent == indent_;
  }

 private:
  static constexpr std::size_t kNotSeen = std::string::npos;
  std::size_t indent_ = kNotSeen;
};

// Whether the line belongs to a value begun on an earlier line (a quoted
// string, a flow collection, a block scalar or a plain value over several
// lines): no scanner reads such a line as a key. The scanner is given raw,
// so trailing Unicode white space ends a line here as a blank does.
bool continues_value(ComposeLineScanner& scanner, std::string_view line) {
  const bool continuation = scanner.continues_value(line);
  scanner.feed(line);
  return continuation;
}

// The file's lines; a leading byte-order mark is not part of the first one.
std::vector<std::string> compose_lines(std::string_view text) {
  return split_lines(without_byte_order_mark(text));
}

std::string header_name(const std::string& t) {
  std::string name = t;
  while (!name.empty() && name.back() == ':') name.pop_back();
  return name;
}

// Walks the services section with the shared rules 1 to 4; `own_key` gets
// the lines of the current service's own keys (not those of a mapping
// nested in it) together with the service.
template <typename OnOwnKey>
void walk_services(std::string_view text, OnOwnKey own_key) {
  bool inside = false;
  std::string service;
  OwnKeys own;
  ComposeLineScanner scanner;
  for (const std::string& line_text : compose_lines(text)) {
    const ComposeLine line(line_text);
    if (continues_value(scanner, line.raw)) continue;
    if (line.services()) {
      inside = true;
      service.clear();
    } else if (line.top_level_key()) {
      inside = false;
      service.clear();
    } else if (!inside) {
      continue;
    } else if (line.service_header()) {
      service = header_name(line.t);
      own.start_service();
    } else if (own.own(line) && !service.empty()) {
      own_key(line, service);
    }
  }
}


std::vector<std::pair<std::string, std::string>> service_images_by_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  walk_services(text, [&](const ComposeLine& line, const std::string& service) {
    if (!starts_with(line.t, "image:")) return;
    std::string value = image_value(line.t);
    if (!value.empty()) pairs.emplace_back(service, std::move(value));
  });
  return pairs;
}

std::optional<std::string> service_image_by_lines(std::string_view text, std::string_view service) {
  const std::string wanted = std::string(service) + ":";
  bool inside = false;
  bool target = false;
  OwnKeys own;
  ComposeLineScanner scanner;
  for (const std::string& line_text : compose_lines(text)) {
    const ComposeLine line(line_text);
    if (continues_value(scanner, line.raw)) continue;
    if (line.services()) {
      inside = true;
      target = false;
    } else if (line.top_level_key()) {
      inside = false;
      target = false;
    } else if (!inside || line.raw.size() < 2) {
      continue;
    } else if (line.service_header()) {
      target = line.t == wanted;
      own.start_service();
    } else if (own.own(line) && target && starts_with(line.t, "image:")) {
      std::string value = image_value(line.t);
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

std::set<std::string> build_service_images_by_lines(std::string_view text,
                                                    const std::map<std::string, std::string>& service_images) {
  std::set<std::string> images;
  walk_services(text, [&](const ComposeLine& line, const std::string& service) {
    if (!starts_with(line.t, "build:")) return;
    auto found = service_images.find(service);
    if (found != service_images.end()) images.insert(found->second);
  });
  return images;
}

std::set<std::string> build_services_by_lines(std::string_view text) {
  std::set<std::string> services;
  walk_services(text, [&](const ComposeLine& line, const std::string& service) {
    if (starts_with(line.t, "build:")) services.insert(service);
  });
  return services;
}

// base / context (or ".") / dockerfile (or "Dockerfile"), joined as paths: an
// absolute part replaces what precedes it.
std::string dockerfile_path(const std::filesystem::path& base, const std::string& context,
                            const std::string& dockerfile) {
  namespace fs = std::filesystem;
  return (base / fs::path(context.empty() ? "." : context) / fs::path(dockerfile.empty() ? "Dockerfile" : dockerfile))
      .string();
}

std::vector<std::string> build_dockerfiles_by_lines(const std::filesystem::path& base, std::string_view text) {
  std::vector<std::string> paths;
  bool inside = false;
  bool has_build = false;
  bool in_build_block = false;
  std::string context;
  std::string dockerfile;
  auto finish_service = [&] {
    if (has_build) {
      paths.push_back(dockerfile_path(base, context, dockerfile));
    }
    has_build = false;
    in_build_block = false;
    context.clear();
    dockerfile.clear();
  };

  ComposeLineScanner scanner;
  for (const std::string& line_text : compose_lines(text)) {
    const ComposeLine line(line_text);
    if (continues_value(scanner, line.raw)) continue;
    if (line.services()) {
      inside = true;
    } else if (line.top_level_key()) {
      finish_service();
      inside = false;
    } else if (!inside || line.raw.size() < 2) {
      continue;
    } else if (line.service_header()) {
      finish_service();
    } else if (starts_with(line.raw, "    ") && !starts_with(line.raw, "      ")) {
      if (starts_with(line.t, "build:")) {
        has_build = true;
        const std::string rest = trim_unicode(std::string_view(line.t).substr(6));
        if (rest.empty()) {
          in_build_block = true;
        } else {
          context = clean_value(value_text(rest));
          in_build_block = false;
        }
      } else {
        in_build_block = false;
      }
    } else if (has_build && in_build_block && starts_with(line.raw, "      ")) {
      if (starts_with(line.t, "context:")) {
        context = clean_value(value_text(std::string_view(line.t).substr(8)));
      } else if (starts_with(line.t, "dockerfile:")) {
        dockerfile = clean_value(value_text(std::string_view(line.t).substr(11)));
      }
    }
  }
  finish_service();
  return paths;
}


// What a YAML reader reads of the services: the non-empty scalar values of a
// service's own "image" keys (a merge key's only where it has none), and
// whether it has a "build" key, whatever its value.
std::string scalar_text(const YAML::Node& node) { return node.IsScalar() ? node.Scalar() : std::string(); }

std::vector<std::string> yaml_images_of(const YAML::Node& service) {
  std::vector<std::string> images;
  for (const auto& [key, value] : compose_mapping_entries(service)) {
    if (key == "image" && !scalar_text(value).empty()) images.push_back(value.Scalar());
  }
  return images;
}

bool yaml_has_build(const YAML::Node& service) {
  return compose_entry(compose_mapping_entries(service), "build").has_value();
}

}  // namespace

// Each scan reads the file as a YAML reader does; a text that is not YAML
// (which compose refuses as well) is read by the line rules.

std::vector<std::pair<std::string, std::string>> compose_service_images_from_text(std::string_view text) {
  const auto yaml = read_compose_yaml(text);
  if (!yaml) return service_images_by_lines(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [service, value] : compose_yaml_services(yaml->root())) {
    for (std::string& image : yaml_images_of(value)) pairs.emplace_back(service, std::move(image));
  }
  return pairs;
}

std::optional<std::string> compose_service_image(const std::string& compose_file, std::string_view service) {
  // A file that cannot be read as text has no image.
  const auto text = read_text_file(compose_file, "compose_read_failed");
  if (!text.ok()) return std::nullopt;
  const auto yaml = read_compose_yaml(*text);
  if (!yaml) return service_image_by_lines(*text, service);
  for (const auto& [name, value] : compose_yaml_services(yaml->root())) {
    if (name != service) continue;
    const auto images = yaml_images_of(value);
    if (!images.empty()) return images.front();
  }
  return std::nullopt;
}

std::set<std::string> compose_build_service_images(std::string_view text,
                                                   const std::map<std::string, std::string>& service_images) {
  const auto yaml = read_compose_yaml(text);
  if (!yaml) return build_service_images_by_lines(text, service_images);
  std::set<std::string> images;
  for (const auto& [service, value] : compose_yaml_services(yaml->root())) {
    if (!yaml_has_build(value)) continue;
    auto found = service_images.find(service);
    if (found != service_images.end()) images.insert(found->second);
  }
  return images;
}

std::set<std::string> compose_build_services(std::string_view text) {
  const auto yaml = read_compose_yaml(text);
  if (!yaml) return build_services_by_lines(text);
  std::set<std::string> services;
  for (const auto& [service, value] : compose_yaml_services(yaml->root())) {
    if (yaml_has_build(value)) services.insert(service);
  }
  return services;
}

std::vector<std::string> compose_build_dockerfiles_from_text(const std::string& compose_file,
                                                             std::string_view text) {
  namespace fs = std::filesystem;
  fs::path base = fs::path(compose_file).parent_path();
  if (base.empty()) base = ".";
  std::vector<std::string> paths;
  if (const auto yaml = read_compose_yaml(text); !yaml) {
    paths = build_dockerfiles_by_lines(base, text);
  } else {
    for (const auto& [service, value] : compose_yaml_services(yaml->root())) {
      const auto build = compose_entry(compose_mapping_entries(value), "build");
      if (!build) continue;
      // "build: dir" names the context; a mapping may name both.
      std::string context = scalar_text(*build);
      std::string dockerfile;
      if (build->IsMap()) {
        const ComposeEntries keys = compose_mapping_entries(*build);
        if (const auto found = compose_entry(keys, "context")) context = scalar_text(*found);
        if (const auto found = compose_entry(keys, "dockerfile")) dockerfile = scalar_text(*found);
      }
      paths.push_back(dockerfile_path(base, context, dockerfile));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace kelv
