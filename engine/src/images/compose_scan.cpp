/*
 * Reduces the text of a compose file to one record per service: its image, whether it is built,
 * and the path of its Dockerfile. scan_compose_services has the text read into a tree, then
 * scan_service looks up keys in each service's merged entries. compose_service_image puts the disk
 * read in front and turns each failure into an absent image. Nothing is kept between calls.
 */
#include "images/compose_scan.hpp"

#include <filesystem>

#include "core/text_file.hpp"
#include "images/compose_yaml.hpp"

namespace kelv {

namespace {

std::string dockerfile_path(const std::string& compose_file, const std::string& context,
                            const std::string& dockerfile) {
  namespace fs = std::filesystem;
  // The parts are joined but not normalised: "deploy/compose.yaml" with the context "../app" gives
  // "deploy/../app/Dockerfile".
  fs::path base = fs::path(compose_file).parent_path();
  if (base.empty()) base = ".";
  return (base / fs::path(context.empty() ? "." : context) /
          fs::path(dockerfile.empty() ? "Dockerfile" : dockerfile))
      .string();
}

ComposeServiceScan scan_service(const std::string& compose_file, std::string_view name,
                                const ComposeNode& value) {
  ComposeServiceScan out;
  out.service = std::string(name);
  const ComposeEntries keys = compose_mapping_entries(value);
  // scalar() is empty for a null, a map and a list, so this one test leaves the image absent for
  // them.
  if (const auto image = compose_entry(keys, "image"); image && !image->scalar().empty())
    out.image = image->scalar();
  const auto build = compose_entry(keys, "build");
  out.build = build.has_value();
  if (build) {
    // "build: dir" names the context; a mapping may name both.
    std::string context = build->scalar();
    std::string dockerfile;
    const ComposeEntries build_keys = compose_mapping_entries(*build);
    // A key that is present but null sets the string back to empty, and dockerfile_path then puts
    // in the default.
    if (const auto found = compose_entry(build_keys, "context")) context = found->scalar();
    if (const auto found = compose_entry(build_keys, "dockerfile")) dockerfile = found->scalar();
    out.dockerfile = dockerfile_path(compose_file, context, dockerfile);
  }
  return out;
}

}  // namespace

Result<std::vector<ComposeServiceScan>> scan_compose_services(const std::string& compose_file,
                                                              std::string_view text) {
  std::string why;
  const auto yaml = read_compose_yaml(text, &why);
  if (!yaml)
    return EngineError::make("compose_read_failed", "compose file " + compose_file +
                                                        " is not YAML that compose reads: " + why);
  std::vector<ComposeServiceScan> out;
  // The nodes point into the tree that yaml owns; scan_service copies its strings, so the records
  // outlive it.
  for (const auto& [name, value] : compose_yaml_services(yaml->root()))
    out.push_back(scan_service(compose_file, name, value));
  return out;
}

std::optional<std::string> compose_service_image(const std::string& compose_file,
                                                 std::string_view service) {
  // A file that cannot be read as text, or as YAML, has no image.
  const auto text = read_text_file(compose_file, "compose_read_failed");
  if (!text.ok()) return std::nullopt;
  const auto services = scan_compose_services(compose_file, *text);
  if (!services.ok()) return std::nullopt;
  for (const ComposeServiceScan& scan : *services) {
    // A service without an image ends the search with nothing, the same answer as for an unknown
    // service.
    if (scan.service == service) return scan.image;
  }
  return std::nullopt;
}

}  // namespace kelv
