/*
 * Checks, word for word, the command lines that replicas use to start their parts on cluster
 * nodes: a Ray head, a Ray worker, a distributed vLLM server and a torchrun node. The argument
 * helpers build one filled-in struct per kind, and the tests either compare the builder's whole
 * output or change a field and look at a slice of it. The last two tests feed the same words to
 * their consumers, the in-process command dispatcher and the node guard, so a builder and its
 * reader cannot drift apart unnoticed. Positions matter throughout: several tests index into the
 * words, and the container name is read at index 3.
 */
#include "replicas/distributed_step_words.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launchers/node_step_guard.hpp"

namespace kelv {
namespace {

using Words = std::vector<std::string>;
using Json = nlohmann::json;

// The two numbers become --port and --dashboard-port in that order, and the device list is used
// twice: {0, 1} gives both "0,1" and the count "2".
RayHeadStartArgs head_args() {
  return {"kelvm-ray-head-r1-a", "vllm/vllm-openai:v0.6.0", "10.0.0.5", 9001, 10001, {0, 1},
          "/data/models/qwen"};
}

// The worker has its own node address but joins the head through a ready-made host:port string,
// which the builder passes on as one word.
RayWorkerStartArgs worker_args() {
  return {
      "kelvm-ray-worker-r1-b", "vllm/vllm-openai:v0.6.0", "10.0.0.6", "10.0.0.5:9001", {2, 3, 4},
      "/data/models/qwen"};
}

// Fields are assigned by name here, so a test can copy this struct and change one of them without
// restating the rest.
DistributedVllmStartArgs vllm_args() {
  DistributedVllmStartArgs args;
  args.name = "kelvm-vllm-dist-r1-a";
  args.image = "vllm/vllm-openai:v0.6.0";
  args.model_path = "/data/models/qwen";
  args.port = 8001;
  args.gpu_devices = {0, 1};
  args.ray_address = "10.0.0.5:9001";
  args.tensor_parallel_size = 4;
  args.pipeline_parallel_size = 2;
  args.served_model_name = "qwen";
  // The keys are out of alphabetical order at both levels. nlohmann's default object keeps its
  // keys sorted, so dumping this yields "b" first, with "a" before "z" inside it.
  args.launch_overrides =
      Json::parse(R"({"max_model_len":8192,"enforce_eager":true,"b":{"z":1,"a":2}})");
  args.node_ip = "10.0.0.5";
  return args;
}

// Both roles share the cluster-wide values (nnodes, master address and port, rdzv_id) and differ
// in name, devices, rank and node address. With head false the rank is 1 and the devices are 2 and
// 3.
TorchrunNodeStartArgs torchrun_args(bool head) {
  TorchrunNodeStartArgs args;
  args.name = head ? "kelvm-torchrun-r1-a" : "kelvm-torchrun-r1-b";
  args.image = "kelvmanager/torchrun:1";
  args.model_path = "/data/models/qwen";
  args.gpu_devices = head ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{2, 3};
  args.nnodes = 3;
  args.node_rank = head ? 0 : 1;
  args.nproc_per_node = 2;
  args.master_addr = "10.0.0.5";
  args.master_port = 9001;
  args.node_ip = head ? "10.0.0.5" : "10.0.0.6";
  args.served_model_name = "";
  args.launch_overrides = Json::parse(R"({"torchrun_script":"serve.py"})");
  args.rdzv_id = "r1";
  args.head = head;
  // The worker keeps api_port unset, and the worker test relies on that: its words end at the
  // timeout with no port after it.
  if (head) args.api_port = 8001;
  return args;
}

// The dry run must differ from the real run by one trailing word, so the second comparison reuses
// the first list and appends to it.
TEST(StepWords, RayHeadInOrder) {
  const Words expected{"ray",
                       "start-head",
                       "--name",
                       "kelvm-ray-head-r1-a",
                       "--image",
                       "vllm/vllm-openai:v0.6.0",
                       "--node-ip",
                       "10.0.0.5",
                       "--port",
                       "9001",
                       "--dashboard-port",
                       "10001",
                       "--gpu-devices",
                       "0,1",
                       "--num-gpus",
                       "2",
                       "--model-path",
                       "/data/models/qwen",
                       "--replace",
                       "--timeout-secs",
                       "900"};
  EXPECT_EQ(ray_head_start_words(head_args(), 900, false), expected);
  Words dry = expected;
  dry.emplace_back("--dry-run");
  EXPECT_EQ(ray_head_start_words(head_args(), 900, true), dry);
}

// The --num-gpus value is the length of the device list, not its highest index: devices 2, 3 and 4
// give "3".
TEST(StepWords, RayWorkerInOrder) {
  EXPECT_EQ(ray_worker_start_words(worker_args(), 30, true), (Words{"ray",
                                                                    "start-worker",
                                                                    "--name",
                                                                    "kelvm-ray-worker-r1-b",
                                                                    "--image",
                                                                    "vllm/vllm-openai:v0.6.0",
                                                                    "--node-ip",
                                                                    "10.0.0.6",
                                                                    "--head-address",
                                                                    "10.0.0.5:9001",
                                                                    "--gpu-devices",
                                                                    "2,3,4",
                                                                    "--num-gpus",
                                                                    "3",
                                                                    "--model-path",
                                                                    "/data/models/qwen",
                                                                    "--replace",
                                                                    "--timeout-secs",
                                                                    "30",
                                                                    "--dry-run"}));
}

// An empty device list keeps its option and an empty word after it instead of dropping the pair,
// so later words do not shift.
TEST(StepWords, RayWorkerWithoutGpusGetsAnEmptyListAndZero) {
  RayWorkerStartArgs args = worker_args();
  args.gpu_devices.clear();
  // Two command words and four option pairs (name, image, node address, head address) fill indexes
  // 0 to 9, so the device pair starts at 10 and the count pair ends at 13.
  const Words words = ray_worker_start_words(args, 30, false);
  EXPECT_EQ(Words(words.begin() + 10, words.begin() + 14),
            (Words{"--gpu-devices", "", "--num-gpus", "0"}));
}

// The overrides travel as a single compact JSON word with sorted keys, so equal overrides give
// equal words whatever order they were written in.
TEST(StepWords, DistributedVllmInOrderWithSortedOverrides) {
  const Words expected{"vllm",
                       "start-distributed",
                       "--name",
                       "kelvm-vllm-dist-r1-a",
                       "--image",
                       "vllm/vllm-openai:v0.6.0",
                       "--model-path",
                       "/data/models/qwen",
                       "--port",
                       "8001",
                       "--gpu-devices",
                       "0,1",
                       "--ray-address",
                       "10.0.0.5:9001",
                       "--tensor-parallel-size",
                       "4",
                       "--pipeline-parallel-size",
                       "2",
                       "--served-model-name",
                       "qwen",
                       "--launch-overrides-json",
                       R"({"b":{"a":2,"z":1},"enforce_eager":true,"max_model_len":8192})",
                       "--replace",
                       "--timeout-secs",
                       "60",
                       "--node-ip",
                       "10.0.0.5",
                       "--dry-run"};
  // The node address follows the timeout instead of sitting with the other addresses, and
  // --dry-run still comes after it.
  EXPECT_EQ(distributed_vllm_start_words(vllm_args(), 60, true), expected);
}

// Clearing the node address removes the option and its value together. The cleared model name
// behaves differently: its option stays, with an empty value.
TEST(StepWords, DistributedVllmLeavesOutAnEmptyNodeIp) {
  DistributedVllmStartArgs args = vllm_args();
  args.node_ip.clear();
  args.served_model_name.clear();
  args.launch_overrides = Json::object();
  const Words words = distributed_vllm_start_words(args, 60, false);
  // Counting from the end shows that nothing follows the timeout. With a node address set, these
  // five words would be pushed two places forward.
  EXPECT_EQ(Words(words.end() - 5, words.end()),
            (Words{"--launch-overrides-json", "{}", "--replace", "--timeout-secs", "60"}));
  EXPECT_EQ(words[19], "");  // the served model name, also when empty
}

// The head has two extra parts that follow the timeout: its API port and the word that skips the
// launcher's health check. The dry-run word comes after both.
TEST(StepWords, TorchrunHeadEndsWithItsApiPortAndSkippedHealthCheck) {
  const Words expected{"torchrun",
                       "start-node",
                       "--name",
                       "kelvm-torchrun-r1-a",
                       "--image",
                       "kelvmanager/torchrun:1",
                       "--model-path",
                       "/data/models/qwen",
                       "--gpu-devices",
                       "0,1",
                       "--nnodes",
                       "3",
                       "--node-rank",
                       "0",
                       "--nproc-per-node",
                       "2",
                       "--master-addr",
                       "10.0.0.5",
                       "--master-port",
                       "9001",
                       "--node-ip",
                       "10.0.0.5",
                       "--served-model-name",
                       "",
                       "--launch-overrides-json",
                       R"({"torchrun_script":"serve.py"})",
                       "--rdzv-id",
                       "r1",
                       "--role",
                       "head",
                       "--replace",
                       "--timeout-secs",
                       "45",
                       "--api-port",
                       "8001",
                       "--skip-healthcheck",
                       "--dry-run"};
  EXPECT_EQ(torchrun_node_start_words(torchrun_args(true), 45, true), expected);
}

TEST(StepWords, TorchrunWorkerHasNoApiPort) {
  const Words words = torchrun_node_start_words(torchrun_args(false), 45, false);
  // Two command words and five option pairs (name, image, model path, devices, nnodes) take
  // indexes 0 to 11, which puts the rank pair at 12 and 13.
  EXPECT_EQ(Words(words.begin() + 12, words.begin() + 14), (Words{"--node-rank", "1"}));
  EXPECT_EQ(Words(words.end() - 5, words.end()),
            (Words{"--role", "worker", "--replace", "--timeout-secs", "45"}));
}

// The fourth value wins when it is set, and is trimmed. Without it the second value is used, also
// trimmed, but a second value of blanks alone comes back unchanged as its two blanks.
TEST(StepWords, WorkerNodeIpFallsBackToTheStoredHost) {
  EXPECT_EQ(ray_worker_node_ip({"b", " 10.0.0.6 ", std::nullopt, " 192.168.9.6 "}), "192.168.9.6");
  EXPECT_EQ(ray_worker_node_ip({"b", " 10.0.0.6 ", std::nullopt, std::nullopt}), "10.0.0.6");
  EXPECT_EQ(ray_worker_node_ip({"b", "  ", std::nullopt, ""}), "  ");
}

// The match is case-sensitive and on the whole word, so "--dry-run=true" does not count. A caller
// who writes a value there gets a real run.
TEST(StepWords, DryRunIsOneExactWord) {
  EXPECT_TRUE(distributed_dry_run({"--db-path", "x", "--dry-run"}));
  EXPECT_FALSE(distributed_dry_run({"--dry-run=true"}));
  EXPECT_FALSE(distributed_dry_run({"--Dry-Run"}));
  // The value of another option still counts as the word.
  EXPECT_TRUE(distributed_dry_run({"--replica-id", "--dry-run"}));
}

// The launchers take these words as they are: each dry run plans the named
// container without starting anything.
TEST(StepWords, LaunchersAcceptTheWords) {
  // Both torchrun roles are listed because their words differ in more than values: the head
  // carries the API port and health check words.
  const std::vector<Words> all{ray_head_start_words(head_args(), 5, true),
                               ray_worker_start_words(worker_args(), 5, true),
                               distributed_vllm_start_words(vllm_args(), 5, true),
                               torchrun_node_start_words(torchrun_args(true), 5, true),
                               torchrun_node_start_words(torchrun_args(false), 5, true)};
  for (const Words& words : all) {
    // Every list was built with the dry-run flag on, which keeps this in-process dispatch to
    // planning. Passing false above would let the launchers act for real.
    auto result = dispatch_internal_engine_command(words);
    // This has to be an ASSERT, because the lines below read the result's value, which a failed
    // result does not have.
    ASSERT_TRUE(result.ok()) << words[0] << " " << words[1] << ": " << result.error().code << ": "
                             << result.error().message;
    EXPECT_EQ((*result)["status"], "planned");
    // Each builder writes two command words, then --name and its value, so index 3 is the
    // container name for all four kinds.
    EXPECT_EQ((*result)["name"], words[3]);
  }
}

// A node's engine runs a command after the guard's words only when it is a
// node step: every start a replica sends there is one.
TEST(DistributedStepWords, EveryStepSentToANodeIsOneItsGuardRuns) {
  // Both flag values are tried, since the extra word changes the list and the guard has to
  // recognise real starts as well as planned ones.
  for (const bool dry_run : {false, true}) {
    const Words all[] = {ray_head_start_words(head_args(), 5, dry_run),
                         ray_worker_start_words(worker_args(), 5, dry_run),
                         distributed_vllm_start_words(vllm_args(), 5, dry_run),
                         torchrun_node_start_words(torchrun_args(true), 5, dry_run),
                         torchrun_node_start_words(torchrun_args(false), 5, dry_run)};
    for (const Words& words : all) {
      // A round trip: the words are wrapped for sending to a node and then unwrapped as the node
      // would do it.
      const auto received = guarded_node_step(guarded_node_step_words(words, std::nullopt));
      ASSERT_TRUE(received.has_value());
      // The full comparison covers order and empty words too, so a wrapper that lost a word or
      // split one at a comma would show up here.
      EXPECT_EQ(received->command, words);
      EXPECT_TRUE(is_node_step_command(received->command)) << words[0] << " " << words[1];
    }
  }
}

}  // namespace
}  // namespace kelv
