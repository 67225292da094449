/*
 * Runs the engine with "ray start-head" and "ray start-worker" and checks both its answer and the
 * docker calls it made. Dry runs are compared with full expected plans and must leave the call log
 * empty; real runs go to a fake docker whose scenario decides what happens to the containers. The
 * log keeps growing over all runs of one test, so call counts and positions depend on the order of
 * the runs. Tables cover the worker's readiness, the ray command line and the order in which
 * errors are reported.
 */
#include <algorithm>
#include <iosfwd>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchers/launcher_test_support.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

// The complete data text, compared character by character, so key order and spacing count. It
// follows from head_words: the device list "0, 1," becomes device=0,1 and --num-gpus 2, the
// token's value is masked in both docker_args and shell_command, and the input's own value for the
// kelvm.component label is replaced by ray_head, which therefore appears twice. The --gpus word
// carries its own double quotes, which is why the shell form wraps it in single quotes. The pieces
// are joined with nothing between them, so any space must be inside a piece.
const std::string kHeadGolden =
    R"({"component":"ray_head","dashboard_url":"http://10.0.0.5:8265","docker_args":["docker","run","-d","--name",)"
    R"("kelvm-ray-head-r1-n1","--restart","unless-stopped","--network","host","--ipc","host","--shm-size","16g",)"
    R"("--ulimit","memlock=-1","--ulimit","stack=67108864","--gpus","\"device=0,1\"","-v","/models/llama:/model:ro",)"
    R"("--env","HF_TOKEN=***","--env","NCCL_DEBUG=INFO","--label","kelvm.component=ray_head","--label",)"
    R"("kelvm.component=ray_head","--label","kelvm.managed=true","--label","team=ml","--entrypoint","/bin/bash",)"
    R"("rayproject/ray:2.9","-lc","ray start --head --port 6379 --dashboard-host 0.0.0.0 --dashboard-port 8265 )"
    R"(--node-ip-address 10.0.0.5 --num-gpus 2 --block"],"dry_run":true,"name":"kelvm-ray-head-r1-n1",)"
    R"("node_ip":"10.0.0.5","ok":true,"ray_address":"10.0.0.5:6379","ray_command":"ray start --head --port 6379 )"
    R"(--dashboard-host 0.0.0.0 --dashboard-port 8265 --node-ip-address 10.0.0.5 --num-gpus 2 --block",)"
    R"("shell_command":"docker run -d --name kelvm-ray-head-r1-n1 --restart unless-stopped --network host --ipc host )"
    R"(--shm-size 16g --ulimit memlock=-1 --ulimit stack=67108864 --gpus '\"device=0,1\"' -v /models/llama:/model:ro )"
    R"(--env 'HF_TOKEN=***' --env NCCL_DEBUG=INFO --label kelvm.component=ray_head --label kelvm.component=ray_head )"
    R"(--label kelvm.managed=true --label team=ml --entrypoint /bin/bash rayproject/ray:2.9 -lc 'ray start --head )"
    R"(--port 6379 --dashboard-host 0.0.0.0 --dashboard-port 8265 --node-ip-address 10.0.0.5 --num-gpus 2 )"
    R"(--block'","status":"planned"})";

// Holds one variable whose value must be masked and one that must be shown, and one label that is
// kept beside one the launcher overrides.
const std::string kHeadInput =
    R"({"labels":{"team":"ml","kelvm.component":"other"},"environment":{"HF_TOKEN":"hf_real_secret","NCCL_DEBUG":"INFO"}})";

// The device list has a space and a trailing comma to show that both are dropped. No port is
// given, so the plan shows the default 6379 unless the extra words set another.
std::vector<std::string> head_words(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"ray", "start-head", "--name", "kelvm-ray-head-r1-n1", "--image",
                                    "rayproject/ray:2.9", "--node-ip", "10.0.0.5", "--gpu-devices", "0, 1,",
                                    "--model-path", "/models/llama", "--input-json", kHeadInput};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

TEST(RayStartHead, DryRunWithReplaceIsThePlanAndRunsNoDocker) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine(head_words({"--dry-run", "--replace"}), docker.spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  // The raw text is compared because parsing it would lose the order of the keys. When the
  // envelope is not the expected success line, data_text gives an empty string and this fails.
  EXPECT_EQ(data_text(run), kHeadGolden);
  // With --replace a real run begins with "docker rm -f"; a dry run must not do even that.
  EXPECT_TRUE(docker.calls().empty());
}

