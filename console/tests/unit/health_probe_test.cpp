// The program's own probe of the health address, for the built-in page:
// against real HTTP servers on 127.0.0.1.
#include "shell/health_probe.hpp"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv::console {
namespace {

using namespace std::chrono_literals;
using kelv::testing::HttpReply;
using kelv::testing::HttpRequest;
using kelv::testing::HttpTestServer;

struct ProbeCase {
  const char* name;
  std::function<HttpReply()> reply;
  int status;  // 0: no answer the page may be given
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeHealth : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeHealth, StatusOrNoAnswer) {
  const auto reply = GetParam().reply;
  HttpTestServer server([reply](const HttpRequest&) { return reply(); });
  // A short limit: only the server that never answers uses it up.
  const HealthAnswer answer = probe_health(server.url("/health"), 300ms);
  EXPECT_EQ(answer.status, GetParam().status) << answer.failure;
  EXPECT_EQ(answer.answered(), GetParam().status != 0);
  EXPECT_EQ(answer.failure.empty(), GetParam().status != 0) << answer.failure;
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().method, "GET");
  EXPECT_EQ(server.requests().front().target, "/health");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeHealth,
    ::testing::Values(
        ProbeCase{"healthy", [] { return HttpReply::text(200, "ok"); }, 200},
        ProbeCase{"no_content", [] { return HttpReply::empty(204); }, 204},
        ProbeCase{"unavailable", [] { return HttpReply::text(503, "starting"); }, 503},
        // Not followed: the page is told what the address itself answered.
        ProbeCase{"redirect",
                  [] { return HttpReply::empty(302).with_header("Location", "/ok"); }, 302},
        ProbeCase{"cut_in_status_line", [] { return HttpReply::close_mid_status_line(); }, 0},
        ProbeCase{"closed_without_reply", [] { return HttpReply::close_before_reply(); }, 0},
        ProbeCase{"not_http", [] { return HttpReply::raw("hello\r\n"); }, 0},
        ProbeCase{"informational",
                  [] { return HttpReply::raw("HTTP/1.1 101 Switching Protocols\r\n\r\n"); }, 0},
        ProbeCase{"beyond_599", [] { return HttpReply::raw("HTTP/1.1 999 Odd\r\n\r\n"); }, 0},
        ProbeCase{"never_answers", [] { return HttpReply::silence(); }, 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& probe) { return std::string(probe.param.name); });

TEST(ProbeHealthAddress, NothingListeningIsNoAnswerWithTheReason) {
  const int port = kelv::testing::unused_local_port();
  const HealthAnswer answer =
      probe_health("http://127.0.0.1:" + std::to_string(port) + "/health", 2s);
  EXPECT_FALSE(answer.answered());
  EXPECT_NE(answer.failure.find("Connection refused"), std::string::npos) << answer.failure;
}

TEST(ProbeHealthAddress, TheBuiltInPageAsksAboutTheFixedLocalAddress) {
  EXPECT_EQ(kBuiltinHealthUrl, "http://127.0.0.1:1235/health");
  EXPECT_EQ(kHealthProbeLimit, 30s);
}

}  // namespace
}  // namespace kelv::console
