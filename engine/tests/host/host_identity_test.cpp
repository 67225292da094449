/*
 * Checks how a host's machine UUID and MAC addresses are read from files and reported as JSON.
 * Most tests lay out a small imitation of the file system with build_root in a temporary directory
 * and pass its path to host_identity_at, which gives either the JSON text or an error. The UUID is
 * settled before the MACs, so each of the two tables adds a valid entry for the other half and a
 * failure can come only from the half under test. The last tests run the real command, one of them
 * against the identity of the machine itself.
 */
#include "host/host_identity.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace kelv {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A file that exists but cannot be read as text: a directory in its place
// (opens, but every read fails; works even for root, who ignores modes).
constexpr const char* kUnreadable = "<unreadable>";

// The three UUID sources in the order they are tried. The paths must stay relative: joining a root
// with an absolute path drops the root, and the tests would then touch the real system.
constexpr const char* kDmi = "sys/class/dmi/id/product_uuid";
constexpr const char* kMachineId = "etc/machine-id";
constexpr const char* kDbus = "var/lib/dbus/machine-id";

// Keys are paths below root, values are file contents. An empty map creates nothing, which is how
// the cases without files are made.
void build_root(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    // This compares the text, not the pointer, so a file holding exactly this marker cannot be
    // built.
    if (content == kUnreadable) {
      fs::create_directories(root / rel);
    } else {
      write_file(root / rel, content);
    }
  }
}

// Gives the path relative to the root, ready to be a key for build_root.
std::string net(const std::string& interface_name) { return "sys/class/net/" + interface_name + "/address"; }

// ---- machine UUID ----------------------------------------------------------

struct UuidCase {
  const char* label;
  std::map<std::string, std::string> files;
  std::optional<std::string> uuid;  // absent: machine_uuid_unavailable
  // Compared only when a UUID is expected; the failing cases leave it empty.
  std::string source;
};

