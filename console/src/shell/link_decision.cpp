/*
 * Recognises docs addresses in two forms: a check on the URL text and a WebKit rule built from
 * kDocsUrlPattern. A change to the paths accepted by one needs the same change in the other.
 */
#include "shell/link_decision.hpp"

#include <string>

#include "core/text.hpp"

namespace kelv::console {

bool should_open_in_system_browser(std::string_view url) {
  const std::string text = trim_unicode(url);
  if (!starts_with(text, "http://") && !starts_with(text, "https://")) return false;
  const std::string_view rest = std::string_view(text).substr(text.find("://") + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return path == "/docs" || starts_with(path, "/docs/");
}

std::string docs_content_rules() {
  // The pattern holds no character that JSON escapes.
  return R"([{"trigger":{"url-filter":")" + std::string(kDocsUrlPattern) +
         R"(","url-filter-is-case-sensitive":true,"resource-type":["document"],)"
         R"("load-context":["top-frame"]},"action":{"type":"block"}}])";
}

}  // namespace kelv::console
