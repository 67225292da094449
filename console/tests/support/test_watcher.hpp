// A StatusNotifierWatcher of the test's own on the private session bus
// (written with GDBus): it owns org.kde.StatusNotifierWatcher, records every
// RegisterStatusNotifierItem call, and lets the test read the item's
// properties and call its methods.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelv::testing {

class TestWatcher {
 public:
  TestWatcher();
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  // Whether the session bus could be reached and the name was owned in time.
  bool ready(std::chrono::milliseconds limit);
  const std::string& failure() const { return failure_; }

  // The service names items registered, in order.
  std::vector<std::string> registrations() const;
  std::optional<std::string> wait_for_registration(std::chrono::milliseconds limit) const;

  // A property of the item at `service` (nullptr on failure; owned by caller).
  GVariant* item_property(const std::string& service, const std::string& name) const;
  // Calls a method of the item; false with the error text on failure.
  bool call_item(const std::string& service, const std::string& method, GVariant* args,
                 std::string* error = nullptr) const;

 private:
  void run();

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> registrations_;
  bool owned_ = false;
  std::string failure_;
};

}  // namespace kelv::testing
