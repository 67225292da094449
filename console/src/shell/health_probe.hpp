// The built-in page's probe of the local backend, made by the program for
// the page: one GET of the fixed health address, its status or why there is
// none. No GTK here; any thread may call it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelv::console {

// The address the built-in page asks about, whatever console URL was chosen.
inline constexpr std::string_view kBuiltinHealthUrl = "http://127.0.0.1:1235/health";
// A backend that accepts but never answers delays the page's next probe by
// this much at most (each of the connect, the send and the read).
inline constexpr std::chrono::milliseconds kHealthProbeLimit{30000};

struct HealthAnswer {
  int status = 0;       // 200..599 when the backend answered
  std::string failure;  // why there is no status (empty when there is one)

  bool answered() const { return status != 0; }
};

// GETs `url` once (no redirects followed, nothing cached). A reply whose
// status line does not parse, or whose status is outside 200..599, counts as
// no answer.
HealthAnswer probe_health(std::string_view url, std::chrono::milliseconds limit = kHealthProbeLimit);

}  // namespace kelv::console
