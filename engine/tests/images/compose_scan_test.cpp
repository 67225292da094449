/*
 * Checks what the compose scan finds in YAML texts: the image of each service, the services that
 * are built, and the path of the Dockerfile they are built from. Tables of small texts go through
 * scan_compose_services, which takes the text itself, while compose_service_image is given files
 * written to a temporary directory. The two differ in how they fail: the scan returns an error
 * with a code and a message, the file lookup just an empty optional. Many cases guard what a
 * line-by-line search would get wrong, such as nested keys, comments, merge keys, repeated keys
 * and unusual line breaks.
 */
#include "images/compose_scan.hpp"

#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kelv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One text and what the scan should make of it. When readable is false the pairs are not looked
// at, so such cases leave them empty.
struct ImagesCase {
  // Becomes part of the test's name through the generator below, so it has to be unique in the
  // table and made of letters, digits and underscores.
  const char* name;
  const char* text;
  Pairs pairs;
  // Whether compose's reader reads the text; no scan reads into one it
  // refuses.
  bool readable = true;
};

// (service, image) of every service with an image, in file order; nothing
// for a text compose's reader refuses.
std::optional<Pairs> service_images(std::string_view text) {
  // The file name is only handed along with the text; no file of that name is written for these
  // tests.
  const auto services = scan_compose_services("c.yml", text);
  if (!services.ok()) {
    // Checked here because the caller sees only nullopt: a refusal for some other reason would
    // otherwise pass as the expected one.
    EXPECT_EQ(services.error().code, "compose_read_failed");
    // A refused text gives nullopt, while a text that is read but names no image gives an empty
    // list. The table relies on this difference: "comment_only_is_no_image" expects {},
    // "tab_indentation" expects nullopt.
    return std::nullopt;
  }
  Pairs pairs;
  for (const ComposeServiceScan& s : *services) {
    // A service without an image is left out rather than listed with an empty one, so a service
    // that only has a build key does not show up.
    if (s.image) pairs.emplace_back(s.service, *s.image);
  }
  return pairs;
}

