// A private view of the host's fixed install places for tests of commands that
// write there: the engine runs inside its own mount namespace, where /opt,
// /etc, /usr/bin, /usr/share and /lib/systemd/system are overlays whose
// writable layers lie in the test's directory. What the engine writes lands in
// those layers (readable afterwards through upper()), the machine's own files
// stay as they are, and everything else of the host (sh, tar, rsync) works.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kelv::testing {

class PrivateHost {
 public:
  // Layers under `dir`/host-layers.
  explicit PrivateHost(const fs::path& dir);

  // Where a write to `host_path` (under one of the five places) lands; files
  // put there before a run are seen by the engine at `host_path`.
  fs::path upper(const std::string& host_path) const;

  // Runs the engine inside the namespace; nothing when the namespace or its
  // overlays cannot be made here (the test is then skipped).
  std::optional<EngineRun> run_engine(const std::vector<std::string>& words,
                                      RunSpec spec = {}) const;

 private:
  struct Layer {
    std::string place;        // e.g. "/lib/systemd/system"
    std::string mount_point;  // the existing directory mounted over (canonical)
    fs::path upper_of_place;  // the layer's directory that stands for `place`
    fs::path upper;
    fs::path work;
  };
  fs::path dir_;
  std::vector<Layer> layers_;
};

}  // namespace kelv::testing
