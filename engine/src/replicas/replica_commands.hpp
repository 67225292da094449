// The replica commands "service replica-plan", "replica-start",
// "replica-stop" and "replica-status": a replica is served by a deployment
// (started and stopped in-process), by an endpoint only (its state is just
// recorded), or, in mode "distributed" over two or more nodes, by the
// multi-node start and stop. With "--dry-run" a start or a stop only plans
// on every branch: it answers "planned", starts, stops and writes nothing,
// and reaches no node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/result.hpp"
#include "store/state_store.hpp"

namespace kelv {

struct ServiceReplicaContext {
  StateDb connection;
  ServiceReplicaRow replica;
  std::string compose_file;
  std::uint64_t timeout_secs = 900;
};

// "--db-path", "--replica-id" (else "--id"), "--compose-file", "--timeout-secs"
// (900 by default, 1..3600), then the database and the replica row.
Result<ServiceReplicaContext> service_replica_context(const Options& options);

// Mode "distributed" (any letter case, untrimmed) and at least two distinct
// node ids among the members.
bool should_use_distributed_orchestration(std::string_view mode,
                                          const std::vector<ReplicaMemberRow>& members);

// The plan object of "service replica-plan" (fixed key order), from rows
// already loaded.
std::string replica_plan_json(const ServiceReplicaRow& replica,
                              const std::vector<ReplicaMemberRow>& members);

Result<std::string> service_replica_plan(const Options& options);
Result<std::string> service_replica_start(const Options& options);
Result<std::string> service_replica_stop(const Options& options);
Result<std::string> service_replica_status(const Options& options);

}  // namespace kelv
