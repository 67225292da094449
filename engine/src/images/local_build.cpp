/*
 * Makes a docker image for a local runtime name from a Dockerfile found on disk. The name is
 * checked and mapped to a folder, the Dockerfile text is scanned for base images, and each base is
 * built or handed to the pull policy before docker build runs. A missing local base leads back
 * into the same routine, with a shared chain of images under way that stops endless recursion.
 * Output of nested builds, pulls and the build itself is gathered into one pair of logs, in the
 * order the work was done.
 */
#include "images/local_build.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "images/image_ref.hpp"
#include "images/pull_policy.hpp"

namespace kelv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalPrefix = "kelvmanager/";

bool is_local_image_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The error_code form keeps a path that cannot be examined from throwing; it simply counts as not
// found.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// The value of an environment variable that is set, UTF-8 and not blank,
// untrimmed.
std::optional<std::string> non_blank_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value) || trim_unicode(value).empty()) return std::nullopt;
  return std::string(value);
}

// Log joining rules of the build.
void append_line_ended(std::string& log, std::string_view text) {
  if (text.empty()) return;
  log += text;
  if (log.back() != '\n') log.push_back('\n');
}

// The newline goes between the parts, not after them: "warn" followed by "err" gives "warn\nerr",
// with no line end added to the last part.
void append_joined(std::string& log, std::string_view text) {
  if (text.empty()) return;
  if (!log.empty()) log.push_back('\n');
  log += text;
}

// The key under which an image sits in the chain of builds under way.
std::string chain_key(std::string_view image) {
  // Parsing brings different spellings to one key: "kelvmanager/x:local" and
  // "docker.io/kelvmanager/x:local" both become the latter. Without this a cycle written in two
  // spellings would be missed. Text that does not parse is its own key, trimmed.
  auto ref = parse_image_ref(image);
  return ref.ok() ? image_ref_text(*ref) : trim_unicode(image);
}

// Uses the texts as they were written, not the keys. For a chain of a and b that meets a again,
// the message ends in "a -> b -> a".
EngineError cycle_error(const std::vector<std::string>& chain, std::string_view again) {
  std::string text = "local runtime image build cycle: ";
  for (const auto& image : chain) text += image + " -> ";
  text += again;
  return EngineError::make("local_image_build_cycle", std::move(text));
}

