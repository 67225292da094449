/*
 * Checks how a host and port join for a URL: a host with colons gets square brackets, so fd00::5
 * and 8265 give [fd00::5]:8265, and one already in brackets is not wrapped twice.
 */
#include "core/host_port.hpp"

#include <iosfwd>

#include <gtest/gtest.h>

namespace kelv {
namespace {

struct HostPortCase {
  std::string label;
  std::string host;
  std::uint16_t port;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its label, not raw
// bytes.
void PrintTo(const HostPortCase& c, std::ostream* os) { *os << c.label; }

class HostPort : public ::testing::TestWithParam<HostPortCase> {};

TEST_P(HostPort, JoinsForAUrl) { EXPECT_EQ(host_port_text(GetParam().host, GetParam().port), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HostPort,
    ::testing::Values(HostPortCase{"ipv4", "10.0.0.5", 8265, "10.0.0.5:8265"},
                      HostPortCase{"name", "gpu-node-1", 80, "gpu-node-1:80"},
                      HostPortCase{"ipv6", "fd00::5", 8265, "[fd00::5]:8265"},
                      HostPortCase{"ipv6_loopback", "::1", 18000, "[::1]:18000"},
                      HostPortCase{"already_bracketed", "[fd00::5]", 8265, "[fd00::5]:8265"}));

}  // namespace
}  // namespace kelv
