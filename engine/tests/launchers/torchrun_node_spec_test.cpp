/*
 * Checks how a torchrun option list becomes a TorchrunNodeSpec: which source wins for a field,
 * which defaults and limits apply, and which error is reported first. The spec tests call
 * torchrun_node_spec in process, mostly with a working option list extended by the options under
 * test. The network tests run the engine with --dry-run and compare the environment words it
 * reports. Most of them put a fake ip program or a bare directory on PATH to control the lookup
 * that finds the interface holding the node's address.
 */
#include <cstdlib>
#include <iosfwd>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchers/launcher_test_support.hpp"
#include "launchers/torchrun_node_spec.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// Satisfies the checks for required options but names no entry point, so a test must add --module
// or --script to get a spec. It lists two devices, which matters wherever a process count is
// compared.
const std::vector<std::string> kBase = {"--name", "t1", "--image", "img:1", "--model-path", "/m", "--gpu-devices",
                                        "0,1"};

// Takes base by value, so kBase stays unchanged, and puts the extra options after the base ones.
// Passing a second argument replaces kBase instead of adding to it.
std::vector<std::string> with(std::vector<std::string> extra, std::vector<std::string> base = kBase) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// Records a failure with the error's code and message, then returns a default spec, so the
// caller's own expectations still run instead of reading a value that is not there.
TorchrunNodeSpec spec_of(const std::vector<std::string>& options) {
  auto spec = torchrun_node_spec(options);
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().code + ": " + spec.error().message);
  return spec.ok() ? *spec : TorchrunNodeSpec{};
}

TEST(TorchrunNodeSpec, HealthPathPrefersTheApiObjectThenTheOptionThenTheInput) {
  struct Case {
    std::vector<std::string> extra;
    std::string path;
  };
  // An empty health_path inside api counts as not given. In the second case "" falls through to
  // the option's /opt; in the third there is no option either, so the top-level /top is used.
  const Case cases[] = {
      {{"--health-path", "/opt", "--input-json", R"({"api":{"health_path":"/api"},"health_path":"/top"})"}, "/api"},
      {{"--health-path", "/opt", "--input-json", R"({"api":{"health_path":""},"health_path":"/top"})"}, "/opt"},
      {{"--input-json", R"({"api":{"health_path":""},"health_path":"/top"})"}, "/top"},
      {{}, "/health"},
  };
  for (const auto& c : cases) {
    // The inner call yields kBase plus the case's options and serves as the outer call's extra
    // part. Here --module m is the outer base, so it comes first and kBase is not added twice.
    EXPECT_EQ(spec_of(with(with(c.extra), {"--module", "m"})).health_path, c.path);
  }
}

TEST(TorchrunNodeSpec, TopologyDefaultsAndFallbacks) {
  // A node count of 0 is raised to 1, and with no rank given the node becomes the head.
  const auto zero_nodes = spec_of(with({"--module", "m", "--nnodes", "0"}));
  EXPECT_EQ(zero_nodes.nnodes, 1u);
  EXPECT_EQ(zero_nodes.role, "head");
  // "x" is not a number, so the count comes from node_count in the input. Rank 2 is then below 3
  // and passes the rank check, and a rank other than 0 makes the node a worker.
  const auto from_input = spec_of(with({"--module", "m", "--nnodes", "x", "--node-rank", "2", "--input-json",
                                        R"({"node_count":3})"}));
  EXPECT_EQ(from_input.nnodes, 3u);
  EXPECT_EQ(from_input.role, "worker");
  EXPECT_EQ(from_input.labels.at("kelvm.component"), "torchrun_worker");
  // Without an explicit count there is one process per listed device. The blank entry in "0,,1,2"
  // is skipped, which leaves 3 rather than 4.
  const auto nproc = spec_of({"--name", "t", "--image", "i", "--model-path", "/m", "--gpu-devices", "0,,1,2",
                              "--module", "m"});
  EXPECT_EQ(nproc.nproc_per_node, 3u);
  // An explicit 0 is raised to 1. It does not fall back to the device count, which would be 2 with
  // kBase.
  const auto zero_nproc = spec_of(with({"--module", "m", "--nproc-per-node", "0"}));
  EXPECT_EQ(zero_nproc.nproc_per_node, 1u);
  const auto defaults = spec_of(with({"--module", "m"}));
  EXPECT_EQ(defaults.master_addr, "127.0.0.1");
  EXPECT_EQ(defaults.master_port, 29500);
  EXPECT_FALSE(defaults.api_port.has_value());
  EXPECT_EQ(defaults.timeout_secs, 600u);
  EXPECT_EQ(defaults.shm_size, "16g");
  // The input can hold a port as a string or as a number. With both container_port and port
  // present, container_port wins, so the API port is 8080 and not 9.
  const auto input_ports = spec_of(with({"--module", "m", "--input-json",
                                         R"({"ray_port":"29600","container_port":8080,"port":9,"ray_host":"10.0.0.9"})"}));
  EXPECT_EQ(input_ports.master_port, 29600);
  EXPECT_EQ(input_ports.api_port, 8080);
  EXPECT_EQ(input_ports.master_addr, "10.0.0.9");
}