// `chain` holds the images whose builds are under way, outermost first; a
// base image already among them would make the build go round for ever.
Result<std::optional<LocalBuildOutput>> build_in_chain(std::string_view image,
                                                       std::vector<std::string>& chain,
                                                       std::vector<std::string>& chain_texts) {
  // Nested builds pass through this check as well. Nothing is a normal answer here and in the two
  // checks below, and differs from an error.
  if (!env_switch_enabled("KELVMANAGER_LOCAL_RUNTIME_AUTO_BUILD", "kelvManager_LOCAL_RUNTIME_AUTO_BUILD")) {
    return std::optional<LocalBuildOutput>();
  }
  const auto name = local_runtime_image_name(image);
  if (!name) return std::optional<LocalBuildOutput>();
  const auto dockerfile = find_runtime_dockerfile(*name);
  if (!dockerfile) return std::optional<LocalBuildOutput>();
  fs::path context = dockerfile->parent_path();
  if (context.empty()) context = ".";

  KELV_TRY(const std::string text, read_text_file(dockerfile->string(), "dockerfile_read_failed"));

  // The image goes on the chain before its bases are looked at, so a Dockerfile that names its own
  // image as base is caught. The two vectors grow and shrink together: one holds keys for
  // comparing, the other texts for the message. An error return leaves its entries behind, which
  // does no harm because callers pass the error straight up and the chain is not used again.
  chain.push_back(chain_key(image));
  chain_texts.emplace_back(image);
  LocalBuildOutput output;
  for (const std::string& base : dockerfile_base_images_from_text(text)) {
    if (is_local_runtime_image(base)) {
      KELV_TRY(const bool present, docker_image_exists_locally(base));
      // Only a missing local base is checked for a cycle and built here, and it then skips the
      // pull. A local base that is present goes on to the pull policy like any other base.
      if (!present) {
        if (std::find(chain.begin(), chain.end(), chain_key(base)) != chain.end()) {
          return cycle_error(chain_texts, base);
        }
        KELV_TRY(auto nested, build_in_chain(base, chain, chain_texts));
        if (nested) {
          append_line_ended(output.stdout_text, nested->stdout_text);
          append_joined(output.stderr_text, nested->stderr_text);
        }
        continue;
      }
    }
    KELV_TRY(const PullOutcome outcome, pull_image_with_policy(base, false));
    output.stdout_text += "base image " + base + ": " + outcome.status + "\n";
    append_line_ended(output.stdout_text, outcome.stdout_text);
    append_joined(output.stderr_text, outcome.stderr_text);
  }
  // Popping restores the caller's chain. Otherwise two bases that both need a third image would be
  // reported as a cycle, though each is built in turn.
  chain.pop_back();
  chain_texts.pop_back();

  const std::string dockerfile_text = dockerfile->string();
  const std::string context_text = context.string();
  output.stdout_text += "building local runtime image: " + std::string(image) + " from " + dockerfile_text +
                        " with context " + context_text + "\n";

  // --force-rm: a step that fails leaves no container behind (docker's legacy
  // builder keeps a failed step's container otherwise, named by no result).
  std::vector<std::string> args = {"build", "--force-rm", "-f", dockerfile_text, "-t", std::string(image)};
  for (auto& word : local_build_arg_words()) args.push_back(std::move(word));
  args.push_back(context_text);
  // Docker that cannot be started is an error and drops the logs gathered so far. Docker that ran
  // and failed is a result, so the caller gets its exit code together with the logs.
  KELV_TRY(const ProcessOutput built, run_capture(Command("docker", std::move(args)), "docker_unavailable"));
  append_line_ended(output.stdout_text, command_output_text(built.stdout_bytes));
  append_joined(output.stderr_text, command_output_text(built.stderr_bytes));
  if (built.exit_code != 0) {
    output.exit_code = built.exit_code;
    return std::optional<LocalBuildOutput>(std::move(output));
  }

  // Exit code 0 does not prove that the tag exists locally, since a builder may keep its result
  // elsewhere. The image is therefore asked for again, and its absence is turned into exit code 1
  // with a line in the error log.
  KELV_TRY(const bool present, docker_image_exists_locally(image));
  if (present) {
    output.exit_code = 0;
  } else {
    output.stderr_text += "\ndocker build succeeded but image tag is still missing: " + std::string(image);
    output.exit_code = 1;
  }
  return std::optional<LocalBuildOutput>(std::move(output));
}

// The reference of a FROM line after substitution; nothing when the line
// contributes no image.
std::optional<std::string> substitute_reference(const std::string& reference,
                                                const std::map<std::string, std::string>& arg_defaults) {
  // Only a reference wrapped as a whole is substituted. "${REG}/app:1" comes back unchanged, and
  // the caller drops it because it still holds a "$".
  if (reference.size() < 3 || !starts_with(reference, "${") || !ends_with(reference, "}")) {
    return reference;
  }
  const std::string inner = reference.substr(2, reference.size() - 3);
  const std::size_t fallback = inner.find(":-");
  if (fallback == std::string::npos) {
    // A non-blank environment value wins over the ARG default. An unknown name returns the
    // reference with its "$", which the caller drops; an ARG with an empty default gives nothing.
    if (auto env = non_blank_env(inner)) return *env;
    auto stored = arg_defaults.find(inner);
    if (stored == arg_defaults.end()) return reference;
    if (stored->second.empty()) return std::nullopt;
    return stored->second;
  }
  // For "${BASE:-debian:12}" the inner text is "BASE:-debian:12" and the marker is at 4, so the
  // variable is "BASE" and the default "debian:12". Searching for the first ":-" leaves later
  // colons in the default.
  const std::string variable = inner.substr(0, fallback);
  const std::string default_text = inner.substr(fallback + 2);
  if (auto env = non_blank_env(variable)) return *env;
  if (default_text.empty()) return std::nullopt;
  return default_text;
}

