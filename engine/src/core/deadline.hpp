// The end of one operation's time. Everything the operation waits for (each
// program it runs, each read of the ssh configuration before a session) is
// bounded by what is left of it, so its parts never add up to more than the
// limit the caller gave, and a wait with a bound of its own never outlasts it.
#pragma once

#include <algorithm>
#include <chrono>

namespace kelv {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` from now.
  explicit Deadline(std::chrono::milliseconds limit) : end_(Clock::now() + limit) {}

  // What is left, never below zero.
  std::chrono::milliseconds remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
  }

  bool passed() const { return Clock::now() >= end_; }

  // The shorter of a wait's own bound and what is left.
  std::chrono::milliseconds within(std::chrono::milliseconds own) const { return std::min(own, remaining()); }

 private:
  Clock::time_point end_;
};

}  // namespace kelv
