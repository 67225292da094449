#include "shell/console_url.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kelv::console {
namespace {

struct MarkerCase {
  const char* name;
  std::string input;
  std::string expected;
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class WithDesktopMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(WithDesktopMarker, AddsTheMarkerOnce) {
  EXPECT_EQ(with_desktop_marker(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithDesktopMarker,
    ::testing::Values(
        MarkerCase{"plain", "http://127.0.0.1:1235/", "http://127.0.0.1:1235/?desktop=1"},
        MarkerCase{"query", "http://127.0.0.1:1235/?lang=zh",
                   "http://127.0.0.1:1235/?lang=zh&desktop=1"},
        MarkerCase{"fragment", "http://127.0.0.1:1235/#/models",
                   "http://127.0.0.1:1235/?desktop=1#/models"},
        MarkerCase{"query_in_fragment", "http://127.0.0.1:1235/?x=1#a?b",
                   "http://127.0.0.1:1235/?x=1&desktop=1#a?b"},
        MarkerCase{"marker_text_inside", "http://127.0.0.1:1235/?desktop=10",
                   "http://127.0.0.1:1235/?desktop=10"},
        MarkerCase{"already_marked", "http://127.0.0.1:1235/?desktop=1",
                   "http://127.0.0.1:1235/?desktop=1"},
        MarkerCase{"trimmed", " \t http://h:1/x \n", "http://h:1/x?desktop=1"},
        MarkerCase{"unicode_blank_trimmed", "\u3000http://h/\u00a0", "http://h/?desktop=1"},
        MarkerCase{"empty", "", "http://127.0.0.1:1235/?desktop=1"},
        MarkerCase{"blank", "  \t\n", "http://127.0.0.1:1235/?desktop=1"},
        MarkerCase{"not_a_url_still_marked", "hello", "hello?desktop=1"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct HostPortCase {
  const char* name;
  std::string url;
  std::optional<HostPort> expected;
};
void PrintTo(const HostPortCase& c, std::ostream* os) { *os << c.name; }

class ParseHostPort : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(ParseHostPort, ReadsHostAndPort) {
  EXPECT_EQ(parse_host_port(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseHostPort,
    ::testing::Values(
        HostPortCase{"ipv4_port", "http://10.0.0.5:8080/", HostPort{"10.0.0.5", 8080}},
        HostPortCase{"userinfo", "http://admin:secret@10.0.0.5:8080/x",
                     HostPort{"10.0.0.5", 8080}},
        HostPortCase{"userinfo_last_at", "http://a@b@10.0.0.5:8080/", HostPort{"10.0.0.5", 8080}},
        HostPortCase{"ipv6_brackets", "http://[::1]:1235/", HostPort{"[::1]", 1235}},
        HostPortCase{"ipv6_default_port", "http://[::1]/", HostPort{"[::1]", 80}},
        HostPortCase{"http_default", "http://10.0.0.5/", HostPort{"10.0.0.5", 80}},
        HostPortCase{"https_default", "https://10.0.0.5/", HostPort{"10.0.0.5", 443}},
        HostPortCase{"no_path", "http://localhost:1235", HostPort{"localhost", 1235}},
        HostPortCase{"query_ends_host", "http://h:81?x=/", HostPort{"h", 81}},
        HostPortCase{"fragment_ends_host", "http://h#x", HostPort{"h", 80}},
        HostPortCase{"case_kept", "http://LocalHost:9/", HostPort{"LocalHost", 9}},
        HostPortCase{"port_plus", "http://h:+81/", HostPort{"h", 81}},
        HostPortCase{"port_zero", "http://h:0/", HostPort{"h", 0}},
        HostPortCase{"port_max", "http://h:65535/", HostPort{"h", 65535}},
        HostPortCase{"port_too_big", "http://10.0.0.5:99999/", HostPort{"10.0.0.5:99999", 80}},
        HostPortCase{"port_not_digits", "http://h:8a/", HostPort{"h:8a", 80}},
        HostPortCase{"port_empty", "http://h:/", HostPort{"h:", 80}},
        HostPortCase{"only_port", "http://8080/", std::nullopt},
        HostPortCase{"only_port_plus", "http://+8080/", std::nullopt},
        HostPortCase{"empty_host", "http:///x", HostPort{"", 80}},
        HostPortCase{"upper_scheme", "HTTP://h/", std::nullopt},
        HostPortCase{"ftp", "ftp://h/", std::nullopt},
        HostPortCase{"no_scheme", "127.0.0.1:1235", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct ChoiceCase {
  const char* name;
  std::optional<std::string> raw;
  std::string expected;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChooseConsoleUrl : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseConsoleUrl, FromTheEnvironmentValue) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_console_url(c.raw ? c.raw->c_str() : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseConsoleUrl,
    ::testing::Values(
        ChoiceCase{"unset", std::nullopt, "http://127.0.0.1:1235/?desktop=1"},
        ChoiceCase{"empty", "", "http://127.0.0.1:1235/?desktop=1"},
        ChoiceCase{"blank", " \t ", "http://127.0.0.1:1235/?desktop=1"},
        ChoiceCase{"trimmed_and_marked", "  http://10.0.0.5:8080/console  ",
                   "http://10.0.0.5:8080/console?desktop=1"},
        ChoiceCase{"invalid_utf8", "http://10.0.0.5/\xff\xfe", "http://127.0.0.1:1235/?desktop=1"},
        ChoiceCase{"marked_kept", "http://h/?desktop=1#x", "http://h/?desktop=1#x"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kelv::console
