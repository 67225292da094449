#include "replicas/compose_model_path.hpp"

#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelv {

namespace {

constexpr std::string_view kModelMount = ":/model";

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

}  // namespace

std::optional<std::string> compose_text_model_host_path(std::string_view text,
                                                        std::string_view service) {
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

std::optional<std::string> compose_service_model_host_path(const std::string& compose_file,
                                                           std::string_view service) {
  // Unreadable (a FIFO, a device and files over 64 MiB included): no path.
  const auto text = read_text_file(compose_file, "compose_read_failed");
  if (!text.ok()) return std::nullopt;
  return compose_text_model_host_path(*text, service);
}

}  // namespace kelv
