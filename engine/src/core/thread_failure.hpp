// Failures of the engine's own threads. An exception (std::bad_alloc above
// all) must not escape a thread the engine starts, which would abort the
// process without a result: the thread keeps it here and ends, and the
// thread that waits for it rethrows it, so that on the main thread the
// command frame turns it into its one envelope.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace kelv {

class ThreadFailure {
 public:
  // Inside a catch block: keeps the exception being handled. The first one
  // kept wins. Allocates nothing, so it also works when memory ran out.
  void keep_current() noexcept;
  bool failed() const;
  // Rethrows the kept exception; does nothing when there is none.
  void rethrow_if_failed() const;

 private:
  mutable std::mutex mutex_;
  std::exception_ptr first_;
};

// Runs `body`; an exception escaping it is kept in `failure` and the call
// returns normally.
template <typename Body>
void run_keeping_failure(ThreadFailure& failure, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    failure.keep_current();
  }
}

}  // namespace kelv