TEST(RayStartHead, RealRunReachesRunningWhenThePortAcceptsAndDockerGetsTheRealSecret) {
  TempDir dir;
  FakeDocker docker(dir);
  // Stands in for the head's port, as the fake docker starts no Ray. It must stay open while the
  // engine waits.
  TcpListener listener;
  const auto port = std::to_string(listener.port());
  // The plan for the same words and port supplies the expected docker arguments below. Being a dry
  // run it adds nothing to the call log, so the two calls counted later are both from the real
  // run.
  const auto plan = run_engine(head_words({"--port", port, "--dry-run"}), docker.spec());
  const auto run = run_engine(head_words({"--port", port, "--replace", "--timeout-secs", "5"}), docker.spec());
  const json data = ok_data(run);
  EXPECT_EQ(data.at("status"), "running");
  EXPECT_EQ(data.at("dry_run"), false);
  EXPECT_EQ(data.at("ray_address"), "10.0.0.5:" + port);

  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The removal has to come first, since docker refuses to run a container under a name that is
  // taken.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"rm", "-f", "kelvm-ray-head-r1-n1"}));
  // The log holds the words after "docker", so the plan's leading word is dropped. The masked
  // token is then swapped for the real one, because the container needs the value itself.
  auto expected_run = words_after_docker(plan.data().at("docker_args"));
  for (auto& word : expected_run) {
    if (word == "HF_TOKEN=***") word = "HF_TOKEN=hf_real_secret";
  }
  EXPECT_EQ(calls[1], expected_run);
  // The answer of the real run shows the same masked arguments as the plan, though docker was
  // given the real value; the search after it covers all of the printed output, not just this
  // field.
  EXPECT_EQ(data.at("docker_args"), plan.data().at("docker_args"));
  EXPECT_EQ(run.out.find("hf_real_secret"), std::string::npos);
}

// The limit of 0 is raised to one second, so this test waits about that long for each of its two
// runs.
TEST(RayStartHead, ClosedPortGivesStartingAfterTheLimitAndLeavesTheContainer) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto port = std::to_string(unused_local_port());
  const auto run = run_engine({"ray", "start-head", "--name", "h1", "--image", "img:1", "--node-ip", "127.0.0.1",
                               "--port", port, "--timeout-secs", "0"},
                              docker.spec());
  EXPECT_EQ(ok_data(run).at("status"), "starting");
  const auto calls = docker.calls();
  // A single call means that giving up the wait did not remove the container: it may still come up
  // later, and the answer is "starting", not an error.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "run");

  // A second run with --replace removes the container left behind first.
  const auto again = run_engine({"ray", "start-head", "--name", "h1", "--image", "img:1", "--node-ip",
                                 "127.0.0.1", "--port", port, "--timeout-secs", "1", "--replace"},
                                docker.spec());
  EXPECT_EQ(ok_data(again).at("status"), "starting");
  const auto after = docker.calls();
  // The log still holds the first run's call, so the count is 1 + 2: the old "run", then the
  // removal and the new "run".
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], (std::vector<std::string>{"rm", "-f", "h1"}));
  EXPECT_EQ(after[2][0], "run");
}

// A worker that comes up ends the wait at its "running" read, long before
// the generous limit; one that never runs waits the whole limit.
struct WorkerRunCase {
  std::string label;
  // JSON array text put into the fake docker's scenario as it stands: the states the container is
  // given.
  std::string states;
  // Kept as text because it is passed on as a command line word.
  std::string timeout_secs;
  std::string status;
};

void PrintTo(const WorkerRunCase& c, std::ostream* os) { *os << c.label; }

class RayStartWorkerRun : public ::testing::TestWithParam<WorkerRunCase> {};

