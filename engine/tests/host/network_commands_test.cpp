// `http check` and `net port-open` through the built program, against
// servers and ports on the loopback interface.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/options.hpp"
#include "host/network_commands.hpp"
#include "support/http_test_server.hpp"
#include "support/test_support.hpp"

namespace kelv::testing {
namespace {

// Pins down what the two probes print: a target that refuses, stays silent or does not resolve
// still counts as a command that worked, with the failure told inside the data object, while bad
// arguments give exit code 1 and an error code. Tests start a local server or pick an unused port,
// hand its number to run_engine, then compare the JSON, either whole through data_text or field by
// field. One test calls the command functions directly with a fixed resolver, so the address order
// does not depend on the machine. The expected error texts carry Linux error numbers.
const std::string kRefused = "Connection refused (os error 111)";

// The data object exactly as printed (key order included).
std::string data_text(const EngineRun& run) {
  const std::string prefix = "{\"ok\":true,\"version\":\"0.1.0\",\"data\":";
  // Output of another shape, such as an error reply, is returned whole, so the failed comparison
  // shows what was really printed. The size check also keeps the subtraction below from wrapping
  // round.
  if (run.out.rfind(prefix, 0) != 0 || run.out.size() < prefix.size() + 2) return run.out;
  return run.out.substr(prefix.size(), run.out.size() - prefix.size() - 2);  // "}\n"
}

// Here `ok` is the verdict inside the data object, not the outer one: 301 and 204 count as
// healthy, 404 and 503 do not.
struct CheckCase {
  const char* name;
  HttpReply reply;
  bool ok;
  int status;
};

TEST(HttpCheckCommand, ReportsTheProbedStatus) {
  const std::vector<CheckCase> cases = {
      {"redirect", HttpReply::text(301, "").with_header("Location", "/elsewhere"), true, 301},
      {"no content", HttpReply::empty(204), true, 204},
      {"not found", HttpReply::text(404, "no"), false, 404},
      {"server error", HttpReply::text(503, "busy"), false, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into the handler, which gives out a fresh copy for each request.
    HttpTestServer server([reply = c.reply](const HttpRequest&) { return reply; });
    const std::string url = server.url("/health?full=1");
    auto run = run_engine({"http", "check", "--url", url});
    // The exit code is 0 even for 404 and 503, because the probe itself did its work.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(data_text(run), "{\"url\":\"" + url + "\",\"ok\":" + (c.ok ? "true" : "false") +
                                  ",\"status_code\":" + std::to_string(c.status) +
                                  ",\"host\":\"127.0.0.1\",\"port\":" +
                                  std::to_string(server.port()) +
                                  ",\"path\":\"/health?full=1\",\"error\":\"\"}");
    // Exactly one request shows that the redirect to /elsewhere was reported and not followed. It
    // is an ASSERT because the next line reads element 0.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
  }
}

TEST(HttpCheckCommand, UnreachableTargetsAreData) {
  const int port = unused_local_port();
  auto refused = run_engine({"http", "check", "--url=http://127.0.0.1:" + std::to_string(port)});
  // The outer ok means the command ran; the inner one, checked next, tells whether the target
  // answered well.
  ASSERT_TRUE(refused.ok()) << refused.out;
  EXPECT_EQ(refused.data()["ok"], false);
  EXPECT_EQ(refused.data()["status_code"], 0);
  EXPECT_EQ(refused.data()["error"], kRefused);
  // A URL without a path is reported with "/".
  EXPECT_EQ(refused.data()["path"], "/");
  EXPECT_EQ(refused.data()["port"], port);

  // This server takes the connection but sends no reply, so the limit runs out while waiting for
  // the response, which gives error 11 rather than a connect error.
  HttpTestServer silent([](const HttpRequest&) { return HttpReply::silence(); });
  auto timed_out = run_engine({"http", "check", "--url", silent.url("/"), "--timeout-ms", "100"});
  ASSERT_TRUE(timed_out.ok()) << timed_out.out;
  EXPECT_EQ(timed_out.data()["ok"], false);
  EXPECT_EQ(timed_out.data()["error"], "Resource temporarily unavailable (os error 11)");
}

TEST(HttpCheckCommand, TimeoutIsDefaultedAndClamped) {
  HttpTestServer server;
  // A zero time-out would be refused by the socket layer; the clamp makes it 50.
  for (const std::string value : {"0", "10", "abc", "", "+200"}) {
    SCOPED_TRACE(value);
    // 50 ms is short on a loaded machine: a time-out (never any other error)
    // is tried again a few times.
    auto run = run_engine({"http", "check", "--url", server.url("/"), "--timeout-ms", value});
    // At most six runs in all. run.ok() is tested before data() is read, and any other error
    // leaves the loop at once to fail below.
    for (int again = 0; again < 5 && run.ok() && run.data()["error"] == "Resource temporarily unavailable (os error 11)";
         ++again) {
      run = run_engine({"http", "check", "--url", server.url("/"), "--timeout-ms", value});
    }
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["ok"], true);
    EXPECT_EQ(run.data()["error"], "");
  }
}

TEST(HttpCheckCommand, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string code;
    std::string message;
  };
  // These are refused as arguments, unlike an unreachable target. 99999 lies above the highest
  // port, 65535, and the CR LF in the last URL would otherwise end the request line and begin a
  // header of its own.
  const std::vector<Case> cases = {
      {{"http", "check"}, "missing_url", "--url is required"},
      {{"http", "check", "--timeout-ms", "100"}, "missing_url", "--url is required"},
      {{"http", "check", "--url", "https://127.0.0.1/"}, "unsupported_url",
       "only http:// URLs are supported"},
      {{"http", "check", "--url", "http:///health"}, "invalid_url", "missing host"},
      {{"http", "check", "--url", "http://127.0.0.1:99999/"}, "invalid_url", "invalid port"},
      {{"http", "check", "--url", "http://127.0.0.1:1/x\r\nHost: other"}, "invalid_url",
       "url must not contain spaces or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    auto run = run_engine(c.words);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error_code(), c.code);
    EXPECT_EQ(run.error_message(), c.message);
  }
}

TEST(NetPortOpenCommand, ListeningAndUnusedPorts) {
  HttpTestServer server;
  auto open = run_engine({"net", "port-open", "--port", std::to_string(server.port())});
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_EQ(data_text(open), "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) +
                                 ",\"open\":true,\"timeout_ms\":500}");

  const int unused = unused_local_port();
  auto closed = run_engine({"net", "port-open", "--host", "127.0.0.1", "--port=" +
                                                                          std::to_string(unused)});
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_EQ(data_text(closed), "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(unused) +
                                   ",\"open\":false,\"timeout_ms\":500}");
}

TEST(NetPortOpenCommand, TimeoutIsDefaultedAndClamped) {
  // A refused connection returns at once, so even the 10000 ms case does not wait for its limit.
  const std::string port = std::to_string(unused_local_port());
  struct Case {
    std::string value;
    int expected;
  };
  // Numbers are held to 50..10000, so 49 becomes 50 and 20000 becomes 10000. Text that is not a
  // number falls back to 500, and a leading plus sign is accepted.
  for (const auto& c : std::vector<Case>{{"0", 50}, {"49", 50}, {"20000", 10000}, {"abc", 500},
                                         {"", 500}, {"+750", 750}}) {
    SCOPED_TRACE(c.value);
    auto run = run_engine({"net", "port-open", "--port", port, "--timeout-ms", c.value});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["timeout_ms"], c.expected);
    EXPECT_EQ(run.data()["open"], false);
  }
}

