// The mock chat-completions server as a program, for the scripts under
// bench/. It listens on 127.0.0.1, writes its port to --port-file, serves
// until SIGTERM/SIGINT or --lifetime-secs, then prints one JSON line with the
// requests it saw and the most it had in flight at once.
//
//   mock_openai_server --port-file F [--first-token-ms N] [--gap-ms N]
//                      [--tokens N] [--role-first] [--no-usage] [--lifetime-secs N]
//                      [--framing chunked|length|close] [--keep-open]
//                      [--endless events|line|chunk|header-line|headers|plain-body]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/mock_openai_server.hpp"

namespace {

// Takes `i` by reference and moves it onto the value, so that the ++i of the caller's loop goes on
// to the next option. A missing value ends the program with status 2; text that does not start
// with a number reads as 0.
long number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a value\n", argv[i]);
    std::exit(2);
  }
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  using kelv::testing::MockChatScript;
  using kelv::testing::MockOpenAiServer;
  MockChatScript script;
  std::string port_file;
  long lifetime_secs = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Without a value after it, this option matches no branch and ends up in the unknown-option
    // message below, as do --endless and --framing.
    if (word == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (word == "--first-token-ms") {
      script.first_token_delay = std::chrono::milliseconds(number_after(i, argc, argv));
    } else if (word == "--gap-ms") {
      script.chunk_gap = std::chrono::milliseconds(number_after(i, argc, argv));
    } else if (word == "--tokens") {
      script.tokens = static_cast<int>(number_after(i, argc, argv));
    } else if (word == "--lifetime-secs") {
      lifetime_secs = number_after(i, argc, argv);
    } else if (word == "--role-first") {
      script.role_delta_first = true;
    } else if (word == "--no-usage") {
      script.usage.reset();
    } else if (word == "--endless" && i + 1 < argc) {
      using Endless = MockChatScript::Endless;
      const std::string kind = argv[++i];
      // The mode replaces the normal reply altogether, so --tokens, --gap-ms, --framing and the
      // other reply options have no effect together with --endless.
      script.mode = MockChatScript::Mode::Endless;
      if (kind == "events") {
        script.endless = Endless::Events;
      } else if (kind == "line") {
        script.endless = Endless::Line;
      } else if (kind == "chunk") {
        script.endless = Endless::Chunk;
      } else if (kind == "header-line") {
        script.endless = Endless::HeaderLine;
      } else if (kind == "headers") {
        script.endless = Endless::Headers;
      } else if (kind == "plain-body") {
        script.endless = Endless::PlainBody;
      } else {
        std::fprintf(stderr, "unknown endless reply %s\n", kind.c_str());
        return 2;
      }
    } else if (word == "--keep-open") {
      script.keep_open = true;
    } else if (word == "--framing" && i + 1 < argc) {
      const std::string framing = argv[++i];
      if (framing == "chunked") {
        script.framing = MockChatScript::Framing::Chunked;
      } else if (framing == "length") {
        script.framing = MockChatScript::Framing::Length;
      } else if (framing == "close") {
        script.framing = MockChatScript::Framing::Close;
      } else {
        std::fprintf(stderr, "unknown framing %s\n", framing.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", word.c_str());
      return 2;
    }
  }
  // Done after the loop so that --tokens and --no-usage work in any order. With --tokens 20 the
  // reply reports 20 completion tokens and a total of the prompt count plus 20; after --no-usage
  // there is nothing to fill in.
  if (script.usage) {
    script.usage->completion = static_cast<std::uint64_t>(script.tokens);
    script.usage->total = script.usage->prompt + script.usage->completion;
  }

  // Both signals must be blocked before the server starts its threads. A thread that still
  // accepted them could take the default action and end the process before the summary line, and
  // sigwait needs them blocked as well.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the server's threads

  // Port 0 lets the kernel choose a free port, and the false turns off the storing of request
  // bodies, which would otherwise grow through a long run.
  MockOpenAiServer server(script, std::chrono::seconds(lifetime_secs), 0, false);
  if (!port_file.empty()) {
    // The port is written under a temporary name and then renamed in the same directory, so a
    // script polling for the file finds it either absent or complete.
    const std::string tmp = port_file + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%u\n", static_cast<unsigned>(server.port()));
      std::fclose(f);
      std::rename(tmp.c_str(), port_file.c_str());
    }
  } else {
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    // Output to a pipe is buffered in full, so without the flush a waiting script would not see
    // the port while the server runs.
    std::fflush(stdout);
  }

  // Turns a signal into an ordinary stop() call, made from a normal thread where locking and
  // joining are allowed.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  server.wait_stopped();
  // Wake the signal waiter if the lifetime ended the server.
  kill(getpid(), SIGTERM);
  // The waiter uses `signals` and `server` by reference, so it has to end before either goes away.
  // If the lifetime ended the server, its stop() call finds the work already done.
  waiter.join();
  std::printf("{\"max_in_flight\":%zu,\"requests\":%zu}\n", server.max_in_flight(),
              server.request_count());
  return 0;
}