struct RoleCase {
  std::vector<std::string> extra;
  std::string role;
  std::string component;
};

// GoogleTest finds this overload through the parameter's namespace and uses it to print the case
// instead of raw bytes.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << testing::case_text(c.extra); }

// The leading :: is needed: inside kelv::testing a bare testing:: names the enclosing namespace,
// not GoogleTest's.
class TorchrunRole : public ::testing::TestWithParam<RoleCase> {};

TEST_P(TorchrunRole, ComponentFollowsTheRoleWord) {
  auto extra = GetParam().extra;
  // Two nodes are requested so that the cases with rank 1 pass the rank check. The input labels
  // collide with the engine's own on purpose: the component and managed labels are overwritten,
  // the latter as the string "true", while team keeps its number 1.
  extra.insert(extra.end(), {"--module", "m", "--nnodes", "2", "--input-json",
                             R"({"labels":{"kelvm.component":"x","kelvm.managed":false,"team":1}})"});
  const auto spec = spec_of(with(extra));
  EXPECT_EQ(spec.role, GetParam().role);
  EXPECT_EQ(torchrun_component(spec.role), GetParam().component);
  EXPECT_EQ(spec.labels, json({{"kelvm.component", GetParam().component}, {"kelvm.managed", "true"}, {"team", 1}}));
}

// An explicit role beats the rank: head with rank 1 stays head. Without one, rank 1 gives worker
// and no rank gives head. The role keeps its spelling, yet "Worker" still maps to the worker
// component and "master" to the head component.
INSTANTIATE_TEST_SUITE_P(Cases, TorchrunRole,
                         ::testing::Values(RoleCase{{"--role", "Worker"}, "Worker", "torchrun_worker"},
                                           RoleCase{{"--role", "master"}, "master", "torchrun_head"},
                                           RoleCase{{"--role", "head", "--node-rank", "1"}, "head", "torchrun_head"},
                                           RoleCase{{"--role", "worker"}, "worker", "torchrun_worker"},
                                           RoleCase{{"--node-rank", "1"}, "worker", "torchrun_worker"},
                                           RoleCase{{}, "head", "torchrun_head"}));

struct StandaloneCase {
  std::string input;
  bool standalone;
};

void PrintTo(const StandaloneCase& c, std::ostream* os) { *os << testing::case_text(c.input); }

class TorchrunStandalone : public ::testing::TestWithParam<StandaloneCase> {};

TEST_P(TorchrunStandalone, InputSwitch) {
  EXPECT_EQ(spec_of(with({"--module", "m", "--input-json", GetParam().input})).standalone, GetParam().standalone)
      << GetParam().input;
}

// A boolean true or a yes-like word switches it on, with case and surrounding spaces ignored, as "
// YES " shows. The number 1 and an unknown word such as "sure" count as off and raise no error.
INSTANTIATE_TEST_SUITE_P(Cases, TorchrunStandalone,
                         ::testing::Values(StandaloneCase{R"({"standalone":true})", true},
                                           StandaloneCase{R"({"standalone":" YES "})", true},
                                           StandaloneCase{R"({"standalone":1})", false},
                                           StandaloneCase{R"({"standalone":"sure"})", false},
                                           StandaloneCase{R"({"standalone":false})", false},
                                           StandaloneCase{R"({})", false}));

