/*
 * Turns image reference text into registry, repository and tag, asks docker whether an image is
 * present, and reads environment switches. Parsing works on trimmed text in a fixed order: the
 * registry is split off first, then the tag is cut from what is left, and the default-registry
 * prefix is added last. The local-image test looks only at the text and needs no parse. Nothing is
 * kept between calls.
 */
#include "images/image_ref.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/docker_words.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

EngineError invalid_image(std::string message) {
  return EngineError::make(std::string(kInvalidImage), std::move(message));
}

}  // namespace

Result<ImageRef> parse_image_ref(std::string_view image) {
  const std::string text = trim_unicode(image);
  if (text.empty()) return invalid_image("image is empty");
  if (contains(text, "@")) {
    return EngineError::make("unsupported_image_digest",
                             "digest image references are not supported by mirror resolver");
  }
  std::vector<std::string> pieces = split(text, '/');
  ImageRef ref;
  ref.registry = std::string(kDefaultRegistry);
  // A lone piece is not taken for a registry, so "redis:7" stays a repository with a tag although
  // it holds a colon. "localhost:5000/app" gives registry "localhost:5000" and leaves "app".
  if (pieces.size() > 1) {
    const std::string& first = pieces.front();
    if (contains(first, ".") || contains(first, ":") || first == "localhost") {
      ref.registry = first;
      pieces.erase(pieces.begin());
    }
  }
  std::string rest;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) rest.push_back('/');
    rest += pieces[i];
  }
  if (trim_unicode(rest).empty()) return invalid_image("image repository is empty");

  // Only a colon in the last path segment starts a tag. For "a/b:c/d" the segment starts at 6 and
  // the colon is at 3, so the whole text is the repository and the tag is "latest".
  const std::size_t last_slash = rest.rfind('/');
  const std::size_t segment_start = last_slash == std::string::npos ? 0 : last_slash + 1;
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos && colon >= segment_start) {
    ref.repository = rest.substr(0, colon);
    ref.tag = rest.substr(colon + 1);
  } else {
    ref.repository = rest;
    ref.tag = "latest";
  }
  if (trim_unicode(ref.repository).empty() || trim_unicode(ref.tag).empty()) {
    return invalid_image("image repository or tag is empty");
  }
  if (ref.registry == kDefaultRegistry && !contains(ref.repository, "/")) {
    ref.repository = "library/" + ref.repository;
  }
  return ref;
}

std::string image_ref_text(const ImageRef& ref) {
  return ref.registry + "/" + ref.repository + ":" + ref.tag;
}

bool is_local_runtime_image(std::string_view image) {
  const std::string text = trim_unicode(image);
  return ends_with(text, ":local") || starts_with(text, "localhost/") ||
         starts_with(text, "localhost:");
}

Result<bool> docker_image_exists_locally(std::string_view image) {
  // The check comes before the command line is built, because docker would read a word with a
  // leading "-" as an option.
  KELV_CHECK(check_image_word(image));
  RunOptions options;
  options.discard_output = true;
  KELV_TRY(ProcessOutput out,
           run_capture(Command("docker", {"image", "inspect", std::string(image)}),
                       "docker_unavailable", options));
  return out.exit_code == 0;
}

std::optional<std::string> env_twin_value(const char* upper_name, const char* mixed_name) {
  for (const char* name : {upper_name, mixed_name}) {
    const char* value = std::getenv(name);
    // A value that is not UTF-8 counts as unset, so the search goes on to the twin name.
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

bool env_switch_enabled(const char* upper_name, const char* mixed_name) {
  const auto value = env_twin_value(upper_name, mixed_name);
  if (!value) return true;
  const std::string word = to_lower_ascii(trim_unicode(*value));
  // An empty or unknown word leaves the switch on.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

}  // namespace kelv
