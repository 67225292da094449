// What one benchmark request runs with beside the spec: the stop through
// which its stage ends it. A request holds little of its reply whatever the
// reply's length (its event lines and plain bodies are scanned as they
// arrive), so the same reply reads the same at every concurrency.
#pragma once

#include <mutex>
#include <vector>

namespace kelv {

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
  BenchStop* stop = nullptr;  // none: the request runs to its end
};

}  // namespace kelv
