// The deployment commands and docker pull-compose against a real docker
// engine and a real compose: Debian's docker-compose answering `docker
// compose` (support/real_docker.hpp), real containers of the model server
// stand-in, a real state database and a docker-registry on 127.0.0.1.
// What only a compose of the second generation does (`ps --format json`,
// `config --images`) is tested on the docker double.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "deployments/compose_block_removal.hpp"
#include "images/compose_scan.hpp"
#include "support/real_docker.hpp"
#include "support/test_db.hpp"

namespace kelv {
namespace {

using Json = nlohmann::json;
using testing::RealDocker;
using testing::RealDockerTest;
using testing::TempDir;

constexpr const char* kRowId = "dep-1";

// A key written plain when YAML reads it back as the same text, else quoted.
std::string yaml_key(const std::string& key) {
  bool plain = !key.empty();
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    if (!word) plain = false;
  }
  return plain ? key : Json(key).dump();
}

// The JSON of a generated service as a block of YAML, the way the backend
// writes its compose file: mappings and sequences in block style, `unit`
// spaces deeper per level, every scalar in its JSON spelling (a JSON string
// is a YAML double-quoted scalar) and items that are mappings in flow style.
void write_block(std::string& out, const Json& value, int indent, int unit) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      out += pad + yaml_key(item.key()) + ":";
      if (item.value().is_structured() && !item.value().empty()) {
        out += "\n";
        write_block(out, item.value(), indent + unit, unit);
      } else {
        out += ' ';
        out += item.value().dump();
        out += '\n';
      }
    }
  } else {
    for (const auto& item : value) {
      out += pad;
      out += "- ";
      out += item.dump();
      out += '\n';
    }
  }
}

std::string compose_text(const std::vector<std::pair<std::string, Json>>& services, int unit = 2) {
  std::string out = "services:\n";
  for (const auto& [name, service] : services) {
    out += std::string(static_cast<std::size_t>(unit), ' ') + yaml_key(name) + ":\n";
    write_block(out, service, 2 * unit, unit);
  }
  return out;
}

// The generated service of `runtime_compose-service`, run through the engine.
Json generated_service(const std::string& runtime, const Json& input) {
  const auto run = testing::run_engine({"runtime", "compose-service", "--runtime", runtime, "--input-json", input.dump()});
  EXPECT_TRUE(run.ok()) << run.out << run.err;
  if (!run.ok()) return Json::object();
  return run.data().at("compose_service");
}

