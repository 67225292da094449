/*
 * Tests the torchrun node launcher at two levels: the command words built from a spec, and the
 * start-node verb run through the engine. The command suite changes a copy of the record() spec
 * and compares the joined line, with no docker involved. The verb tests extend node_words() and
 * check either the dry-run JSON or the calls a fake docker recorded. In the readiness cases a
 * loopback HTTP server stands for the node's API, and the outcome depends on whether that server
 * or the container state is asked.
 */
#include <iosfwd>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/shell_quote.hpp"
#include "launchers/launcher_test_support.hpp"
#include "launchers/torchrun_node_spec.hpp"
#include "support/http_test_server.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// A valid starting point with a module as entry point and neither standalone nor rendezvous set.
// The node count and rank are left at their defaults, which appear as 1 and 0 in the expected
// lines. It returns a new spec on each call, so one case cannot affect another.
TorchrunNodeSpec record() {
  TorchrunNodeSpec spec;
  spec.name = "t";
  spec.image = "img";
  spec.model_path = "/m";
  spec.gpu_devices = {"0"};
  spec.module = "srv";
  spec.nproc_per_node = 2;
  spec.master_addr = "10.0.0.5";
  spec.master_port = 29501;
  return spec;
}

// The change is a plain function pointer, so the lambdas in the table cannot capture anything.
struct TorchrunCommandCase {
  std::string label;
  void (*change)(TorchrunNodeSpec&);
  std::string line;
};

void PrintTo(const TorchrunCommandCase& c, std::ostream* os) { *os << c.label; }

class TorchrunCommandLine : public ::testing::TestWithParam<TorchrunCommandCase> {};

// The words are compared after shell quoting, which makes an empty word visible as '' and shows
// where one word contains spaces or quotes.
TEST_P(TorchrunCommandLine, Words) {
  auto spec = record();
  GetParam().change(spec);
  auto words = build_torchrun_command(spec);
  ASSERT_TRUE(words.ok()) << GetParam().label;
  EXPECT_EQ(shell_join(*words), GetParam().line) << GetParam().label;
}

