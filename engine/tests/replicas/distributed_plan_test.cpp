/*
 * Checks how the members of a replica, the cluster nodes they sit on and a deployment template are
 * turned into one distributed plan, and which error comes back when they cannot be. The fixture
 * seeds a temporary database with four nodes and opens it a second time as the state the planner
 * reads, so a test can insert further nodes and plan against them at once. Successful cases
 * compare derived hosts, ports and sizes, while a parameter table covers failures. The container
 * name functions are tested apart, without a database.
 */
#include "replicas/distributed_plan.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replicas/error_print.hpp"
#include "replicas/replica_test_support.hpp"
#include "support/test_db.hpp"
#include "support/test_support.hpp"

namespace kelv {

namespace {

using testing::ClusterNodeFixture;
using testing::TempDir;
using testing::TestDb;

using testing::member;

// Only host_port and the overrides vary between tests, since these two feed the ports and the
// tensor parallel size; the default is an empty JSON object, so no override is present.
DeploymentRow template_deployment(std::int64_t host_port,
                                  nlohmann::json overrides = nlohmann::json::object()) {
  DeploymentRow row;
  row.id = "dep-1";
  row.model_id = "model-1";
  row.runtime = "vllm";
  row.image = "vllm/vllm-openai:v0.8.5";
  row.status = "stopped";
  row.compose_svc = "kelvm-dep-1";
  row.host_port = host_port;
  row.launch_overrides = std::move(overrides);
  return row;
}

class PlanBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The odd values are deliberate: blanks around node-a's host exercise trimming, node-b has no
    // rdma host while node-c has an empty one, and "blank" has a usable rdma host but no usable
    // host.
    db_.insert_cluster_node(
        {.id = "node-a", .host = " 10.0.0.5 ", .ssh_user = "ops", .rdma_host = "192.168.50.5"});
    db_.insert_cluster_node({.id = "node-b", .host = "10.0.0.6"});
    db_.insert_cluster_node({.id = "node-c", .host = "10.0.0.7", .rdma_host = ""});
    db_.insert_cluster_node({.id = "blank", .host = "  ", .rdma_host = "192.168.50.9"});
    auto opened = open_state_db(db_.str());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test plans with an
    // unopened state_.
    ASSERT_TRUE(opened.ok());
    state_ = std::move(opened).value();
  }

  // Passes a fixed model path, so these tests need no compose file to find one.
  Result<DistributedReplicaPlan> plan(const std::vector<ReplicaMemberRow>& members,
                                      DeploymentRow deployment) {
    return distributed_replica_plan_with_model_path(state_, replica_, members,
                                                    std::move(deployment), "/srv/models/m");
  }

  // Declared before db_ because db_ is created inside this folder; members are destroyed in
  // reverse, so the folder also outlives both database handles.
  TempDir dir_;
  TestDb db_ = TestDb::create(dir_ / "state.db");
  StateDb state_;
  ServiceReplicaRow replica_{"rep-1",   "svc-1",   std::string("dep-1"), std::nullopt,
                             "stopped", "unknown", "distributed"};
};

// The role matches in any letter case, and the first head in list order wins: m-2 ("HEAD") leads,
// and m-3, also marked head, joins the workers. Workers and member_nodes keep the input order.
TEST_F(PlanBuilder, HeadWorkersNodesAddressesAndSizes) {
  auto built =
      plan({member("m-1", "node-b", "worker", {0, 1}, 1),
            member("m-2", "node-a", "HEAD", {0, 1}, 0), member("m-3", "node-c", "head", {2})},
           template_deployment(8001));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const auto& p = *built;
  EXPECT_EQ(p.head_member.id, "m-2");
  ASSERT_EQ(p.worker_members.size(), 2u);
  EXPECT_EQ(p.worker_members[0].id, "m-1");
  EXPECT_EQ(p.worker_members[1].id, "m-3");
  ASSERT_EQ(p.member_nodes.size(), 3u);
  EXPECT_EQ(p.member_nodes[0].second.id, "node-b");
  EXPECT_FALSE(p.member_nodes[0].second.ssh_user.has_value());
  // The stored empty string is kept apart from an absent value, which would be nullopt.
  EXPECT_EQ(p.member_nodes[2].second.rdma_host, std::optional<std::string>(""));
  EXPECT_EQ(p.head_node.id, "node-a");
  EXPECT_EQ(p.head_node.ssh_user, std::optional<std::string>("ops"));
  // The node row keeps its blanks; trimming applies to the derived addresses only. The Ray host
  // prefers the rdma host, while the endpoint uses the ordinary host.
  EXPECT_EQ(p.head_node.host, " 10.0.0.5 ");
  EXPECT_EQ(p.ray_host, "192.168.50.5");
  EXPECT_EQ(p.endpoint_url, "http://10.0.0.5:8001");
  EXPECT_EQ(p.ray_address, "192.168.50.5:9001");
  EXPECT_EQ(p.api_port, 8001);
  // Ports derive from host_port: 8001 + 1000 = 9001 for Ray and 8001 + 2000 = 10001 for the
  // dashboard.
  EXPECT_EQ(p.ray_port, 9001);
  EXPECT_EQ(p.dashboard_port, 10001);
  // Without an override this is the sum of the members' GPUs: 2 + 2 + 1 = 5.
  EXPECT_EQ(p.tensor_parallel_size, 5u);
  EXPECT_EQ(p.pipeline_parallel_size, 2u);
  EXPECT_EQ(p.model_path, "/srv/models/m");
  EXPECT_EQ(p.deployment.id, "dep-1");
  EXPECT_EQ(p.replica.id, "rep-1");
}

