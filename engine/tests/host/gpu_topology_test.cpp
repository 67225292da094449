/*
 * Checks the GPU listing in three layers: a single CSV number field, whole nvidia-smi output
 * turned into rows and then into JSON text, and the `gpu topo` command run with a scripted
 * nvidia-smi in front on PATH. The first two layers are tables whose rows become separate tests.
 * The command tests, except the one for a missing program, go through gpu_topo_with, which writes
 * a scenario file, runs the engine and reads back the argument lists the double logged. Rows and
 * successful command output are compared as exact text, so key order and number formatting count.
 */
#include "host/gpu_topology.hpp"

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::RunSpec;
using testing::TempDir;
using testing::write_file;

// ---- one CSV field --------------------------------------------------------

struct NumberCase {
  const char* label;
  // Absent and empty are separate inputs: nullopt passes no field at all, while "" passes a field
  // with nothing in it.
  std::optional<std::string> field;
  std::optional<double> expected;  // NaN: expect a NaN
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter; without it
// the struct would be dumped as raw bytes. Streaming a null char pointer is undefined, hence the
// check.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class SmiNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SmiNumber, Parses) {
  const NumberCase& c = GetParam();
  std::optional<std::string_view> field;
  // The view borrows the string inside the test parameter, which outlives the call below.
  if (c.field) field = *c.field;
  auto got = parse_smi_number(field);
  // This test has to come first, because the isnan branch dereferences the expected value.
  if (!c.expected) {
    // The streamed message is evaluated only when the check fails, which is just when there is a
    // value to print.
    EXPECT_FALSE(got.has_value()) << *got;
  } else if (std::isnan(*c.expected)) {
    ASSERT_TRUE(got.has_value());
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*got));
  } else {
    ASSERT_TRUE(got.has_value());
    // Exact comparison is enough: the finite values in the table, such as 12.5 and -2.5, have
    // exact binary forms, and infinity equals itself.
    EXPECT_EQ(*got, *c.expected);
  }
}

const double kInf = INFINITY;
const double kNaN = NAN;

