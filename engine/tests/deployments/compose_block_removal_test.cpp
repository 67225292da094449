/*
 * Checks that one service can be taken out of a compose text while the rest stays byte for byte,
 * and that the file on disk is then rewritten without losing its mode, owner or links. The table
 * cases call compose_text_without_service, which gives the new text or a refusal, and
 * check_compose_service_removal, which gives the verdict alone. The layout cases and one rewrite
 * case run the engine's remove command against a prepared row, so they also see the database and
 * the file together. The remaining tests work on temporary files whose modes, links or size limit
 * are set up before the call.
 */
#include "deployments/compose_block_removal.hpp"
#include "deployments/compose_file_edit.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "deployment_test_env.hpp"
#include "images/compose_yaml.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

// The name becomes the test's suffix through the lambda at the end of the table, so it must be
// unique and hold only letters, digits and underscores. The last field is either the whole
// expected text or "refused: " with a code, the two forms that text_after_removal returns.
struct RemovalCase {
  const char* name;
  const char* service;
  const char* before;
  const char* after;
};

// gtest finds this overload by argument-dependent lookup when it describes a parameter; without it
// the struct would be shown as raw bytes. The null check matters because streaming a null char
// pointer is undefined.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << (c.name != nullptr ? c.name : "(null)"); }

class ComposeBlockRemoval : public ::testing::TestWithParam<RemovalCase> {};

// The text after the removal, or the refusal's code.
std::string text_after_removal(std::string_view text, std::string_view service) {
  const auto out = compose_text_without_service(text, service);
  // Folding a refusal into the string lets one comparison cover both outcomes, and the prefix
  // keeps a code from being mistaken for compose text.
  return out.ok() ? *out : "refused: " + out.error().code;
}

TEST_P(ComposeBlockRemoval, KeepsTheRest) {
  EXPECT_EQ(text_after_removal(GetParam().before, GetParam().service), GetParam().after);
}

