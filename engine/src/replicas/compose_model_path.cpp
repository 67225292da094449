#include "replicas/compose_model_path.hpp"

#include <cstddef>

#include "core/text_file.hpp"
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

constexpr std::string_view kModelTarget = "/model";

// The source of a short-syntax entry "SOURCE:TARGET[:OPTIONS]" whose target
// is exactly "/model"; the entry is split at its colons as compose splits it.
std::optional<std::string> short_entry_host(const std::string& entry) {
  const std::size_t colon = entry.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::size_t after = colon + 1;
  const std::size_t next = entry.find(':', after);
  const std::string_view target = std::string_view(entry).substr(
      after, next == std::string::npos ? std::string::npos : next - after);
  if (target != kModelTarget) return std::nullopt;
  return entry.substr(0, colon);
}

std::string scalar_of(const std::optional<ComposeNode>& node) {
  return node ? node->scalar() : std::string();
}

// The source of a long-syntax entry (a bind mount or a volume) whose target
// is exactly "/model".
std::optional<std::string> long_entry_host(const ComposeNode& entry) {
  const ComposeEntries keys = compose_mapping_entries(entry);
  const std::string type = scalar_of(compose_entry(keys, "type"));
  if (type != "bind" && type != "volume") return std::nullopt;
  if (scalar_of(compose_entry(keys, "target")) != kModelTarget) return std::nullopt;
  std::string source = scalar_of(compose_entry(keys, "source"));
  if (source.empty()) return std::nullopt;
  return source;
}

std::optional<std::string> model_host_path_of(const ComposeNode& service) {
  const auto volumes = compose_entry(compose_mapping_entries(service), "volumes");
  if (!volumes) return std::nullopt;
  for (const ComposeNode& entry : volumes->items()) {
    std::optional<std::string> host;
    if (entry.is_scalar()) host = short_entry_host(entry.scalar());
    if (entry.is_map()) host = long_entry_host(entry);
    if (host) return host;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> compose_text_model_host_path(std::string_view text,
                                                        std::string_view service) {
  // A text compose's reader refuses has no path.
  const auto yaml = read_compose_yaml(text);
  if (!yaml) return std::nullopt;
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
