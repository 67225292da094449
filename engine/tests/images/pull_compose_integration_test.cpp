/*
 * Runs the engine's `docker pull-compose` command against a fake docker and checks which images of
 * a compose file are pulled, built, skipped or refused. A test writes its compose file and
 * Dockerfiles under dir_, scripts the fake with scenario() where needed, and only then starts the
 * engine through pull_compose(). It judges the run by the engine's JSON answer and by the log of
 * docker calls, since an image can be reported without being pulled. Several tests make the
 * compose listing fail on purpose, so that the engine has to read the file itself.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_docker_fixture.hpp"

namespace kelv::testing {
namespace {

using nlohmann::json;

class PullCompose : public FakeDockerTest {
 protected:
  // Runs the command with mirrors switched off, so a logged pull carries the image's plain name.
  // `env` is taken by value because the setting is appended to it.
  EngineRun pull_compose(std::vector<std::string> options, Env env = {}) {
    std::vector<std::string> words = {"docker", "pull-compose"};
    words.insert(words.end(), options.begin(), options.end());
    env.emplace_back("KELVMANAGER_IMAGE_MIRROR_AUTO", "off");
    return run(words, env);
  }

  static json listing_fails() {
    return json::array({{{"match", {"compose", "-f", "*", "config"}}, {"exit", 1}, {"stderr", "no compose\n"}}});
  }

  // Takes the image from each logged "pull " line by cutting those 5 characters: "pull
  // python:3.12" gives "python:3.12". Order and repeats are kept, so comparing the whole vector
  // also shows an image pulled twice.
  std::vector<std::string> pulled_images() const {
    std::vector<std::string> out;
    for (const auto& line : call_lines()) {
      if (starts_with(line, "pull ")) out.push_back(line.substr(5));
    }
    return out;
  }
};

// Run without options, so the file has to be found at deploy/docker-compose.yml. Two services
// share postgres:16, which is reported once. myapp:dev is left out because its service has a
// build, and the base image from its Dockerfile takes its place, without the "AS base" part. That
// makes a count of 2.
TEST_F(PullCompose, BuildServicesLeftOutAndTheirBasesAdded) {
  write_file(dir_ / "deploy/docker-compose.yml",
             "services:\n  app:\n    build: ./svc\n    image: myapp:dev\n  db:\n    image: postgres:16\n"
             "  cache:\n    image: postgres:16\n");
  write_file(dir_ / "deploy/svc/Dockerfile", "FROM python:3.12 AS base\n");
  // Images listed here are already present in the fake docker, so without --force they are
  // skipped.
  scenario({{"images", {"postgres:16"}}});

  EngineRun r = pull_compose({});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const json& data = r.data();
  EXPECT_EQ(data["compose_file"], "deploy/docker-compose.yml");
  EXPECT_EQ(data["compose_project_dir"], nullptr);
  EXPECT_EQ(data["force"], false);
  EXPECT_EQ(data["count"], 2);
  ASSERT_EQ(data["images"].size(), 2u);
  EXPECT_EQ(data["images"][0]["image"], "postgres:16");
  EXPECT_EQ(data["images"][0]["status"], "skipped_existing");
  // Null, not 0, marks an image for which no pull was run.
  EXPECT_EQ(data["images"][0]["exit_code"], nullptr);
  EXPECT_EQ(data["images"][1]["image"], "python:3.12");
  EXPECT_EQ(data["images"][1]["status"], "pulled");
  EXPECT_EQ(data["images"][1]["exit_code"], 0);
  EXPECT_EQ(pulled_images(), std::vector<std::string>{"python:3.12"});
  // The raw text is searched because nlohmann::json sorts its keys when parsing, so the parsed
  // data can't show the order in which the engine wrote them.
  EXPECT_NE(r.out.find("{\"compose_file\":\"deploy/docker-compose.yml\",\"compose_project_dir\":null,\"force\":false,"
                       "\"count\":2,\"images\":[{\"image\":\"postgres:16\",\"status\":\"skipped_existing\","
                       "\"exit_code\":null,\"stdout\":"),
            std::string::npos)
      << r.out;
}

// Compose v2 lists a service with build: and no image: as <project>-<service>
// (the project being the file's name: or its directory); such a name is
// nowhere to pull from. An image another service names is pulled although it
// looks the same.
TEST_F(PullCompose, BuildOnlyServicesAreNeverPulled) {
  // `generated` is the name compose would make up for the build-only service. "Team.Models" loses
  // its dot and its capitals to give "teammodels-app", while a name: line in `head` wins over
  // folder "x" and gives "kelv_llm-app".
  struct Case {
    const char* folder;
    const char* head;
    const char* generated;
  };
  for (const Case& c : {Case{"deploy", "", "deploy-app"}, Case{"Team.Models", "", "teammodels-app"},
                        Case{"x", "name: Kelv_LLM\n", "kelv_llm-app"}}) {
    SCOPED_TRACE(c.folder);
    const fs::path file = dir_ / c.folder / "docker-compose.yml";
    write_file(file, std::string(c.head) +
                         "services:\n  app:\n    build: ./svc\n  db:\n    image: postgres:16\n"
                         "  tools:\n    image: tools-app\n");
    write_file(dir_ / c.folder / "svc/Dockerfile", "FROM python:3.12\n");
    // The rounds share one state directory. Without these removals, calls and state from the round
    // before would mix into this one, and the check for a single python:3.12 pull would mean
    // nothing.
    fs::remove(state_ / "calls.log");
    fs::remove(state_ / "state.json");
    // A pull of the generated name is scripted to fail, so trying it can't pass unnoticed.
    // tools-app has the same shape but is named by an image: line, so it must still be handled,
    // here as already present.
    scenario({{"images", {"postgres:16", "tools-app"}},
              {"pull", {{"images", {{c.generated, {{"exit", 1}, {"stderr", "pull access denied\n"}}}}}}}});

    // A COMPOSE_PROJECT_NAME inherited from the developer's shell could change the project name
    // and with it the generated image name, so the test sets the variable itself.
    EngineRun r = pull_compose({"--compose-file", fs::relative(file, dir_.path()).string()},
                               {{"COMPOSE_PROJECT_NAME", ""}});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    std::vector<std::string> handled;
    for (const auto& entry : r.data()["images"]) handled.push_back(entry["image"]);
    // The result is in alphabetical order, not in the order of the services.
    EXPECT_EQ(handled, (std::vector<std::string>{"postgres:16", "python:3.12", "tools-app"}));
    EXPECT_EQ(pulled_images(), std::vector<std::string>{"python:3.12"});
    // The engine can also read the file on its own. This makes sure that the images went through
    // the compose listing in this test.
    bool listed = false;
    for (const auto& line : call_lines()) listed = listed || starts_with(line, "compose ");
    EXPECT_TRUE(listed) << "the listing came from compose";
  }
}

// When compose cannot list the images, the file is read as YAML reads it:
// whatever the layout, the build-only service's base image is pulled, the
// other service's image is handled, and nothing is made up.
TEST_F(PullCompose, EveryLayoutReadWhenTheListingFails) {
  // All the texts describe the same two services, so one set of expectations fits them. In the
  // flow-style text, `dockerfile: nope` sits under args: it is a build argument and must not be
  // taken as the path of the Dockerfile.
  for (const char* text :
       {"---\nservices:\n  app:\n    build: ./svc # the app\n  db:\n    image: postgres:16\n",
        "%YAML 1.1\n---\nservices:   # both\n  app:\n    build:\n      context: svc # c\n  db:\n"
        "    image: postgres:16\n...\n",
        "services: {app: {build: {context: svc, args: {dockerfile: nope}}}, db: {image: postgres:16}}\n",
        "  services:\n    ? !!str app\n    :\n      build: ./svc\n    db:\n      image: \"postgres:16\"\n",
        // Lines ended by carriage returns alone, or by the other breaks of
        // YAML 1.1, as compose reads them.
        "services:\r  app:\r    build: ./svc\r  db:\r    image: postgres:16\r",
        "services:\xC2\x85  app: # c\xE2\x80\xA8    build: ./svc\xE2\x80\xA9  db:\n    image: postgres:16\n"}) {
    SCOPED_TRACE(text);
    write_file(dir_ / "c.yml", text);
    write_file(dir_ / "svc/Dockerfile", "FROM python:3.12\n");
    // As each layout is a fresh run, the log and state of the one before must go first.
    fs::remove(state_ / "calls.log");
    fs::remove(state_ / "state.json");
    scenario({{"images", {"postgres:16"}}, {"overrides", listing_fails()}});
    EngineRun r = pull_compose({"--compose-file", "c.yml"});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    std::vector<std::string> handled;
    for (const auto& entry : r.data()["images"]) handled.push_back(entry["image"]);
    // The build-only service appears through its base image alone; no name is made up for it.
    EXPECT_EQ(handled, (std::vector<std::string>{"postgres:16", "python:3.12"}));
    EXPECT_EQ(pulled_images(), std::vector<std::string>{"python:3.12"});
  }
}

// With the listing failing, nothing fills in ${TAG}, so repo/app can't be pulled. redis:7 is
// already present, which leaves exactly 1 failed image in the message. One failure is enough to
// fail the whole command.
TEST_F(PullCompose, UnresolvedVariableFailsTheCommand) {
  write_file(dir_ / "c.yml", "services:\n  app:\n    image: repo/app:${TAG}\n  db:\n    image: redis:7\n");
  scenario({{"images", {"redis:7"}}, {"overrides", listing_fails()}});
  EngineRun r = pull_compose({"--compose-file", "c.yml"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_code(), "compose_image_pull_failed");
  EXPECT_EQ(r.error_message(), "failed to pull 1 compose image(s)");
}

// Both directories hold a c.yml, but with different images. The relative "-f c.yml" is resolved in
// the directory compose runs in, so nginx:1 proves that the project directory was used and redis:7
// would show the wrong one.
TEST_F(PullCompose, ListingRunsInTheProjectDirectory) {
  write_file(dir_ / "c.yml", "services:\n  app:\n    image: redis:7\n");
  fs::create_directories(dir_ / "proj");
  write_file(dir_ / "proj/c.yml", "services:\n  app:\n    image: nginx:1\n");
  scenario({{"images", {"redis:7", "nginx:1", "kelvmanager/vllm:local"}}});
  EngineRun r = pull_compose({"--compose-file", "c.yml", "--project-dir", (dir_ / "proj").string(), "--force"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const auto all = calls();
  ASSERT_FALSE(all.empty());
  // The listing must be the first docker call, as the images to handle are known only after it.
  EXPECT_EQ(all[0]["argv"], json({"compose", "-f", "c.yml", "config", "--images"}));
  EXPECT_EQ(all[0]["cwd"], (dir_ / "proj").string());
  // The listing came from the project directory's file; force pulls it again.
  EXPECT_EQ(r.data()["compose_project_dir"], (dir_ / "proj").string());
  EXPECT_EQ(r.data()["force"], true);
  ASSERT_EQ(r.data()["images"].size(), 1u);
  // nginx:1 is already present, so without --force its status would be "skipped_existing".
  EXPECT_EQ(r.data()["images"][0]["image"], "nginx:1");
  EXPECT_EQ(r.data()["images"][0]["status"], "pulled");
}

// Each name has 208 characters, or 209 from img10 on, so 24 of them with their line ends come to
// 5030. A listing cut at 4000 would lose or shorten some names, and the comparison of all of them
// would fail.
TEST_F(PullCompose, LongListingIsNotCut) {
  // More than 4000 characters of listing: the first image must come whole.
  std::string compose = "services:\n";
  std::vector<std::string> images;
  for (int i = 0; i < 24; ++i) {
    const std::string image = "registry.example.org/" + std::string(180, 'a' + (i % 26)) + "/img" + std::to_string(i) + ":1";
    compose += "  s" + std::to_string(i) + ":\n    image: " + image + "\n";
    images.push_back(image);
  }
  write_file(dir_ / "c.yml", compose);
  scenario({{"images", images}});
  EngineRun r = pull_compose({"--compose-file", "c.yml"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  // Results come back sorted, so the expected names are sorted too. The letter after the host
  // rises from a to x with `i`, which keeps each name different.
  std::sort(images.begin(), images.end());
  ASSERT_EQ(r.data()["images"].size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(r.data()["images"][i]["image"], images[i]);
    EXPECT_EQ(r.data()["images"][i]["status"], "skipped_existing");
  }
}

// Neither image is pulled, even with --force. sglang has a Dockerfile under deploy/runtimes and is
// built from it; vllm has none and is skipped. sglang comes first because results are sorted by
// image, not by service.
TEST_F(PullCompose, LocalImagesBuiltOrSkipped) {
  write_file(dir_ / "c.yml",
             "services:\n  a:\n    image: kelvmanager/vllm:local\n  b:\n    image: kelvmanager/sglang:local\n");
  write_file(dir_ / "deploy/runtimes/sglang/Dockerfile", "FROM scratch\n");
  scenario({{"images", {"kelvmanager/vllm:local", "scratch"}}});
  EngineRun r = pull_compose({"--compose-file", "c.yml", "--force"});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  ASSERT_EQ(r.data()["images"].size(), 2u);
  EXPECT_EQ(r.data()["images"][0]["image"], "kelvmanager/sglang:local");
  EXPECT_EQ(r.data()["images"][0]["status"], "built_local");
  EXPECT_EQ(r.data()["images"][1]["image"], "kelvmanager/vllm:local");
  EXPECT_EQ(r.data()["images"][1]["status"], "skipped_local");
}

// One compose file that must make the command fail, with the error expected from it.
struct ComposeErrorCase {
  const char* name;
  const char* compose_text;  // null: no file
  const char* code;
  const char* message;       // null: any
};

// Streaming a null char pointer is undefined, hence the check on the name.
void PrintTo(const ComposeErrorCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class PullComposeError : public PullCompose, public ::testing::WithParamInterface<ComposeErrorCase> {};

// The listing fails in each case, so the code and message come from the engine's own reading of
// the file, not from compose.
TEST_P(PullComposeError, Fails) {
  if (GetParam().compose_text) write_file(dir_ / "c.yml", GetParam().compose_text);
  scenario({{"overrides", listing_fails()}});
  EngineRun r = pull_compose({"--compose-file", "c.yml"});
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), GetParam().code);
  if (GetParam().message) {
    EXPECT_EQ(r.error_message(), GetParam().message);
  }
}

// On Linux, error 21 is what reading a directory gives. The path exists, so this differs from the
// missing file, though both share the same code.
TEST_F(PullCompose, DirectoryIsAReadFailure) {
  fs::create_directories(dir_ / "folder");
  scenario({{"overrides", listing_fails()}});
  EngineRun r = pull_compose({"--compose-file", (dir_ / "folder").string()});
  ASSERT_FALSE(r.ok()) << r.out;
  EXPECT_EQ(r.error_code(), "compose_read_failed");
  EXPECT_EQ(r.error_message(), "Is a directory (os error 21)");
}

// docker compose would wait on a FIFO (the docker double reads the file as
// it does): refused before the listing runs.
TEST_F(PullCompose, FifoOrOversizedFileIsRefusedBeforeDockerRuns) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Opening a FIFO for reading blocks until a writer appears, and this test never opens one. The
  // limit turns such a wait into a failed run.
  time_limit_ = std::chrono::seconds(60);  // a hang shows as a kill
  for (const Case& c : {Case{"fifo", "not a regular file"}, Case{"over_64_mib", "file is larger than 64 MiB"}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".yml");
    if (std::string(c.name) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      write_file(path, "");
      // One byte past the limit: 64 * 1024 * 1024 + 1 = 67108865. Resizing sets the length without
      // the test having to write that much data.
      fs::resize_file(path, std::uintmax_t{64} * 1024 * 1024 + 1);
    }
    EngineRun r = pull_compose({"--compose-file", path.string()});
    ASSERT_FALSE(r.ok()) << r.out;
    EXPECT_EQ(r.error_code(), "compose_read_failed");
    EXPECT_EQ(r.error_message(), c.message);
    // Not even the listing may have run, since compose would open the file itself.
    EXPECT_TRUE(calls().empty());
  }
}

// A file saved with a byte-order mark: the text scans (images, build
// services, Dockerfiles) read its first line as "services:".
TEST_F(PullCompose, ByteOrderMarkIsSkipped) {
  // A hex escape in a C++ string takes in as many hex digits as follow it. "\xBF" ends properly
  // here because "s" is not one; a text starting with a letter from a to f would need the literal
  // split.
  write_file(dir_ / "c.yml",
             "\xEF\xBB\xBFservices:\n  app:\n    build: ./svc\n    image: myapp:dev\n  db:\n    image: redis:7\n");
  write_file(dir_ / "svc/Dockerfile", "FROM python:3.12\n");
  // Both expected images are present, so nothing needs pulling. myapp:dev must be missing from the
  // result: if the mark hid the "services:" line, the build would not be recognised.
  scenario({{"images", {"redis:7", "python:3.12"}}, {"overrides", listing_fails()}});
  EngineRun r = pull_compose({"--compose-file", "c.yml"});
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_EQ(r.data()["images"].size(), 2u);
  EXPECT_EQ(r.data()["images"][0]["image"], "python:3.12");
  EXPECT_EQ(r.data()["images"][1]["image"], "redis:7");
}

// An image made of blanks is reported as missing, which is not the same as a file without any
// image. "-v" is refused as an image name, because docker would take a word with a leading dash as
// an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullComposeError,
    ::testing::Values(
        ComposeErrorCase{"no_images", "services:\n  a:\n    ports:\n      - \"80:80\"\n", "compose_images_empty",
                         "compose file does not define any service image"},
        ComposeErrorCase{"unreadable", nullptr, "compose_read_failed", "No such file or directory (os error 2)"},
        // A file compose's reader refuses is one the engine cannot read: no
        // guess at its images.
        ComposeErrorCase{"not_yaml", "# images\n, oops\nservices:\n  a:\n    image: redis:7\n", "compose_read_failed",
                         nullptr},
        ComposeErrorCase{"quoted_blanks", "services:\n  a:\n    image: \"  \"\n", "missing_image",
                         "--image is required"},
        ComposeErrorCase{"not_utf8", "services:\n  a:\n    image: repo/\xff:1\n", "compose_read_failed",
                         "stream did not contain valid UTF-8"},
        ComposeErrorCase{"option_like_image", "services:\n  a:\n    image: -v\n", "invalid_image", nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::testing