// The master address takes one of three forms: left out for a standalone single node, folded into
// --rdzv-endpoint when a rendezvous backend is set, or written as --master-addr and --master-port
// otherwise. The entry point follows these options, because torchrun hands everything after it to
// the program; --model and the override flags must therefore stay behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunCommandLine,
    ::testing::Values(
        TorchrunCommandCase{"standalone single node", [](TorchrunNodeSpec& s) { s.standalone = true; },
                    "torchrun --standalone --nnodes 1 --nproc-per-node 2 --node-rank 0 -m srv --model /model"},
        TorchrunCommandCase{"standalone ignored on two nodes",
                    [](TorchrunNodeSpec& s) {
                      // Standalone is meant for one node, so with two nodes the flag is dropped
                      // and the master address is written instead.
                      s.standalone = true;
                      s.nnodes = 2;
                      s.node_rank = 1;
                    },
                    "torchrun --nnodes 2 --nproc-per-node 2 --node-rank 1 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model"},
        TorchrunCommandCase{"rendezvous with id",
                    [](TorchrunNodeSpec& s) {
                      s.rdzv_backend = "c10d";
                      s.rdzv_id = "job7";
                    },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --rdzv-backend c10d --rdzv-endpoint "
                    "10.0.0.5:29501 --rdzv-id job7 -m srv --model /model"},
        TorchrunCommandCase{"rendezvous with empty id and standalone",
                    [](TorchrunNodeSpec& s) {
                      // An empty id leaves out --rdzv-id altogether rather than passing an empty
                      // word. Standalone stays on the line beside the rendezvous options.
                      s.rdzv_backend = "c10d";
                      s.rdzv_id = "";
                      s.standalone = true;
                    },
                    "torchrun --standalone --nnodes 1 --nproc-per-node 2 --node-rank 0 --rdzv-backend c10d "
                    "--rdzv-endpoint 10.0.0.5:29501 -m srv --model /model"},
        TorchrunCommandCase{"module wins over script", [](TorchrunNodeSpec& s) { s.script = "serve.py"; },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model"},
        TorchrunCommandCase{"blank module gives the script",
                    [](TorchrunNodeSpec& s) {
                      // A module of blanks counts as absent, so the script takes its place and -m
                      // goes away. In the row before, a usable module hides the script without an
                      // error.
                      s.module = "  ";
                      s.script = "serve.py";
                    },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "serve.py --model /model"},
        TorchrunCommandCase{"api port and served name",
                    [](TorchrunNodeSpec& s) {
                      s.api_port = 8000;
                      s.served_model_name = "qwen";
                    },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model --host 0.0.0.0 --port 8000 --served-model-name qwen"},
        TorchrunCommandCase{"empty served name left out", [](TorchrunNodeSpec& s) { s.served_model_name = ""; },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model"},
        TorchrunCommandCase{"empty master address reaches the line as ''", [](TorchrunNodeSpec& s) { s.master_addr = ""; },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr '' --master-port 29501 "
                    "-m srv --model /model"},
        TorchrunCommandCase{"override flags in byte order with the skip list",
                    [](TorchrunNodeSpec& s) {
                      // Keys become flags with dashes for underscores, in byte order, so "Zeta"
                      // comes before the lower-case names. True gives a bare flag, false and null
                      // give nothing, an empty text stays as '' and an object is written as
                      // compact JSON. The keys port, host, torchrun_module and estimated_memory_mb
                      // are skipped whatever their value. "[object Object]", what JavaScript
                      // prints for an object turned into text, is dropped even with a space in
                      // front.
                      s.launch_overrides = json::parse(
                          R"({"port":1,"host":"h","torchrun_module":"x","max_model_len":4096,"trust_remote_code":true,)"
                          R"("enforce_eager":false,"dtype":null,"rope_scaling":{"type": "yarn"},"Zeta":"",)"
                          R"("estimated_memory_mb":10,"use_modelscope":true,"speculative_config":" [object Object]"})");
                    },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model --Zeta '' --max-model-len 4096 --rope-scaling '{\"type\":\"yarn\"}' "
                    "--trust-remote-code --use-modelscope"},
        TorchrunCommandCase{"speculative config text other than the placeholder is passed",
                    [](TorchrunNodeSpec& s) { s.launch_overrides = json{{"speculative_config", "ngram"}}; },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model --speculative-config ngram"},
        TorchrunCommandCase{"overrides that are not an object", [](TorchrunNodeSpec& s) { s.launch_overrides = json::array({1}); },
                    "torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 10.0.0.5 --master-port 29501 "
                    "-m srv --model /model"}));

// Kept apart from the table, whose cases all expect a command. The blank module and the missing
// script together leave nothing to run, which must be an error and not a line without an entry
// point.
TEST(TorchrunCommandLine, RecordWithoutEntryPointFails) {
  auto spec = record();
  spec.module = " ";
  spec.script.reset();
  auto words = build_torchrun_command(spec);
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(words.error().code, "missing_torchrun_entrypoint");
  EXPECT_EQ(words.error().message, "torchrun runtime requires torchrun_script or torchrun_module");
}

const std::string kThirtyWordGolden =
    R"({"component":"torchrun_head","docker_args":["docker","run","-d","--name","kelvm-torchrun-r1-n1","--restart",)"
    R"("unless-stopped","--network","host","--ipc","host","--shm-size","16g","--ulimit","memlock=-1","--ulimit",)"
    R"("stack=67108864","-v","/models/m:/model:ro","--gpus","\"device=0,1\"","--label","kelvm.component=torchrun_head",)"
    R"("--label","kelvm.managed=true","--entrypoint","/bin/bash","kelvmanager/torchrun:1","-lc","torchrun --nnodes 1 )"
    R"(--nproc-per-node 2 --node-rank 0 --master-addr 127.0.0.1 --master-port 29500 -m server.main --model /model"],)"
    R"("dry_run":true,"endpoint_url":null,"health_url":null,"master_addr":"127.0.0.1","master_port":29500,)"
    R"("name":"kelvm-torchrun-r1-n1","nnodes":1,"node_rank":0,"nproc_per_node":2,"ok":true,"role":"head",)"
    R"("shell_command":"docker run -d --name kelvm-torchrun-r1-n1 --restart unless-stopped --network host --ipc host )"
    R"(--shm-size 16g --ulimit memlock=-1 --ulimit stack=67108864 -v /models/m:/model:ro --gpus '\"device=0,1\"' )"
    R"(--label kelvm.component=torchrun_head --label kelvm.managed=true --entrypoint /bin/bash kelvmanager/torchrun:1 )"
    R"(-lc 'torchrun --nnodes 1 --nproc-per-node 2 --node-rank 0 --master-addr 127.0.0.1 --master-port 29500 -m )"
    R"(server.main --model /model'","status":"planned","torchrun_command":"torchrun --nnodes 1 --nproc-per-node 2 )"
    R"(--node-rank 0 --master-addr 127.0.0.1 --master-port 29500 -m server.main --model /model"})";

