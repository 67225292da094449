// The backend stand-in of the window tests: an HTTP server on the console's
// default address 127.0.0.1:1235 that logs every request in order, answers
// "/health" with a status the test can change (no CORS header, as a backend
// that knows nothing of the desktop program), and serves a console page
// whose script reports what it sees back as "GET /report?...".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace kelv::testing {

inline constexpr std::uint16_t kConsolePort = 1235;

class BackendStandIn {
 public:
  // Starts listening at once.
  explicit BackendStandIn(int health_status = 200);

  void set_health_status(int status) { health_status_->store(status); }
  // The page served at `path` (any query); every other path but /health and
  // /report gets reporting_console_page(). Set before the console starts.
  void set_page(const std::string& path, std::string html);
  // `path` (any query) answers 302 to `location`. Set before the console starts.
  void set_redirect(const std::string& path, std::string location);

  // The request targets in arrival order ("/health", "/?desktop=1", ...).
  std::vector<std::string> targets() const;
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // Waits until a request with exactly this target arrived.
  bool wait_for_target(const std::string& target, std::chrono::milliseconds limit) const;
  std::size_t count_of(const std::string& target) const;

 private:
  std::shared_ptr<std::atomic<int>> health_status_;
  std::shared_ptr<std::map<std::string, std::string>> pages_;
  std::shared_ptr<std::map<std::string, std::string>> redirects_;
  HttpTestServer server_;
};

// The default console page: reports `typeof window.webkit` and its own path.
std::string reporting_console_page();

}  // namespace kelv::testing