// Skipped, or failed under CI, where `docker compose` cannot run.
class ComposeRealDockerTest : public RealDockerTest {
 protected:
  void SetUp() override {
    RealDockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!real().has_compose()) {
      if (RealDocker::required()) FAIL() << "no docker compose under CI: " << real().compose_unavailable_reason();
      GTEST_SKIP() << "no docker compose: " << real().compose_unavailable_reason();
    }
  }
  void TearDown() override {
    RealDockerTest::TearDown();
    // The project networks docker compose made for the test's file.
    if (RealDocker::get() != nullptr) (void)real().docker({"network", "prune", "-f"});
  }

  std::string compose_file() const { return (dir_ / "compose.yaml").string(); }
  ProcessOutput compose(std::vector<std::string> words) {
    words.insert(words.begin(), {"compose", "-f", compose_file()});
    return real().docker(words);
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Every runtime's generated service is a service compose accepts.

struct RuntimeCase {
  std::string runtime;
  Json input;
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.runtime; }

class GeneratedServiceRealCompose : public ComposeRealDockerTest,
                                    public ::testing::WithParamInterface<RuntimeCase> {};

Json runtime_input(const Json& extra) {
  Json input = {{"service", "kelvm-gen-1"},
                {"image", "vllm/vllm-openai:v0.8.5"},
                {"host_port", 18123},
                {"model_host_path", "/srv/models/qwen"},
                {"model_id", "qwen3-8b"},
                {"gpu_devices", {"0", "1"}},
                {"network", "kelvm-net"},
                {"volumes", {"/srv/cache:/root/.cache"}},
                {"environment", {{"HF_TOKEN", "a$b'c\"d e"}, {"NCCL_DEBUG", "INFO"}, {"RETRIES", 3}}},
                {"labels", {{"kelvm.model_id", "qwen3-8b"}, {"team", "x $y"}}}};
  for (const auto& item : extra.items()) input[item.key()] = item.value();
  return input;
}

TEST_P(GeneratedServiceRealCompose, IsAcceptedByDockerComposeConfig) {
  const RuntimeCase& c = GetParam();
  const Json service = generated_service(c.runtime, c.input);
  ASSERT_FALSE(service.empty());
  std::string text = compose_text({{"kelvm-gen-1", service}});
  text += "networks:\n  kelvm-net:\n    external: true\n";
  testing::write_file(compose_file(), text);
  const auto config = compose({"config"});
  EXPECT_EQ(config.exit_code, 0) << config.stderr_bytes << "\n" << text;
  EXPECT_NE(config.stdout_bytes.find("  kelvm-gen-1:\n"), std::string::npos) << config.stdout_bytes;
  EXPECT_NE(config.stdout_bytes.find("container_name: kelvm-gen-1\n"), std::string::npos) << config.stdout_bytes;
}

INSTANTIATE_TEST_SUITE_P(
    EveryRuntime, GeneratedServiceRealCompose,
    ::testing::Values(
        RuntimeCase{"vllm", runtime_input({{"launch_overrides", {{"max_model_len", 8192}, {"enforce_eager", true}}}})},
        RuntimeCase{"sglang", runtime_input({{"launch_overrides", {{"context_length", 8192}}}})},
        RuntimeCase{"torchrun_transformers", runtime_input({{"launch_overrides", {{"torchrun_script", "serve.py"}}}})},
        RuntimeCase{"standard_http",
                    runtime_input({{"command", "python3 -m server --port 8000"}, {"api", {{"health_path", "/ready"}}}})}),
    [](const ::testing::TestParamInfo<RuntimeCase>& param) { return param.param.runtime; });

// ---------------------------------------------------------------------------
// A sample of layouts through compose itself: the services the engine reads,
// and those a removal leaves, are the ones compose lists.

class ComposeReaderRealCompose : public ComposeRealDockerTest {
 protected:
  std::vector<std::string> listed_services() {
    const auto listed = compose({"config", "--services"});
    EXPECT_EQ(listed.exit_code, 0) << listed.stderr_bytes;
    std::vector<std::string> names = split_lines(trim_unicode(listed.stdout_bytes));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ComposeReaderRealCompose, ServicesAndRemovalAsComposeListsThem) {
  const std::vector<std::string> texts = {
      "services:\n  svc_a:\n    image: a:1 # old\xC2\x85  svc_b:\n    image: b:1\n",
      "services:\r  svc_a:\r    image: a:1\r  svc_b: # b\xE2\x80\xA8    image: b:1\r",
      "x-base: &b\n  image: base:1\nservices:\n  svc_a:\n    <<: *b\n    command: |+\n      run\n\n"
      "  svc_b:\n    <<: *b\n    command: [a,\n      b]\n  svc_c: {image: c:1}\n",
      "services: {svc_a: {image: a:1}, svc_b: {image: b:1}}\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    testing::write_file(compose_file(), text);
    const auto scan = scan_compose_services(compose_file(), text);
    ASSERT_TRUE(scan.ok()) << scan.error().message;
    std::vector<std::string> read;
    for (const ComposeServiceScan& service : *scan) read.push_back(service.service);
    std::sort(read.begin(), read.end());
    std::vector<std::string> listed = listed_services();
    EXPECT_EQ(read, listed);

    const auto removed = compose_text_without_service(text, "svc_a");
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    testing::write_file(compose_file(), *removed);
    listed.erase(std::remove(listed.begin(), listed.end(), "svc_a"), listed.end());
    EXPECT_EQ(listed_services(), listed) << *removed;
  }
}

// ---------------------------------------------------------------------------
// One deployment on real containers.

// Runs the engine on a thread of its own.
class EngineThread {
 public:
  EngineThread(std::vector<std::string> words, testing::RunSpec spec)
      : thread_([this, words = std::move(words), spec = std::move(spec)] { run_ = testing::run_engine(words, spec); }) {}
  ~EngineThread() {
    if (thread_.joinable()) thread_.join();
  }
  const testing::EngineRun& result() {
    if (thread_.joinable()) thread_.join();
    return run_;
  }

 private:
  testing::EngineRun run_;
  std::thread thread_;
};

class DeploymentRealCompose : public ComposeRealDockerTest {
 protected:
  void SetUp() override {
    ComposeRealDockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_.emplace(testing::TestDb::create(dir_ / "state.db"));
    std::filesystem::create_directories(gate());
    std::filesystem::create_directories(dir_ / "model");
    service_ = container_name("dep");
    port_ = testing::unused_local_port();
    db_->insert_deployment({.id = kRowId, .image = testing::kServeImage, .status = "stopped",
                            .compose_svc = service_, .host_port = port_});
  }

  std::filesystem::path gate() const { return dir_ / "gate"; }
  void open_gate(const std::string& name) { testing::write_file(gate() / name, ""); }

  // The service the backend asks for: the vllm runtime on the stand-in image,
  // the gate directory as a volume.
  Json input(const std::string& image = testing::kServeImage, const Json& environment = Json::object()) const {
    Json env = environment;
    env["KELV_GATE"] = "/gate";
    return {{"service", service_},
            {"image", image},
            {"host_port", port_},
            {"model_host_path", (dir_ / "model").string()},
            {"volumes", {gate().string() + ":/gate"}},
            {"environment", env}};
  }
  Json service(const std::string& image = testing::kServeImage, const Json& environment = Json::object()) const {
    return generated_service("vllm", input(image, environment));
  }
  void write_compose(const std::vector<std::pair<std::string, Json>>& services) {
    testing::write_file(compose_file(), compose_text(services));
  }

  testing::RunSpec spec() const {
    testing::RunSpec spec = RealDocker::get()->engine_spec();
    spec.env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "0");
    spec.cwd = dir_.str();
    return spec;
  }
  std::vector<std::string> words(const std::string& verb, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> w = {"deployment", verb,          "--db-path", db_->str(), "--deployment-id",
                                  kRowId,       "--compose-file", compose_file()};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }
  testing::EngineRun deployment(const std::string& verb, const std::vector<std::string>& extra = {}) const {
    return testing::run_engine(words(verb, extra), spec());
  }

  // The row's status, or "(no row)".
  std::string status() {
    const auto rows = db_->query("SELECT status FROM deployments WHERE id = ?1", {kRowId});
    return rows.empty() ? "(no row)" : rows.front().front().bytes;
  }
  testing::SqlValue error_message() { return db_->column("deployments", "error_message", kRowId); }
  // The container's state, or "" when there is none.
  std::string state(const std::string& name) {
    const auto out = real().docker({"inspect", name, "--format", "{{.State.Status}}"});
    return out.success() ? trim_ascii(out.stdout_bytes) : "";
  }
  std::string inspect(const std::string& name, const std::string& format) {
    return real().docker_ok({"inspect", name, "--format", format});
  }
  bool image_present(const std::string& image) { return real().docker({"image", "inspect", image}).success(); }

  // Waits (up to a minute, the container's own pace) for a file the
  // stand-in writes into the gate directory.
  bool gate_reached(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(gate() / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs the command while the stand-in holds at a gate: once it has written
  // `reached`, `while_held` runs, then `release` opens the gate.
  testing::EngineRun run_held(const std::string& verb, const std::string& reached, const std::string& release,
                              const std::function<void()>& while_held) {
    EngineThread run(words(verb), spec());
    const bool held = gate_reached(reached);
    if (held) while_held();
    open_gate(release);
    EXPECT_TRUE(held) << "the container never wrote " << reached;
    return run.result();
  }

  // Starts the deployment with the gates open and checks it runs.
  void start_running() {
    open_gate("serve");
    open_gate("exit");
    const auto started = deployment("start");
    ASSERT_TRUE(started.ok()) << started.out << started.err;
    ASSERT_EQ(status(), "running");
    ASSERT_EQ(state(service_), "running");
  }

  std::optional<testing::TestDb> db_;
  std::string service_;
  int port_ = 0;
};

TEST_F(DeploymentRealCompose, StartRecordsStartingUntilTheServerAnswersThenRunning) {
  const Json hostile = {{"TOKEN", "a$b $$c ${HOME} 'q' \"d\" \\ ; `x`"}};
  write_compose({{service_, service(testing::kServeImage, hostile)}});
  open_gate("exit");
  const auto started = run_held("start", "up", "serve", [&] {
    EXPECT_EQ(status(), "starting");
    EXPECT_EQ(state(service_), "running");
  });
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data().at("status"), "running");
  EXPECT_EQ(started.data().at("previous_status"), "stopped");
  EXPECT_EQ(started.data().at("second_exit_code"), 0);
  EXPECT_EQ(started.data().at("container_exists_before_start"), false);
  EXPECT_EQ(started.data().at("image_pull_required"), false);
  EXPECT_EQ(status(), "running");
  EXPECT_TRUE(error_message().is_null() || error_message().bytes.empty());
  // The value reaches the container as it was asked for, the labels too.
  const Json env = Json::parse(inspect(service_, "{{json .Config.Env}}"));
  EXPECT_NE(std::find(env.begin(), env.end(), Json("TOKEN=" + hostile["TOKEN"].get<std::string>())), env.end()) << env;
  EXPECT_EQ(inspect(service_, R"({{index .Config.Labels "kelvm.runtime"}})"), "vllm");
  EXPECT_EQ(inspect(service_, "{{.Name}}"), "/" + service_);

  // Running row, running container: nothing is done.
  const auto again = deployment("start");
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_EQ(again.data().at("second_exit_code"), nullptr);
  EXPECT_EQ(again.data().at("pull_skipped"), true);
  EXPECT_EQ(status(), "running");
}

TEST_F(DeploymentRealCompose, StartThatTimesOutLeavesTheContainerRunning) {
  write_compose({{service_, service()}});
  open_gate("exit");
  const auto started = deployment("start", {"--timeout-secs", "1"});
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data().at("status"), "starting");
  EXPECT_EQ(status(), "starting");
  EXPECT_EQ(error_message().bytes, "healthcheck timeout after 1s; container left running for slow model load");
  EXPECT_EQ(state(service_), "running");
}

TEST_F(DeploymentRealCompose, StartPullsAMissingImageFromTheRegistry) {
  TempDir storage;
  testing::LocalRegistry registry;
  ASSERT_NO_FATAL_FAILURE(testing::start_local_registry(registry, storage.path(), "plain"));
  const std::string image = testing::push_to_registry(real(), registry, testing::kServeImage, "kelvtest/serve:start");
  write_compose({{service_, service(image)}});
  open_gate("serve");
  open_gate("exit");
  const auto started = deployment("start");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data().at("image"), image);
  EXPECT_EQ(started.data().at("image_pull_required"), true);
  EXPECT_EQ(started.data().at("first_exit_code"), 0);
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(inspect(service_, "{{.Config.Image}}"), image);
  registry.process.terminate();
}

