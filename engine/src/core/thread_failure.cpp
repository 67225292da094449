/*
 * One mutex guards the kept exception in every method; a rethrow copies the pointer first, so
 * unwinding starts with the lock released and the exception stays kept.
 */
#include "core/thread_failure.hpp"

namespace kelv {

void ThreadFailure::keep_current() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_) first_ = std::current_exception();
}

bool ThreadFailure::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(first_);
}

void ThreadFailure::rethrow_if_failed() const {
  std::exception_ptr kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kept = first_;
  }
  if (kept) std::rethrow_exception(kept);
}

}  // namespace kelv
