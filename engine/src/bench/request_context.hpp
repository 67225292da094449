// What one benchmark request runs with beside the spec: how much of its
// reply it may hold, and the stop through which its stage ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelv {

// What a whole stage may hold of the replies in flight (an event line being
// read, a plain reply's body), shared out evenly among its workers, so that
// the run's memory does not grow with its concurrency whatever the server
// sends. A worker's share is never below the floor nor above the largest
// line a single request may hold.
inline constexpr std::size_t kBenchStageHeldBytes = std::size_t{48} << 20;
inline constexpr std::size_t kBenchMinHeldBytes = std::size_t{192} << 10;

// The share of one of `workers` workers.
std::size_t bench_held_bytes_per_worker(std::uint64_t workers);

// Ends the requests of a stage that is over: their sockets are shut down,
// which ends every read or write they wait in, and no request connects once
// it is stopped. Thread-safe.
class BenchStop {
 public:
  void stop();
  bool stopped() const;
  // Registers a connected socket for the stop; false, and nothing registered,
  // once stopped.
  bool enter(int fd);
  // Before the socket is closed.
  void leave(int fd);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<int> fds_;
};

struct BenchRequestContext {
  std::size_t held_bytes = kBenchStageHeldBytes;
  BenchStop* stop = nullptr;  // none: the request runs to its end
};

}  // namespace kelv