TEST_F(DeploymentRealCompose, StopRecordsStoppingWhileComposeStopsThenStopped) {
  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  std::filesystem::remove(gate() / "exit");
  const auto stopped = run_held("stop", "term", "exit", [&] { EXPECT_EQ(status(), "stopping"); });
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.data().at("status"), "stopped");
  EXPECT_EQ(stopped.data().at("previous_status"), "running");
  EXPECT_EQ(stopped.data().at("stop_exit_code"), 0);
  EXPECT_EQ(stopped.data().at("rm_exit_code"), 0);
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(state(service_), "");
  // Stopping a stopped deployment runs nothing.
  const auto again = deployment("stop");
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_EQ(again.data().at("stop_exit_code"), nullptr);
}

TEST_F(DeploymentRealCompose, RestartReplacesTheContainer) {
  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  const std::string before = inspect(service_, "{{.Id}}");
  const auto restarted = deployment("restart");
  ASSERT_TRUE(restarted.ok()) << restarted.out << restarted.err;
  EXPECT_EQ(restarted.data().at("status"), "running");
  EXPECT_EQ(restarted.data().at("previous_status"), "stopped");
  EXPECT_EQ(restarted.data().at("container_exists_before_start"), false);
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(state(service_), "running");
  EXPECT_NE(inspect(service_, "{{.Id}}"), before);
}

// The backend points the service at a new image; upgrade pulls it through
// docker compose from the registry, then stops and starts.
TEST_F(DeploymentRealCompose, UpgradePullsTheNewImageThroughComposeAndStartsIt) {
  TempDir storage;
  testing::LocalRegistry registry;
  ASSERT_NO_FATAL_FAILURE(testing::start_local_registry(registry, storage.path(), "plain"));
  const std::string image = testing::push_to_registry(real(), registry, testing::kServeImage, "kelvtest/serve:2");

  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  write_compose({{service_, service(image)}});
  const auto upgraded = deployment("upgrade", {"--timeout-secs", "120"});
  ASSERT_TRUE(upgraded.ok()) << upgraded.out << upgraded.err;
  EXPECT_EQ(upgraded.data().at("status"), "running");
  EXPECT_EQ(upgraded.data().at("image"), image);
  EXPECT_TRUE(image_present(image));
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(inspect(service_, "{{.Config.Image}}"), image);
  registry.process.terminate();
}

