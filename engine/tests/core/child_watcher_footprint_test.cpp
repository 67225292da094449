// The watcher that ends a child's group with the engine is small: it keeps
// neither the engine's memory nor its descriptors, whatever the engine
// holds or writes afterwards.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace kelv {
namespace {

// The watcher of the child: the other process in the child's group whose
// parent is this process.
pid_t watcher_of(pid_t child) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0 || pid == child) continue;
    if (::getpgid(pid) != child) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found = pid;
  }
  ::closedir(proc);
  return found;
}

// Kilobytes of memory the process holds that no other process shares.
long private_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  std::string key;
  std::getline(rollup, key);  // the range the figures cover
  long value = 0;
  std::string unit;
  while (rollup >> key >> value >> unit) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") total += value;
  }
  return total;
}

TEST(ChildWatcher, KeepsNoneOfTheMemoryTheEngineWritesAfterTheStart) {
  constexpr std::size_t kBytes = 96u << 20;
  std::vector<char> engine_memory(kBytes);
  std::memset(engine_memory.data(), 1, kBytes);
  SpawnOptions spawn;
  spawn.stdout_mode = ChildStream::Null;
  spawn.stderr_mode = ChildStream::Null;
  auto child = spawn_process(Command("sleep", {"600"}), spawn, "spawn_failed");
  ASSERT_TRUE(child.ok()) << child.error().message;
  const pid_t watcher = watcher_of(child->pid());
  ASSERT_GT(watcher, 0) << "no watcher found in the child's group";
  // The engine goes on and rewrites its memory, as it does while a child runs.
  std::memset(engine_memory.data(), 2, kBytes);
  const long kept = private_kb(watcher);
  child->terminate();
  EXPECT_LT(kept, 16 * 1024) << "the watcher keeps " << kept << " kB of the engine's memory";
}

}  // namespace
}  // namespace kelv