// With no head role present, the first member becomes the head. Two members on one node are
// accepted at this level and still give two member_nodes entries, one per member.
TEST_F(PlanBuilder, ImplicitHeadAndSharedNodes) {
  auto built =
      plan({member("m-1", "node-b", "worker", {0}), member("m-2", "node-b", "worker", {1})},
           template_deployment(64000));
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ(built->head_member.id, "m-1");
  ASSERT_EQ(built->worker_members.size(), 1u);
  EXPECT_EQ(built->member_nodes.size(), 2u);
  EXPECT_EQ(built->ray_host, "10.0.0.6");
  EXPECT_EQ(built->ray_port, 65000);
  // 64000 + 2000 = 66000 exceeds the largest TCP port, so the dashboard port is capped at 65535,
  // while 64000 + 1000 = 65000 still fits.
  EXPECT_EQ(built->dashboard_port, 65535);
  EXPECT_EQ(built->pipeline_parallel_size, 1u);
}

// The endpoint is a URL: an IPv6 head host is bracketed there (and an
// already bracketed one kept). The Ray address is the host:port word Ray
// reads, joined as it is.
TEST_F(PlanBuilder, Ipv6HeadHostIsBracketedInTheEndpointOnly) {
  db_.insert_cluster_node({.id = "v6", .host = " fd00::5 "});
  db_.insert_cluster_node({.id = "v6-bracketed", .host = "[fd00::6]"});
  auto plain = plan({member("m-1", "v6", "head", {0})}, template_deployment(8001));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain->endpoint_url, "http://[fd00::5]:8001");
  EXPECT_EQ(plain->ray_address, "fd00::5:9001");
  auto bracketed = plan({member("m-1", "v6-bracketed", "head", {0})}, template_deployment(8001));
  ASSERT_TRUE(bracketed.ok()) << bracketed.error().message;
  EXPECT_EQ(bracketed->endpoint_url, "http://[fd00::6]:8001");
}

// Only a non-negative integer override is taken, and 0 counts as one. A string, a negative number
// or a fraction is ignored without an error, and the size falls back to the GPU sum, 2 + 2 = 4.
TEST_F(PlanBuilder, TensorParallelSizeFromTheTemplate) {
  const std::vector<ReplicaMemberRow> members{member("m-1", "node-a", "head", {0, 1}),
                                              member("m-2", "node-b", "w", {0, 1})};
  EXPECT_EQ(plan(members, template_deployment(8001))->tensor_parallel_size, 4u);
  // nlohmann::json reads a braced list of string-keyed pairs as an object, so this passes
  // {"tensor_parallel_size": 2}.
  EXPECT_EQ(
      plan(members, template_deployment(8001, {{"tensor_parallel_size", 2}}))->tensor_parallel_size,
      2u);
  EXPECT_EQ(
      plan(members, template_deployment(8001, {{"tensor_parallel_size", 0}}))->tensor_parallel_size,
      0u);
  EXPECT_EQ(plan(members, template_deployment(8001, {{"tensor_parallel_size", "2"}}))
                ->tensor_parallel_size,
            4u);
  EXPECT_EQ(plan(members, template_deployment(8001, {{"tensor_parallel_size", -2}}))
                ->tensor_parallel_size,
            4u);
  EXPECT_EQ(plan(members, template_deployment(8001, {{"tensor_parallel_size", 1.5}}))
                ->tensor_parallel_size,
            4u);
}

