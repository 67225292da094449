#include "update/bundle_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_paths.hpp"
#include "core/json_text.hpp"
#include "core/modes_given_back.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "update/bundle_archive.hpp"
#include "update/bundle_install_host_dirs.hpp"
#include "update/package_verification.hpp"
#include "update/private_tree.hpp"
#include "update/service_env_file.hpp"
#include "update/service_restart.hpp"

namespace kelv {

namespace {

struct PayloadRow {
  std::string_view source;  // under the bundle's payload directory
  std::string_view target;
  bool remove_extra;
};

// Fixed, in this order.
constexpr PayloadRow kPayloadTable[] = {
    {"opt/kelvmanager/app", "/opt/kelvmanager/app", true},
    {"opt/kelvmanager/python", "/opt/kelvmanager/python", true},
    {"opt/kelvmanager/bin", "/opt/kelvmanager/bin", false},
    {"usr/bin", "/usr/bin", false},
    {"usr/share/applications", "/usr/share/applications", false},
    {"usr/share/icons", "/usr/share/icons", false},
    {"lib/systemd/system", "/lib/systemd/system", false},
};

constexpr std::string_view kUnitDirectory = "/lib/systemd/system";

struct PlannedCopy {
  std::string source;
  std::string target;
  bool remove_extra = false;
};

EngineError unsafe_bundle() {
  return EngineError::make("unsafe_bundle_path", "bundle contains unsafe archive paths");
}

// tar reading the checked bundle as its standard input ("-f -"); never a
// remote archive, whatever the words.
Result<ProcessOutput> run_tar(const VerifiedPackage& bundle, std::vector<std::string> args,
                              std::string_view failure_code) {
  args.insert(args.begin(), "--force-local");
  RunOptions input;
  KELV_TRY(input.stdin_fd, package_input(bundle, failure_code));
  KELV_TRY(ProcessOutput out,
           run_capture(Command("tar", std::move(args)), "tar_unavailable", input));
  if (!out.success()) {
    return EngineError::make(std::string(failure_code), command_output_text(out.stderr_bytes));
  }
  return out;
}

Result<Json> read_manifest(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return EngineError::make("bundle_manifest_unreadable", os_error_text(errno));
  KELV_TRY(const std::string text, read_all_fd(fd.get(), "bundle_manifest_unreadable"));
  if (!is_valid_utf8(text)) {
    return EngineError::make("bundle_manifest_unreadable", "file content is not valid UTF-8");
  }
  return parse_json_text(text, "bundle_manifest_invalid");
}

// "package_kind", or "kind" only when "package_kind" is absent.
bool is_platform_bundle(const Json& manifest) {
  if (!manifest.is_object()) return false;
  const auto it =
      manifest.contains("package_kind") ? manifest.find("package_kind") : manifest.find("kind");
  return it != manifest.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "platform-bundle";
}

// The trimmed "version" when it is a non-blank string; it goes into a root
// service's environment, so only the characters of a package version pass.
Result<std::optional<std::string>> platform_version(const Json& manifest) {
  if (!manifest.is_object()) return std::optional<std::string>();
  const auto it = manifest.find("version");
  if (it == manifest.end() || !it->is_string()) return std::optional<std::string>();
  std::string version = trim_unicode(it->get_ref<const std::string&>());
  if (version.empty()) return std::optional<std::string>();
  if (!is_platform_version_text(version)) return platform_version_invalid();
  return std::optional<std::string>(std::move(version));
}

// The rows whose source is a directory of the bundle, each resolving inside
// the unpacked directory (a link to / as payload/usr/bin would copy the host
// into /usr/bin).
Result<std::vector<PlannedCopy>> plan_copies(const UpdateWorkDir& work,
                                             const std::string& payload) {
  std::vector<PlannedCopy> plan;
  for (const auto& row : kPayloadTable) {
    std::string source = join_path(payload, row.source);
    if (!is_directory(source)) continue;
    if (!work.holds(source)) return unsafe_bundle();
    plan.push_back(PlannedCopy{std::move(source), std::string(row.target), row.remove_extra});
  }
  if (plan.empty()) {
    return EngineError::make("bundle_payload_empty",
                             "bundle does not contain installable payload directories");
  }
  return plan;
}

// Only regular files, directories and symbolic links (not followed) below
// `dir`: a device node or a FIFO has no business on the host.
Result<void> check_plain_tree(const std::string& dir) {
  return walk_directories(
      dir, "bundle_read_failed", [](const DirectoryVisit& visit) -> Result<void> {
        for (const auto& entry : visit.entries) {
          if (entry.kind != S_IFREG && entry.kind != S_IFDIR && entry.kind != S_IFLNK) {
            return unsafe_bundle();
          }
        }
        return Ok{};
      });
}

// Where one rsync run of a row copies to: the directory the engine opened,
// the row's target or, below it, a host directory reached through a
// symbolic link (relative to the target in `below`).
struct CopyRun {
  std::string below;
  HostDirectory destination;
};

// Opens (and makes) the row's target and every host directory the bundle's
// directories come onto, each checked to be one nobody but root or the
// engine's user could change: nothing on the way can be swapped for a link
// before or while rsync writes there. rsync -a gives every directory it
// copies onto the host the source directory's mode, owner and group. A
// directory the host already has keeps its own, at every depth: the source
// directory (ours, in the private directory) takes them first. New entries
// keep the bundle's. A host directory reached through a symbolic link is the
// link's target: the link stays and the target keeps its own too, copied
// into by a run of its own, which never deletes: what lies there is not the
// row target's own. The runs come in the order met, the target's first and
// a link above another first.
struct RowDestinations {
  std::vector<CopyRun> runs;
  // The bundle's directories new on the host that group or others may
  // write, with their modes (relative to the target, the one above another
  // first). rsync makes them without those bits and they get them once it
  // is done, as until then anyone could put a link into one where rsync
  // goes on.
  std::vector<std::pair<std::string, mode_t>> opened_when_copied;
  // The host's own directories that group or others may write (root's or
  // the engine's group; everyone, where the bundle brings the directory open
  // to everyone too, as a run before left it), with their modes: the copy
  // takes those bits away while it writes there, and they get them back
  // whatever way the row ends.
  ModesGivenBack host_modes;
};

// The run whose copy reaches `relative`: the deepest one whose destination
// it is or lies below.
const CopyRun& run_reaching(const std::vector<CopyRun>& runs, const std::string& relative) {
  const CopyRun* from = &runs.front();
  for (const CopyRun& run : runs) {
    if (run.below.size() > from->below.size() &&
        (relative == run.below || starts_with(relative, run.below + "/"))) {
      from = &run;
    }
  }
  return *from;
}

// A host directory the copy writes into, which the bundle brings with the
// mode `brought`: nobody but root or the engine's user may change it. One
// open to everyone, which the bundle brings open to everyone too, is closed
// to group and others first (so that the walk below it and the copy find it
// so), its mode kept to be given back.
Result<void> settle_host_directory(HostDirectory& dir, mode_t brought, const std::string& path,
                                   ModesGivenBack& modes) {
  const mode_t mode = dir.st.st_mode & 07777;
  if ((mode & S_IWOTH) != 0 && (brought & S_IWOTH) != 0 && only_ours_once_closed(dir)) {
    KELV_CHECK(modes.keep(dir.fd.get(), mode, "bundle_copy_failed"));
    const std::string at = "/proc/self/fd/" + std::to_string(dir.fd.get());
    if (::chmod(at.c_str(), mode & ~static_cast<mode_t>(022)) != 0 ||
        ::fstat(dir.fd.get(), &dir.st) != 0) {
      return os_error("bundle_copy_failed", errno);
    }
    return check_only_ours(dir, path);
  }
  KELV_CHECK(check_only_ours(dir, path));
  // rsync's Dgo-w takes them away.
  if ((mode & 022) != 0) KELV_CHECK(modes.keep(dir.fd.get(), mode, "bundle_copy_failed"));
  return Ok{};
}

Result<RowDestinations> open_destinations(const PlannedCopy& copy) {
  KELV_TRY(std::optional<HostDirectory> target, open_host_directory(copy.target, true));
  RowDestinations out;
  std::vector<CopyRun>& runs = out.runs;
  runs.push_back(CopyRun{"", std::move(*target)});
  // Who else could write a directory rsync makes at a relative path, once
  // it has its group's write, through the default ACL it starts from (that
  // of the host directory it is made in, or of the one its new parent was).
  std::map<std::string, std::string> inherited;
  const Result<void> walked = walk_directories(
      copy.source, "bundle_read_failed", [&](const DirectoryVisit& visit) -> Result<void> {
        struct stat own {};
        if (::fstat(visit.fd, &own) != 0) return os_error("bundle_read_failed", errno);
        const std::string path =
            visit.relative.empty() ? copy.target : join_path(copy.target, visit.relative);
        std::optional<HostDirectory> below;
        if (!visit.relative.empty()) {
          KELV_TRY(below, open_host_directory(path, false));
          if (!below) {  // new on the host, or a file rsync replaces
            const std::size_t slash = visit.relative.rfind('/');
            const std::string from =
                inherited[slash == std::string::npos ? "" : visit.relative.substr(0, slash)];
            // Refused before anything is copied: the next run would refuse
            // what this one made.
            if ((own.st_mode & S_IWGRP) != 0 && !from.empty()) {
              return changeable_by_others(path, from);
            }
            inherited[visit.relative] = from;
            if ((own.st_mode & 022) != 0) {
              out.opened_when_copied.emplace_back(visit.relative, own.st_mode & 07777);
            }
            return Ok{};
          }
        }
        HostDirectory& host_dir = below ? *below : runs.front().destination;
        KELV_CHECK(settle_host_directory(host_dir, own.st_mode, path, out.host_modes));
        inherited[visit.relative] = default_acl_writers(host_dir, path);
        const bool own_tree = !(below && below->through_link) &&
                              run_reaching(runs, visit.relative).below.empty();
        if (copy.remove_extra && own_tree) {
          KELV_CHECK(check_removed_trees(host_dir, path, visit.entries));
        }
        const struct stat host = host_dir.st;
        if (::fchown(visit.fd, host.st_uid, host.st_gid) != 0 ||
            ::fchmod(visit.fd, host.st_mode & 07777) != 0) {
          return os_error("bundle_copy_failed", errno);
        }
        if (below && below->through_link) {
          runs.push_back(CopyRun{visit.relative, std::move(*below)});
        }
        return Ok{};
      });
  if (!walked.ok()) return walked.error();
  return out;
}

// An rsync filter pattern that matches exactly `relative` (below the
// transfer's root), whatever it is (on the host: the link), and nothing else:
// a backslash escapes the wildcard characters, and is read so only when the
// pattern holds one.
std::string exact_path_pattern(const std::string& relative) {
  std::string out = "/";
  const bool wild = relative.find_first_of("*?[") != std::string::npos;
  for (const char c : relative) {
    if (wild && (c == '*' || c == '?' || c == '[' || c == '\\')) out += '\\';
    out += c;
  }
  return out;
}

// What rsync says of the opened destination, said of the host path it
// stands for.
std::string with_host_path(std::string text, const std::string& given, const std::string& host) {
  for (std::size_t at = text.find(given); at != std::string::npos;
       at = text.find(given, at + host.size())) {
    text.replace(at, given.size(), host);
  }
  return text;
}

// The modes of the row's directories once its copy is over, or has
// stopped: the bundle's new directories get theirs, then the host's own get
// theirs back. The deepest new one first: the directories above one still
// let nobody else move it while it is looked up. Each is looked up from the
// directory its run copied into, not by its path from /, which may lead
// elsewhere now.
Result<void> give_modes(RowDestinations& destinations, const std::string& target) {
  Result<void> given = Ok{};
  for (auto it = destinations.opened_when_copied.rbegin();
       it != destinations.opened_when_copied.rend() && given.ok(); ++it) {
    const std::string& relative = it->first;
    const CopyRun& from = run_reaching(destinations.runs, relative);
    const std::string path = join_path(target, relative);
    const std::string rest = relative == from.below ? ""
                             : from.below.empty()   ? relative
                                                    : relative.substr(from.below.size() + 1);
    auto made = open_below(from.destination, rest, path);
    if (!made.ok()) {
      given = std::move(made).error();
    } else if (*made) {
      const std::string at = "/proc/self/fd/" + std::to_string((*made)->fd.get());
      if (auto only_ours = check_only_ours(**made, path); !only_ours.ok()) {
        given = std::move(only_ours);
      } else if (::chmod(at.c_str(), it->second) != 0) {
        given = os_error("bundle_copy_failed", errno);
      }
    }
  }
  const int error_number = destinations.host_modes.give_back();
  if (given.ok() && error_number != 0) return os_error("bundle_copy_failed", error_number);
  return given;
}

Result<Json> copy_row(const PlannedCopy& copy) {
  KELV_TRY(RowDestinations destinations, open_destinations(copy));
  const std::vector<CopyRun>& runs = destinations.runs;
  // No -K: a host link met below a run's destination is not followed but
  // replaced (there is none such: each one the bundle's directories come
  // onto has a run of its own, which the runs above it leave out, so they
  // never delete in it either). Dgo-w: no directory rsync makes or copies
  // onto is open to group or others while it copies (the host's own that
  // root's or the engine's group may write get that back after, whatever
  // way the row ends). Only the run into the row's target deletes.
  std::string stdout_text;
  std::string stderr_text;
  for (const CopyRun& run : runs) {
    Command rsync("rsync", {"-a", "--chmod=Dgo-w"});
    if (copy.remove_extra && run.below.empty()) rsync.args.emplace_back("--delete");
    for (const CopyRun& other : runs) {
      const std::string& below = other.below;
      if (run.below.empty() && !below.empty()) {
        rsync.args.push_back("--exclude=" + exact_path_pattern(below));
      } else if (below.size() > run.below.size() && starts_with(below, run.below + "/")) {
        rsync.args.push_back(
            "--exclude=" + exact_path_pattern(below.substr(run.below.size() + 1)));
      }
    }
    rsync.args.push_back((run.below.empty() ? copy.source : join_path(copy.source, run.below)) +
                         "/");
    const int fd = run.destination.fd.get();
    const std::string given = "/proc/self/fd/" + std::to_string(fd) + "/";
    rsync.args.push_back(given);
    RunOptions options;
    options.handed_fds = {fd};
    Result<ProcessOutput> ran = run_capture(rsync, "rsync_unavailable", options);
    if (!ran.ok()) {
      (void)give_modes(destinations, copy.target);
      return std::move(ran).error();
    }
    const ProcessOutput& out = *ran;
    const std::string host =
        (run.below.empty() ? copy.target : join_path(copy.target, run.below)) + "/";
    std::string errors = with_host_path(out.stderr_bytes, given, host);
    if (!out.success()) {
      (void)give_modes(destinations, copy.target);
      return EngineError::make("bundle_copy_failed", command_output_text(errors));
    }
    stdout_text += with_host_path(out.stdout_bytes, given, host);
    stderr_text += errors;
  }
  KELV_CHECK(give_modes(destinations, copy.target));
  Json step = Json::object();
  step["action"] = "rsync";
  step["delete"] = copy.remove_extra;
  step["exit_code"] = 0;
  step["source"] = copy.source;
  step["stderr"] = command_output_text(stderr_text);
  step["stdout"] = command_output_text(stdout_text);
  step["target"] = copy.target;
  return step;
}

Result<std::string> install_unpacked(const UpdateWorkDir& work, const VerifiedPackage& package,
                                     bool dry_run) {
  KELV_TRY(const ProcessOutput listing, run_tar(package, {"-tzf", "-"}, "bundle_list_failed"));
  // Nothing is unpacked before every member has passed.
  if (!is_plain_listing(utf8_lossy(listing.stdout_bytes))) return unsafe_bundle();
  KELV_CHECK(run_tar(package, {"--no-same-owner", "-xzf", "-", "-C", work.path()},
                     "bundle_extract_failed"));

  KELV_TRY(const std::string root, find_bundle_root(work.path()));
  const std::string manifest_path = join_path(root, "manifest.json");
  if (!work.holds(root) || !work.holds(manifest_path)) return unsafe_bundle();
  KELV_TRY(const Json manifest, read_manifest(manifest_path));
  if (!is_platform_bundle(manifest)) {
    return EngineError::make("bundle_kind_invalid", "bundle package_kind must be platform-bundle");
  }
  KELV_TRY(const std::optional<std::string> version, platform_version(manifest));

  const std::string payload = join_path(root, "payload");
  if (!is_directory(payload)) {
    return EngineError::make("bundle_payload_missing", "bundle payload directory is required");
  }
  if (!work.holds(payload)) return unsafe_bundle();
  KELV_TRY(const std::vector<PlannedCopy> plan, plan_copies(work, payload));
  KELV_CHECK(check_plain_tree(payload));
  // A row's source may be a link to a directory elsewhere in the bundle.
  for (const auto& copy : plan) KELV_CHECK(check_plain_tree(copy.source));

  Json result = Json::object();
  result["action"] = "install-bundle";
  result["dry_run"] = dry_run;
  result["installed"] = !dry_run;
  result["manifest"] = manifest;
  add_package_fields(result, package);
  Json operations = Json::array();
  if (dry_run) {
    for (const auto& copy : plan) {
      operations.push_back(
          Json{{"delete", copy.remove_extra}, {"source", copy.source}, {"target", copy.target}});
    }
    result["operations"] = std::move(operations);
    return json_to_string(result);
  }

  bool units_copied = false;
  for (const auto& copy : plan) {
    KELV_TRY(Json step, copy_row(copy));
    operations.push_back(std::move(step));
    units_copied = units_copied || copy.target == kUnitDirectory;
  }
  if (units_copied) {
    KELV_TRY(Json reload, systemctl_daemon_reload());
    operations.push_back(std::move(reload));
  }
  if (version) KELV_CHECK(update_env_value(*version));
  result["operations"] = std::move(operations);
  return json_to_string(result);
}

}  // namespace

Result<std::string> update_install_bundle(const Options& options) {
  const auto path = arg_value(options, "--path");
  if (!path) return missing_option("--path");
  const auto expected = arg_value(options, "--sha256");
  const bool dry_run = arg_flag(options, "--dry-run");
  // The work directory comes first: the bundle is copied into it before its
  // digest, and tar reads only that copy. It goes away with `work`, on every
  // path out of here.
  KELV_TRY(const UpdateWorkDir work, UpdateWorkDir::create());
  KELV_TRY(const VerifiedPackage package,
           verify_update_package(*path, expected, private_copy_in(work.path(), "")));
  if (!is_bundle_file_name(*path)) {
    return EngineError::make("unsupported_update_bundle",
                             "platform bundle updates must be tar.gz or .tgz packages");
  }
  return install_unpacked(work, package, dry_run);
}

}  // namespace kelv