TEST(TorchrunNodeSpec, EntryPointServedNameAndRendezvous) {
  // A script of one space does not count as an entry point, so the module from the overrides is
  // accepted without an ambiguity error. The spec still carries the script text as it was given.
  const auto blank_script = spec_of(with({"--script", " ", "--launch-overrides-json", R"({"torchrun_module":"pkg.srv"})"}));
  EXPECT_EQ(blank_script.module, "pkg.srv");
  EXPECT_EQ(blank_script.script, " ");
  // A blank backend is treated as absent. For the served name the overrides beat the input, so
  // "ov" wins over "in", while rdzv_id is found in the input alone.
  const auto blank_backend = spec_of(with({"--module", "m", "--launch-overrides-json",
                                           R"({"torchrun_rdzv_backend":"   ","served_model_name":"ov"})",
                                           "--input-json", R"({"served_model_name":"in","rdzv_id":"r9"})"}));
  EXPECT_FALSE(blank_backend.rdzv_backend.has_value());
  EXPECT_EQ(blank_backend.served_model_name, "ov");
  EXPECT_EQ(blank_backend.rdzv_id, "r9");
  // An option given with an empty value is kept as empty text.
  const auto empty_served = spec_of(with({"--module", "m", "--served-model-name="}));
  EXPECT_EQ(empty_served.served_model_name, "");
  // Blankness is judged on the trimmed text, but a value that is not blank is stored with its
  // spaces.
  const auto kept = spec_of(with({"--module", "m", "--rdzv-backend", " c10d "}));
  EXPECT_EQ(kept.rdzv_backend, " c10d ");
  // The timeout is held to the range 1 to 3600 seconds: 0 becomes 1 and 99999 becomes 3600.
  const auto timeouts = spec_of(with({"--module", "m", "--timeout-secs", "0"}));
  EXPECT_EQ(timeouts.timeout_secs, 1u);
  EXPECT_EQ(spec_of(with({"--module", "m", "--timeout-secs", "99999"})).timeout_secs, 3600u);
  const auto null_overrides = spec_of(with({"--module", "m", "--input-json", R"({"launch_overrides":null})"}));
  EXPECT_TRUE(null_overrides.launch_overrides.is_null());
}

// The options are the complete list, not extras. An empty message means that just the code is
// compared, as for the JSON cases, whose text comes from the parser.
struct NodeSpecErrorCase {
  std::string label;
  std::vector<std::string> options;
  std::string code;
  std::string message;
};

void PrintTo(const NodeSpecErrorCase& c, std::ostream* os) { *os << c.label; }

class TorchrunSpecErrors : public ::testing::TestWithParam<NodeSpecErrorCase> {};

TEST_P(TorchrunSpecErrors, FirstErrorWins) {
  // Called directly because spec_of would record the expected error as a test failure. The ASSERT
  // below stops the test before error() is read from a successful result.
  auto spec = torchrun_node_spec(GetParam().options);
  ASSERT_FALSE(spec.ok()) << GetParam().label;
  EXPECT_EQ(spec.error().code, GetParam().code) << GetParam().label;
  if (!GetParam().message.empty()) {
    EXPECT_EQ(spec.error().message, GetParam().message) << GetParam().label;
  }
}

