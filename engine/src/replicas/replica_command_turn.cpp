/*
 * Makes the commands of one replica on this host take turns through an exclusive lock on a file,
 * and keeps the moment of the last claim in that same file. A command takes the turn, claims it,
 * and after taking it again later compares the file with its own line to learn whether another has
 * claimed since. The turn object owns the descriptor, so ending or destroying it releases the
 * lock.
 */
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

#include "core/fd_write.hpp"
#include "core/text.hpp"

namespace kelv {

namespace {

constexpr const char* kTurnDir = ".cache/kelvm-replica-commands";

// FNV-1a: a replica id may hold any text, a file name may not.
std::uint64_t text_hash(std::string_view text) {
  // Changing a constant or the order of the two steps renames the lock files, and processes using
  // the old and new names would not wait for each other.
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// "BOOT_ID NANOS", the file's whole content.
std::string moment_line(const CommandBegan& began) {
  // Written by claim and rebuilt by still_latest for a byte comparison, so both have to use this
  // one format.
  return began.boot_id + " " + std::to_string(began.nanos) + "\n";
}

EngineError turn_unguarded(const std::string& detail) {
  return EngineError::make("replica_turn_unguarded",
                           "the turn of the replica's commands on this host cannot be kept: " + detail);
}

EngineError turn_unguarded_at(const std::string& path, std::string_view what, int error_number) {
  return turn_unguarded(path + ": " + std::string(what) + (what.empty() ? "" : ": ") + os_error_text(error_number));
}

}  // namespace

Result<void> ReplicaCommandTurn::claim(const std::optional<CommandBegan>& began) {
  if (!lock_ || !began) return Ok{};
  if (!replace_file_text(lock_.get(), moment_line(*began))) {
    return turn_unguarded_at(path_, "the claim cannot be written", errno);
  }
  return Ok{};
}

Result<bool> ReplicaCommandTurn::still_latest(const std::optional<CommandBegan>& began) const {
  if (!lock_ || !began) return true;
  const std::string expected = moment_line(*began);
  // One byte more than expected, so that longer content cannot match by its beginning alone.
  std::string held(expected.size() + 1, '\0');
  ssize_t n = 0;
  do {
    n = ::pread(lock_.get(), held.data(), held.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return turn_unguarded_at(path_, "the claim cannot be read", errno);
  // A file no command has claimed yet (made by an earlier version) tells
  // nothing.
  if (n == 0) return true;
  held.resize(static_cast<std::size_t>(n));
  return held == expected;
}

Result<ReplicaCommandTurn> take_replica_command_turn(const StateDb& db, std::string_view replica_id) {
  const auto file = state_db_file(db);
  if (!file) return ReplicaCommandTurn();
  struct stat database {};
  // Device and inode identify the file itself, so two paths to one database lead to the same turn.
  if (::stat(file->c_str(), &database) != 0) return turn_unguarded_at(*file, "", errno);
  auto dir = folder_under_home(kTurnDir);
  if (!dir.ok()) return turn_unguarded(dir.error().message);
  // The longest name takes 57 bytes: three numbers of 16 digits, four separators and the suffix,
  // and the closing zero.
  char name[96];
  std::snprintf(name, sizeof name, "/%llx-%llx-%016llx.lock", static_cast<unsigned long long>(database.st_dev),
                static_cast<unsigned long long>(database.st_ino),
                static_cast<unsigned long long>(text_hash(replica_id)));
  const std::string path = *dir + name;
  // The lock belongs to the open file, so a program started with an inherited descriptor would
  // keep it held; O_CLOEXEC prevents that.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return turn_unguarded_at(path, "", errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return turn_unguarded_at(path, "cannot be locked", errno);
  }
  return ReplicaCommandTurn(std::move(lock), path);
}

}  // namespace kelv
