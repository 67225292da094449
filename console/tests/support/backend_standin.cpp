/*
 * Plays the backend on the console's port and lets a test read back which requests came in. The
 * handler answers the health path with the current status, the report path with an empty 204, and
 * other paths with a page set by the test or the default one. The default page's script requests
 * /report with what it sees, so the request log also carries the page's findings.
 */
#include "support/backend_standin.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "support/desktop_session.hpp"

namespace kelv::testing {

// The findings travel in the query, so the logged target is enough to read them: a page loaded at
// "/?desktop=1" reports at=%2F%3Fdesktop%3D1.
std::string reporting_console_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>console</title></head>"
         "<body><h1>web console</h1><script>"
         "fetch('/report?webkit=' + (typeof window.webkit) + '&at=' +"
         " encodeURIComponent(location.pathname + location.search));"
         "</script></body></html>";
}

namespace {

HttpTestServerOptions console_port_options() {
  HttpTestServerOptions options;
  options.host = "127.0.0.1";
  options.port = kConsolePort;
  options.lifetime = std::chrono::seconds(120);
  return options;
}

}  // namespace

// The handler captures copies of the shared pointers instead of `this`, so later changes to the
// status and pages reach it through the shared objects. Both members are declared before server_
// and are therefore set when the captures copy them.
BackendStandIn::BackendStandIn(int health_status)
    : health_status_(std::make_shared<std::atomic<int>>(health_status)),
      pages_(std::make_shared<std::map<std::string, std::string>>()),
      server_(
          [status = health_status_, pages = pages_](const HttpRequest& request) {
            if (request.path == "/health") {
              return HttpReply::text(status->load(), status->load() == 200 ? "ok" : "starting");
            }
            if (request.path == "/report") return HttpReply::empty(204);
            const auto page = pages->find(request.path);
            return HttpReply::text(200, page != pages->end() ? page->second : reporting_console_page(),
                                   "text/html; charset=utf-8");
          },
          console_port_options()) {}

void BackendStandIn::set_page(const std::string& path, std::string html) {
  // Set before the console is started; the handler reads the map unlocked.
  (*pages_)[path] = std::move(html);
}

std::vector<std::string> BackendStandIn::targets() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) out.push_back(request.target);
  return out;
}

bool BackendStandIn::wait_for_target(const std::string& target,
                                     std::chrono::milliseconds limit) const {
  return poll_until([&] { return count_of(target) > 0; }, limit);
}

// Compares the full target, query included: "/" does not count a request for "/?desktop=1",
// although the handler picks its page by path alone.
std::size_t BackendStandIn::count_of(const std::string& target) const {
  const auto all = targets();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), target));
}

}  // namespace kelv::testing
