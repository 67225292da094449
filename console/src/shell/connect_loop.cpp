/*
 * Runs the autostart step, then polls the console address until it accepts a connection or time
 * runs out, and hands the navigation script to the sink only if it did, all in sequence on the
 * calling thread.
 */
#include "shell/connect_loop.hpp"

#include <thread>

#include "shell/navigation_script.hpp"
#include "shell/reachability.hpp"

namespace kelv::console {

bool wait_for_console(const std::function<bool()>& reachable, const ConnectTiming& timing) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  while (true) {
    // The limit is checked before each poll, so even a limit of zero asks once.
    if (Clock::now() - start >= timing.limit) return reachable();
    if (reachable()) return true;
    std::this_thread::sleep_for(timing.pause);
  }
}

void run_connect_thread(const std::string& console_url, const ScriptSink& sink,
                        const AutostartStep& autostart, const ConnectTiming& timing) {
  autostart(console_url);
  const bool reached =
      wait_for_console([&console_url] { return is_console_reachable(console_url); }, timing);
  if (reached) sink(navigation_script(console_url));
}

}  // namespace kelv::console