// Indentation decides who owns a comment at the end of a block. In last_block `    # note` is
// deeper than the key and goes with it, while `  # b too` stands at the key's own column and
// stays; a comment with more of the block below it goes even at column zero. A key written twice
// loses both blocks, as in two_blocks. When no service is left, `{}` is written at the removed
// key's indentation and with its line ending, because a bare `services:` would read as null and no
// longer as a mapping. An absent service must leave the text unchanged, even without a final line
// break.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeBlockRemoval,
    ::testing::Values(
        RemovalCase{"comment_ended_by_a_next_line", "svc_a",
                    "services:\n  svc_a:\n    image: x # old\xC2\x85  svc_b:\n    image: y\n",
                    "services:\n  svc_b:\n    image: y\n"},
        RemovalCase{"lines_ended_by_carriage_returns", "svc_b",
                    "services:\r  svc_a:\r    image: x\r  svc_b: # b\r    image: y\r    # y's\rnetworks: {}\r",
                    "services:\r  svc_a:\r    image: x\rnetworks: {}\r"},
        RemovalCase{"eight_lines", "svc_a",
                    "services:\n  svc_a:\n    image: x\n\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n",
                    "services:\n  svc_b:\n    image: y\nnetworks:\n  default: {}\n"},
        RemovalCase{"two_blocks", "svc_a",
                    "services:\n  svc_a:\n    image: x\n  svc_b:\n    image: y\n  svc_a:\n    image: z\n",
                    "services:\n  svc_b:\n    image: y\n"},
        RemovalCase{"last_block", "svc_b", "services:\n  svc_a:\n    image: x\n  svc_b:\n    image: y\n    # note\n",
                    "services:\n  svc_a:\n    image: x\n"},
        RemovalCase{"three_space_key_is_not_yaml", "svc_a", "services:\n  svc_a:\n    image: x\n   odd:\n",
                    "refused: compose_yaml_invalid"},
        RemovalCase{"header_with_comment_matched", "svc_a",
                    "services:\n  svc_a: # main\n    image: x\n  b:\n    image: y\n",
                    "services:\n  b:\n    image: y\n"},
        RemovalCase{"quoted_or_tagged_header_matched", "svc_a",
                    "services:\n  \"svc_a\":\n    image: x\n  b:\n  'svc_a':\n    image: z\n  !!str svc_a: &s\n    image: w\n",
                    "services:\n  b:\n"},
        RemovalCase{"four_space_indentation", "svc_a",
                    "services:\n    svc_a:\n        image: x\n    svc_b:\n        image: y\nnetworks:\n    default: {}\n",
                    "services:\n    svc_b:\n        image: y\nnetworks:\n    default: {}\n"},
        RemovalCase{"last_service_in_four_spaces_leaves_an_empty_mapping", "svc_a",
                    "services:\n    svc_a:\n        image: x\nvolumes: {}\n", "services:\n    {}\nvolumes: {}\n"},
        RemovalCase{"header_trailing_space_matched", "svc_a", "services:\n  svc_a:  \t\n    image: x\n  b:\n",
                    "services:\n  b:\n"},
        RemovalCase{"outside_services_not_matched", "svc_a",
                    "volumes:\n  svc_a:\n    driver: local\nservices:\n  svc_a:\n    image: x\n",
                    "volumes:\n  svc_a:\n    driver: local\nservices:\n  {}\n"},
        RemovalCase{"column_zero_value_after_block_kept", "svc_a",
                    "services:\n  svc_a:\n    image: x\nversion: \"3.8\"\nx-common: &c\n  restart: always\n",
                    "services:\n  {}\nversion: \"3.8\"\nx-common: &c\n  restart: always\n"},
        RemovalCase{"column_zero_value_leaves_services", "restart",
                    "services:\n  a:\n    image: x\nx-common: &c\n  restart:\n    x: 1\n",
                    "services:\n  a:\n    image: x\nx-common: &c\n  restart:\n    x: 1\n"},
        RemovalCase{"document_marker_kept", "svc_a", "services:\n  svc_a:\n    image: x\n---\n", "services:\n  {}\n---\n"},
        RemovalCase{"comment_before_the_next_entry_stays", "svc_a",
                    "services:\n  svc_a:\n    image: x\n# about b\n\n  # b too\n  svc_b:\n  svc_a:\n    image: z\n"
                    "# networks\nnetworks: {}\n",
                    "services:\n# about b\n\n  # b too\n  svc_b:\n# networks\nnetworks: {}\n"},
        RemovalCase{"comment_inside_the_block_goes", "svc_a",
                    "services:\n  svc_a:\n    image: x\n# inside\n    ports: []\n  svc_b:\n",
                    "services:\n  svc_b:\n"},
        RemovalCase{"absent_service_leaves_every_byte", "nope", "services:\r\n  a:\r\n    image: x",
                    "services:\r\n  a:\r\n    image: x"},
        RemovalCase{"trailing_blank_lines_stay", "nope", "services:\n\n\n", "services:\n\n\n"},
        RemovalCase{"empty_text", "nope", "", ""},
        RemovalCase{"last_service_leaves_an_empty_mapping", "a", "services: # all\n  a:\n  a:\n    image: x\n",
                    "services: # all\n  {}\n"},
        RemovalCase{"trailing_white_space_kept", "a", "x: 1  \nservices:\n  b:   \n", "x: 1  \nservices:\n  b:   \n"},
        RemovalCase{"last_carriage_return_without_line_feed_kept", "nope", "services:\r\n  a:\r",
                    "services:\r\n  a:\r"},
        RemovalCase{"line_endings_kept", "a", "services:\r\n  a:\r\n    image: x\r\n  b:\r\n    image: y\r\n",
                    "services:\r\n  b:\r\n    image: y\r\n"},
        RemovalCase{"document_start", "a", "---\nservices:\n  a:\n    image: x\n  b:\n    image: y\n",
                    "---\nservices:\n  b:\n    image: y\n"},
        RemovalCase{"directive_and_document_end", "a",
                    "%YAML 1.1\n--- # c\nservices:\n  a:\n    image: x\n  b: {}\n...\n",
                    "%YAML 1.1\n--- # c\nservices:\n  b: {}\n...\n"},
        RemovalCase{"indented_root", "a",
                    "  services:\n    a:\n      image: x\n    b:\n      image: y\n  volumes: {}\n",
                    "  services:\n    b:\n      image: y\n  volumes: {}\n"},
        RemovalCase{"tagged_explicit_header", "web", "services:\n  ? !!str web\n  : image: w\n  b:\n    image: y\n",
                    "services:\n  b:\n    image: y\n"},
        RemovalCase{"last_service_leaves_an_empty_mapping_ended_as_its_line", "a",
                    "services:\r\n  a:\r\n    image: x\r\nvolumes: {}\r\n", "services:\r\n  {}\r\nvolumes: {}\r\n"},
        RemovalCase{"next_service_with_comment_anchor_or_inline_value_kept", "svc_a",
                    "services:\n  svc_a:\n    image: x\n  svc_b: # embeddings\n    image: y\n  svc_a:\n"
                    "    image: z\n  svc_c: &base\n    image: w\n  svc_a:\n  svc_d: {image: v}\n",
                    "services:\n  svc_b: # embeddings\n    image: y\n  svc_c: &base\n    image: w\n"
                    "  svc_d: {image: v}\n"},
        RemovalCase{"items_at_the_keys_indentation_are_not_yaml", "svc_a",
                    "services:\n  svc_a:\n   image: x\n  - odd\n  # note\n  svc_b:\n", "refused: compose_yaml_invalid"},
        RemovalCase{"plain_value_continued_with_quote_or_brace", "svc",
                    "services:\n  svc:\n    command: python -m\n      'server\n      \"x\n      {y\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"flow_plain_with_colon_and_quote", "svc",
                    "services:\n  svc:\n    command: [a:'b, c]\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"anchor_in_flow", "svc", "services:\n  svc:\n    command: [&a]\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"tagged_or_explicit_key_after_the_block", "svc",
                    "services:\n  svc:\n    image: s\n? other\n: 1\n!!str networks:\n  default: {}\n",
                    "services:\n  {}\n? other\n: 1\n!!str networks:\n  default: {}\n"},
        RemovalCase{"explicit_header_matched", "svc",
                    "services:\n  ? svc\n  : image: s\n    ports: []\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"explicit_service_key_after_the_block", "svc",
                    "services:\n  svc:\n    image: s\n  ? other\n  : image: o\n", "services:\n  ? other\n  : image: o\n"},
        RemovalCase{"flow_list_closed_at_two_spaces", "svc",
                    "services:\n  svc:\n    command: [\n      \"--model\", \"/model\"\n  ]\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"single_quoted_string_continued_at_two_spaces", "svc",
                    "services:\n  svc:\n    entrypoint: 'python -m\n  server: --port 1'\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"double_quoted_string_continued_at_column_zero", "svc",
                    "services:\n  svc:\n    command: \"serve\nversion: x\\\" \\\\\"\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"block_scalar_with_quotes_and_brackets", "svc",
                    "services:\n  svc:\n    command: |\n      echo \"it's [\n\n      done\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"kept_block_continuations_stay", "svc",
                    "services:\n  other:\n    command: [\n  \"a\"]\n  svc:\n    image: x\nnetworks: {}\n",
                    "services:\n  other:\n    command: [\n  \"a\"]\nnetworks: {}\n"},
        RemovalCase{"quoted_next_key_ends_block", "svc",
                    "services:\n  svc:\n    image: x\n  \"other\": # q\n    image: o\n",
                    "services:\n  \"other\": # q\n    image: o\n"},
        RemovalCase{"plain_words_with_quote_marks", "svc",
                    "services:\n  svc:\n    label: it's a[0]\n  other:\n    image: o\n",
                    "services:\n  other:\n    image: o\n"},
        RemovalCase{"byte_order_mark_skipped_and_kept", "svc",
                    "\xEF\xBB\xBFservices:\n  svc:\n    image: x\n  other:\n    image: o\n",
                    "\xEF\xBB\xBFservices:\n  other:\n    image: o\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The service to remove is fixed to "svc" by the test, so a row needs only the text and the
// expected anchors. A text without that service is a valid row too: nothing is removed, so no
// alias can break.
struct AnchorCase {
  const char* name;
  const char* text;
  const char* broken;  // the anchors named in the refusal; null: the removal may go on
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class ComposeRemovalCheck : public ::testing::TestWithParam<AnchorCase> {};

// Removing "svc" may not leave an alias without its anchor.
TEST_P(ComposeRemovalCheck, RefusesOnlyWhatWouldBreakAnAlias) {
  const auto out = check_compose_service_removal(GetParam().text, "svc");
  // This branch has to return before the message is put together below, since adding a null char
  // pointer to a std::string is undefined.
  if (GetParam().broken == nullptr) {
    EXPECT_TRUE(out.ok()) << out.error().message;
    return;
  }
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "compose_anchor_in_use");
  // The full message is compared, so the order and the separator of the anchors in the row count
  // as well.
  EXPECT_EQ(out.error().message, std::string("the block of service svc defines ") + GetParam().broken +
                                     ", which the rest of the compose file uses; the service was not removed");
}

// An alias refers to the latest definition above it. In anchor_defined_again_before_the_alias
// `*env` therefore means {B: 2} from the service that stays, and the first `&env` can go. Marks
// count only where YAML reads them as marks: `a*a '*b' *c` is one plain scalar because it starts
// with a letter, and the `&c` under `entrypoint: |` is scalar text. The refusal does not list
// anchors in the order of the file: aliases_in_flow_and_values defines `&env` first but expects
// "&c, &env".
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeRemovalCheck,
    ::testing::Values(
        AnchorCase{"merge_of_the_blocks_anchor", "services:\n  svc: &base\n    image: s\n  other:\n    <<: *base\n",
                   "&base"},
        AnchorCase{"aliases_in_flow_and_values",
                   "services:\n  svc:\n    environment: &env {A: 1}\n    command: [&c x]\n  other:\n"
                   "    environment: *env\n    command: [*c, y]\n",
                   "&c, &env"},
        AnchorCase{"anchor_used_only_inside_the_block",
                   "services:\n  svc:\n    environment: &env {A: 1}\n    labels: *env\n  other:\n    image: o\n", nullptr},
        AnchorCase{"alias_in_the_block_to_an_anchor_kept", "x-c: &c\n  A: 1\nservices:\n  svc:\n    environment: *c\n",
                   nullptr},
        AnchorCase{"anchor_defined_again_before_the_alias",
                   "services:\n  svc:\n    environment: &env {A: 1}\n  other:\n    environment: &env {B: 2}\n"
                   "    labels: *env\n",
                   nullptr},
        AnchorCase{"marks_inside_strings_and_comments",
                   "services:\n  svc:\n    command: \"&a\" # &b\n    entrypoint: |\n      &c\n  other:\n"
                   "    command: a*a '*b' *c\n",
                   nullptr},
        AnchorCase{"service_absent", "services:\n  other: &o\n    image: o\n  third:\n    <<: *o\n", nullptr}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Each level names the one below it eight times, so x7 written out in full would hold 10 * 8^7 =
// 20,971,520 scalars from eight short lines. A comparison that followed every alias anew would
// visit them all. It is a macro because only string literals join with their neighbours at compile
// time, and the row needs it in front of both the old and the new text.
#define kHugeAliasTree \
  "x0: &a0 [x, x, x, x, x, x, x, x, x, x]\n" \
  "x1: &a1 [*a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0]\n" \
  "x2: &a2 [*a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1]\n" \
  "x3: &a3 [*a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2]\n" \
  "x4: &a4 [*a3, *a3, *a3, *a3, *a3, *a3, *a3, *a3]\n" \
  "x5: &a5 [*a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4]\n" \
  "x6: &a6 [*a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5]\n" \
  "x7: &a7 [*a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6]\n"

// In each row exactly one of the last two fields is null. A text means that both calls must
// succeed; a code means that both must fail, and with the same error.
struct CheckedCase {
  const char* name;
  const char* text;
  const char* service;
  const char* after;    // the text after the removal; null: refused
  const char* refusal;  // the refusal's code
};

void PrintTo(const CheckedCase& c, std::ostream* os) { *os << c.name; }

class ComposeCheckedRemoval : public ::testing::TestWithParam<CheckedCase> {};

// The removal goes only where a YAML reader confirms it; a refusal names why
// and says that the service stays.
TEST_P(ComposeCheckedRemoval, RemovesExactlyOrRefuses) {
  const CheckedCase& c = GetParam();
  const auto out = compose_text_without_service(c.text, c.service);
  // Runs on the same input as the removal, whichever way the row goes. If the two could disagree,
  // a caller that checks first might act on a yes that the removal then takes back.
  const auto check = check_compose_service_removal(c.text, c.service);
  if (c.after != nullptr) {
    ASSERT_TRUE(out.ok()) << out.error().code << ": " << out.error().message;
    EXPECT_EQ(*out, c.after);
    EXPECT_TRUE(check.ok());
    return;
  }
  ASSERT_FALSE(out.ok()) << *out;
  EXPECT_EQ(out.error().code, c.refusal);
  EXPECT_NE(out.error().message.find("was not removed"), std::string::npos)
      << out.error().message;
  ASSERT_FALSE(check.ok());
  // Compares the errors as a whole, so the check may not word a refusal differently from the
  // removal.
  EXPECT_EQ(check.error(), out.error());
}

// The flow rows follow the commas. Removing `a` from `{a: {image: x}, b: {image: y}}` takes the
// comma after it; removing the last entry takes the comma before it, or the closing brace would
// follow a stray one. In flow_last_entry_with_a_trailing_comma the comma after `a` stays, because
// the one behind `b` goes with `b`. The inexact refusals are texts where cutting one block is not
// enough: with a merge key the service has no block of its own under `services`, and with two
// `services` keys a second `a` stands elsewhere. The not_yaml row fails on a tab used as
// indentation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeCheckedRemoval,
    ::testing::Values(
        CheckedCase{"document_start", "---\nservices:\n  a:\n    image: x\n  b:\n    image: y\n", "a",
                    "---\nservices:\n  b:\n    image: y\n", nullptr},
        CheckedCase{"directive", "%YAML 1.1\n---\nservices:\n  a:\n    image: x\n  b: {}\n", "b",
                    "%YAML 1.1\n---\nservices:\n  a:\n    image: x\n", nullptr},
        CheckedCase{"indented_root", "  services:\n    a:\n      image: x\n  volumes: {}\n", "a",
                    "  services:\n    {}\n  volumes: {}\n", nullptr},
        CheckedCase{"tagged_explicit_header", "services:\n  ? !!str web\n  : image: w\n  b: {}\n", "web",
                    "services:\n  b: {}\n", nullptr},
        CheckedCase{"absent_service", "services:\r\n  b: {}", "a", "services:\r\n  b: {}", nullptr},
        CheckedCase{"flow_services", "services: {a: {image: x}, b: {image: y}}\n", "a",
                    "services: {b: {image: y}}\n", nullptr},
        CheckedCase{"flow_services_over_lines", "services: {\n  a: {image: x},\n  b: {image: y}\n}\n", "b",
                    "services: {\n  a: {image: x}\n}\n", nullptr},
        CheckedCase{"flow_service_alone", "services: {b: {image: y}}\n", "b", "services: {}\n", nullptr},
        // Over several lines each neighbour keeps its comments.
        CheckedCase{"flow_last_entry_leaves_its_neighbours_comment",
                    "services: {\n  web: {image: a:1},  # the web front end\n  db: {image: b:1}   # the database\n}\n",
                    "db", "services: {\n  web: {image: a:1}  # the web front end\n}\n", nullptr},
        CheckedCase{"flow_comment_line_before_a_neighbour_stays",
                    "services: {\n  web: {image: a:1},\n  # the database\n  db: {image: b:1}\n}\n", "web",
                    "services: {\n  # the database\n  db: {image: b:1}\n}\n", nullptr},
        CheckedCase{"flow_middle_entry_takes_its_own_line",
                    "services: {\n  a: {},  # a\n  b: {},  # b\n  c: {}  # c\n}\n", "b",
                    "services: {\n  a: {},  # a\n  c: {}  # c\n}\n", nullptr},
        CheckedCase{"flow_last_entry_with_a_trailing_comma",
                    "services: {\n  a: {},  # a\n  b: {},  # b\n}\n", "b", "services: {\n  a: {},  # a\n}\n",
                    nullptr},
        CheckedCase{"flow_entry_beside_the_brace",
                    "services: {web: {image: a:1},  # the web\n  db: {image: b:1}  # the db\n}\n", "db",
                    "services: {web: {image: a:1}  # the web\n}\n", nullptr},
        CheckedCase{"service_brought_in_by_a_merge_key", "x-s: &s\n  a: {image: x}\nservices:\n  <<: *s\n  b: {}\n",
                    "a", nullptr, "compose_removal_inexact"},
        CheckedCase{"two_services_keys", "services:\n  a: {}\n  b: {}\n? services\n: {a: 1}\n", "a",
                    nullptr, "compose_removal_inexact"},
        CheckedCase{"alias_inside_its_own_anchor", "services:\n  a: &x\n    b: *x\n  c: {}\n", "c", nullptr,
                    "compose_yaml_invalid"},
        // Compared as what they name, each pair of nodes once.
        CheckedCase{"aliases_that_make_a_huge_tree",
                    kHugeAliasTree "services:\n  a: {}\n  b: {}\n", "a",
                    kHugeAliasTree "services:\n  b: {}\n", nullptr},
        CheckedCase{"not_yaml", "services:\n  a:\n\timage: x\n", "a", nullptr, "compose_yaml_invalid"},
        CheckedCase{"anchor_in_use", "services:\n  a: &x\n    image: x\n  b:\n    <<: *x\n", "a", nullptr,
                    "compose_anchor_in_use"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

#undef kHugeAliasTree

// There is no expected result in a row, because the test accepts a removal as well as a refusal
// and chooses its checks by the exit code.
struct LayoutCase {
  const char* name;
  const char* text;  // holds the service kelvm-dep-1 and the service other
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ComposeRemovalLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Through `deployment remove` of a running row: either the file, read by a
// YAML reader, no longer holds the service and the row is gone, or the
// removal is refused before the stop with the container, the file and the
// row as they were. Never "removed" with the block still there.
TEST_P(ComposeRemovalLayouts, RemovedOrRefusedWithFileAndRowKept) {
  testing::DeploymentEnv env;
  env.insert_row({.status = "running"});
  // The row and the container both say running, so a removal that went ahead would have a
  // container to stop. That is what gives the empty call log in the refused branch its meaning.
  env.write_scenario({{"containers", {{"kelvm-dep-1", env.composed({"running"})}}}});
  testing::write_file(env.compose_path(), GetParam().text);
  auto run = env.run("remove");
  const std::string after = testing::read_file(env.compose_path());
  const bool row_kept = !env.db().query("SELECT id FROM deployments WHERE id = 'dep-1'").empty();
  if (run.exit_code == 0) {
    EXPECT_FALSE(row_kept);
    // The result is parsed again and not searched as text: a key can be spelled `? !!str
    // kelvm-dep-1`, and the name could also stand in a comment, so a string search could answer
    // wrongly either way.
    const auto yaml = read_compose_yaml(after);
    ASSERT_TRUE(yaml.has_value()) << after;
    const ComposeEntries services = compose_yaml_services(yaml->root());
    EXPECT_FALSE(compose_entry(services, "kelvm-dep-1")) << "answered removed, but the block stays:\n" << after;
    // Without this check a removal that took too much, up to the whole mapping, would pass as
    // well.
    EXPECT_TRUE(compose_entry(services, "other")) << after;
    return;
  }
  EXPECT_TRUE(run.error_code() == "compose_removal_inexact") << run.out << run.err;
  EXPECT_TRUE(row_kept);
  EXPECT_EQ(env.status(), "running");
  // No recorded call shows that the refusal came before the container was touched; a status that
  // still reads running would not prove that by itself.
  EXPECT_TRUE(env.call_lines().empty()) << ::testing::PrintToString(env.call_lines());
  EXPECT_EQ(after, GetParam().text);
}

// The comment rows end a comment with a break that is not a line feed. In `image: x # old\r
// other:` there is no line feed before `other:`, so code that cut at line feeds alone would take
// the header of the other service away with the comment. The Unicode breaks are written as their
// UTF-8 bytes, for example C2 85 for the next-line character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeRemovalLayouts,
    ::testing::Values(
        LayoutCase{"document_start", "---\nservices:\n  kelvm-dep-1:\n    image: x\n  other:\n    image: y\n"},
        // A comment ended by a line break other than a line feed: the
        // service after it is compose's, and stays.
        LayoutCase{"comment_ended_by_a_carriage_return",
                   "services:\n  kelvm-dep-1:\n    image: x # old\r  other:\n    image: y\n"},
        LayoutCase{"comment_ended_by_a_next_line", "services:\n  kelvm-dep-1: # a\xC2\x85  other:\n    image: y\n"},
        LayoutCase{"comment_ended_by_a_line_separator",
                   "services:\n  kelvm-dep-1:\n    image: x\n    # old\xE2\x80\xA8  other:\n    image: y\n"},
        LayoutCase{"comment_ended_by_a_paragraph_separator",
                   "services:\n  kelvm-dep-1:\n    image: x # a\xE2\x80\xA9  other: {image: y}\n"},
        LayoutCase{"directive", "%YAML 1.1\n---\nservices:\n  kelvm-dep-1:\n    image: x\n  other:\n    image: y\n"},
        LayoutCase{"flow_services", "services: {kelvm-dep-1: {image: x}, other: {image: y}}\n"},
        LayoutCase{"indented_root", "  services:\n    kelvm-dep-1:\n      image: x\n    other:\n      image: y\n"},
        LayoutCase{"tagged_explicit_header",
                   "services:\n  ? !!str kelvm-dep-1\n  : image: x\n  other:\n    image: y\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ComposeFileRewrite, ReplacesContentKeepsModeLeavesNoTemporaryFile) {
  testing::TempDir dir;
  auto path = dir / "c.yaml";
  testing::write_file(path, "old\n");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(replace_compose_file(path.string(), "new\n").ok());
  EXPECT_EQ(testing::read_file(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions together with the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The folder held only c.yaml before the call, so a temporary file left beside it would raise
  // the count to 2.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ComposeFileRewrite, ThroughASymbolicLinkTheTargetIsReplaced) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  testing::write_file(dir / "real" / "c.yaml", "old\n");
  std::filesystem::create_symlink(dir / "real" / "c.yaml", dir / "link.yaml");
  ASSERT_TRUE(replace_compose_file((dir / "link.yaml").string(), "new\n").ok());
  // Renaming a new file onto the link's own path would replace the link and leave the old text in
  // real/c.yaml. The two checks together rule that out: the link is still a link, and its target
  // has the new bytes.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.yaml"));
  EXPECT_EQ(testing::read_file(dir / "real" / "c.yaml"), "new\n");
}

// A read-only file in a read-only folder can be neither replaced nor
// written in place. Root passes over both modes through its capabilities:
// the engine runs without the two that do, so that the modes hold.
TEST(ComposeFileRewrite, FailureLeavesTheOldFileWhole) {
  testing::DeploymentEnv env;
  env.insert_row({.status = "stopped"});
  // The read-only mode goes on a subfolder of its own, so that it does not bear on whatever else
  // lies directly in the environment's folder.
  const auto folder = env.dir() / "ro";
  const auto compose = folder / "c.yaml";
  // The text holds the row's service, so the removal has a change to write; with the service
  // absent there would be nothing for the modes to prevent.
  const std::string text = "services:\n  kelvm-dep-1:\n    image: x\n  other:\n    image: y\n";
  std::filesystem::create_directories(folder);
  testing::write_file(compose, text);
  ::chmod(compose.c_str(), 0444);
  ::chmod(folder.c_str(), 0555);
  testing::RunSpec spec = env.spec();
  if (::geteuid() == 0) {
    // When root executes a program, its new capabilities come from the inheritable set and the
    // bounding set together. Both must lose the two entries: one left in either set would return
    // at the exec, and the engine could write despite the modes.
    spec.launcher = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                     "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  // The folder is made writable again straight after this run and before the checks, because an
  // ordinary user could not delete the file inside a 0555 folder when the test cleans up.
  auto run = testing::run_engine({"deployment", "remove", "--db-path", env.db().str(), "--deployment-id",
                                  "dep-1", "--compose-file", compose.string()},
                                 spec);
  ::chmod(folder.c_str(), 0755);
  // Found out before the delete: the row stays.
  EXPECT_EQ(run.error_code(), "compose_not_writable") << run.out << run.err;
  EXPECT_EQ(env.db().query("SELECT id FROM deployments").size(), 1u);
  EXPECT_EQ(testing::read_file(compose), text);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1) << "temporary file left behind";
}

TEST(ComposeFileRewrite, HardLinksKeepSharingTheNewContent) {
  testing::TempDir dir;
  testing::write_file(dir / "c.yaml", "services:\n  a:\n  b:\n");
  std::filesystem::create_hard_link(dir / "c.yaml", dir / "second.yaml");
  ASSERT_TRUE(replace_compose_file((dir / "c.yaml").string(), "services:\n  b:\n").ok());
  EXPECT_EQ(testing::read_file(dir / "c.yaml"), "services:\n  b:\n");
  // A rename would give c.yaml a new inode: this second name would still show the old text, and
  // the link count would drop to 1. The new content therefore has to go into the existing inode.
  EXPECT_EQ(testing::read_file(dir / "second.yaml"), "services:\n  b:\n");
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "c.yaml"), 2u);
}

TEST(ComposeFileRewrite, OwnerGroupAndModeStay) {
  testing::TempDir dir;
  auto path = dir / "c.yaml";
  testing::write_file(path, "services:\n  a:\n  b:\n");
  ::chmod(path.c_str(), 0604);
  const bool privileged = ::geteuid() == 0;
  // Changing a file's owner to another user needs privileges. With an id other than root's 0, a
  // replacement created by this process and never handed over would show up as a changed owner.
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // Taken after the mode and owner changes, so it records the state that the rewrite has to
  // preserve.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(replace_compose_file(path.string(), "services:\n  b:\n").ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(testing::read_file(path), "services:\n  b:\n");
  // The skip stands last so that every check above has already run. It marks the run as
  // incomplete, since the owner was the test's own user from the start.
  if (!privileged) GTEST_SKIP() << "another owner needs privileges; mode checked only";
}

// A write that fails half-way (here at a file size limit) puts the old bytes
// back: a file with a second name is always written in place.
TEST(ComposeFileRewrite, FailedWriteInPlaceRestoresTheOldBytes) {
  testing::TempDir dir;
  auto path = dir / "c.yaml";
  const std::string old_text = "services:\n  a:\n";
  testing::write_file(path, old_text);
  std::filesystem::create_hard_link(path, dir / "second.yaml");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write returns EFBIG instead, which is the error 27 expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // The old text is 15 bytes and the new one 200. At a limit of 64 the kernel accepts the first 64
  // new bytes and refuses the rest, so the old content is already overwritten when the error
  // comes, yet putting 15 bytes back still fits. Only the soft limit is lowered, because an
  // unprivileged process could not raise the hard one again.
  limited.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is kept and the limit and handler are restored before anything is asserted. Both
  // belong to the whole process, and a failed ASSERT returns at once, which would leave later
  // tests with a 64-byte limit.
  auto out = replace_compose_file(path.string(), std::string(200, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "compose_write_failed");
  EXPECT_NE(out.error().message.find("(os error 27)"), std::string::npos) << out.error().message;
  EXPECT_EQ(testing::read_file(path), old_text);
}

TEST(ComposeFileRead, MissingUnreadableAndNotUtf8) {
  testing::TempDir dir;
  // A missing file is a success without a value, which callers must tell apart from a failure: the
  // outer result is tested first, and only then the optional inside it.
  auto missing = read_compose_text((dir / "none.yaml").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto folder = read_compose_text(dir.str());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, "compose_read_failed");
  EXPECT_NE(folder.error().message.find("(os error 21)"), std::string::npos) << folder.error().message;

  // The byte FF occurs nowhere in valid UTF-8, so this file can be opened and read, and it is the
  // content that gets refused.
  testing::write_file(dir / "bad.yaml", "services:\n\xff\n");
  auto bad = read_compose_text((dir / "bad.yaml").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), EngineError::make("compose_read_failed", "stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace kelv