TEST_P(RayStartWorkerRun, ReadinessIsTheContainerState) {
  TempDir dir;
  // The first case becomes {"run":{"containers":{"w1":{"states":["created","running"]}}}}; the
  // four closing braces match the four opened before the states.
  FakeDocker docker(dir, R"({"run":{"containers":{"w1":{"states":)" + GetParam().states + "}}}}");
  const auto run = run_engine({"ray", "start-worker", "--name", "w1", "--image", "img:1", "--node-ip", "10.0.0.6",
                               "--head-address", "10.0.0.5:6379", "--timeout-secs", GetParam().timeout_secs},
                              docker.spec());
  const json data = ok_data(run);
  EXPECT_EQ(data.at("status"), GetParam().status) << GetParam().label;
  const auto calls = docker.calls();
  // One "run" and at least one state read. The number of reads depends on timing, so only the
  // first is compared.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "run");
  // The format is one argument although it has spaces, since no shell splits it. The "--type
  // container" words keep docker from answering with another kind of object of the same name.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"inspect", "w1", "--format",
                                              "{{.Name}} {{.State.Status}} {{.State.StartedAt}} {{.RestartCount}}",
                                              "--type", "container"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RayStartWorkerRun,
                         ::testing::Values(WorkerRunCase{"created then running", R"(["created","running"])", "60", "running"},
                                           WorkerRunCase{"exits at once", R"(["exited"])", "1", "starting"}));

// No name or head address is given as an option. The name is built from the input's node_id and
// the head address comes from the input's ray_address.
TEST(RayStartWorker, DryRunCarriesTheHeadAddressAndRunsNothing) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine({"ray", "start-worker", "--image", "img:1", "--node-ip", "10.0.0.6", "--dry-run",
                               "--input-json", R"({"node_id":"n 1/x","ray_address":"10.0.0.5:6379"})"},
                              docker.spec());
  ASSERT_TRUE(run.ok()) << run.out;
  // The node id "n 1/x" goes into the name unchanged, space and slash included; only shell_command
  // puts quotes around it, since docker_args is already split into words. With no devices given
  // there is neither a --gpus option nor a --num-gpus word.
  EXPECT_EQ(data_text(run),
            R"({"component":"ray_worker","docker_args":["docker","run","-d","--name","kelvm-ray-worker-n 1/x",)"
            R"("--restart","unless-stopped","--network","host","--ipc","host","--shm-size","16g","--ulimit",)"
            R"("memlock=-1","--ulimit","stack=67108864","--label","kelvm.component=ray_worker","--label",)"
            R"("kelvm.component=ray_worker","--label","kelvm.managed=true","--entrypoint","/bin/bash","img:1","-lc",)"
            R"("ray start --address 10.0.0.5:6379 --node-ip-address 10.0.0.6 --block"],"dry_run":true,)"
            R"("head_address":"10.0.0.5:6379","name":"kelvm-ray-worker-n 1/x","node_ip":"10.0.0.6","ok":true,)"
            R"("ray_command":"ray start --address 10.0.0.5:6379 --node-ip-address 10.0.0.6 --block",)"
            R"("shell_command":"docker run -d --name 'kelvm-ray-worker-n 1/x' --restart unless-stopped --network host )"
            R"(--ipc host --shm-size 16g --ulimit memlock=-1 --ulimit stack=67108864 --label kelvm.component=ray_worker )"
            R"(--label kelvm.component=ray_worker --label kelvm.managed=true --entrypoint /bin/bash img:1 -lc )"
            R"('ray start --address 10.0.0.5:6379 --node-ip-address 10.0.0.6 --block'","status":"planned"})");
  EXPECT_TRUE(docker.calls().empty());
}

struct RayWordsCase {
  std::string label;
  std::vector<std::string> words;
  // The whole line is compared, so the order of the words and their quoting count as well as their
  // values.
  std::string ray_command;
};

void PrintTo(const RayWordsCase& c, std::ostream* os) { *os << c.label; }

class RayCommandWords : public ::testing::TestWithParam<RayWordsCase> {};

TEST_P(RayCommandWords, DryRunShowsTheRayStartLine) {
  auto words = GetParam().words;
  // Added here so that no row can start a container by leaving it out; for the same reason the run
  // needs no fake docker.
  words.push_back("--dry-run");
  const auto run = run_engine(words);
  ASSERT_TRUE(run.ok()) << GetParam().label << ": " << run.out;
  EXPECT_EQ(run.data().at("ray_command"), GetParam().ray_command) << GetParam().label;
}

