#include "deployments/service_containers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "deployments/container_helpers.hpp"

namespace kelv {

namespace {

constexpr const char* kServiceLabel = "com.docker.compose.service";
constexpr const char* kConfigFilesLabel = "com.docker.compose.project.config_files";
constexpr const char* kWorkingDirLabel = "com.docker.compose.project.working_dir";

std::optional<std::string> text_label(const nlohmann::json& labels, const char* key) {
  const auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether `list` (compose's files joined by ",") holds `file` as one of its
// entries; a path that itself holds a comma is matched as a whole run.
bool lists_file(std::string_view list, std::string_view file) {
  for (std::size_t at = list.find(file); at != std::string_view::npos; at = list.find(file, at + 1)) {
    const std::size_t end = at + file.size();
    if ((at == 0 || list[at - 1] == ',') && (end == list.size() || list[end] == ',')) return true;
  }
  return false;
}

}  // namespace

std::string compose_file_argument(const std::string& compose_file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(compose_file), ec);
  if (ec) return compose_file;
  // "." and doubled slashes name the same file whatever the links are; ".."
  // leaves the folder the links before it lead to, as the kernel takes it,
  // so the folder before it is resolved there. compose reads the path it is
  // given and labels it lexically normalised: without a "..", the two are
  // the same file.
  std::filesystem::path out = absolute.root_path();
  bool names_a_folder = true;
  for (const std::filesystem::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Past a name that is no folder (not there, a file) the kernel finds
      // nothing, so the engine reads nothing; compose v2, which takes a ".."
      // by its text, would find the file beside that name. The path stays
      // below the name without the "..": nothing for compose either.
      if (!names_a_folder) continue;
      const std::filesystem::path physical = std::filesystem::canonical(out, ec);
      if (ec || !std::filesystem::is_directory(physical, ec) || ec) {
        names_a_folder = false;
        continue;
      }
      out = physical.parent_path();
      continue;
    }
    out /= part;
  }
  return out.string();
}

namespace {

// Whether `entry` is the file `ours` describes, by whatever spelling.
bool is_that_file(const std::filesystem::path& entry, const struct stat* ours) {
  struct stat theirs {};
  return ours != nullptr && ::stat(entry.c_str(), &theirs) == 0 && theirs.st_dev == ours->st_dev &&
         theirs.st_ino == ours->st_ino;
}

// Whether `entries` (relative ones as 1.29 writes them, the first file's
// first) name `file` (`ours` its stat, when it has one), working_dir being
// `folder`: by the text, or as the same file reached another way.
bool relative_entries_name(const std::vector<std::string>& entries, const std::filesystem::path& folder,
                           const std::filesystem::path& file, const struct stat* ours) {
  const std::filesystem::path first_folder = std::filesystem::path(entries.front()).parent_path();
  if (first_folder.is_absolute()) return false;
  const bool named = std::none_of(first_folder.begin(), first_folder.end(), [](const auto& p) { return p == ".."; });
  if (named) {
    auto tail = folder.end();
    for (auto part = first_folder.end(); part != first_folder.begin();) {
      --part;
      if (tail == folder.begin() || *--tail != *part) return false;
    }
  }
  for (const std::string& text : entries) {
    const std::filesystem::path entry(text);
    if (entry.empty() || entry.is_absolute()) continue;
    const std::filesystem::path from_first = entry.lexically_relative(first_folder);
    if (from_first.empty()) continue;
    const std::filesystem::path named_file = (folder / from_first).lexically_normal();
    if (named_file == file || is_that_file(named_file, ours)) return true;
  }
  return false;
}

// compose 1.29 labels the files as it was given them, normalised: a relative
// one (docker compose run through the engine, or an engine of before that
// named the file as it was given) is relative to where compose ran, which no
// label keeps. working_dir keeps the folder of the first file, made
// absolute: each relative file is that folder joined with its path from the
// first file's folder. Where the first file's folder names folders,
// working_dir must end with them (else --project-directory set it, and it
// says nothing of the files).
bool lists_file_relative(const nlohmann::json& labels, std::string_view list, const std::filesystem::path& file,
                         const struct stat* ours) {
  const auto working_dir = text_label(labels, kWorkingDirLabel);
  if (!working_dir || list.empty() || !std::filesystem::path(*working_dir).is_absolute()) return false;
  const std::filesystem::path folder(*working_dir);
  // One file whose path holds a comma is the whole list.
  if (relative_entries_name({std::string(list)}, folder, file, ours)) return true;
  const std::vector<std::string> entries = split(list, ',');
  return entries.size() > 1 && relative_entries_name(entries, folder, file, ours);
}

// Whether an absolute entry of the list (or the whole list, a path that
// holds a comma) is the very file, by another spelling: a link, a folder
// reached two ways.
bool lists_same_file(std::string_view list, const struct stat* ours) {
  std::vector<std::string> entries = split(list, ',');
  if (entries.size() > 1) entries.emplace_back(list);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    return std::filesystem::path(entry).is_absolute() && is_that_file(entry, ours);
  });
}

}  // namespace