// Words between runs of Unicode white space (a no-break space separates
// words like a blank does).
std::vector<std::string> split_blank(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the UTF-8 character should have. A no-break space is C2
    // A0: the lead is below E0, so two bytes are wanted, and A0 passes the continuation test. They
    // must be trimmed together, because neither byte alone is white space.
    const std::size_t wanted = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t length = 1;  // a broken sequence goes byte by byte
    while (length < wanted && i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string_view character = text.substr(i, length);
    if (trim_unicode(character).empty()) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += character;
    }
    i += length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::optional<std::string> local_runtime_image_name(std::string_view image) {
  auto ref = parse_image_ref(image);
  if (!ref.ok()) return std::nullopt;
  // The parser has already filled in defaults, so the name may be written with or without
  // "docker.io/". A reference without a tag is refused, because its tag reads "latest".
  if (ref->registry != kDefaultRegistry || ref->tag != "local") return std::nullopt;
  if (!starts_with(ref->repository, kLocalPrefix)) return std::nullopt;
  std::string name = ref->repository.substr(kLocalPrefix.size());
  // The character set has no "/", so the name stays a single folder: "kelvmanager/a/b:local"
  // leaves "a/b" and is refused.
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_local_image_name_char)) return std::nullopt;
  // The name becomes a folder under deploy/runtimes: "." and ".." would
  // leave it.
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// Climbs one folder at a time, from /srv/app to /srv to /. The root is its own parent, which ends
// the loop. A hit in the working directory itself is returned as a relative path, a later one as
// an absolute path.
std::optional<fs::path> find_runtime_dockerfile(std::string_view name) {
  const fs::path relative = fs::path("deploy") / "runtimes" / std::string(name) / "Dockerfile";
  if (names_regular_file(relative)) return relative;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    const fs::path candidate = dir / relative;
    if (names_regular_file(candidate)) return candidate;
    const fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

std::vector<std::string> local_build_arg_words() {
  std::vector<std::string> words;
  for (const char* variable : kBuildArgVariables) {
    if (auto value = non_blank_env(variable)) {
      words.emplace_back("--build-arg");
      // Name and value form one argument word, so blanks inside the value need no quoting.
      words.push_back(std::string(variable) + "=" + *value);
    }
  }
  return words;
}

std::vector<std::string> dockerfile_base_images_from_text(std::string_view text) {
  std::map<std::string, std::string> arg_defaults;
  std::vector<std::string> images;
  for (const std::string& raw_line : split_lines(text)) {
    const std::string line = trim_unicode(raw_line);
    if (line.empty() || starts_with(line, "#") || line.size() < 4) continue;
    // Lines are taken in file order, so a FROM line sees only the ARG defaults above it, and a
    // later ARG of the same name replaces the earlier value. An ARG without "=" stores nothing.
    if (starts_with(line, "ARG ")) {
      const std::string rest = line.substr(4);
      const std::size_t eq = rest.find('=');
      if (eq == std::string::npos) continue;
      arg_defaults[trim_unicode(rest.substr(0, eq))] = trim_unicode(rest.substr(eq + 1));
      continue;
    }
    if (!starts_with(line, "FROM ")) continue;
    std::optional<std::string> reference;
    for (const std::string& word : split_blank(line.substr(5))) {
      // Options such as "--platform=linux/amd64" come before the image. The first other word is
      // the reference, so a trailing "AS build" is not looked at.
      if (starts_with(word, "--")) continue;
      reference = word;
      break;
    }
    if (!reference) continue;
    auto image = substitute_reference(*reference, arg_defaults);
    if (!image || contains(*image, "$")) continue;
    images.push_back(std::move(*image));
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

// Each outer call starts with an empty chain, so separate builds do not see each other's entries.
Result<std::optional<LocalBuildOutput>> build_local_runtime_image(std::string_view image) {
  std::vector<std::string> chain;
  std::vector<std::string> chain_texts;
  return build_in_chain(image, chain, chain_texts);
}

}  // namespace kelv
