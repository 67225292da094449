// The pieces of a platform bundle that come before any copy: its file name,
// the member paths of its listing, the private directory it is unpacked into,
// and where inside that directory its manifest lies.
#pragma once

#include <string>
#include <string_view>

#include "core/exit_cleanup.hpp"
#include "core/result.hpp"

namespace kelv {

// The file name (last path component, ASCII letters lower-cased) ends with
// "tar.gz" or ".tgz"; a name that is not valid UTF-8 never does.
bool is_bundle_file_name(std::string_view path);

// One member path as `tar` lists it: trailing "/" removed, it is not absolute,
// does not start with a "." component and has no ".." component. A line that
// is empty once the trailing "/" are gone passes (it is ignored).
bool is_plain_member_path(std::string_view member);
// Every line of a listing (split at "\n", "\r" before it dropped) passes.
bool is_plain_listing(std::string_view listing);

// Creates every missing directory of `path` (mode 0777 less the umask); an
// existing directory, also through a symbolic link, is no error.
Result<void> create_directories(const std::string& path, std::string_view error_code);

inline constexpr std::string_view kBundleWorkDirPrefix = "kelvmanager-update-bundle-";
inline constexpr std::string_view kDebWorkDirPrefix = "kelvmanager-update-deb-";

// Removes the work directories (below) that killed runs left in TMPDIR (or
// /tmp) once their owners are gone; every update command starts so.
void remove_work_dirs_left_by_killed_runs();

// A private directory of an update (the one a bundle is unpacked into, the
// one holding the copy of a package): made new with exclusive creation and
// mode 0700 inside TMPDIR (when that is an absolute path; else /tmp), named
// `prefix` followed by "<pid>-<ms>-<start>-" (exit_cleanup_owner_tag) and six
// random characters. Removed with everything in it when the value goes away,
// or when a fatal signal ends the engine. Before it is made, the work
// directories that killed runs left in the same place are removed. Errors:
// `error_code` with the system's text.
class UpdateWorkDir {
 public:
  static Result<UpdateWorkDir> create(std::string_view prefix = kBundleWorkDirPrefix,
                                      std::string_view error_code = "bundle_temp_dir_failed");
  UpdateWorkDir(UpdateWorkDir&& other) noexcept;
  UpdateWorkDir& operator=(UpdateWorkDir&&) = delete;
  UpdateWorkDir(const UpdateWorkDir&) = delete;
  UpdateWorkDir& operator=(const UpdateWorkDir&) = delete;
  ~UpdateWorkDir();

  // As made (TMPDIR joined with the name).
  const std::string& path() const { return path_; }
  // Whether `path` resolves (symbolic links followed) to this directory or to
  // a place inside it. A path that does not resolve is not inside.
  bool holds(const std::string& path) const;

 private:
  UpdateWorkDir(std::string path, std::string canonical);
  std::string path_;
  std::string canonical_;
  RemovedOnFatalSignal on_signal_;
};

// The bundle root inside the unpacked directory: the directory itself when it
// holds a regular file manifest.json, else its one sub-directory that does.
// Errors: bundle_read_failed, bundle_manifest_missing.
Result<std::string> find_bundle_root(const std::string& dir);

}  // namespace kelv