// Streaming a null char pointer is undefined behaviour, hence the check. GoogleTest finds this
// overload through the namespace of ImagesCase.
void PrintTo(const ImagesCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ComposeServiceImages : public ::testing::TestWithParam<ImagesCase> {};

TEST_P(ComposeServiceImages, AsComposesReaderReadsThem) {
  // Comparing optionals covers both outcomes in one check: a text that should be refused fails the
  // test if it is read, even when no image is found in it.
  EXPECT_EQ(service_images(GetParam().text), GetParam().readable ? std::optional(GetParam().pairs) : std::nullopt);
}

// Repeats and merges follow different rules. A repeated service replaces the earlier one whole: in
// "repeated_service_the_last_holds" the second "a" has only a build, so "one" is gone and just b
// is left. Of two merge keys the later wins, but within one merge list the first wins: in
// "later_merge_key_wins", a gets "two" and c, with [*a, *b], gets "one". A key of the service's
// own beats a merged one, as "own" does in "merge_keys". Only the outer quotes of a value are
// removed, so inner ones stay part of the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeServiceImages,
    ::testing::Values(
        ImagesCase{"plain",
                   "services:\n  a:\n    image: repo/a:1\n  b:\n    image: \"repo/b:2\"\n",
                   {{"a", "repo/a:1"}, {"b", "repo/b:2"}}},
        ImagesCase{"crlf_and_quotes",
                   "services:\r\n  a:\r\n    image: \"'repo/a:1'\"\r\n  b:\r\n    image: '\"b:1\"'\r\n",
                   {{"a", "'repo/a:1'"}, {"b", "\"b:1\""}}},
        ImagesCase{"repeated_own_key_the_last_holds",
                   "services:\n  a:\n    image: one\n    image: two\n",
                   {{"a", "two"}}},
        ImagesCase{"repeated_service_the_last_holds",
                   "services:\n  a:\n    image: one\n  b:\n    image: b\n  a:\n    build: .\n",
                   {{"b", "b"}}},
        ImagesCase{"repeated_services_the_last_holds",
                   "services:\n  a:\n    image: one\nservices:\n  c:\n    image: two\n",
                   {{"c", "two"}}},
        ImagesCase{"nested_image_key_is_not_the_services",
                   "services:\n  a:\n    environment:\n      image: not-this\n    image: repo/a:1\n"
                   "  b:\n    labels:\n      image: nor-this\n",
                   {{"a", "repo/a:1"}}},
        ImagesCase{"own_keys_deeper_than_four_blanks",
                   "services:\n  a:\n      image: repo/a:1\n      environment:\n        image: no\n",
                   {{"a", "repo/a:1"}}},
        ImagesCase{"comment_after_the_image",
                   "services:\n  a:\n    image: vllm/vllm-openai:v0.8.5   # pinned\n  b:\n    image: b:1\t# tab\n"
                   "  c:\n    image: \"repo/c:1\"  # quoted\n  d:\n    image: 'd # not a comment' # one\n",
                   {{"a", "vllm/vllm-openai:v0.8.5"}, {"b", "b:1"}, {"c", "repo/c:1"}, {"d", "d # not a comment"}}},
        ImagesCase{"hash_inside_a_word_is_kept", "services:\n  a:\n    image: repo/a:1#x\n", {{"a", "repo/a:1#x"}}},
        ImagesCase{"comment_only_is_no_image", "services:\n  a:\n    image: # later\n", {}},
        ImagesCase{"lines_inside_a_value_are_not_keys",
                   "services:\n  a:\n    command: \"x\n    image: no\"\n    environment: {\n    image: nor }\n"
                   "    entrypoint: |\n      image: nope\n    image: repo/a:1\n  b:\n    command: run\n"
                   "      --image not\n    image: repo/b:1\n",
                   {{"a", "repo/a:1"}, {"b", "repo/b:1"}}},
        ImagesCase{"outside_services_ignored",
                   "x-common:\n  a:\n    image: nope\nservices:\n  b:\n    image: yes\nvolumes:\n  c:\n    image: no\n",
                   {{"b", "yes"}}},
        ImagesCase{"tab_indentation", "services:\n  a:\n    image: one\n\tbad:\n  b:\n    image: two\n", {}, false},
        ImagesCase{"empty_image_skipped", "services:\n  a:\n    image:\n    image: \"\"\n", {}},
        ImagesCase{"quoted_blanks_survive", "services:\n  a:\n    image: \"  \"\n", {{"a", "  "}}},
        ImagesCase{"extra_colons_header", "services:\n  a::\n    image: one\n", {{"a:", "one"}}},
        ImagesCase{"three_blank_property_is_the_services", "services:\n  a:\n   image: one\n", {{"a", "one"}}},
        ImagesCase{"document_start", "---\nservices:\n  a:\n    image: repo/a:1\n", {{"a", "repo/a:1"}}},
        ImagesCase{"directive_and_document_end",
                   "%YAML 1.1\n---\nservices:\n  a:\n    image: repo/a:1\n...\n", {{"a", "repo/a:1"}}},
        ImagesCase{"flow_services", "services: {a: {image: x}, b: {build: ., image: \"y\"}}\n", {{"a", "x"}, {"b", "y"}}},
        ImagesCase{"indented_root", "  services:\n    a:\n      image: x\n  volumes: {}\n", {{"a", "x"}}},
        ImagesCase{"tagged_explicit_header", "services:\n  ? !!str web\n  : image: w\n", {{"web", "w"}}},
        ImagesCase{"services_line_with_comment", "services:   # all of them\n  a:\n    image: x\n", {{"a", "x"}}},
        ImagesCase{"merge_keys",
                   "x-base: &b\n  image: base:1\nservices:\n  a:\n    <<: *b\n  c:\n    <<: [*b]\n    image: own\n",
                   {{"a", "base:1"}, {"c", "own"}}},
        ImagesCase{"later_merge_key_wins",
                   "x-a: &a {image: one}\nx-b: &b {image: two}\nservices:\n  a:\n    <<: [*a]\n    <<: *b\n"
                   "  c:\n    <<: [*a, *b]\n",
                   {{"a", "two"}, {"c", "one"}}},
        ImagesCase{"alias_inside_its_own_anchor", "services:\n  a: &x\n    image: i\n    b: *x\n", {}, false},
        ImagesCase{"block_scalar_and_multi_line_values",
                   "services:\n  a:\n    image: >-\n      repo/a:1\n    command: \"x\n      image: no\"\n"
                   "  b:\n    image: repo/b\n      :2\n",
                   {{"a", "repo/a:1"}, {"b", "repo/b :2"}}},
        ImagesCase{"byte_order_mark", "\xEF\xBB\xBFservices:\n  a:\n    image: repo/a:1\n", {{"a", "repo/a:1"}}},
        ImagesCase{"byte_order_mark_past_the_start", "x:\n\xEF\xBB\xBFservices:\n  a:\n    image: repo/a:1\n", {},
                   false},
        // A no-break space is no blank to YAML: "web:" is no key then.
        ImagesCase{"unicode_space_after_a_key", "services:\n  web:\u00a0\n    image: repo/web:1\u3000\n", {}, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Covers the answers of the file lookup side by side: an image, a service that is not there, and a
// file that is not there.
TEST(ComposeServiceImage, ImageOfTheNamedServiceAsAYamlReaderReadsIt) {
  testing::TempDir dir;
  const auto file = dir / "c.yaml";
  // "a::" is a key named "a:", since only the last colon ends it. The service web has its image
  // key three times, the first of them empty.
  testing::write_file(file,
                      "services:\n  a::\n    image: colons\n  web:\n    image:\n    image: repo/web:1\n"
                      "    image: repo/web:2\n  other:\n    image: x\n");
  // A key written twice holds its last value, as compose reads it.
  EXPECT_EQ(compose_service_image(file.string(), "web"), "repo/web:2");
  // Nothing is found for "a" because the service is called "a:"; the lookup matches the whole
  // name.
  EXPECT_EQ(compose_service_image(file.string(), "a"), std::nullopt);
  EXPECT_EQ(compose_service_image(file.string(), "absent"), std::nullopt);
  // A missing file gives the same empty answer as an absent service, so a caller cannot tell the
  // two apart from the result.
  EXPECT_EQ(compose_service_image((dir / "missing.yaml").string(), "web"), std::nullopt);

  // A hex escape in C++ takes in every hex digit that follows. It ends after BF here because "s"
  // is not one; a text starting with a digit or a letter from a to f would need a separate
  // literal.
  testing::write_file(dir / "bom.yaml", "\xEF\xBB\xBFservices:\n  web:\n    image: repo/web:3\n");
  EXPECT_EQ(compose_service_image((dir / "bom.yaml").string(), "web"), "repo/web:3");
}

TEST(ComposeServiceImage, OwnImageKeyWithoutItsComment) {
  testing::TempDir dir;
  const auto file = dir / "c.yaml";
  // The environment of web has an image key of its own and comes first, so a search for the first
  // "image:" under the service would return "not-this".
  testing::write_file(file,
                      "services:\n  web:\n    environment:\n      # the app reads it\n      image: not-this\n"
                      "    image: vllm/vllm-openai:v0.8.5   # pinned\n  api:\n    image: \"repo/api:2\" # quoted\n");
  // The colon inside the value is kept, and the blanks before the comment go with the comment.
  EXPECT_EQ(compose_service_image(file.string(), "web"), "vllm/vllm-openai:v0.8.5");
  EXPECT_EQ(compose_service_image(file.string(), "api"), "repo/api:2");
}

TEST(ComposeServiceImage, ImageOfTheLaterMergeKey) {
  testing::TempDir dir;
  const auto file = dir / "c.yaml";
  // The service has no image key of its own, so the value can only come from merging. One merge
  // key is an alias and the other a mapping written in place, and the later one has to win across
  // both forms.
  testing::write_file(file, "x-old: &old\n  image: repo/web:1\nservices:\n  web:\n    <<: *old\n"
                            "    <<: {image: repo/web:2}\n");
  EXPECT_EQ(compose_service_image(file.string(), "web"), "repo/web:2");
}

// Opening a FIFO to read normally waits until some process opens it to write, so a plain open here
// could hang for good.
TEST(ComposeServiceImage, FifoHasNoImageAndDoesNotBlock) {
  testing::TempDir dir;
  const auto fifo = dir / "c.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts with a value so that nullopt at the end shows the call really returned and assigned its
  // answer.
  std::optional<std::string> image = "unset";
  // ASSERT ends the test when the call did not come back by itself, since image then holds no
  // answer worth checking.
  ASSERT_TRUE(testing::returns_despite_fifo(fifo, [&] { image = compose_service_image(fifo.string(), "web"); }))
      << "the read blocked";
  EXPECT_EQ(image, std::nullopt);
}

TEST(ComposeBuildServices, BuildKeysOfTheServicesOwn) {
  // db has a build key only among its labels, which must not make it a built service. tool has a
  // build but no image.
  const char* text =
      "services:\n  app:\n    build: .\n    image: myapp:dev\n  db:\n    image: postgres:16\n"
      "    labels:\n      build: nightly\n  tool:\n    build:\n      context: t\n";
  // The same text is scanned without and then with a byte order mark in front, and both have to
  // give the same list.
  for (const std::string& with : {std::string(), std::string("\xEF\xBB\xBF")}) {
    const auto services = scan_compose_services("c.yml", with + text);
    ASSERT_TRUE(services.ok());
    std::vector<std::string> built;
    for (const ComposeServiceScan& s : *services) {
      // The dash stands for a missing image, so a service that is built without naming one can
      // still be told from the others: "tool -".
      if (s.build) built.push_back(s.service + " " + s.image.value_or("-"));
    }
    EXPECT_EQ(built, (std::vector<std::string>{"app myapp:dev", "tool -"}));
  }
}

// The new line breaks of YAML 1.1 end a comment like a line feed: the
// service after one is a service of the file.
TEST(ComposeServiceImages, EveryLineBreakEndsAComment) {
  // A carriage return, then next line, line separator and paragraph separator in UTF-8.
  for (const char* line_break : {"\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    // PrintToString escapes the character, so a failure shows which break was in use instead of
    // printing it raw.
    SCOPED_TRACE(::testing::PrintToString(std::string(line_break)));
    // The break under test ends the comment and also the line of "b:". If it were not taken as a
    // break, everything up to the final line feed would belong to the comment and only a would be
    // found.
    const std::string text = std::string("services:\n  a:\n    image: a:1 # old") + line_break +
                             "  b:" + line_break + "    image: b:1\n";
    EXPECT_EQ(service_images(text), (Pairs{{"a", "a:1"}, {"b", "b:1"}}));
  }
  // Lines ended by carriage returns alone.
  EXPECT_EQ(service_images("services:\r  a:\r    image: a:1\r"), (Pairs{{"a", "a:1"}}));
}

// The reader's refusal says where the text is broken: a character the
// reader does not take is named by its byte, not by the file's first line.
TEST(ComposeServiceImages, RefusalNamesWhereTheCharacterIs) {
  // The offset counts from 0: 10 bytes for the services line, 5 for "a:", 13 for the image line
  // and 13 for "    command: " make 41 bytes before the refused character. A change to the text
  // before it moves the number expected below.
  const auto scan = scan_compose_services("c.yml", "services:\n  a:\n    image: x\n    command: \x01\n");
  ASSERT_FALSE(scan.ok());
  EXPECT_NE(scan.error().message.find("at byte 41"), std::string::npos) << scan.error().message;
  EXPECT_EQ(scan.error().message.find("line 1,"), std::string::npos) << scan.error().message;
}

// A compose text, the file name it is scanned under, and the Dockerfile paths expected from it.
struct DockerfilesCase {
  const char* name;
  // Only its directory shows in the expected paths: "deploy/c.yml" gives paths under "deploy", and
  // a bare "c.yml" gives paths under ".".
  const char* compose_file;
  const char* text;
  // Has to be written in ascending byte order and without repeats, because the test collects the
  // paths in a set before comparing.
  std::vector<std::string> paths;
};

void PrintTo(const DockerfilesCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ComposeBuildDockerfiles : public ::testing::TestWithParam<DockerfilesCase> {};

TEST_P(ComposeBuildDockerfiles, JoinsBaseContextAndFile) {
  const auto services = scan_compose_services(GetParam().compose_file, GetParam().text);
  // ASSERT, because the loop below reads the result, which holds services only when the scan
  // succeeded.
  ASSERT_TRUE(services.ok()) << services.error().message;
  std::set<std::string> paths;
  for (const ComposeServiceScan& s : *services) {
    // The set drops repeats: in "sorted_unique", a and c share one context, so three services give
    // two paths.
    if (s.build) paths.insert(s.dockerfile);
  }
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()), GetParam().paths);
}

// Paths are joined as text and not tidied: "deploy", "./svc" and the default name give
// "deploy/./svc/Dockerfile". An empty build takes "." as its context, which with a bare file name
// gives "././Dockerfile". An absolute context drops the compose file's directory. Merging goes key
// by key: in "later_merge_key_of_the_build_wins" the second merge replaces the context but has no
// dockerfile, so D1 from the first stays and the path is "./two/D1".
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeBuildDockerfiles,
    ::testing::Values(
        DockerfilesCase{"short_form", "deploy/docker-compose.yml", "services:\n  a:\n    build: ./svc\n",
                        {"deploy/./svc/Dockerfile"}},
        DockerfilesCase{"block_form", "deploy/c.yml",
                        "services:\n  a:\n    build:\n      context: ../ctx\n      dockerfile: docker/Dockerfile.gpu\n",
                        {"deploy/../ctx/docker/Dockerfile.gpu"}},
        DockerfilesCase{"defaults_without_dir", "c.yml", "services:\n  a:\n    build:\n    image: x\n",
                        {"././Dockerfile"}},
        DockerfilesCase{"absolute_context", "deploy/c.yml", "services:\n  a:\n    build: /abs/ctx\n",
                        {"/abs/ctx/Dockerfile"}},
        DockerfilesCase{"sorted_unique", "c.yml",
                        "services:\n  b:\n    build: z\n  a:\n    build: a\n  c:\n    build: a\n",
                        {"./a/Dockerfile", "./z/Dockerfile"}},
        DockerfilesCase{"block_ended_by_other_property", "c.yml",
                        "services:\n  a:\n    build:\n    ports:\n      context: nope\n",
                        {"././Dockerfile"}},
        DockerfilesCase{"byte_order_mark", "c.yml", "\xEF\xBB\xBFservices:\n  a:\n    build: ./svc\n",
                        {"././svc/Dockerfile"}},
        DockerfilesCase{"no_build", "c.yml", "services:\n  a:\n    image: x\n", {}},
        DockerfilesCase{"later_merge_key_of_the_build_wins", "c.yml",
                        "services:\n  a:\n    build:\n      <<: {context: one, dockerfile: D1}\n"
                        "      <<: {context: two}\n",
                        {"./two/D1"}},
        DockerfilesCase{"comments_after_the_values", "c.yml",
                        "services:\n  a:\n    build: ./svc # here\n  b:\n    build:\n      context: ctx # c\n"
                        "      dockerfile: Dockerfile.gpu # d\n",
                        {"././svc/Dockerfile", "./ctx/Dockerfile.gpu"}},
        DockerfilesCase{"build_argument_is_not_the_dockerfile", "c.yml",
                        "services:\n  a:\n    build:\n      context: ctx\n      args:\n        dockerfile: nope\n",
                        {"./ctx/Dockerfile"}},
        DockerfilesCase{"services_line_with_comment", "c.yml", "services:   # all\n  a:\n    build: .\n",
                        {"././Dockerfile"}},
        DockerfilesCase{"document_start_and_flow_build", "c.yml",
                        "---\nservices:\n  a: {build: {context: x, dockerfile: D}}\n", {"./x/D"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv
