#include "replicas/replica_command_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelv {

namespace {

constexpr const char* kTurnDir = ".cache/kelvm-replica-commands";

// FNV-1a: a replica id may hold any text, a file name may not.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// "BOOT_ID NANOS", the file's whole content.
std::string moment_line(const CommandBegan& began) {
  return began.boot_id + " " + std::to_string(began.nanos) + "\n";
}

}  // namespace

void ReplicaCommandTurn::claim(const std::optional<CommandBegan>& began) {
  if (!lock_ || !began) return;
  const std::string line = moment_line(*began);
  if (::ftruncate(lock_.get(), 0) == 0) (void)!::pwrite(lock_.get(), line.data(), line.size(), 0);
}

bool ReplicaCommandTurn::still_latest(const std::optional<CommandBegan>& began) const {
  if (!lock_ || !began) return true;
  const std::string expected = moment_line(*began);
  std::string held(expected.size() + 1, '\0');
  const ssize_t n = ::pread(lock_.get(), held.data(), held.size(), 0);
  // A file no command has claimed yet (made by an earlier version, or a
  // claim that could not be written) tells nothing.
  if (n <= 0) return true;
  held.resize(static_cast<std::size_t>(n));
  return held == expected;
}

ReplicaCommandTurn take_replica_command_turn(const StateDb& db, std::string_view replica_id) {
  const char* home = std::getenv("HOME");
  const auto file = state_db_file(db);
  struct stat database {};
  if (home == nullptr || *home != '/' || !file || ::stat(file->c_str(), &database) != 0) return {};
  const std::string cache = std::string(home) + "/.cache";
  const std::string dir = std::string(home) + "/" + kTurnDir;
  ::mkdir(cache.c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  char name[96];
  std::snprintf(name, sizeof name, "/%llx-%llx-%016llx.lock", static_cast<unsigned long long>(database.st_dev),
                static_cast<unsigned long long>(database.st_ino),
                static_cast<unsigned long long>(text_hash(replica_id)));
  UniqueFd lock(::open((dir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return {};
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return ReplicaCommandTurn(std::move(lock));
}

}  // namespace kelv