// An explicit --num-gpus 1 wins over the two listed devices; without it the devices are counted,
// and [0,"",3] counts as 2 because the empty entry is skipped. Resources given as an option keep
// their text, space included, while an object from the input is printed anew without spaces. An
// option given with an empty value still counts as given and reaches the line as '', but an empty
// name in the input is passed over for the node id.
INSTANTIATE_TEST_SUITE_P(
    Cases, RayCommandWords,
    ::testing::Values(
        RayWordsCase{"optional words in order",
                     {"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n", "--temp-dir", "/tmp/r",
                      "--num-cpus", "8", "--num-gpus", "1", "--gpu-devices", "0,1", "--resources-json", "{\"a\": 1}",
                      "--port", "7000", "--dashboard-port", "9000"},
                     "ray start --head --port 7000 --dashboard-host 0.0.0.0 --dashboard-port 9000 --node-ip-address n "
                     "--num-cpus 8 --num-gpus 1 --resources '{\"a\": 1}' --temp-dir /tmp/r --block"},
        RayWordsCase{"input resources object as compact JSON",
                     {"ray", "start-head", "--name", "h", "--image", "i", "--input-json",
                      R"({"node_ip":"n","resources":{"b": [1, 2]},"port":"7100"})"},
                     "ray start --head --port 7100 --dashboard-host 0.0.0.0 --dashboard-port 8265 --node-ip-address n "
                     "--resources '{\"b\":[1,2]}' --block"},
        RayWordsCase{"input resources null is the word null",
                     {"ray", "start-worker", "--name", "w", "--image", "i", "--node-ip", "n", "--head-address", "h:1",
                      "--input-json", R"({"resources":null})"},
                     "ray start --address h:1 --node-ip-address n --resources null --block"},
        RayWordsCase{"empty option values reach the line as ''",
                     {"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n", "--num-cpus=",
                      "--temp-dir="},
                     "ray start --head --port 6379 --dashboard-host 0.0.0.0 --dashboard-port 8265 --node-ip-address n "
                     "--num-cpus '' --temp-dir '' --block"},
        RayWordsCase{"empty input name skipped for node id",
                     {"ray", "start-worker", "--image", "i", "--node-ip", "n", "--input-json",
                      R"({"name":"","node_id":"x","head_address":"h:2","gpu_devices":[0,"",3]})"},
                     "ray start --address h:2 --node-ip-address n --num-gpus 2 --block"}));

// The empty --name= wins over the name in the input, and is shown as it is. This differs from an
// empty name inside the input, which is skipped.
TEST(RaySpec, EmptyNameOptionAndMissingGpuList) {
  const auto empty_name = run_engine({"ray", "start-head", "--name=", "--image", "i", "--node-ip", "n", "--dry-run",
                                      "--input-json", R"({"name":"from-input"})"});
  ASSERT_TRUE(empty_name.ok()) << empty_name.out;
  EXPECT_EQ(empty_name.data().at("name"), "");
  const auto no_gpus = run_engine({"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n", "--dry-run"});
  const auto args = no_gpus.data().at("docker_args").get<std::vector<std::string>>();
  EXPECT_EQ(std::count(args.begin(), args.end(), "--gpus"), 0);
  // Both places must stay silent without a device list: docker gets no --gpus option, and ray gets
  // no GPU count and so is not told 0.
  EXPECT_EQ(no_gpus.data().at("ray_command").get<std::string>().find("--num-gpus"), std::string::npos);
}

struct RayErrorCase {
  std::string label;
  std::vector<std::string> words;
  std::string code;
  std::string message;  // empty: not compared
};

void PrintTo(const RayErrorCase& c, std::ostream* os) { *os << c.label; }

class RayErrors : public ::testing::TestWithParam<RayErrorCase> {};

// Several rows break more than one rule at once, so the expected code also fixes the order of the
// checks.
TEST_P(RayErrors, FirstErrorWins) {
  TempDir dir;
  FakeDocker docker(dir);
  const auto run = run_engine(GetParam().words, docker.spec());
  EXPECT_EQ(run.exit_code, 1) << GetParam().label;
  EXPECT_EQ(run.error_code(), GetParam().code) << GetParam().label << ": " << run.out;
  // The row for unreadable JSON leaves the message empty and is checked by its code alone.
  if (!GetParam().message.empty()) {
    EXPECT_EQ(run.error_message(), GetParam().message) << GetParam().label;
  }
  // Every one of these errors has to be found before docker is touched.
  EXPECT_TRUE(docker.calls().empty()) << GetParam().label;
}