void PrintTo(const UuidCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class MachineUuid : public ::testing::TestWithParam<UuidCase> {};

TEST_P(MachineUuid, FirstAcceptedSourceWins) {
  const UuidCase& c = GetParam();
  TempDir dir;
  auto files = c.files;
  // A usable address for eth0, so that a missing MAC cannot be the cause of an error in this
  // table.
  files[net("eth0")] = "02:00:00:00:00:01\n";
  build_root(dir.path(), files);

  auto r = host_identity_at(dir.path());
  if (!c.uuid) {
    // The message dereferences the result only if the check fails, that is, when there is a result
    // to show.
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().code, "machine_uuid_unavailable");
    EXPECT_EQ(r.error().message, "host machine UUID is unavailable");
    // There is no JSON to parse after an error.
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().code;
  auto data = nlohmann::json::parse(*r);
  EXPECT_EQ(data["machine_uuid"], *c.uuid);
  EXPECT_EQ(data["machine_uuid_source"], c.source);
}

// The same 32 digits in two spellings: kUpperDmi is an input, kGrouped the lower-case 8-4-4-4-12
// form that most regrouped cases must end in.
const std::string kUpperDmi = "4C4C4544-0042-3510-8048-B4C04F4D3732";
const std::string kGrouped = "4c4c4544-0042-3510-8048-b4c04f4d3732";

// Outer space is trimmed first, then braces at either end in any number or direction, so "{ abc }"
// keeps its inner spaces. The result is lower-cased. 32 hex digits are regrouped when the text is
// 32 bytes long, or 36 with some separator between the groups; at 33 or 35 bytes the layout stays
// as written. A source is passed over when it is unreadable, blank, invalid UTF-8, longer than 128
// bytes, or a word like "Unknown" or "NONE" in any case. The bytes e3 80 80 are an ideographic
// space, so that file counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Table, MachineUuid,
    ::testing::Values(
        UuidCase{"dmi_upper_case_dashes", {{kDmi, kUpperDmi + "\n"}, {kMachineId, "ffffffffffffffffffffffffffffffff"}},
                 kGrouped, "dmi_product_uuid"},
        UuidCase{"dmi_unreadable_falls_to_machine_id",
                 {{kDmi, kUnreadable}, {kMachineId, "4c4c4544004235108048b4c04f4d3732\n"}}, kGrouped,
                 "etc_machine_id"},
        // 32 digits in 33 bytes: not regrouped, kept as written.
        UuidCase{"32_digits_in_33_bytes_kept", {{kMachineId, "4C4C454400423510 8048b4c04f4d3732"}},
                 std::string("4c4c454400423510 8048b4c04f4d3732"), "etc_machine_id"},
        UuidCase{"machine_id_plain", {{kMachineId, "4C4C4544004235108048B4C04F4D3732\n"}}, kGrouped,
                 "etc_machine_id"},
        UuidCase{"machine_id_braced", {{kMachineId, "{{4c4c4544004235108048B4C04F4D3732}}"}}, kGrouped,
                 "etc_machine_id"},
        UuidCase{"braces_reversed", {{kMachineId, "}4c4c4544004235108048b4c04f4d3732{"}}, kGrouped,
                 "etc_machine_id"},
        UuidCase{"space_inside_braces_stays", {{kMachineId, "{ abc }"}}, std::string(" abc "), "etc_machine_id"},
        UuidCase{"other_separators_regrouped", {{kMachineId, "4c4c4544_0042_3510_8048_b4c04f4d3732"}}, kGrouped,
                 "etc_machine_id"},
        UuidCase{"35_bytes_kept", {{kMachineId, "4c4c4544-0042-3510-8048b4c04f4d3732"}},
                 std::string("4c4c4544-0042-3510-8048b4c04f4d3732"), "etc_machine_id"},
        UuidCase{"rejected_words_move_on",
                 {{kDmi, "Unknown"}, {kMachineId, " NONE \n"}, {kDbus, "4c4c4544004235108048b4c04f4d3732"}},
                 kGrouped, "dbus_machine_id"},
        UuidCase{"not_settable_stands", {{kDmi, "Not Settable"}, {kMachineId, "x"}}, std::string("not settable"),
                 "dmi_product_uuid"},
        UuidCase{"all_zero_accepted", {{kDmi, "00000000-0000-0000-0000-000000000000"}},
                 std::string("00000000-0000-0000-0000-000000000000"), "dmi_product_uuid"},
        UuidCase{"128_bytes_accepted", {{kDmi, std::string(128, 'z')}}, std::string(128, 'z'), "dmi_product_uuid"},
        UuidCase{"129_bytes_rejected", {{kDmi, std::string(129, 'z')}, {kMachineId, "m"}}, std::string("m"),
                 "etc_machine_id"},
        UuidCase{"invalid_utf8_rejected", {{kDmi, "\xff\xfe"}, {kMachineId, "m"}}, std::string("m"), "etc_machine_id"},
        UuidCase{"blank_and_braces_only_rejected", {{kDmi, " \n\t"}, {kMachineId, "{}"}, {kDbus, "\xe3\x80\x80"}},
                 std::nullopt, ""},
        UuidCase{"no_files", {}, std::nullopt, ""}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// ---- MAC candidates -------------------------------------------------------

struct MacCase {
  const char* label;
  // Paths below the root and their contents; the test adds the machine-id itself.
  std::map<std::string, std::string> files;
  // An empty list means the call must fail with primary_mac_unavailable.
  std::vector<std::pair<std::string, std::string>> expected;  // (mac, interface) in order
};

void PrintTo(const MacCase& c, std::ostream* os) { *os << (c.label != nullptr ? c.label : "(null)"); }

class MacCandidates : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacCandidates, FilteredAndSorted) {
  const MacCase& c = GetParam();
  TempDir dir;
  auto files = c.files;
  // Without a valid machine-id the UUID error would come first and hide the MAC result.
  files[kMachineId] = "4c4c4544004235108048b4c04f4d3732";
  build_root(dir.path(), files);

  auto r = host_identity_at(dir.path());
  if (c.expected.empty()) {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().code, "primary_mac_unavailable");
    EXPECT_EQ(r.error().message, "host primary MAC is unavailable");
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().code;
  auto data = nlohmann::json::parse(*r);
  std::vector<std::pair<std::string, std::string>> got;
  // The array order is kept, so the comparison below checks sorting as well as filtering.
  for (const auto& m : data["mac_candidates"]) got.emplace_back(m["mac"], m["interface"]);
  EXPECT_EQ(got, c.expected);
  // The primary MAC is by rule the first candidate. front() needs a non-empty list, which the
  // early return above ensures.
  EXPECT_EQ(data["primary_mac"], c.expected.front().first);
}

// Names such as br-x, docker0, veth9 and virbr0 come after the physical ones, and within each
// group the name decides, not the address: veth9 ends in 09 yet follows docker0 with 0d. A name
// that is a prefix of another sorts first, so eth1 precedes eth10. Separators do not matter as
// long as 12 hex digits remain: "aabb.cc0d-eeff" is split again into six pairs. The 20-byte ib0
// address and the 5-byte short0 one are dropped. "lo" is matched as a whole name, since lo0 is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Table, MacCandidates,
    ::testing::Values(
        MacCase{"physical_before_virtual_then_by_name",
                {{net("veth9"), "02:00:00:00:00:09"},
                 {net("eno2"), "02:00:00:00:00:02"},
                 {net("docker0"), "02:00:00:00:00:0d"},
                 {net("eno1"), "02:00:00:00:00:01"},
                 {net("virbr0"), "02:00:00:00:00:0b"},
                 {net("br-x"), "02:00:00:00:00:0a"},
                 {net("enp1s0"), "02:00:00:00:00:03"}},
                {{"02:00:00:00:00:01", "eno1"},
                 {"02:00:00:00:00:02", "eno2"},
                 {"02:00:00:00:00:03", "enp1s0"},
                 {"02:00:00:00:00:0a", "br-x"},
                 {"02:00:00:00:00:0d", "docker0"},
                 {"02:00:00:00:00:09", "veth9"},
                 {"02:00:00:00:00:0b", "virbr0"}}},
        MacCase{"shorter_name_first", {{net("eth10"), "02:00:00:00:00:10"}, {net("eth1"), "02:00:00:00:00:01"}},
                {{"02:00:00:00:00:01", "eth1"}, {"02:00:00:00:00:10", "eth10"}}},
        MacCase{"upper_case_reported_lower", {{net("eno1"), "AA:BB:CC:0D:EE:FF\n"}}, {{"aa:bb:cc:0d:ee:ff", "eno1"}}},
        MacCase{"separators_dropped", {{net("eno1"), "aabb.cc0d-eeff"}}, {{"aa:bb:cc:0d:ee:ff", "eno1"}}},
        MacCase{"unusable_addresses_skipped",
                {{net("lo"), "02:00:00:00:00:99"},
                 {net("zero0"), "00:00:00:00:00:00"},
                 {net("ib0"), "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de"},
                 {net("short0"), "02:00:00:00:00"},
                 {net("blank0"), "\n"},
                 {net("bad0"), kUnreadable},
                 {"sys/class/net/noaddr0/other", "x"},
                 {net("lo0"), "02:00:00:00:00:42"}},
                {{"02:00:00:00:00:42", "lo0"}}},
        MacCase{"only_unusable", {{net("lo"), "02:00:00:00:00:99"}, {net("zero0"), "00:00:00:00:00:00"}}, {}},
        MacCase{"no_interface_directory", {}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(HostIdentity, DuplicateAddressKeepsTheFirstListedInterface) {
  TempDir dir;
  build_root(dir.path(), {{kMachineId, "m"},
                          {net("br-1a2b"), "02:00:00:00:00:01"},
                          {net("eno1"), "02:00:00:00:00:01"},
                          {net("eno2"), "02:00:00:00:00:02"}});
  // Calls the lister directly on the interface directory, so the UUID plays no part and the
  // results are structs, not JSON.
  auto macs = mac_candidates(dir.path() / "sys/class/net");
  // Three interfaces share two addresses, so one entry has to go.
  ASSERT_EQ(macs.size(), 2u);
  // The directory listing order decides which of the two keeps the address.
  auto shared = std::find_if(macs.begin(), macs.end(), [](const auto& m) { return m.mac == "02:00:00:00:00:01"; });
  ASSERT_NE(shared, macs.end());
  // Directory iteration has no specified order, so either name is a correct answer and a fixed one
  // would make the test depend on the file system.
  EXPECT_TRUE(shared->interface_name == "eno1" || shared->interface_name == "br-1a2b") << shared->interface_name;
  EXPECT_EQ(std::count_if(macs.begin(), macs.end(), [](const auto& m) { return m.mac == "02:00:00:00:00:01"; }), 1);
}

// Pins the whole text, including key order. docker0 sorts before eno1 by name, yet eno1 must come
// first and supply primary_mac because it is physical; lo is left out.
TEST(HostIdentity, ResultTextIsExact) {
  TempDir dir;
  build_root(dir.path(), {{kMachineId, "4C4C4544004235108048B4C04F4D3732\n"},
                          {net("docker0"), "02:42:ac:11:00:01\n"},
                          {net("eno1"), "3c:ec:ef:00:11:22\n"},
                          {net("lo"), "00:00:00:00:00:00\n"}});
  auto r = host_identity_at(dir.path());
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(*r,
            R"({"machine_uuid":"4c4c4544-0042-3510-8048-b4c04f4d3732","machine_uuid_source":"etc_machine_id",)"
            R"("primary_mac":"3c:ec:ef:00:11:22","primary_mac_source":"sysfs","mac_candidates":[)"
            R"({"mac":"3c:ec:ef:00:11:22","interface":"eno1","source":"sysfs"},)"
            R"({"mac":"02:42:ac:11:00:01","interface":"docker0","source":"sysfs"}],"source":"kelv-engine"})");
}

// The empty root lacks both a UUID and a MAC, so the code returned shows which is looked up first.
TEST(HostIdentity, UuidErrorComesBeforeMacError) {
  TempDir dir;
  auto r = host_identity_at(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "machine_uuid_unavailable");
}

TEST(HostIdentity, ReadTrimmedTrimsUnicodeSpace) {
  TempDir dir;
  // The leading bytes e2 80 83 are an em space, which trimming limited to ASCII would leave in
  // place.
  write_file(dir / "f", "\xe2\x80\x83 value\t\n");
  EXPECT_EQ(read_trimmed(dir / "f"), "value");
  // An absent file gives nullopt, not an empty string.
  EXPECT_EQ(read_trimmed(dir / "absent"), std::nullopt);
}

TEST(HostIdentity, CommandOnThisMachineGivesOrderedKeys) {
  auto run = testing::run_engine({"host", "identity"});
  // Containers and some virtual machines may lack these files. Just the two identity errors lead
  // to a skip; another failure still reaches the assertion below.
  if (!run.ok() && (run.error_code() == "machine_uuid_unavailable" || run.error_code() == "primary_mac_unavailable")) {
    GTEST_SKIP() << "this machine has no usable identity: " << run.error_code();
  }
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0);
  auto lines = split_lines(run.out);
  // The output must be a single line, which is then parsed as the whole envelope.
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys as written. Plain nlohmann::json sorts them by name, and the order
  // checks below would then say nothing about the real output.
  auto envelope = nlohmann::ordered_json::parse(lines[0]);
  const auto& data = envelope["data"];
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_uuid", "machine_uuid_source", "primary_mac", "primary_mac_source",
                                            "mac_candidates", "source"}));
  EXPECT_EQ(data["source"], "kelv-engine");
  EXPECT_EQ(data["primary_mac_source"], "sysfs");
  // This must stop the test, because indexing element 0 of an empty const array is undefined.
  ASSERT_FALSE(data["mac_candidates"].empty());
  EXPECT_EQ(data["mac_candidates"][0]["mac"], data["primary_mac"]);
  for (const auto& m : data["mac_candidates"]) {
    std::vector<std::string> mkeys;
    for (const auto& item : m.items()) mkeys.push_back(item.key());
    EXPECT_EQ(mkeys, (std::vector<std::string>{"mac", "interface", "source"}));
    // Six pairs of digits and five colons: 12 + 5 = 17.
    EXPECT_EQ(m["mac"].get<std::string>().size(), 17u);
  }
}

// The error must be invalid_args even on a machine without a usable identity, so the extra word
// has to be refused before a lookup error can be reported.
TEST(HostIdentity, ExtraWordIsRefusedByTheFrame) {
  auto run = testing::run_engine({"host", "identity", "--x"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_code(), "invalid_args");
}

}  // namespace
}  // namespace kelv
