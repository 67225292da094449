// The turns of the commands of one multi-node replica on this host. A stop
// holds its replica's turn for its whole run; a start takes it at its
// beginning and lets go once its "starting" writes are made. So a start
// that begins while a stop of the same replica runs waits for that stop to
// end, and then comes after it in every respect (the moment its steps carry,
// its rows, its containers): the stop's later removals take nothing of it
// away, and the stop's "stopped" is not written over it. A stop that begins
// while a start runs does not wait: it ends that start's steps on their
// nodes (launchers/node_step_guard.hpp) and its rows stay
// (store/status_writes.hpp).
//
// The turn is a lock file under $HOME/.cache/kelvm-replica-commands, named by
// the state database's file (device and inode) and the replica id. Without
// an absolute HOME, for a database that is no file, or when the file cannot
// be made, nothing is locked.
#pragma once

#include <string_view>

#include "core/unique_fd.hpp"
#include "store/state_store.hpp"

namespace kelv {

class ReplicaCommandTurn {
 public:
  ReplicaCommandTurn() = default;
  explicit ReplicaCommandTurn(UniqueFd lock) : lock_(std::move(lock)) {}
  // Lets the next command of the replica go on.
  void end() { lock_.reset(); }

 private:
  UniqueFd lock_;
};

// Waits, without a limit, while another command of the replica holds its
// turn (a stop's removals each end within their own limits).
ReplicaCommandTurn take_replica_command_turn(const StateDb& db, std::string_view replica_id);

}  // namespace kelv