// Percent signs vanish wherever they stand, so "7 %" gives 7 and "1%0" gives 10, and what is left
// must be a number to its last character: "12 MiB" is refused. Hexadecimal and "nan(1)" are forms
// strtod would take, so these rows catch a switch to it. A value too large for a double, 1e400,
// becomes infinity and is not dropped. The labels become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SmiNumber,
    ::testing::Values(NumberCase{"absent", std::nullopt, std::nullopt},
                      NumberCase{"plain", "81559", 81559.0},
                      NumberCase{"fraction_padded", " 12.5 ", 12.5},
                      NumberCase{"percent_sign", "7 %", 7.0},
                      NumberCase{"percent_inside", "1%0", 10.0},
                      NumberCase{"plus_sign", "+3", 3.0},
                      NumberCase{"minus_sign", "-2.5", -2.5},
                      NumberCase{"exponent", "1e3", 1000.0},
                      NumberCase{"na", "N/A", std::nullopt},
                      NumberCase{"bracketed_na", "[N/A]", std::nullopt},
                      NumberCase{"na_with_percent", "[N/A] %", std::nullopt},
                      NumberCase{"only_percent", "%", std::nullopt},
                      NumberCase{"empty", "", std::nullopt},
                      NumberCase{"word", "abc", std::nullopt},
                      NumberCase{"trailing_text", "12 MiB", std::nullopt},
                      NumberCase{"hexadecimal", "0x10", std::nullopt},
                      NumberCase{"two_signs", "--5", std::nullopt},
                      NumberCase{"lone_sign", "-", std::nullopt},
                      NumberCase{"inf_word", "Infinity", kInf},
                      NumberCase{"nan_word", "NaN", kNaN},
                      NumberCase{"nan_payload", "nan(1)", std::nullopt},
                      NumberCase{"overflow", "1e400", kInf}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- the row list ---------------------------------------------------------

struct ListCase {
  const char* label;
  std::string output;
  // Goes to both the parser and the JSON writer. When false, the compute_cap key is left out of
  // the expected text; when true it is there, as null if the row has no value.
  bool with_compute_cap;
  std::string gpus_json;
  // nullopt when no row supplies a usable version.
  std::optional<std::string> driver;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class GpuListParse : public ::testing::TestWithParam<ListCase> {};

TEST_P(GpuListParse, Rows) {
  const ListCase& c = GetParam();
  GpuList list = parse_gpu_list(c.output, c.with_compute_cap);
  // Rows are compared through the JSON writer, so a failure here can come from either the parser
  // or the writer.
  EXPECT_EQ(gpu_array_json(list.gpus, c.with_compute_cap), c.gpus_json);
  EXPECT_EQ(list.driver_version, c.driver);
}

// A reported used value is kept, even where it disagrees with total less free (row C: 1, not 0).
// When it is N/A it is derived: 612 - 100 = 512, and 100 - 200 is held at 0. GiB is MiB / 1024 to
// two decimals: 612 gives 0.598, written 0.6, and 1 gives 0. Five fields are enough for a row;
// four are not, nor is an index that is empty, a word or a lone sign. The driver version comes
// from the first row that has one, so 535.1 wins over the later 999.
INSTANTIATE_TEST_SUITE_P(
    Table, GpuListParse,
    ::testing::Values(
        ListCase{"example_row", "0, NVIDIA H100, 612, 100, [N/A], 7 %, 550.54, 9.0\n", true,
                 R"([{"index":0,"name":"NVIDIA H100","memory_total_mib":612,"memory_free_mib":100,)"
                 R"("memory_used_mib":512,"memory_total_gib":0.6,"utilization_gpu_percent":7,"compute_cap":"9.0"}])",
                 "550.54"},
        ListCase{"compute_cap_not_read_without_full_query", "0, G, 1024, 24, 1000, 0, 550, 9.0\n", false,
                 R"([{"index":0,"name":"G","memory_total_mib":1024,"memory_free_mib":24,"memory_used_mib":1000,)"
                 R"("memory_total_gib":1,"utilization_gpu_percent":0}])",
                 "550"},
        ListCase{"free_above_total_gives_zero_used", "0, G, 100, 200, N/A, N/A, N/A, N/A\n", true,
                 R"([{"index":0,"name":"G","memory_total_mib":100,"memory_free_mib":200,"memory_used_mib":0,)"
                 R"("memory_total_gib":0.1,"utilization_gpu_percent":null,"compute_cap":null}])",
                 std::nullopt},
        ListCase{"used_stays_absent_without_free", "0, G, N/A, N/A, N/A\n", true,
                 R"([{"index":0,"name":"G","memory_total_mib":null,"memory_free_mib":null,"memory_used_mib":null,)"
                 R"("memory_total_gib":null,"utilization_gpu_percent":null,"compute_cap":null}])",
                 std::nullopt},
        ListCase{"crlf_and_skipped_lines",
                 "0, A, 1, 1, 0, 1, N/A\r\n"
                 "1, four, fields, only\r\n"
                 ", empty, 1, 1, 1\r\n"
                 "x, word, 1, 1, 1\r\n"
                 "+, sign, 1, 1, 1\r\n"
                 "\r\n"
                 "+2, B, 2048, 1024, 1024, 50, 535.1\r\n"
                 "-1, C, 1, 1, 1, 1, 999\r\n",
                 false,
                 R"([{"index":0,"name":"A","memory_total_mib":1,"memory_free_mib":1,"memory_used_mib":0,)"
                 R"("memory_total_gib":0,"utilization_gpu_percent":1},)"
                 R"({"index":2,"name":"B","memory_total_mib":2048,"memory_free_mib":1024,"memory_used_mib":1024,)"
                 R"("memory_total_gib":2,"utilization_gpu_percent":50},)"
                 R"({"index":-1,"name":"C","memory_total_mib":1,"memory_free_mib":1,"memory_used_mib":1,)"
                 R"("memory_total_gib":0,"utilization_gpu_percent":1}])",
                 // The first row's "N/A" does not count: the next row supplies the version.
                 "535.1"},
        ListCase{"five_field_row", "3, Old, 100, 50, 50\n", true,
                 R"([{"index":3,"name":"Old","memory_total_mib":100,"memory_free_mib":50,"memory_used_mib":50,)"
                 R"("memory_total_gib":0.1,"utilization_gpu_percent":null,"compute_cap":null}])",
                 std::nullopt},
        ListCase{"gib_rounds_half_away_from_zero", "0, G, 5.12, 0, 0, 0, , \n", true,
                 // 5.12 / 1024 * 100 is exactly 0.5: rounds up to 0.01, not down to 0.
                 R"([{"index":0,"name":"G","memory_total_mib":5.12,"memory_free_mib":0,"memory_used_mib":0,)"
                 R"("memory_total_gib":0.01,"utilization_gpu_percent":0,"compute_cap":null}])",
                 std::nullopt},
        ListCase{"name_escaped", "0, \"Q\"\x01, 1, 1, 1\n", false,
                 R"([{"index":0,"name":"\"Q\"\u0001","memory_total_mib":1,"memory_free_mib":1,"memory_used_mib":1,)"
                 R"("memory_total_gib":0,"utilization_gpu_percent":null}])",
                 std::nullopt},
        ListCase{"used_from_infinite_total_and_free_is_null", "0, G, inf, inf, N/A\n1, H, inf, 5, N/A\n", false,
                 // infinity minus infinity is not a number: null, not 0
                 R"([{"index":0,"name":"G","memory_total_mib":null,"memory_free_mib":null,"memory_used_mib":null,)"
                 R"("memory_total_gib":null,"utilization_gpu_percent":null},)"
                 R"({"index":1,"name":"H","memory_total_mib":null,"memory_free_mib":5,"memory_used_mib":null,)"
                 R"("memory_total_gib":null,"utilization_gpu_percent":null}])",
                 std::nullopt},
        ListCase{"no_rows", "", true, "[]", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- the command against the nvidia-smi double -----------------------------

struct SmiRun {
  testing::EngineRun run;
  // One argument list for each logged call, in call order; empty if the double left no log.
  std::vector<nlohmann::json> calls;
};

// The scenario is JSON text for the double. The caller owns the directory and must keep it alive
// during the call, since both the scenario and the log live there.
SmiRun gpu_topo_with(const TempDir& dir, const std::string& scenario) {
  write_file(dir / "smi.json", scenario);
  RunSpec spec;
  // Being first on PATH, the double is found before an nvidia-smi installed on the test machine.
  spec.path_prepend = {testing::fakes_dir()};
  // Both paths lie in the test's own temporary directory, so tests running side by side do not mix
  // their logs.
  spec.env = {{"FAKE_NVIDIA_SMI_SCENARIO", (dir / "smi.json").string()},
              {"FAKE_NVIDIA_SMI_LOG", (dir / "smi.log").string()}};
  SmiRun out;
  out.run = testing::run_engine({"gpu", "topo"}, spec);
  // No log means no call was recorded. Leaving the list empty lets the caller's comparison report
  // that, where reading an absent file could fail first.
  if (std::filesystem::exists(dir / "smi.log")) {
    for (const auto& line : split_lines(testing::read_file(dir / "smi.log"))) {
      // The log holds one JSON object per line. An entry without "argv" would yield null here and
      // so fail the comparison in the test.
      out.calls.push_back(nlohmann::json::parse(line)["argv"]);
    }
  }
  return out;
}

// Braces around two plain strings build a JSON array, the same shape as a logged argument list.
const nlohmann::json kFullArgv = {std::string(kSmiFullQuery), std::string(kSmiFormat)};
const nlohmann::json kShortArgv = {smi_short_query(), std::string(kSmiFormat)};

TEST(GpuTopo, FullQueryResultIsExact) {
  TempDir dir;
  // In the raw string the \r\n pairs stay as JSON escapes; real line ends inside a JSON string
  // would be invalid. The second line has just two fields and must not show up in the result.
  auto r = gpu_topo_with(dir, R"({"rows": "0, NVIDIA H100, 612, 100, [N/A], 7 %, 550.54, 9.0\r\n1, short row\r\n"})");
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.run.out,
            R"({"ok":true,"version":"0.1.0","data":{"gpus":[{"index":0,"name":"NVIDIA H100",)"
            R"("memory_total_mib":612,"memory_free_mib":100,"memory_used_mib":512,"memory_total_gib":0.6,)"
            R"("utilization_gpu_percent":7,"compute_cap":"9.0"}],"driver_version":"550.54","source":"nvidia-smi"}})"
            "\n");
  // Exactly one call: a full query that succeeds must not be followed by the short one.
  EXPECT_EQ(r.calls, std::vector<nlohmann::json>{kFullArgv});
}

// The full query exits with 6, so the engine has to ask again without giving up. compute_cap is
// then null but still present, which keeps the keys the same whichever query answered.
TEST(GpuTopo, OldDriverFallsBackToTheShortQuery) {
  TempDir dir;
  auto r = gpu_topo_with(dir, R"({
    "rows": "0, NVIDIA V100, 16384, 16000, 384, 0, 470.1, 7.0\n1, NVIDIA V100, 16384, 16384, 0, 0, 470.1, 7.0\n",
    "full": {"exit": 6, "stderr": "Field \"compute_cap\" is not a valid field to query.\n"}})");
  ASSERT_TRUE(r.run.ok()) << r.run.out;
  EXPECT_EQ(r.run.out,
            R"({"ok":true,"version":"0.1.0","data":{"gpus":[)"
            R"({"index":0,"name":"NVIDIA V100","memory_total_mib":16384,"memory_free_mib":16000,"memory_used_mib":384,)"
            R"("memory_total_gib":16,"utilization_gpu_percent":0,"compute_cap":null},)"
            R"({"index":1,"name":"NVIDIA V100","memory_total_mib":16384,"memory_free_mib":16384,"memory_used_mib":0,)"
            R"("memory_total_gib":16,"utilization_gpu_percent":0,"compute_cap":null}],)"
            R"("driver_version":"470.1","source":"nvidia-smi"}})"
            "\n");
  // Order matters here: the full query is tried first, then the short one, once each.
  EXPECT_EQ(r.calls, (std::vector<nlohmann::json>{kFullArgv, kShortArgv}));
}

// A driver that fails both queries is reported as data: exit code 0, ok true, an empty list and an
// "error" text. driver_version is left out altogether in this shape.
TEST(GpuTopo, BothQueriesFailingIsStillSuccess) {
  TempDir dir;
  auto r = gpu_topo_with(dir, R"({"full": {"exit": 9, "stderr": "NVIDIA-SMI has failed\n"},
                                  "short": {"exit": 9, "stderr": "NVIDIA-SMI has failed\n"}})");
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.run.out,
            R"({"ok":true,"version":"0.1.0","data":{"gpus":[],"source":"nvidia-smi","error":"nvidia-smi exited non-zero"}})"
            "\n");
  EXPECT_EQ(r.calls, (std::vector<nlohmann::json>{kFullArgv, kShortArgv}));
}

// A query that ran but printed no row differs from a failed one: driver_version is present as null
// and there is no "error" key.
TEST(GpuTopo, OutputWithoutRowsGivesEmptyList) {
  TempDir dir;
  auto r = gpu_topo_with(dir, R"({"full": "No devices were found\n"})");
  EXPECT_EQ(r.run.out,
            R"({"ok":true,"version":"0.1.0","data":{"gpus":[],"driver_version":null,"source":"nvidia-smi"}})"
            "\n");
}

// Unlike a program that runs and fails, one that cannot be started makes the whole command fail
// with exit code 1.
TEST(GpuTopo, MissingProgramIsAnError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty-bin");
  RunSpec spec;
  // PATH names just an empty directory, so an nvidia-smi installed on the test machine cannot be
  // picked up.
  spec.env = {{"PATH", (dir / "empty-bin").string()}};
  auto run = testing::run_engine({"gpu", "topo"}, spec);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "nvidia_smi_unavailable");
  // Only this fragment is matched; the rest of the system's wording is left open.
  EXPECT_NE(run.error_message().find("os error"), std::string::npos) << run.error_message();
}

}  // namespace
}  // namespace kelv