// Several cases hold more than one mistake, which pins the order of the checks: input JSON,
// overrides JSON, the required options, the rank, the entry point and last the network mode. So a
// bridge network with no entry point reports the entry point. Ranks count from 0, so rank 2 of 2
// nodes is refused, and "HOST" fails because the mode is compared with its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunSpecErrors,
    ::testing::Values(
        NodeSpecErrorCase{"input json", {"--input-json", "{", "--launch-overrides-json", "{"}, "invalid_input_json", ""},
        NodeSpecErrorCase{"overrides", {"--launch-overrides-json", "{"}, "invalid_launch_overrides_json", ""},
        NodeSpecErrorCase{"name", {"--network", "bridge"}, "missing_name", "--name is required"},
        NodeSpecErrorCase{"image", {"--name", "n"}, "missing_image", "--image is required"},
        NodeSpecErrorCase{"model path", {"--name", "n", "--image", "i"}, "missing_model_path", "--model-path is required"},
        NodeSpecErrorCase{"empty model path", {"--name", "n", "--image", "i", "--model-path="}, "invalid_model_path",
                  "--model-path must be an absolute host path"},
        NodeSpecErrorCase{"devices", {"--name", "n", "--image", "i", "--model-path", "/m"}, "missing_gpu_devices",
                  "--gpu-devices is required"},
        NodeSpecErrorCase{"rank", with({"--nnodes", "2", "--node-rank", "2"}), "invalid_node_rank",
                  "--node-rank must be less than --nnodes"},
        NodeSpecErrorCase{"no entry point", with({"--network", "bridge"}), "missing_torchrun_entrypoint",
                  "torchrun runtime requires torchrun_script or torchrun_module"},
        NodeSpecErrorCase{"top-level script is not read", with({"--input-json", R"({"torchrun_script":"s.py"})"}),
                  "missing_torchrun_entrypoint", "torchrun runtime requires torchrun_script or torchrun_module"},
        NodeSpecErrorCase{"both entry points", with({"--script", "s.py", "--module", "m", "--network", "bridge"}),
                  "ambiguous_torchrun_entrypoint",
                  "torchrun runtime accepts only one of torchrun_script or torchrun_module"},
        NodeSpecErrorCase{"network in capitals", with({"--module", "m", "--network", "HOST"}), "unsupported_network_mode",
                  "distributed torchrun currently requires --network host"}));

std::vector<std::string> dry_run_words(const std::string& node_ip, const std::string& input = "{}") {
  return {"torchrun", "start-node", "--name", "t1", "--image", "img", "--model-path", "/m", "--gpu-devices", "0",
          "--module", "m", "--node-ip", node_ip, "--input-json", input, "--dry-run"};
}

TEST(TorchrunNetworkEnv, RealIpFindsLoopbackForTheLoopbackAddress) {
  // The status of the pipeline is that of grep, so a host without the ip tool, or without this
  // address, is skipped rather than failed.
  if (std::system("ip -o -4 addr show 2>/dev/null | grep -q ' 127.0.0.1/'") != 0) {
    GTEST_SKIP() << "no ip tool listing 127.0.0.1 on this host";
  }
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine(dry_run_words("127.0.0.1"), docker.spec());
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(env_words(run.data()), (std::vector<std::string>{"GLOO_SOCKET_IFNAME=lo", "TP_SOCKET_IFNAME=lo"}));
  // A dry run must describe the node without calling docker at all.
  EXPECT_TRUE(docker.calls().empty());
}

// The exit code is text because it is handed to the fake program through an environment variable.
// An empty env means that neither interface variable may appear.
struct FakeIpCase {
  std::string label;
  std::string output;
  std::string exit_code;
  std::string node_ip;
  std::vector<std::string> env;
};

void PrintTo(const FakeIpCase& c, std::ostream* os) { *os << c.label; }

class TorchrunNetworkEnvFakeIp : public ::testing::TestWithParam<FakeIpCase> {};

std::string many_lines_then(const std::string& last) {
  std::string text;
  for (int i = 0; i < 150; ++i) {
    text += std::to_string(i + 2) + ": veth" + std::to_string(i) + "    inet 172.17.0." + std::to_string(i) +
            "/32 scope global veth" + std::to_string(i) + "\n";
  }
  return text + last;
}

