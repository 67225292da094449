#include "images/image_commands.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"
#include "images/compose_scan.hpp"
#include "images/local_build.hpp"
#include "images/pull_policy.hpp"

namespace kelv {

namespace {

constexpr std::string_view kDefaultComposeFile = "deploy/docker-compose.yml";

std::string json_opt_int(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// The images docker compose itself lists; nothing when it cannot say. The
// whole output is used: a cut one could start inside an image name.
std::vector<std::string> listed_compose_images(const std::string& compose_file,
                                               const std::optional<std::string>& project_dir) {
  Command command("docker", {"compose", "-f", compose_file, "config", "--images"});
  if (project_dir && !project_dir->empty()) command.cwd = *project_dir;
  auto out = run_capture(command, "docker_compose_unavailable");
  std::vector<std::string> images;
  if (!out.ok() || out->exit_code != 0) return images;
  for (const std::string& line : split_lines(trim_unicode(utf8_lossy(out->stdout_bytes)))) {
    std::string image = trim_unicode(line);
    if (!image.empty()) images.push_back(std::move(image));
  }
  return images;
}

// Whether `image` is the name compose v2 lists for a service built without
// an `image:`: the project name (lower-case letters, digits, "_" and "-",
// not starting with "_" or "-"), "-" ("_" in early v2) and the service.
bool is_generated_build_image(std::string_view image, std::string_view service) {
  if (image.size() < service.size() + 2 || !ends_with(image, service)) return false;
  const std::string_view project = image.substr(0, image.size() - service.size() - 1);
  const char separator = image[project.size()];
  if (separator != '-' && separator != '_') return false;
  auto project_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  return std::all_of(project.begin(), project.end(), project_char) && project.front() != '_' &&
         project.front() != '-';
}

std::string image_entry_json(const std::string& image, const PullOutcome& outcome) {
  return "{\"image\":" + json_str(image) + ",\"status\":" + json_str(outcome.status) +
         ",\"exit_code\":" + json_opt_int(outcome.exit_code) + ",\"stdout\":" + json_str(outcome.stdout_text) +
         ",\"stderr\":" + json_str(outcome.stderr_text) + "}";
}

}  // namespace

Result<std::string> docker_pull_image_command(const Options& options) {
  const auto image = arg_value(options, "--image");
  if (!image) return missing_option("--image");
  const bool force = arg_flag(options, "--force");
  KELV_TRY(const PullOutcome outcome, pull_image_with_policy(*image, force));
  if (outcome.is_failure()) {
    std::string detail = trim_unicode(outcome.stderr_text);
    if (detail.empty()) detail = trim_unicode(outcome.stdout_text);
    return EngineError::make("image_pull_failed", *image + ": " + detail);
  }
  return "{\"image\":" + json_str(*image) + ",\"status\":" + json_str(outcome.status) +
         ",\"force\":" + json_bool(force) + ",\"exit_code\":" + json_opt_int(outcome.exit_code) +
         ",\"stdout\":" + json_str(outcome.stdout_text) + ",\"stderr\":" + json_str(outcome.stderr_text) + "}";
}

Result<std::string> docker_pull_compose(const Options& options) {
  const std::string compose_file = arg_value(options, "--compose-file").value_or(std::string(kDefaultComposeFile));
  auto project_dir = arg_value(options, "--project-dir");
  if (project_dir && project_dir->empty()) project_dir.reset();
  const bool force = arg_flag(options, "--force");
  // docker compose would wait on a FIFO or read a device without end.
  KELV_CHECK(check_text_file_kind(compose_file, "compose_read_failed"));

  std::vector<std::string> images = listed_compose_images(compose_file, project_dir);
  // The engine's own reading of the file: where compose's listing says
  // nothing it gives the images, and it tells which images are built. A file
  // the reader refuses is one the engine cannot read.
  const auto text = read_text_file(compose_file, "compose_read_failed");
  auto services = text.ok() ? scan_compose_services(compose_file, *text)
                            : Result<std::vector<ComposeServiceScan>>(text.error());
  if (images.empty()) {
    if (!services.ok()) return services.error();
    for (const ComposeServiceScan& service : *services) {
      if (service.image) images.push_back(*service.image);
    }
  }

  if (services.ok()) {
    // A service with a build section is built, never pulled: also the one
    // without an image, whose name compose's listing makes up.
    std::set<std::string> built;
    std::set<std::string> named;
    std::vector<std::string> unnamed;
    std::vector<std::string> dockerfiles;
    for (const ComposeServiceScan& service : *services) {
      if (service.image) named.insert(*service.image);
      if (!service.build) continue;
      if (service.image) built.insert(*service.image);
      if (!service.image) unnamed.push_back(service.service);
      dockerfiles.push_back(service.dockerfile);
    }
    std::erase_if(images, [&](const std::string& image) {
      if (built.count(image) > 0) return true;
      if (named.count(image) > 0) return false;
      return std::any_of(unnamed.begin(), unnamed.end(),
                         [&](const std::string& service) { return is_generated_build_image(image, service); });
    });
    std::sort(dockerfiles.begin(), dockerfiles.end());
    dockerfiles.erase(std::unique(dockerfiles.begin(), dockerfiles.end()), dockerfiles.end());
    for (const std::string& dockerfile : dockerfiles) {
      auto dockerfile_text = read_text_file(dockerfile, "dockerfile_read_failed");
      if (!dockerfile_text.ok()) continue;
      for (auto& base : dockerfile_base_images_from_text(*dockerfile_text)) images.push_back(std::move(base));
    }
  }

  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  if (images.empty()) {
    return EngineError::make("compose_images_empty", "compose file does not define any service image");
  }

  std::string entries;
  std::size_t failed = 0;
  for (const std::string& image : images) {
    KELV_TRY(const PullOutcome outcome, pull_image_with_policy(image, force));
    if (outcome.is_failure()) ++failed;
    if (!entries.empty()) entries.push_back(',');
    entries += image_entry_json(image, outcome);
  }
  if (failed > 0) {
    return EngineError::make("compose_image_pull_failed",
                             "failed to pull " + std::to_string(failed) + " compose image(s)");
  }
  return "{\"compose_file\":" + json_str(compose_file) + ",\"compose_project_dir\":" +
         (project_dir ? json_str(*project_dir) : std::string("null")) + ",\"force\":" + json_bool(force) +
         ",\"count\":" + std::to_string(images.size()) + ",\"images\":[" + entries + "]}";
}

}  // namespace kelv
