#include "update/update_packages.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "update/bundle_archive.hpp"
#include "update/package_verification.hpp"

namespace kelv {

Result<std::string> update_verify_package_cmd(const Options& options) {
  KELV_TRY(const std::string path, require_arg(options, "--path"));
  KELV_TRY(const std::string sha256, require_arg(options, "--sha256"));
  KELV_TRY(VerifiedPackage package, verify_update_package(path, sha256));
  // A blank digest counts as none in the check; answering "verified" for a
  // file whose digest was never computed would be wrong.
  if (!package.sha256_expected) return normalize_sha256(sha256).error();
  nlohmann::json result = nlohmann::json::object();
  add_package_fields(result, package);
  result["verified"] = true;
  return json_dump(result);
}

namespace {

// dpkg's words with the private copy's path replaced by the caller's: the
// copy is gone when the caller reads them.
std::string naming_the_package(std::string text, std::string_view copy, std::string_view path) {
  for (std::size_t at = text.find(copy); at != std::string::npos;
       at = text.find(copy, at + path.size())) {
    text.replace(at, copy.size(), path);
  }
  return text;
}

}  // namespace

Result<nlohmann::json> install_deb_package(const std::string& path,
                                           const std::optional<std::string>& sha256, bool dry_run) {
  // dpkg reads the package by name, several times: it gets a private copy,
  // made before the digest and digested itself, which nobody else can change.
  // A dry run uses nothing after the digest and copies nothing.
  std::optional<UpdateWorkDir> work;
  PackageHold hold;
  if (!dry_run) {
    auto made = UpdateWorkDir::create(kDebWorkDirPrefix, "update_temp_dir_failed");
    if (!made.ok()) return std::move(made).error();
    work.emplace(std::move(*made));
    hold = private_copy_in(work->path(), std::string(last_component(path)));
  }
  KELV_TRY(VerifiedPackage package, verify_update_package(path, sha256, hold));
  const auto extension = file_extension(path);
  if (!extension || to_lower_ascii(*extension) != "deb") {
    return EngineError::make("unsupported_update_package",
                             "platform updates must be .deb packages");
  }
  nlohmann::json result = update_result("install-deb", dry_run, package);
  if (dry_run) {
    result["installed"] = false;
    return result;
  }
  const std::string& copy = package.copy_path;
  KELV_TRY(auto run, run_capture(Command("dpkg", {"-i", copy}), "dpkg_unavailable"));
  run.stdout_bytes = naming_the_package(std::move(run.stdout_bytes), copy, path);
  run.stderr_bytes = naming_the_package(std::move(run.stderr_bytes), copy, path);
  if (!run.success()) {
    return EngineError::make("deb_install_failed", command_output_text(run.stderr_bytes));
  }
  result["installed"] = true;
  add_program_outputs(result, run);
  return result;
}

Result<std::string> update_install_deb(const Options& options) {
  KELV_TRY(const std::string path, require_arg(options, "--path"));
  KELV_TRY(auto result, install_deb_package(path, arg_value(options, "--sha256"),
                                            arg_flag(options, "--dry-run")));
  return json_dump(result);
}

Result<std::string> update_rollback(const Options& options) {
  KELV_TRY(const std::string path, require_arg(options, "--deb-path"));
  const bool dry_run = arg_flag(options, "--dry-run");
  KELV_TRY(auto result, install_deb_package(path, arg_value(options, "--sha256"), dry_run));
  result["action"] = "rollback";
  result["rollback"] = !dry_run;
  return json_dump(result);
}

}  // namespace kelv