struct PlanErrorCase {
  const char* label;
  std::vector<ReplicaMemberRow> members;
  std::int64_t host_port;
  EngineError error;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the case.
void PrintTo(const PlanErrorCase& c, std::ostream* os) {
  *os << c.label;
}

// Inherits the seeded nodes, so a table row needs only members and a port.
class PlanBuilderErrors : public PlanBuilder,
                          public ::testing::WithParamInterface<PlanErrorCase> {};

TEST_P(PlanBuilderErrors, Fail) {
  auto built = plan(GetParam().members, template_deployment(GetParam().host_port));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), GetParam().error);
}

// Some rows fix the order of the checks. The head's GPUs are checked before nodes are looked up,
// so the node named "missing" is not reported. A blank head host fails even though that node has
// an rdma host, because the endpoint needs the ordinary one. Ports 0 and 70000 lie on either side
// of the valid range. Labels become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanBuilderErrors,
    ::testing::Values(
        PlanErrorCase{"no_members",
                      {},
                      8001,
                      {"no_replica_members", "distributed replica requires replica_members"}},
        PlanErrorCase{
            "head_without_gpus_before_nodes_are_read",
            {member("m-1", "node-a", "head", {}), member("m-2", "missing", "worker", {0})},
            8001,
            {"head_member_missing_gpu_devices", "head member requires at least one GPU"}},
        PlanErrorCase{
            "unknown_worker_node",
            {member("m-1", "node-a", "head", {0}), member("m-2", "node-z", "worker", {0})},
            8001,
            {"unknown_cluster_node", "unknown cluster node: node-z"}},
        PlanErrorCase{"blank_head_host_despite_rdma",
                      {member("m-1", "blank", "head", {0}), member("m-2", "node-b", "worker", {0})},
                      8001,
                      {"cluster_node_missing_host", "cluster node host is empty"}},
        PlanErrorCase{"port_zero",
                      {member("m-1", "node-a", "head", {0})},
                      0,
                      {"invalid_template_host_port", "deployment host_port is invalid"}},
        PlanErrorCase{"port_too_big",
                      {member("m-1", "node-a", "head", {0})},
                      70000,
                      {"invalid_template_host_port", "deployment host_port is invalid"}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// A blob in ssh_user and a NULL host both surface as decode errors rather than being read as
// absent or empty, which keeps them distinct from the "cluster_node_missing_host" error of a blank
// host.
TEST_F(PlanBuilder, NodeColumnsOfTheWrongType) {
  db_.run("INSERT INTO cluster_nodes (id, host, ssh_user) VALUES ('odd', 'h', X'00ff')");
  auto built = plan({member("m-1", "odd", "head", {0})}, template_deployment(8001));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().code, "sqlite_decode_failed");
  db_.run("INSERT INTO cluster_nodes (id, host) VALUES ('nohost', NULL)");
  auto no_host = plan({member("m-1", "nohost", "head", {0})}, template_deployment(8001));
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error().code, "sqlite_decode_failed");
}

// Characters such as a blank or a dot become "-", while "_" stays.
TEST(DistributedNames, PrefixReplicaAndNode) {
  EXPECT_EQ(distributed_ray_head_container_name("rep 1", "node.a"), "kelvm-ray-head-rep-1-node-a");
  EXPECT_EQ(distributed_ray_worker_container_name("r1", "n2"), "kelvm-ray-worker-r1-n2");
  EXPECT_EQ(distributed_vllm_container_name("r1", "n1"), "kelvm-vllm-dist-r1-n1");
  EXPECT_EQ(distributed_torchrun_container_name("r1", "n_1"), "kelvm-torchrun-r1-n_1");
  // The escape takes exactly four hex digits, so the final 1 is a character of its own. The
  // accented letter gives a single dash, although it is two bytes in UTF-8.
  EXPECT_EQ(distributed_sglang_container_name("r1", "n\u00e91"), "kelvm-sglang-r1-n-1");
  const std::string long_id(200, 'r');
  // A 200-character replica id would overrun the limit, so the whole name, prefix included, is cut
  // to 120 characters.
  EXPECT_EQ(distributed_ray_head_container_name(long_id, "n1").size(), 120u);
  EXPECT_EQ(distributed_torchrun_container_name(long_id, "n1").size(), 120u);
}

}  // namespace
}  // namespace kelv
