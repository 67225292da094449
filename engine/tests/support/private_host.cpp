/*
 * Prepares one overlay layer for each fixed place in the constructor, then run_engine() mounts
 * them all from a generated shell script inside a new mount namespace, where that script execs the
 * engine. The layers are plain directories under dir_, so they outlive a run: files seeded through
 * upper() are visible to the engine, and a later run on the same object sees what an earlier one
 * wrote.
 */
#include "support/private_host.hpp"

#include <stdexcept>

#include "core/shell_quote.hpp"

namespace kelv::testing {

namespace {

constexpr const char* kPlaces[] = {"/opt", "/etc", "/usr/bin", "/usr/share",
                                   "/lib/systemd/system"};

}  // namespace

PrivateHost::PrivateHost(const fs::path& dir) : dir_(dir / "host-layers") {
  int index = 0;
  for (const char* place : kPlaces) {
    // A place missing on this machine is covered through its nearest existing
    // parent, so the engine can still create it inside the namespace.
    fs::path existing = place;
    fs::path rest;
    // If only /lib exists, /lib/systemd/system ends with existing "/lib" and rest
    // "systemd/system", so its writes land in upper4/systemd/system. The loop ends at "/" at the
    // latest.
    while (!fs::exists(existing)) {
      rest = existing.filename() / rest;
      existing = existing.parent_path();
    }
    Layer layer;
    layer.place = place;
    layer.mount_point = fs::canonical(existing).string();
    layer.upper = dir_ / ("upper" + std::to_string(index));
    layer.work = dir_ / ("work" + std::to_string(index));
    layer.upper_of_place = rest.empty() ? layer.upper : layer.upper / rest;
    fs::create_directories(layer.upper);
    fs::create_directories(layer.work);
    layers_.push_back(std::move(layer));
    ++index;
  }
}

fs::path PrivateHost::upper(const std::string& host_path) const {
  for (const auto& layer : layers_) {
    if (host_path == layer.place) return layer.upper_of_place;
    // The added slash keeps "/optional" from matching "/opt".
    if (host_path.rfind(layer.place + "/", 0) == 0) {
      return layer.upper_of_place / host_path.substr(layer.place.size() + 1);
    }
  }
  throw std::invalid_argument("not under a private place: " + host_path);
}

std::optional<EngineRun> PrivateHost::run_engine(const std::vector<std::string>& words,
                                                 RunSpec spec) const {
  const fs::path ready = dir_ / "namespace-ready";
  // A marker left by an earlier run would make failed mounts look like success. The script writes
  // it after the last mount, which tells a mount failure from an engine that itself exits with
  // 125.
  fs::remove(ready);
  std::string script = "set -e\n";
  for (const auto& layer : layers_) {
    script += "mount -t overlay overlay -o " +
              shell_quote("lowerdir=" + layer.mount_point + ",upperdir=" + layer.upper.string() +
                          ",workdir=" + layer.work.string()) +
              " " + shell_quote(layer.mount_point) + " 2>/dev/null || exit 125\n";
  }
  script += ": > " + shell_quote(ready.string()) + "\nexec \"$@\"\n";
  spec.launcher = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                   "sh"};
  EngineRun run;
  try {
    run = testing::run_engine(words, spec);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // no unshare here
  }
  if (!fs::exists(ready)) return std::nullopt;
  return run;
}

}  // namespace kelv::testing