// No API port is included, so a test that wants URLs or a health probe has to add one.
std::vector<std::string> node_words(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"torchrun", "start-node", "--name", "kelvm-torchrun-r1-n1", "--image",
                                    "kelvmanager/torchrun:1", "--model-path", "/models/m", "--gpu-devices", "0,1",
                                    "--module", "server.main"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// --replace is given on purpose: even then a dry run must not touch docker, which the empty call
// list confirms.
TEST(TorchrunStartNode, DryRunOfANodeWithoutEnvironmentHasThirtyDockerWords) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine(node_words({"--dry-run", "--replace"}), docker.spec());
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(data_text(run), kThirtyWordGolden);
  EXPECT_EQ(run.data().at("docker_args").size(), 30u);
  EXPECT_TRUE(docker.calls().empty());
}

TEST(TorchrunStartNode, WorkerRoleAndApiAddresses) {
  const auto run = run_engine(node_words({"--dry-run", "--nnodes", "2", "--node-rank", "1", "--role", "Worker",
                                          "--api-port", "8100", "--health-path", "/ready", "--master-addr", "10.0.0.5",
                                          "--input-json", R"({"env":{"HF_TOKEN":"t0ps3cret","A":"b c"}})"}));
  ASSERT_TRUE(run.ok()) << run.out;
  const json& data = run.data();
  EXPECT_EQ(data.at("component"), "torchrun_worker");
  EXPECT_EQ(data.at("role"), "Worker");
  EXPECT_EQ(data.at("endpoint_url"), "http://127.0.0.1:8100");
  EXPECT_EQ(data.at("health_url"), "http://127.0.0.1:8100/ready");
  EXPECT_EQ(data.at("node_rank"), 1);
  EXPECT_EQ(data.at("nnodes"), 2);
  // Variables appear in key order, so A comes before HF_TOKEN. The value with a space is quoted,
  // and the token's value is replaced by ***, which is quoted as well because a shell would expand
  // it.
  EXPECT_NE(data.at("shell_command").get<std::string>().find("--env 'A=b c' --env 'HF_TOKEN=***'"), std::string::npos);
  // Searches the complete output, so the token's value may not show up in docker_args or any other
  // field either.
  EXPECT_EQ(run.out.find("t0ps3cret"), std::string::npos);
}

// Joined right after the port, "6/ready" would probe port 18556.
TEST(TorchrunStartNode, HealthPathWithoutLeadingSlashGetsOne) {
  const auto run = run_engine(node_words({"--dry-run", "--api-port", "1855", "--health-path", "6/ready"}));
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data().at("health_url"), "http://127.0.0.1:1855/6/ready");
}

// The scenario is JSON that tells the fake docker how its containers behave. expect_inspect says
// whether readiness is taken from the container state, through docker inspect, instead of the
// health URL.
struct RealRunCase {
  std::string label;
  std::string scenario;
  std::vector<std::string> extra;
  bool api;          // start a loopback health server and pass --api-port
  int http_status;   // what it answers
  std::string status;
  bool expect_inspect;
  // Generous where the node comes up (the wait ends as soon as it does), the
  // shortest where only the limit can end it.
  std::string timeout_secs;
};

void PrintTo(const RealRunCase& c, std::ostream* os) { *os << c.label; }

class TorchrunStartNodeRun : public ::testing::TestWithParam<RealRunCase> {};