TEST_F(DeploymentRealCompose, RemoveTakesTheContainerTheRowAndTheBlockAway) {
  const std::string other = container_name("other");
  Json other_service = generated_service("standard_http", {{"service", other},
                                                           {"image", testing::kServeImage},
                                                           {"host_port", testing::unused_local_port()},
                                                           {"command", "--port 8000 --health-path /ready"},
                                                           {"api", {{"health_path", "/ready"}}}});
  write_compose({{service_, service()}, {other, other_service}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  const auto removed = deployment("remove");
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(removed.data().at("removed"), true);
  EXPECT_EQ(status(), "(no row)");
  EXPECT_EQ(state(service_), "");
  EXPECT_EQ(testing::read_file(compose_file()), compose_text({{other, other_service}}));
  const auto services = compose({"config", "--services"});
  EXPECT_EQ(services.exit_code, 0) << services.stderr_bytes;
  EXPECT_EQ(services.stdout_bytes, other + "\n");
}

// The file a removal leaves is one compose reads, with only that service
// gone: the last service leaves an empty mapping ("services:" without a
// value is refused), a file indented by four
// spaces and a header with a comment are matched, a plain value continued
// on a line that starts with a quote does not hide the next service.
TEST_F(DeploymentRealCompose, RemovalLeavesAFileComposeAccepts) {
  const std::string other = container_name("other");
  const std::string image = std::string("    image: ") + testing::kServeImage + "\n";
  struct Case {
    std::string name;
    std::string text;
    std::string services_left;
  };
  const std::vector<Case> cases = {
      // (A file of nothing but an empty services mapping is read as the
      // first file format by this compose, whatever the form.)
      {"last_service", "services:\n  " + service_ + ":\n" + image + "networks:\n  default: {}\n", ""},
      {"four_spaces_and_a_commented_header",
       "services:\n    " + service_ + ": # the model\n    " + image + "    " + other + ":\n    " + image,
       other},
      {"plain_value_continued_with_a_quote",
       "services:\n  " + service_ + ":\n" + image + "    labels:\n      note: kept for\n        'later\n  " + other + ":\n" +
           image,
       other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("DELETE FROM deployments");
    db_->insert_deployment({.id = kRowId, .image = testing::kServeImage, .status = "stopped",
                            .compose_svc = service_, .host_port = port_});
    testing::write_file(compose_file(), c.text);
    ASSERT_EQ(compose({"config", "--services"}).exit_code, 0) << "compose reads the file before";
    const auto removed = deployment("remove");
    ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
    EXPECT_EQ(status(), "(no row)");
    const auto services = compose({"config", "--services"});
    EXPECT_EQ(services.exit_code, 0) << services.stderr_bytes << testing::read_file(compose_file());
    EXPECT_EQ(trim_ascii(services.stdout_bytes), c.services_left) << testing::read_file(compose_file());
  }
}

// ---------------------------------------------------------------------------
// The image of the service is its own image key, without a comment.

TEST_F(DeploymentRealCompose, StartUsesTheServicesOwnImageWithoutItsComment) {
  write_compose({{service_, service()}});
  std::string text = testing::read_file(compose_file());
  const std::string line = std::string("    image: \"") + testing::kServeImage + "\"\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.replace(text.find(line), line.size(),
               "    x-extra:\n      image: busybox:never\n    image: " + std::string(testing::kServeImage) +
                   "   # pinned\n");
  testing::write_file(compose_file(), text);
  ASSERT_EQ(compose({"config", "-q"}).exit_code, 0) << text;
  open_gate("serve");
  open_gate("exit");
  const auto started = deployment("start");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data().at("image"), testing::kServeImage);
  EXPECT_EQ(status(), "running");
}

// ---------------------------------------------------------------------------
// A removal that would break an alias is refused before the stop and the
// delete: the container runs on, the row and the file stay as they are.

TEST_F(DeploymentRealCompose, RemovalThatWouldBreakAnAliasTouchesNothing) {
  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  std::string text = testing::read_file(compose_file());
  const std::string line = "    restart: \"unless-stopped\"\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  text.replace(text.find(line), line.size(), "    restart: &policy \"unless-stopped\"\n");
  text += "  other:\n    image: kelvtest/other:1\n    restart: *policy\n";
  testing::write_file(compose_file(), text);
  ASSERT_EQ(compose({"config", "-q"}).exit_code, 0) << text;
  const auto removed = deployment("remove");
  EXPECT_EQ(removed.error_code(), "compose_anchor_in_use") << removed.out;
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(state(service_), "running");
  EXPECT_EQ(testing::read_file(compose_file()), text);
}

// ---------------------------------------------------------------------------
// No container outlives its row.

// The port is taken: docker creates the container and cannot start it.
TEST_F(DeploymentRealCompose, FailedUpLeavesNoContainer) {
  testing::TcpListener taken;
  port_ = taken.port();
  db_->run("UPDATE deployments SET host_port = ?1 WHERE id = ?2", {port_, kRowId});
  write_compose({{service_, service()}});
  const auto started = deployment("start");
  EXPECT_EQ(started.error_code(), "compose_up_failed") << started.out;
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(state(service_), "");
}

TEST_F(DeploymentRealCompose, RemoveOfAFailedRowRemovesItsContainer) {
  write_compose({{service_, service()}});
  // Made by compose from this file, as a failed start leaves it.
  ASSERT_EQ(compose({"up", "--no-start", service_}).exit_code, 0);
  ASSERT_EQ(state(service_), "created");
  db_->run("UPDATE deployments SET status = 'failed' WHERE id = ?1", {kRowId});
  const auto removed = deployment("remove");
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  EXPECT_EQ(state(service_), "");
}

