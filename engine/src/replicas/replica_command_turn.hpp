// The turns of the commands of one multi-node replica on this host, and
// which of them is the latest. A stop holds its replica's turn for its whole
// run; a start takes it at its beginning and lets go once its "starting"
// writes are made. Each one, on taking it, makes itself the replica's latest
// command here (the moment it began, kept in the turn's file).
//
// So a start that begins while a stop of the same replica runs waits for
// that stop to end, and then comes after it in every respect (the moment
// its steps carry, its rows, its containers): the stop's later removals
// take nothing of it away, and the stop's "stopped" is not written over it.
// A stop that begins while a start runs does not wait: it ends that start's
// steps on their nodes (launchers/node_step_guard.hpp), and the start, no
// longer the latest command, writes nothing more and removes nothing: every
// later write of a start and its clean-up take the turn again and go on
// only while it is still the latest. That also holds once a later start has
// come: an earlier start that only then ends (its health wait running out,
// its failed step's answer coming late) neither writes over the later one's
// rows nor removes its containers.
//
// The turn is a lock file under $HOME/.cache/kelvm-replica-commands, named by
// the state database's file (device and inode) and the replica id. A turn
// that cannot be kept (no absolute HOME, a folder or file that cannot be
// made, a lock the file system refuses, a claim that cannot be written or
// read) fails the command with replica_turn_unguarded, the path and the
// reason; only a database that is no file (which no other process shares)
// has no turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

#include "core/unique_fd.hpp"
#include "launchers/node_step_guard.hpp"
#include "store/state_store.hpp"

namespace kelv {

class ReplicaCommandTurn {
 public:
  ReplicaCommandTurn() = default;

  explicit ReplicaCommandTurn(UniqueFd lock, std::string path) : lock_(std::move(lock)), path_(std::move(path)) {}

  // Makes the command that began at `began` the replica's latest here.
  Result<void> claim(const std::optional<CommandBegan>& began);
  // True unless another command has claimed the replica here since the one
  // that began at `began` did (true when that cannot be told: no turn, no
  // moment, a turn no command has claimed yet).
  Result<bool> still_latest(const std::optional<CommandBegan>& began) const;
  // Lets the next command of the replica go on.
  void end() { lock_.reset(); }

 private:
  UniqueFd lock_;
  std::string path_;
};

// Waits, without a limit, while another command of the replica holds its
// turn (a stop's removals each end within their own limits).
Result<ReplicaCommandTurn> take_replica_command_turn(const StateDb& db, std::string_view replica_id);

}  // namespace kelv
