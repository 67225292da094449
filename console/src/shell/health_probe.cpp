/*
 * Makes one HTTP probe and reduces its result to either a usable status or a failure text, never
 * both.
 */
#include "shell/health_probe.hpp"

#include <cstdint>

#include "net/http_client.hpp"

namespace kelv::console {

HealthAnswer probe_health(std::string_view url, std::chrono::milliseconds limit) {
  // A zero or negative limit becomes 1 ms; cast directly, a negative count would turn into a huge
  // unsigned timeout.
  const auto timeout_ms = static_cast<std::uint64_t>(limit.count() > 0 ? limit.count() : 1);
  auto probed = http_probe_status(url, timeout_ms);
  if (!probed) return HealthAnswer{0, probed.error().message};
  const int status = probed->status;
  if (status >= 200 && status <= 599) return HealthAnswer{status, ""};
  // The probe's own error text goes before the generic messages below.
  if (!probed->error.empty()) return HealthAnswer{0, probed->error};
  if (status == 0) return HealthAnswer{0, "no HTTP status in the reply"};
  return HealthAnswer{0, "unusable HTTP status " + std::to_string(status)};
}

}  // namespace kelv::console