bool made_from_compose_file(const nlohmann::json& labels, const std::string& compose_file,
                            std::string_view service) {
  const auto labelled_service = text_label(labels, kServiceLabel);
  const auto files = text_label(labels, kConfigFilesLabel);
  if (!labelled_service || *labelled_service != service || !files) return false;
  const std::string file = compose_file_argument(compose_file);
  if (lists_file(*files, file)) return true;
  struct stat file_stat {};
  const struct stat* ours = ::stat(file.c_str(), &file_stat) == 0 ? &file_stat : nullptr;
  return lists_file_relative(labels, *files, std::filesystem::path(file), ours) || lists_same_file(*files, ours);
}

namespace {

struct LabelledContainer {
  std::string name;
  std::string id;  // the full id read with the labels
  nlohmann::json labels;
};

// Every compose project's containers of that service name, and of those the
// ones made from this file, with their labels. One gone meanwhile is
// nobody's.
Result<std::vector<LabelledContainer>> labelled_containers(const std::string& compose_file, std::string_view service) {
  Command ps("docker", {"ps", "-a", "--filter", std::string("label=") + kServiceLabel + "=" + std::string(service),
                        "--format", "{{.Names}}"});
  KELV_TRY(ProcessOutput output, run_capture(ps, "docker_unavailable"));
  std::vector<LabelledContainer> found;
  // A docker that cannot list (no daemon) finds nothing here; the calls
  // that follow report it.
  if (!output.success()) return found;
  for (const std::string& line : split_lines(utf8_lossy(output.stdout_bytes))) {
    std::string name = trim_unicode(line);
    if (name.empty() || std::any_of(found.begin(), found.end(), [&](const auto& c) { return c.name == name; })) {
      continue;
    }
    KELV_TRY(std::optional<NamedContainer> container, docker_named_container(name));
    if (container && made_from_compose_file(container->labels, compose_file, service)) {
      found.push_back({std::move(name), std::move(container->id), std::move(container->labels)});
    }
  }
  return found;
}

}  // namespace

Result<std::vector<std::string>> compose_labelled_containers(const std::string& compose_file,
                                                             std::string_view service) {
  KELV_TRY(const std::vector<LabelledContainer> found, labelled_containers(compose_file, service));
  std::vector<std::string> names;
  for (const LabelledContainer& c : found) names.push_back(c.name);
  return names;
}

Result<void> remove_service_containers(const std::string& compose_file, std::string_view service) {
  // Each by the id read with its name: docker's rm, too, takes a word that
  // names no container (this one gone meanwhile) for the beginning of an id.
  KELV_TRY(const std::optional<NamedContainer> named, docker_named_container(service));
  if (named && made_from_compose_file(named->labels, compose_file, service)) {
    KELV_CHECK(remove_container(named->id));
  }
  KELV_TRY(const std::vector<LabelledContainer> labelled, labelled_containers(compose_file, service));
  for (const LabelledContainer& c : labelled) {
    if (c.name != service) KELV_CHECK(remove_container(c.id));
  }
  return Ok{};
}

Result<std::optional<ServiceContainer>> find_service_container(const std::string& compose_file,
                                                               std::string_view service) {
  KELV_TRY(const std::optional<NamedContainer> named, docker_named_container(service));
  if (named && made_from_compose_file(named->labels, compose_file, service)) {
    return std::optional<ServiceContainer>(
        ServiceContainer{std::string(service), text_label(named->labels, "kelvm.health_path")});
  }
  KELV_TRY(const std::vector<LabelledContainer> found, labelled_containers(compose_file, service));
  if (found.empty()) return std::optional<ServiceContainer>();
  return std::optional<ServiceContainer>(
      ServiceContainer{found.front().name, text_label(found.front().labels, "kelvm.health_path")});
}

}  // namespace kelv