TEST_P(TorchrunNetworkEnvFakeIp, OddOutputs) {
  TempDir dir;
  write_file(dir / "ip-output", GetParam().output);
  RunSpec spec;
  // The fake's directory goes to the front of PATH, so it is found before a real ip tool.
  spec.path_prepend.push_back(fakes_dir() + "/ip");
  spec.env = {{"FAKE_IP_OUTPUT", (dir / "ip-output").string()},
              {"FAKE_IP_EXIT", GetParam().exit_code},
              {"FAKE_IP_LOG", (dir / "ip.log").string()}};
  const auto run = run_engine(dry_run_words(GetParam().node_ip), spec);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(env_words(run.data()), GetParam().env) << GetParam().label;
  // The log holds a single line, so the tool ran once with exactly these arguments.
  EXPECT_EQ(read_file(dir / "ip.log"), "-o -4 addr show\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunNetworkEnvFakeIp,
    ::testing::Values(
        FakeIpCase{"colon-only second word passed over",
                   "7: :    inet 10.0.0.5/24 brd 10.0.0.255\n8: bond0:    inet 10.0.0.5/24\n", "0", "10.0.0.5",
                   {"GLOO_SOCKET_IFNAME=bond0", "TP_SOCKET_IFNAME=bond0"}},
        FakeIpCase{"one-word line ends the search", "10.0.0.5\n8: eth1    inet 10.0.0.5/24\n", "0", "10.0.0.5", {}},
        FakeIpCase{"whole address, not a leading part",
                   "2: eth0    inet 10.0.0.12/24 scope global eth0\n3: eth1    inet 10.0.0.1/24 scope global eth1\n",
                   "0", "10.0.0.1", {"GLOO_SOCKET_IFNAME=eth1", "TP_SOCKET_IFNAME=eth1"}},
        FakeIpCase{"first line of a long output",
                   "1: ens1    inet 10.4.4.4/16 scope global ens1\n" + many_lines_then(""), "0", "10.4.4.4",
                   {"GLOO_SOCKET_IFNAME=ens1", "TP_SOCKET_IFNAME=ens1"}},
        FakeIpCase{"last line of a long output", many_lines_then("99: ib0    inet 10.5.5.5/16 scope global ib0\n"),
                   "0", "10.5.5.5", {"GLOO_SOCKET_IFNAME=ib0", "TP_SOCKET_IFNAME=ib0"}},
        FakeIpCase{"failing ip is dropped silently", "1: eth0    inet 10.0.0.5/24\n", "1", "10.0.0.5", {}},
        FakeIpCase{"no such address", "1: eth0    inet 10.0.0.5/24\n", "0", "10.0.0.6", {}}));

TEST(TorchrunNetworkEnv, MissingIpLeavesTheVariablesOut) {
  TempDir dir;
  RunSpec spec;
  // PATH names just the temporary directory, so no ip program can be found. The run must still
  // succeed, without the variables.
  spec.env.emplace_back("PATH", dir.str());
  const auto run = run_engine(dry_run_words("127.0.0.1"), spec);
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_TRUE(env_words(run.data()).empty());
}

TEST(TorchrunNetworkEnv, InputVariablesWinAndBothSuppressTheIpRun) {
  TempDir dir;
  write_file(dir / "ip-output", "3: eth1    inet 10.0.0.5/24\n");
  RunSpec spec;
  spec.path_prepend.push_back(fakes_dir() + "/ip");
  spec.env = {{"FAKE_IP_OUTPUT", (dir / "ip-output").string()}, {"FAKE_IP_LOG", (dir / "ip.log").string()}};

  // One variable is set by the input, so the lookup still runs to fill in the other: "mine" stays
  // and eth1 is added.
  const auto one = run_engine(dry_run_words("10.0.0.5", R"({"env":{"GLOO_SOCKET_IFNAME":"mine"}})"), spec);
  ASSERT_TRUE(one.ok()) << one.out;
  EXPECT_EQ(env_words(one.data()), (std::vector<std::string>{"GLOO_SOCKET_IFNAME=mine", "TP_SOCKET_IFNAME=eth1"}));
  EXPECT_EQ(read_file(dir / "ip.log"), "-o -4 addr show\n");

  // The two variables come from different input objects, environment and env, and both count.
  // Nothing is left to look up, so the log still holds the one line from the run above.
  const auto both = run_engine(
      dry_run_words("10.0.0.5", R"({"environment":{"GLOO_SOCKET_IFNAME":"a"},"env":{"TP_SOCKET_IFNAME":"b"}})"), spec);
  ASSERT_TRUE(both.ok()) << both.out;
  EXPECT_EQ(env_words(both.data()), (std::vector<std::string>{"GLOO_SOCKET_IFNAME=a", "TP_SOCKET_IFNAME=b"}));
  EXPECT_EQ(read_file(dir / "ip.log"), "-o -4 addr show\n");  // no second run

  // A blank node address gives nothing to search for, so ip is not started and the log does not
  // grow.
  const auto blank = run_engine(dry_run_words("  "), spec);
  ASSERT_TRUE(blank.ok()) << blank.out;
  EXPECT_EQ(read_file(dir / "ip.log"), "-o -4 addr show\n");
}

}  // namespace
}  // namespace kelv::testing