// With an API port the health URL decides, and without one, or with --skip-healthcheck, the
// container state does. A node that is not ready within the limit is still a successful launch
// with the status "starting".
TEST_P(TorchrunStartNodeRun, ReadinessRule) {
  TempDir dir;
  FakeDocker docker(dir, GetParam().scenario);
  const int http_status = GetParam().http_status;
  // The server runs in each case, but its port is passed on only when api is set. This lets the
  // test count requests even where none should arrive.
  HttpTestServer server([http_status](const HttpRequest&) { return HttpReply::text(http_status, "x"); });
  auto extra = GetParam().extra;
  extra.insert(extra.end(), {"--replace", "--timeout-secs", GetParam().timeout_secs, "--input-json",
                              R"({"env":{"HF_TOKEN":"real"}})"});
  if (GetParam().api) extra.insert(extra.end(), {"--api-port", std::to_string(server.port())});
  const auto words = node_words(extra);
  const auto run = run_engine(words, docker.spec());
  const json data = ok_data(run);
  EXPECT_EQ(data.at("status"), GetParam().status) << GetParam().label;
  EXPECT_EQ(data.at("dry_run"), false);

  // A dry run of the same words supplies the docker command to expect, so the real run is held to
  // exactly what the plan shows.
  auto plan_words = words;
  plan_words.push_back("--dry-run");
  const auto plan = run_engine(plan_words, docker.spec());
  auto expected_run = words_after_docker(plan.data().at("docker_args"));
  // The plan masks the token while docker must receive the real value, so the masked word is put
  // back before the comparison.
  for (auto& word : expected_run) {
    if (word == "HF_TOKEN=***") word = "HF_TOKEN=real";
  }
  // No container of that name existed: docker's "No such container" answer
  // to the removal is no error.
  const auto calls = docker.calls();
  // Only a lower limit, because waiting on the container state adds inspect calls after the
  // removal and the run.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"rm", "-f", "kelvm-torchrun-r1-n1"}));
  EXPECT_EQ(calls[1], expected_run);
  // The size is tested first, since a run judged by its health URL may have no third call.
  const bool inspected = calls.size() > 2 && calls[2][0] == "inspect";
  EXPECT_EQ(inspected, GetParam().expect_inspect) << GetParam().label;
  if (GetParam().api && !GetParam().expect_inspect) {
    EXPECT_GE(server.request_count(), 1u);
  }
  // With --skip-healthcheck the port is known and the server would answer 404; no request at all
  // shows that the probe was skipped, not that its answer was ignored.
  if (GetParam().expect_inspect) {
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// "Refused" here is a 404 answer, which does not count as ready, so the wait runs to its limit.
// The same 404 does no harm in the skip row, where the container state decides. In the last row
// the container stays at "created", and only the one-second limit ends the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorchrunStartNodeRun,
    ::testing::Values(
        RealRunCase{"health probe answered", "{}", {}, true, 200, "running", false, "60"},
        RealRunCase{"health probe refused", "{}", {}, true, 404, "starting", false, "1"},
        RealRunCase{"skip healthcheck uses the container state", "{}", {"--skip-healthcheck"}, true, 404, "running",
                    true, "60"},
        RealRunCase{"no api port uses the container state", "{}", {}, false, 200, "running", true, "60"},
        RealRunCase{"container never runs", R"({"run":{"default":{"states":["created"]}}})", {}, false, 200,
                    "starting", true, "1"}));

// The fake docker begins with an exited container under the node's name, which blocks a new run
// just as a live one would. The first launch removes it and comes up. The second uses the same
// fake docker without --replace, finds the name taken and reports docker_run_failed.
TEST(TorchrunStartNode, ReplaceRemovesAStaleContainerThatDockerWouldOtherwiseRefuse) {
  TempDir dir;
  FakeDocker docker(dir, R"({"containers":{"kelvm-torchrun-r1-n1":["exited"]}})");
  const auto first = run_engine(node_words({"--replace", "--timeout-secs", "60"}), docker.spec());
  EXPECT_EQ(ok_data(first).at("status"), "running");
  const auto without = run_engine(node_words({"--timeout-secs", "1"}), docker.spec());
  EXPECT_EQ(without.error_code(), "docker_run_failed");
}

}  // namespace
}  // namespace kelv::testing