// The order runs from the input JSON through name, image, node address and head address to the
// network. The "name" row also asks for a bridge network, yet missing_name is reported. The
// network word must match in case too, so "HOST" is refused. Names and images that begin with "-"
// are refused because docker would read them as options.
INSTANTIATE_TEST_SUITE_P(
    Cases, RayErrors,
    ::testing::Values(
        RayErrorCase{"bad input json before all", {"ray", "start-head", "--input-json", "{nope", "--network", "bridge"},
                  "invalid_input_json", ""},
        RayErrorCase{"name", {"ray", "start-head", "--network", "bridge"}, "missing_name", "--name is required"},
        RayErrorCase{"image", {"ray", "start-head", "--name", "h"}, "missing_image", "--image is required"},
        RayErrorCase{"node ip", {"ray", "start-worker", "--name", "h", "--image", "i"}, "missing_node_ip",
                  "--node-ip is required"},
        RayErrorCase{"head address even for a dry run",
                  {"ray", "start-worker", "--name", "h", "--image", "i", "--node-ip", "n", "--network", "bridge",
                   "--dry-run"},
                  "missing_head_address", "--head-address is required"},
        RayErrorCase{"network in capitals", {"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n",
                                          "--input-json", R"({"network":"HOST"})"},
                  "unsupported_network_mode", "ray commands currently require --network host"},
        RayErrorCase{"option-like container name", {"ray", "start-head", "--name", "-h", "--image", "i", "--node-ip", "n",
                                                 "--dry-run"},
                  "invalid_container_name", "container name must not begin with \"-\": -h"},
        RayErrorCase{"option-like image", {"ray", "start-head", "--name", "h", "--image", "--privileged", "--node-ip",
                                        "n"},
                  "invalid_image", "image must not begin with \"-\": --privileged"}));

TEST(RayDockerFailures, ComeBackWithDockersMessage) {
  TempDir dir;
  // The fake starts with a container "h" already running, and answers the removal of "other" with
  // exit code 1 and an error text.
  FakeDocker docker(dir, R"({"containers":{"h":["running"]},
     "overrides":[{"match":["rm","-f","other"],"exit":1,"stderr":"Error: permission denied\n"}]})");
  // Without --replace the existing "h" is left alone, so the failure comes from "docker run"
  // itself.
  const auto conflict = run_engine({"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n"}, docker.spec());
  EXPECT_EQ(conflict.error_code(), "docker_run_failed");
  // Only the start and a phrase are checked, because the text between them is docker's own.
  EXPECT_EQ(conflict.error_message().rfind("docker run failed: ", 0), 0u) << conflict.error_message();
  EXPECT_NE(conflict.error_message().find("already in use"), std::string::npos);

  const auto rm = run_engine({"ray", "start-worker", "--name", "other", "--image", "i", "--node-ip", "n",
                              "--head-address", "h:1", "--replace"},
                             docker.spec());
  EXPECT_EQ(rm.error_code(), "docker_rm_failed");
  // Here the scenario fixes docker's text, so the message is compared in full; the newline at the
  // end of the error output has been trimmed.
  EXPECT_EQ(rm.error_message(), "docker rm -f other failed: Error: permission denied");
}

TEST(RayDockerFailures, DockerMissingFromPathIsUnavailable) {
  TempDir dir;
  RunSpec spec;
  // PATH names just the test's fresh temp dir, and the fakes directory is not added, so there is
  // no docker to be found.
  spec.env.emplace_back("PATH", dir.str());
  const auto run = run_engine({"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "n"}, spec);
  EXPECT_EQ(run.error_code(), "docker_unavailable") << run.out;
}

// An IPv6 address has colons of its own, so a URL needs brackets around it to set the port apart:
// fd00::5 with 8265 becomes [fd00::5]:8265. The node_ip field keeps the bare address as it was
// given.
TEST(RayStartHead, AnIpv6NodeAddressIsBracketedInTheDashboardUrl) {
  const auto run = run_engine({"ray", "start-head", "--name", "h", "--image", "i", "--node-ip", "fd00::5", "--dry-run"});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data().at("dashboard_url"), "http://[fd00::5]:8265");
  EXPECT_EQ(run.data().at("node_ip"), "fd00::5");
}

}  // namespace
}  // namespace kelv::testing