TEST(NetPortOpenCommand, InvalidPortsCountAsMissing) {
  // Out of range, not a number, empty, negative and without a value all end in the same error as
  // no --port at all.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"net", "port-open"},
           {"net", "port-open", "--port", "70000"},
           {"net", "port-open", "--port", "http"},
           {"net", "port-open", "--port", ""},
           {"net", "port-open", "--port=-1"},
           {"net", "port-open", "--port"}}) {
    SCOPED_TRACE(words.back());
    auto run = run_engine(words);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.error_code(), "missing_port");
    EXPECT_EQ(run.error_message(), "--port is required");
  }
}

TEST(NetPortOpenCommand, Ipv6Loopback) {
  HttpTestServerOptions options;
  options.host = "::1";
  // Declared outside the try block so that the server is still listening when the loop below
  // connects.
  std::unique_ptr<HttpTestServer> server;
  try {
    server = std::make_unique<HttpTestServer>(HttpHandler{}, options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  // The bare and the bracketed form both connect, and the host is printed as it was given.
  for (const std::string host : {"::1", "[::1]"}) {
    auto run = run_engine({"net", "port-open", "--host", host, "--port",
                           std::to_string(server->port())});
    ASSERT_TRUE(run.ok()) << run.out;
    EXPECT_EQ(run.data()["host"], host);
    EXPECT_EQ(run.data()["open"], true);
  }
}

// Every resolved address is tried in turn: a name listing ::1 before
// 127.0.0.1 is open when only the IPv4 listener exists.
TEST(NetPortOpenCommand, TriesEveryResolvedAddress) {
  if (!kelv::testing::localhost_lists_ipv6_before_ipv4()) {
    GTEST_SKIP() << "localhost does not list ::1 before 127.0.0.1 here";
  }
  HttpTestServer server;
  auto run = run_engine(
      {"net", "port-open", "--host", "localhost", "--port", std::to_string(server.port())});
  ASSERT_TRUE(run.ok()) << run.out;
  EXPECT_EQ(run.data()["open"], true);
}

// The same rules with the address lists handed in, so they hold wherever
// the tests run: the port test and the HTTP check both try every address
// in turn. Only 127.0.0.1 listens; 127.0.0.2 refuses.
TEST(AddressLists, PortOpenAndHttpCheckTryEveryAddress) {
  HttpTestServer server;
  const std::string port = std::to_string(server.port());
  // The commands are called without the program around them, so the options hold no command words.
  // The name some.name needs no lookup, since the resolver supplies the addresses.
  const Options port_options{"--host", "some.name", "--port", port, "--timeout-ms", "2000"};
  const Options check_options{"--url", "http://some.name:" + port + "/health", "--timeout-ms", "2000"};
  struct Case {
    std::vector<std::string> addresses;
    bool open;
    bool http_ok;
    std::string http_error;
  };
  // A refusal followed by a success leaves no error behind. When no address works, the HTTP check
  // says why, but the port test only reports open as false.
  const Case cases[] = {
      {{"127.0.0.2", "127.0.0.1"}, true, true, ""},
      {{"127.0.0.1", "127.0.0.2"}, true, true, ""},
      {{"127.0.0.2"}, false, false, kRefused},
      {{}, false, false, "no address resolved"},
  };
  for (const auto& c : cases) {
    // front() must not be called on the empty list of the last case.
    SCOPED_TRACE(c.addresses.empty() ? std::string("none") : c.addresses.front());
    const AddressResolver resolve = fixed_addresses(c.addresses);
    auto open = net_port_open_command(port_options, resolve);
    ASSERT_TRUE(open.ok());
    // The command returns the data object alone, without the outer ok and version that the program
    // prints.
    EXPECT_EQ(*open, "{\"host\":\"some.name\",\"port\":" + port + ",\"open\":" + (c.open ? "true" : "false") +
                         ",\"timeout_ms\":2000}");
    auto check = http_check_command(check_options, resolve);
    ASSERT_TRUE(check.ok());
    const auto data = nlohmann::json::parse(*check);
    EXPECT_EQ(data["ok"], c.http_ok);
    // 200 is what the default server answers; 0 stands for no response at all.
    EXPECT_EQ(data["status_code"], c.http_ok ? 200 : 0);
    EXPECT_EQ(data["error"], c.http_error);
  }
}

TEST(AddressLists, AListenerThatNeverAnswersTimesOut) {
  FullBacklogListener listener;
  // With room left in the queue the connection would succeed, and the port would rightly be
  // reported open.
  if (!listener.full()) GTEST_SKIP() << "the listen queue did not fill here";
  const std::string port = std::to_string(listener.port());
  auto open = run_engine({"net", "port-open", "--port", port, "--timeout-ms", "200"});
  ASSERT_TRUE(open.ok()) << open.out;
  EXPECT_EQ(open.data()["open"], false);
  auto check = run_engine({"http", "check", "--url", "http://127.0.0.1:" + port + "/", "--timeout-ms", "200"});
  ASSERT_TRUE(check.ok()) << check.out;
  EXPECT_EQ(check.data()["status_code"], 0);
  // Here the limit runs out while connecting, so the text differs from the one for a server that
  // accepts and then stays silent.
  EXPECT_EQ(check.data()["error"], "connection timed out");
}

}  // namespace
}  // namespace kelv::testing
