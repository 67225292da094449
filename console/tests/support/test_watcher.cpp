/*
 * Runs a small StatusNotifierWatcher on the session bus from a thread with its own GLib main loop.
 * The constructor connects and starts the thread, which exports the object, requests the bus name
 * and serves calls until the destructor ends the loop. The test's thread learns of progress by
 * polling the registrations and the ownership flag, both guarded by one mutex. Calls to a
 * registered item go out on the same connection, but block the caller and not the loop.
 */
#include "support/test_watcher.hpp"

#include <cstring>

#include "support/desktop_session.hpp"

namespace kelv::testing {

namespace {

// GDBus checks incoming calls against this description, so the handlers below see just the methods
// and properties listed here.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

TestWatcher::TestWatcher() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Without a bus neither loop nor thread is created; the destructor relies on the null pointers
  // to skip them.
  if (bus_ == nullptr) {
    failure_ = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return;
  }
  info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
}

TestWatcher::~TestWatcher() {
  if (loop_ != nullptr) {
    // The quit is queued in the loop's own context, so it takes effect even if the thread has not
    // reached g_main_loop_run yet. A direct g_main_loop_quit that early would be lost, because
    // g_main_loop_run marks the loop as running again.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // The thread uses the loop, context, interface data and connection until it ends, so it is
  // joined before they are released.
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
  if (info_ != nullptr) g_dbus_node_info_unref(info_);
  // g_bus_get_sync hands out a shared connection; this drops one reference and does not close it.
  if (bus_ != nullptr) g_object_unref(bus_);
}

void TestWatcher::run() {
  // Object registration and name ownership deliver their callbacks to the context that is
  // thread-default when they are called, so this must come first.
  g_main_context_push_thread_default(context_);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          // "&s" borrows the string from params; emplace_back copies it, so the entry outlives the
          // call. Repeated registrations are kept as separate entries.
          g_variant_get(params, "(&s)", &service);
          std::lock_guard lock(self->mutex_);
          self->registrations_.emplace_back(service);
        }
        // Host registrations get the same empty reply but are not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer data) -> GVariant* {
        auto* self = static_cast<TestWatcher*>(data);
        if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) {
          return g_variant_new_boolean(TRUE);
        }
        if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The one property left is RegisteredStatusNotifierItems. The lock is held until
        // g_variant_new_strv has copied the strings, since items only points into registrations_.
        std::lock_guard lock(self->mutex_);
        std::vector<const gchar*> items;
        for (const auto& item : self->registrations_) items.push_back(item.c_str());
        return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object already there.
  const guint object = g_dbus_connection_register_object(
      bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
  const guint owner = g_bus_own_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<TestWatcher*>(data);
        std::lock_guard lock(self->mutex_);
        self->owned_ = true;
      },
      nullptr, this, nullptr);
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus_, object);
  g_main_context_pop_thread_default(context_);
}

bool TestWatcher::ready(std::chrono::milliseconds limit) {
  // Returns early so that the connection error stored by the constructor stays in failure().
  if (bus_ == nullptr) return false;
  const bool owned = poll_until(
      [&] {
        std::lock_guard lock(mutex_);
        return owned_;
      },
      limit);
  if (!owned) failure_ = "org.kde.StatusNotifierWatcher was not owned in time";
  return owned;
}

std::vector<std::string> TestWatcher::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

// Yields the oldest registration, even one made before this call, and nullopt when the limit
// passes without one.
std::optional<std::string> TestWatcher::wait_for_registration(
    std::chrono::milliseconds limit) const {
  std::optional<std::string> found;
  poll_until(
      [&] {
        const auto all = registrations();
        if (!all.empty()) found = all.front();
        return found.has_value();
      },
      limit);
  return found;
}

// Needs a connected bus. The value unpacked from the variant carries its own reference, so it
// stays valid after the reply is released.
GVariant* TestWatcher::item_property(const std::string& service, const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// A floating args is consumed by the call. The reply's type is not checked, and error_text stays
// untouched on success.
bool TestWatcher::call_item(const std::string& service, const std::string& method, GVariant* args,
                            std::string* error_text) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method.c_str(), args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (reply == nullptr) {
    if (error_text != nullptr && error != nullptr) *error_text = error->message;
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace kelv::testing