TEST_F(DeploymentRealCompose, StopOfAServiceNoLongerInTheFileRemovesItsContainer) {
  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  write_compose({{"other", generated_service("standard_http", {{"service", "other"}, {"image", testing::kServeImage}})}});
  const auto stopped = deployment("stop");
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(state(service_), "");
}

// ---------------------------------------------------------------------------
// A container of the service's name that another program ran is not the
// deployment's: its stop and its removal leave it running, and a start it
// blocks fails naming it.
TEST_F(DeploymentRealCompose, ContainerOfTheServicesNameThatComposeDidNotMakeIsLeftAlone) {
  write_compose({{service_, service()}});
  const auto ran = real().docker({"run", "-d", "--name", service_, testing::kServeImage});
  ASSERT_TRUE(ran.success()) << ran.stderr_bytes;
  const auto started = deployment("start", {"--timeout-secs", "1"});
  EXPECT_EQ(started.error_code(), "compose_up_failed") << started.out;
  EXPECT_NE(started.error_message().find("/" + service_), std::string::npos) << started.out;
  EXPECT_EQ(state(service_), "running");
  for (const char* verb : {"stop", "remove"}) {
    db_->run("UPDATE deployments SET status = 'running' WHERE id = ?1", {kRowId});
    const auto run = deployment(verb);
    ASSERT_TRUE(run.ok()) << verb << ": " << run.out << run.err;
    EXPECT_EQ(state(service_), "running") << verb;
  }
  EXPECT_EQ(status(), "(no row)");
}

// Hand-written blocks without container_name: compose names the container
// itself, and the engine finds it by compose's labels.

class HandWrittenRealCompose : public DeploymentRealCompose {
 protected:
  void TearDown() override {
    if (RealDocker::get() != nullptr && !service_.empty()) {
      for (const std::string& svc : {service_, second_}) {
        for (const std::string& name : labelled(svc)) (void)real().docker({"rm", "-f", name});
      }
    }
    DeploymentRealCompose::TearDown();
  }

  Json hand_written(const std::string& name) {
    Json block = name == service_ ? service() : generated_service("vllm", [&] {
      Json in = input();
      in["service"] = name;
      return in;
    }());
    block.erase("container_name");
    return block;
  }

  // The containers, in any state, compose labelled as the service's.
  std::vector<std::string> labelled(const std::string& svc) {
    const auto out = real().docker(
        {"ps", "-a", "--filter", "label=com.docker.compose.service=" + svc, "--format", "{{.Names}}"});
    std::vector<std::string> names;
    for (const auto& line : split_lines(out.stdout_bytes)) {
      if (!trim_ascii(line).empty()) names.push_back(trim_ascii(line));
    }
    return names;
  }

  std::string second_ = "kelvm-second-" + std::to_string(::getpid());
};

// compose labels its containers with the files it was given, as the engine
// gave them: the compose file's absolute path, also when the engine was
// given a relative one with "." and ".." in it.
TEST_F(HandWrittenRealCompose, ComposesFilesLabelIsTheAbsoluteFile) {
  write_compose({{service_, hand_written(service_)}});
  std::filesystem::create_directories(dir_ / "sub");
  std::vector<std::string> start = words("start", {"--timeout-secs", "1"});
  std::replace(start.begin(), start.end(), compose_file(), std::string("./sub/../compose.yaml"));
  const auto started = testing::run_engine(start, spec());
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  EXPECT_EQ(started.data().at("compose_file"), "./sub/../compose.yaml");
  const auto names = labelled(service_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names.front(), service_);
  EXPECT_EQ(trim_ascii(inspect(names.front(), "{{index .Config.Labels \"com.docker.compose.project.config_files\"}}")),
            compose_file());
}

// The file started through a link to its folder and removed by its own
// folder's spelling (compose gives the two spellings two projects): the
// container compose made goes with the row, found by the file it names.
TEST_F(HandWrittenRealCompose, RemovalByAnotherSpellingOfTheFileTakesItsContainer) {
  write_compose({{service_, hand_written(service_)}});
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "linked");
  std::vector<std::string> start = words("start", {"--timeout-secs", "1"});
  std::replace(start.begin(), start.end(), compose_file(), (dir_ / "linked" / "compose.yaml").string());
  const auto started = testing::run_engine(start, spec());
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  ASSERT_EQ(labelled(service_).size(), 1u);
  std::vector<std::string> remove = words("remove");
  std::replace(remove.begin(), remove.end(), compose_file(), std::string("compose.yaml"));
  const auto removed = testing::run_engine(remove, spec());
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  EXPECT_TRUE(labelled(service_).empty());
}

// The folder's .env names the project: the container is still found by the
// file compose made it from.
TEST_F(HandWrittenRealCompose, ProjectNamedInTheDotEnv) {
  testing::write_file(dir_ / ".env", "COMPOSE_PROJECT_NAME=kelv-env-" + std::to_string(::getpid()) + " # ours\n");
  write_compose({{service_, hand_written(service_)}});
  open_gate("serve");
  open_gate("exit");
  const auto started = deployment("start");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  ASSERT_EQ(labelled(service_).size(), 1u);
  write_compose({{"other", generated_service("standard_http", {{"service", "other"}, {"image", testing::kServeImage}})}});
  const auto stopped = deployment("stop");
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_TRUE(labelled(service_).empty());
}

// Two compose files in one folder, each with the service: compose gives both
// the folder's project, and the other file's container is not this row's to
// remove.
TEST_F(HandWrittenRealCompose, RemovalLeavesTheContainerOfAnotherFileInTheFolder) {
  write_compose({{service_, hand_written(service_)}});
  const std::string other_file = (dir_ / "other.yaml").string();
  testing::write_file(other_file, compose_text({{service_, hand_written(service_)}}));
  const auto created =
      real().docker({"compose", "-f", other_file, "up", "--no-start", service_});
  ASSERT_TRUE(created.success()) << created.stderr_bytes;
  const auto others = labelled(service_);
  ASSERT_EQ(others.size(), 1u);
  db_->run("UPDATE deployments SET status = 'failed' WHERE id = ?1", {kRowId});
  const auto removed = deployment("remove");
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  EXPECT_EQ(labelled(service_), others);
  EXPECT_EQ(state(others.front()), "created");
}

