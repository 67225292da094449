#include "core/thread_failure.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace kelv {
namespace {

TEST(ThreadFailure, NothingKeptRethrowsNothing) {
  ThreadFailure failure;
  run_keeping_failure(failure, [] {});
  EXPECT_FALSE(failure.failed());
  EXPECT_NO_THROW(failure.rethrow_if_failed());
}

// Kept on another thread, rethrown on this one; the first failure wins.
TEST(ThreadFailure, FirstFailureOfAThreadIsRethrownOnTheWaitingThread) {
  ThreadFailure failure;
  std::thread worker([&] {
    run_keeping_failure(failure, [] { throw std::bad_alloc(); });
    run_keeping_failure(failure, [] { throw std::runtime_error("second"); });
  });
  worker.join();
  EXPECT_TRUE(failure.failed());
  EXPECT_THROW(failure.rethrow_if_failed(), std::bad_alloc);
  // Kept, not taken: a second look sees it again.
  EXPECT_THROW(failure.rethrow_if_failed(), std::bad_alloc);
}

}  // namespace
}  // namespace kelv
