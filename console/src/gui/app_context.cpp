/*
 * Checks the embedded icon and page, then copies them with the product's names into one
 * AppContext. The threaded variant hands a ContextJob from its own stack frame to a new thread,
 * joins it and moves the result out, so the job needs no lock. Errors travel as a Result until
 * that point, where they become one line on standard error and exit status 101.
 */
#include "gui/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "gui/embedded_assets.hpp"

namespace kelv::console {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kIconSide = 32;

struct ContextJob {
  // Empty until the thread has stored a result, which tells "never ran to the end" from "ran and
  // failed".
  std::optional<Result<AppContext>> outcome;
};

void* context_thread_main(void* data) {
  // Linux takes at most 15 characters here, and this name has exactly 15.
  pthread_setname_np(pthread_self(), "gen-app-context");
  static_cast<ContextJob*>(data)->outcome.emplace(build_app_context());
  return nullptr;
}

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

Result<AppContext> build_app_context() {
  const std::string_view icon = window_icon_rgba();
  // 32 * 32 pixels of 4 bytes make 4096.
  const auto expected = static_cast<std::size_t>(kIconSide * kIconSide * 4);
  if (icon.size() != expected) {
    return EngineError::make("invalid_icon", "window icon holds " + std::to_string(icon.size()) +
                                                 " bytes, expected " + std::to_string(expected));
  }
  const std::string_view page = builtin_page_bytes();
  if (page.empty() || !is_valid_utf8(page)) {
    return EngineError::make("invalid_page", "built-in page is empty or not UTF-8");
  }
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kProductVersion);
  context.builtin_page = std::string(page);
  context.icon.width = kIconSide;
  context.icon.height = kIconSide;
  context.icon.rgba.assign(icon.begin(), icon.end());
  return context;
}

AppContext build_app_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno.
  if (rc != 0) die("unable to create thread with 8MiB stack: " + os_error_text(rc));
  // The join must precede any read of `job`, which the thread writes.
  pthread_join(thread, nullptr);
  if (!job.outcome || !job.outcome->ok()) {
    const std::string why = job.outcome ? job.outcome->error().message : "no result";
    die("the generated application context panicked during creation: " + why);
  }
  return std::move(*job.outcome).value();
}

}  // namespace kelv::console