// proj/a.yaml and proj/b.yaml without a `name:` are one project to compose
// 1.29, and its up, stop and rm of the service act on the project's
// container whatever file made it. a.yaml's container runs; a row of b.yaml
// is refused before anything is written or run, and a.yaml's container
// stays as it was. a.yaml by another path (alt/proj, the same folder name,
// so the same project) is the row's own file.
struct OneProjectCase {
  std::string name;
  std::string verb;
  std::string row_status;
  std::string row_file;  // under the test's folder
  bool refused;
};

void PrintTo(const OneProjectCase& c, std::ostream* os) { *os << c.name; }

class OneProjectRealCompose : public HandWrittenRealCompose, public ::testing::WithParamInterface<OneProjectCase> {};

TEST_P(OneProjectRealCompose, AnotherFilesContainerIsNotHandedToCompose) {
  const OneProjectCase& c = GetParam();
  std::filesystem::create_directories(dir_ / "proj");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "alt");
  const std::string a = (dir_ / "proj" / "a.yaml").string();
  testing::write_file(a, compose_text({{service_, hand_written(service_)}}));
  testing::write_file(dir_ / "proj" / "b.yaml", compose_text({{service_, hand_written(service_)}}));
  open_gate("serve");
  open_gate("exit");
  const auto up = real().docker({"compose", "-f", a, "up", "-d", service_});
  ASSERT_TRUE(up.success()) << up.stderr_bytes;
  const auto made = labelled(service_);
  ASSERT_EQ(made.size(), 1u);
  const std::string id = inspect(made.front(), "{{.Id}}");
  ASSERT_EQ(state(made.front()), "running");
  db_->run("UPDATE deployments SET status = ?1 WHERE id = ?2", {c.row_status, kRowId});
  std::vector<std::string> run_words = words(c.verb, {"--timeout-secs", "1"});
  std::replace(run_words.begin(), run_words.end(), compose_file(), (dir_ / c.row_file).string());
  const auto run = testing::run_engine(run_words, spec());
  if (c.refused) {
    EXPECT_EQ(run.error_code(), "compose_project_conflict") << run.out;
    EXPECT_NE(run.error_message().find("container " + made.front() + " "), std::string::npos) << run.out;
    EXPECT_NE(run.error_message().find(a), std::string::npos) << run.out;
    EXPECT_EQ(status(), c.row_status);
    EXPECT_EQ(labelled(service_), made);
    EXPECT_EQ(inspect(made.front(), "{{.Id}}"), id);
    EXPECT_EQ(state(made.front()), "running");
  } else {
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    if (c.verb == "stop") {
      EXPECT_TRUE(labelled(service_).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneProjectRealCompose,
    ::testing::Values(OneProjectCase{"start_of_another_file", "start", "stopped", "proj/b.yaml", true},
                      OneProjectCase{"stop_of_another_files_row", "stop", "running", "proj/b.yaml", true},
                      OneProjectCase{"remove_of_another_files_row", "remove", "running", "proj/b.yaml", true},
                      OneProjectCase{"start_of_the_same_file_by_another_path", "start", "stopped", "alt/proj/a.yaml",
                                     false},
                      OneProjectCase{"stop_of_the_same_file_by_another_path", "stop", "running", "alt/proj/a.yaml",
                                     false}),
    [](const ::testing::TestParamInfo<OneProjectCase>& param) { return param.param.name; });

TEST_F(HandWrittenRealCompose, FailedUpThenRemoveOfTheFailedRowLeaveNoContainer) {
  testing::TcpListener taken;
  port_ = taken.port();
  db_->run("UPDATE deployments SET host_port = ?1 WHERE id = ?2", {port_, kRowId});
  write_compose({{service_, hand_written(service_)}});
  const auto started = deployment("start");
  EXPECT_EQ(started.error_code(), "compose_up_failed") << started.out;
  EXPECT_EQ(status(), "failed");
  EXPECT_TRUE(labelled(service_).empty());

  // A container compose made for the failed row (as an up that failed
  // before this engine cleaned up would leave) goes with the row.
  const auto created = compose({"up", "--no-start", service_});
  ASSERT_TRUE(created.success()) << created.stderr_bytes;
  ASSERT_EQ(labelled(service_).size(), 1u);
  const auto removed = deployment("remove");
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  EXPECT_TRUE(labelled(service_).empty());
}

TEST_F(HandWrittenRealCompose, StopOfAServiceTakenOutOfTheFileRemovesItsContainer) {
  write_compose({{service_, hand_written(service_)}});
  open_gate("serve");
  open_gate("exit");
  const auto started = deployment("start");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  ASSERT_EQ(status(), "running");
  ASSERT_EQ(labelled(service_).size(), 1u);
  write_compose({{"other", generated_service("standard_http", {{"service", "other"}, {"image", testing::kServeImage}})}});
  const auto stopped = deployment("stop");
  ASSERT_TRUE(stopped.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(status(), "stopped");
  EXPECT_TRUE(labelled(service_).empty());
}

// A second start of a running deployment whose container compose named
// finds that container running and changes nothing.
TEST_F(HandWrittenRealCompose, StartOfARunningServiceChangesNothing) {
  write_compose({{service_, hand_written(service_)}});
  open_gate("serve");
  const auto started = deployment("start");
  ASSERT_TRUE(started.ok()) << started.out << started.err;
  ASSERT_EQ(status(), "running");
  const auto again = deployment("start");
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_EQ(again.data()["container_exists_before_start"], true);
  EXPECT_EQ(again.data()["container_state_before_start"], "running");
  EXPECT_EQ(again.data()["second_exit_code"], nullptr);
  EXPECT_EQ(status(), "running");
}

TEST_F(HandWrittenRealCompose, TwoRemovalsAtOnceOnOneFileBothHold) {
  db_->insert_deployment({.id = "dep-2", .image = testing::kServeImage, .status = "failed", .compose_svc = second_,
                          .host_port = port_ + 1});
  const Json other = generated_service("standard_http", {{"service", "other"}, {"image", testing::kServeImage}});
  write_compose({{service_, hand_written(service_)}, {second_, hand_written(second_)}, {"other", other}});
  std::vector<std::string> second_words = words("remove");
  std::replace(second_words.begin(), second_words.end(), std::string(kRowId), std::string("dep-2"));
  EngineThread second_run(second_words, spec());
  const auto first = deployment("remove");
  const auto& second = second_run.result();
  ASSERT_TRUE(first.ok()) << first.out << first.err;
  ASSERT_TRUE(second.ok()) << second.out << second.err;
  EXPECT_TRUE(db_->query("SELECT id FROM deployments").empty());
  EXPECT_EQ(testing::read_file(compose_file()), compose_text({{"other", other}}));
  const auto services = compose({"config", "--services"});
  EXPECT_EQ(services.stdout_bytes, "other\n") << services.stderr_bytes;
}

// A container compose made from a relative path (docker compose through the
// engine, or an engine that named the file so): compose 1.29 labels it with
// that path and the folder it was read in, and it is the file's container
// all the same, also where that folder was reached through a link. The same
// relative label of another file in the folder is not.
struct EarlierLabelCase {
  std::string name;
  std::string project_dir;  // under the test's folder ("" is the folder)
  std::string file;         // as given to compose, from there
  bool ours;
};

void PrintTo(const EarlierLabelCase& c, std::ostream* os) { *os << c.name; }

class EarlierLabelRealCompose : public HandWrittenRealCompose,
                                public ::testing::WithParamInterface<EarlierLabelCase> {};

TEST_P(EarlierLabelRealCompose, FailedRowsRemovalTakesTheFilesContainerOnly) {
  const EarlierLabelCase& c = GetParam();
  write_compose({{service_, hand_written(service_)}});
  testing::write_file(dir_ / "other.yaml", compose_text({{service_, hand_written(service_)}}));
  std::filesystem::create_directories(dir_ / "sub");
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "linked");
  const std::string base = dir_.path().filename().string();
  std::string file = c.file;
  std::string project_dir = (dir_ / c.project_dir).string();
  if (c.project_dir == "..") file = base + "/" + c.file;
  const auto created = testing::run_engine({"docker", "compose", "--compose-file", file, "--project-dir",
                                            project_dir, "--", "up", "--no-start", service_},
                                           real().engine_spec());
  ASSERT_TRUE(created.ok()) << created.out << created.err;
  ASSERT_EQ(created.data().at("exit_code"), 0) << created.out;
  const auto made = labelled(service_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(std::filesystem::path(
                trim_ascii(inspect(made.front(), "{{index .Config.Labels \"com.docker.compose.project.config_files\"}}")))
                .is_relative(),
            true);
  db_->run("UPDATE deployments SET status = 'failed' WHERE id = ?1", {kRowId});
  const auto removed = deployment("remove");
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  if (c.ours) {
    EXPECT_TRUE(labelled(service_).empty());
  } else {
    EXPECT_EQ(labelled(service_), made);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EarlierLabelRealCompose,
    ::testing::Values(EarlierLabelCase{"in_its_folder", "", "compose.yaml", true},
                      EarlierLabelCase{"through_its_folder", "..", "compose.yaml", true},
                      EarlierLabelCase{"from_a_folder_below", "sub", "../compose.yaml", true},
                      EarlierLabelCase{"with_dots", "sub", ".././sub/../compose.yaml", true},
                      EarlierLabelCase{"through_a_link_to_its_folder", "", "linked/compose.yaml", true},
                      EarlierLabelCase{"another_file_in_the_folder", "", "other.yaml", false},
                      EarlierLabelCase{"another_file_from_below", "sub", "../other.yaml", false}),
    [](const ::testing::TestParamInfo<EarlierLabelCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// docker takes a word that names no container for an id prefix (rm, inspect)
// or an image (inspect): a container whose id begins with the service's name
// is not the service's.

struct StrangerCase {
  std::string verb;
  std::string row_status;
};

void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.verb << " of a " << c.row_status << " row"; }

class StrangerRealCompose : public DeploymentRealCompose, public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangerRealCompose, LeavesAContainerWhoseIdBeginsWithTheServicesName) {
  const std::string stranger = container_name("stranger");
  const std::string id = trim_ascii(real().docker_ok({"create", "--name", stranger, testing::kServeImage}));
  ASSERT_GE(id.size(), 12u);
  // An id prefix that is a service name compose and docker accept: it has
  // to begin with a letter or digit, which every hex digit is.
  service_ = id.substr(0, 12);
  db_->run("UPDATE deployments SET compose_svc = ?1, status = ?2 WHERE id = ?3",
           {service_, GetParam().row_status, kRowId});
  write_compose({{service_, service()}});
  const auto run = deployment(GetParam().verb);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(state(stranger), "created");
  (void)real().docker({"rm", "-f", service_});
}

INSTANTIATE_TEST_SUITE_P(Verbs, StrangerRealCompose,
                         ::testing::Values(StrangerCase{"remove", "failed"}, StrangerCase{"stop", "failed"},
                                           StrangerCase{"remove", "running"}),
                         [](const ::testing::TestParamInfo<StrangerCase>& param) {
                           return param.param.verb + "_" + param.param.row_status;
                         });

// ---------------------------------------------------------------------------
// The compose file edited by remove is the one there after the stop.

TEST_F(DeploymentRealCompose, RemoveKeepsAServiceTheBackendAddedDuringTheStop) {
  write_compose({{service_, service()}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  std::filesystem::remove(gate() / "exit");
  const std::string added = "kelvm-added";
  const Json added_service = generated_service("standard_http", {{"service", added}, {"image", testing::kServeImage}});
  const auto removed = run_held("remove", "term", "exit", [&] {
    write_compose({{service_, service()}, {added, added_service}});
  });
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_EQ(status(), "(no row)");
  EXPECT_EQ(testing::read_file(compose_file()), compose_text({{added, added_service}}));
  const auto services = compose({"config", "--services"});
  EXPECT_EQ(services.stdout_bytes, added + "\n") << services.stderr_bytes;
}

// ---------------------------------------------------------------------------
// Environment values reach the container as compose reads them.

TEST_F(DeploymentRealCompose, NullEnvironmentValueIsEmptyNotTheEnginesOwn) {
  write_compose({{service_, service(testing::kServeImage, {{"DOCKER_HOST", nullptr}, {"RETRIES", 3}})}});
  ASSERT_NO_FATAL_FAILURE(start_running());
  const Json env = Json::parse(inspect(service_, "{{json .Config.Env}}"));
  EXPECT_NE(std::find(env.begin(), env.end(), Json("DOCKER_HOST=")), env.end()) << env;
  EXPECT_NE(std::find(env.begin(), env.end(), Json("RETRIES=3")), env.end()) << env;
}

struct RefusedInputCase {
  std::string name;
  Json input;
  std::string code;
};

void PrintTo(const RefusedInputCase& c, std::ostream* os) { *os << c.name; }

class RefusedInputRealCompose : public ComposeRealDockerTest,
                                public ::testing::WithParamInterface<RefusedInputCase> {};

// What would make a file compose refuses, or a volume it reads otherwise, is
// refused before anything is printed.
TEST_P(RefusedInputRealCompose, IsRefusedBeforeAFileIsWritten) {
  const RefusedInputCase& c = GetParam();
  Json input = {{"service", "kelvm-gen-1"}, {"image", testing::kServeImage}};
  for (const auto& item : c.input.items()) input[item.key()] = item.value();
  const auto run = testing::run_engine({"runtime", "compose-service", "--runtime", "vllm", "--input-json", input.dump()});
  EXPECT_EQ(run.error_code(), c.code) << run.out;
  // What compose itself says of such a value.
  Json service = {{"image", testing::kServeImage}};
  if (input.contains("environment")) service["environment"] = input["environment"];
  if (input.contains("model_host_path")) {
    service["volumes"] = Json::array({input["model_host_path"].get<std::string>() + ":/model:ro"});
  }
  testing::write_file(compose_file(), compose_text({{"kelvm-gen-1", service}}));
  EXPECT_NE(compose({"config", "-q"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedInputRealCompose,
    ::testing::Values(
        RefusedInputCase{"object", {{"environment", {{"A", {{"b", 1}}}}}}, "invalid_environment_json"},
        RefusedInputCase{"array", {{"environment", {{"A", {1, 2}}}}}, "invalid_environment_json"},
        RefusedInputCase{"colon_in_model_path", {{"model_host_path", "/srv/a:b:c"}}, "invalid_model_path"}),
    [](const ::testing::TestParamInfo<RefusedInputCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// docker pull-compose: the listing of this compose fails (it has no
// `config --images`), the file's own image lines are pulled.

TEST_F(ComposeRealDockerTest, PullComposePullsEveryServiceImageThroughTheRegistry) {
  TempDir storage;
  testing::LocalRegistry registry;
  ASSERT_NO_FATAL_FAILURE(testing::start_local_registry(registry, storage.path(), "plain"));
  const std::string first = testing::push_to_registry(real(), registry, testing::kServeImage, "kelvtest/app:1");
  const std::string second = testing::push_to_registry(real(), registry, testing::kServeImage, "kelvtest/db:1");
  testing::write_file(compose_file(), "services:\n  app:\n    image: " + first + "\n  db:\n    image: \"" + second +
                                          "\"\n  again:\n    image: " + first + "\n");
  ASSERT_EQ(compose({"config", "-q"}).exit_code, 0);
  testing::RunSpec spec = real().engine_spec();
  spec.env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "0");
  const auto run = testing::run_engine({"docker", "pull-compose", "--compose-file", compose_file()}, spec);
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("count"), 2);
  for (const auto& entry : run.data().at("images")) EXPECT_EQ(entry.at("status"), "pulled") << entry;
  for (const auto& image : {first, second}) {
    EXPECT_TRUE(real().docker({"image", "inspect", image}).success()) << image;
    (void)real().docker({"rmi", image});
  }
  registry.process.terminate();
}

// docker compose passes its words through and reports compose's answer.
TEST_F(ComposeRealDockerTest, DockerComposeRunsTheWordsAfterTheDashes) {
  testing::write_file(compose_file(), "services:\n  app:\n    image: kelvtest/app:1\n  db:\n    image: kelvtest/db:1\n");
  const auto run = testing::run_engine(
      {"docker", "compose", "--compose-file", compose_file(), "--project-dir", dir_.str(), "--", "config", "--services"},
      real().engine_spec());
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.data().at("exit_code"), 0);
  EXPECT_EQ(run.data().at("stdout"), "app\ndb\n");
  const auto missing = testing::run_engine(
      {"docker", "compose", "--compose-file", compose_file(), "--", "stop", "nosuch"}, real().engine_spec());
  ASSERT_TRUE(missing.ok()) << missing.out << missing.err;
  EXPECT_EQ(missing.data().at("exit_code"), 1);
  EXPECT_NE(missing.data().at("stderr").get<std::string>().find("No such service: nosuch"), std::string::npos)
      << missing.out;
}

}  // namespace
}  // namespace kelv
