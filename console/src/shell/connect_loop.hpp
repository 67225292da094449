// The connect thread's work: autostart, then poll the console address and
// hand the navigation script over once it accepts connections.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelv::console {

// The connect loop's timing, here and nowhere else.
inline constexpr std::chrono::milliseconds kConnectLimit{90000};  // from the end of the autostart
inline constexpr std::chrono::milliseconds kConnectPollPause{250};  // between two polls

// The program always uses the defaults; tests pass short ones.
struct ConnectTiming {
  std::chrono::milliseconds limit = kConnectLimit;
  std::chrono::milliseconds pause = kConnectPollPause;
};

// Polls `reachable` until it says yes or `limit` has passed; after the limit
// it asks once more. True when the console answered.
bool wait_for_console(const std::function<bool()>& reachable, const ConnectTiming& timing);

// Hands a script to the main loop, which evaluates it in the main window.
using ScriptSink = std::function<void(std::string script)>;

// The autostart step the thread runs first (start_backend_if_needed).
using AutostartStep = std::function<void(const std::string& console_url)>;

// The whole connect thread: the autostart step (awaited), the poll of the
// console URL, and on success the navigation script given to `sink`.
void run_connect_thread(const std::string& console_url, const ScriptSink& sink,
                        const AutostartStep& autostart, const ConnectTiming& timing = {});

}  // namespace kelv::console
