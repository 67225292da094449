#include "replicas/compose_model_path.hpp"

#include "core/text.hpp"
#include "core/text_file.hpp"
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

constexpr std::string_view kModelMount = ":/model";
constexpr std::string_view kModelTarget = "/model";

// `text` without every `quote` at either end.
std::string strip_char(std::string_view text, char quote) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == quote) ++begin;
  while (end > begin && text[end - 1] == quote) --end;
  return std::string(text.substr(begin, end - begin));
}

// The host part of one volume entry ("- X:/model..."), empty when the entry
// does not mount /model.
std::string volume_entry_host(std::string_view trimmed_line) {
  std::string entry = trim_unicode(strip_char(strip_char(trimmed_line.substr(2), '"'), '\''));
  const std::size_t at = entry.find(kModelMount);
  if (at == std::string::npos) return {};
  return strip_char(strip_char(trim_unicode(std::string_view(entry).substr(0, at)), '"'), '\'');
}

// The line rules, for a text that is not YAML (which compose refuses too).
std::optional<std::string> model_host_path_by_lines(std::string_view text, std::string_view service) {
  const std::string header = std::string(service) + ":";
  bool in_services = false;
  bool in_service = false;
  bool in_volumes = false;
  for (const std::string& line : split_lines(without_byte_order_mark(text))) {
    // T is the line trimmed at both ends, E only at its end.
    const std::string trimmed = trim_unicode(line);
    const std::string ended =
        trimmed.empty() ? std::string() : line.substr(0, line.find(trimmed) + trimmed.size());
    const bool indented = starts_with(ended, " ");
    if (ended == "services:") {
      in_services = true;
      in_service = false;
      in_volumes = false;
    } else if (!indented && ends_with(trimmed, ":")) {
      in_services = in_service = in_volumes = false;
    } else if (!in_services) {
      continue;
    } else if (starts_with(ended, "  ") && !starts_with(ended, "    ") && ends_with(trimmed, ":")) {
      in_service = trimmed == header;
      in_volumes = false;
    } else if (!in_service) {
      continue;
    } else if (trimmed == "volumes:") {
      in_volumes = true;
    } else if (in_volumes && starts_with(ended, "    ") && starts_with(trimmed, "- ")) {
      std::string host = volume_entry_host(trimmed);
      if (!host.empty()) return host;
    } else {
      in_volumes = in_volumes && starts_with(ended, "    ");
    }
  }
  return std::nullopt;
}

// The source of a short-syntax entry "SOURCE:TARGET[:OPTIONS]" whose target
// is exactly "/model"; the entry is split at its colons as compose splits it.
std::optional<std::string> short_entry_host(const std::string& entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::size_t after = colon + 1;
  const std::size_t next = entry.find(':', after);
  const std::string_view target =
      std::string_view(entry).substr(after, next == std::string::npos ? std::string::npos : next - after);
  if (target != kModelTarget) return std::nullopt;
  return entry.substr(0, colon);
}

std::string scalar_of(const std::optional<YAML::Node>& node) {
  return node && node->IsScalar() ? node->Scalar() : std::string();
}

// The source of a long-syntax entry (a bind mount or a volume) whose target
// is exactly "/model".
std::optional<std::string> long_entry_host(const YAML::Node& entry) {
  const ComposeEntries keys = compose_mapping_entries(entry);
  const std::string type = scalar_of(compose_entry(keys, "type"));
  if (type != "bind" && type != "volume") return std::nullopt;
  if (scalar_of(compose_entry(keys, "target")) != kModelTarget) return std::nullopt;
  std::string source = scalar_of(compose_entry(keys, "source"));
  if (source.empty()) return std::nullopt;
  return source;
}

std::optional<std::string> model_host_path_of(const YAML::Node& service) {
  const auto volumes = compose_entry(compose_mapping_entries(service), "volumes");
  if (!volumes || !volumes->IsSequence()) return std::nullopt;
  for (const YAML::Node& entry : *volumes) {
    std::optional<std::string> host;
    if (entry.IsScalar()) host = short_entry_host(entry.Scalar());
    if (entry.IsMap()) host = long_entry_host(entry);
    if (host) return host;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> compose_text_model_host_path(std::string_view text,
                                                        std::string_view service) {
  const auto yaml = read_compose_yaml(text);
  if (!yaml) return model_host_path_by_lines(text, service);
  for (const auto& [name, value] : compose_yaml_services(yaml->root())) {
    if (name == service) return model_host_path_of(value);
  }
  return std::nullopt;
}

std::optional<std::string> compose_service_model_host_path(const std::string& compose_file,
                                                           std::string_view service) {
  // Unreadable (a FIFO, a device and files over 64 MiB included): no path.
  const auto text = read_text_file(compose_file, "compose_read_failed");
  if (!text.ok()) return std::nullopt;
  return compose_text_model_host_path(*text, service);
}

}  // namespace kelv
