/*
 * Publishes a status notifier item and an empty menu on the session bus and answers their property
 * reads and method calls. install_tray_icon fills one Tray, exports both objects and then asks for
 * the bus name; owning the name starts the watch for the watcher, and each watcher that appears is
 * sent the registration. In this order the objects can already answer when a watcher first hears
 * of the item. The Tray is the user data of the bus callbacks, and its destructor undoes whatever
 * was set up. Failures go through report_unavailable, which prints one line at most.
 */
#include "gui/tray_icon.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <glib.h>

namespace kelv::console {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// GDBus dispatches and type-checks by this description. A property added here needs a branch in
// item_property that returns the same type, and a method with an out argument would need more than
// the empty reply item_method gives.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The empty menu: a root item without children.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

// Lives as long as the application (kept on it as data).
struct Tray {
  MainWindowHandle window;
  // Serves both as the item's Title and as the tooltip's title.
  std::string tooltip;
  std::string pixmap;  // ARGB32, network order
  int width = 0;
  int height = 0;
  std::string bus_name;
  // An owned reference, taken even when a later step of the installation fails.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // In this id and the three below, 0 means not set up, which lets the destructor clean up an
  // installation that stopped halfway.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  // Set by the first report and never cleared, so later problems stay silent.
  bool failed = false;
  // Stays true once any watcher has appeared; it separates a missing watcher from one that went
  // away later.
  bool watcher_seen = false;

  // The watch and the name go first because their callbacks are handed this Tray. Unregistering
  // the objects needs the connection, so its reference is dropped after that.
  ~Tray() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (name_owner != 0) g_bus_unown_name(name_owner);
    if (bus != nullptr) {
      if (item_registration != 0) g_dbus_connection_unregister_object(bus, item_registration);
      if (menu_registration != 0) g_dbus_connection_unregister_object(bus, menu_registration);
      g_object_unref(bus);
    }
    if (item_info != nullptr) g_dbus_node_info_unref(item_info);
    if (menu_info != nullptr) g_dbus_node_info_unref(menu_info);
  }
};

void report_unavailable(Tray& tray, const std::string& reason) {
  if (tray.failed) return;
  tray.failed = true;
  std::fprintf(stderr, "tray icon unavailable: %s\n", reason.c_str());
  std::fflush(stderr);
}

// Yields an array with one picture, or an empty array when there are no pixels. A 22 by 22 icon
// becomes a single entry (22, 22, 1936 bytes).
GVariant* pixmap_variant(const Tray& tray) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (!tray.pixmap.empty()) {
    // The bytes are copied into the variant, so the reply does not depend on the Tray's string.
    // The builder takes over the floating reference through "@ay".
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, tray.pixmap.data(),
                                                tray.pixmap.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", tray.width, tray.height, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// GDBus takes over the returned floating variant. A null return must come with the error set, as
// at the end of the function.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError** error, gpointer data) {
  const auto* tray = static_cast<const Tray*>(data);
  const std::string_view p(name);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  // The temporary string lives until the end of the statement, and g_variant_new_string copies its
  // text.
  if (p == "Id") return g_variant_new_string(std::string(kPackageName).c_str());
  if (p == "Title") return g_variant_new_string(tray->tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmap_variant(*tray);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The description declares these as strings, so a read has to be answered with one even though
  // the item uses no named icons.
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray->tooltip.c_str(), "");
  }
  // False tells the tray host that a left click should call Activate instead of opening the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  // Reached only for a property that the description lists but no branch above handles.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  const auto* tray = static_cast<const Tray*>(data);
  // A left click (or double click) brings the window back; nothing else acts.
  if (std::strcmp(method, "Activate") == 0) {
    // window_ref hands over a reference, hence the unref. If the window is gone the click does
    // nothing, but the call is still answered below.
    if (GtkWindow* window = tray->window.window_ref()) {
      gtk_window_present(window);
      g_object_unref(window);
    }
  }
  // Every call gets a reply, including those that do nothing, so the caller is not left waiting. A
  // null value fits because no method of the item has an out argument.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError** error, gpointer) {
  const std::string_view p(name);
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Each branch builds a tuple that must match the method's out arguments in kMenuXml. Event has
// none, so it falls through with a null reply.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view m(method);
  GVariant* reply = nullptr;
  if (m == "GetLayout") {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Marks the root as a container for children, although the child list sent with it is empty.
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    // The arguments of the request are ignored: the answer is always revision 1 and root item 0.
    // The revision can stay fixed because the menu never changes and no LayoutUpdated is emitted.
    reply = g_variant_new("(u(i@a{sv}@av))", 1u, 0, g_variant_builder_end(&props),
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  } else if (m == "GetGroupProperties") {
    reply = g_variant_new("(@a(ia{sv}))", g_variant_new_array(G_VARIANT_TYPE("(ia{sv})"), nullptr, 0));
  } else if (m == "GetProperty") {
    // This already answers the call and consumes the invocation, so the function must return here;
    // reaching the common reply at the end would answer it twice.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the menu has no items");
    return;
  } else if (m == "EventGroup") {
    reply = g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0));
  } else if (m == "AboutToShow") {
    // False means the layout has not changed, so the host need not fetch it again before showing
    // the menu.
    reply = g_variant_new("(b)", FALSE);
  } else if (m == "AboutToShowGroup") {
    reply = g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0));
  }
  g_dbus_method_invocation_return_value(invocation, reply);
}

// The null entry is the property setter: both descriptions declare only readable properties.
const GDBusInterfaceVTable kItemVTable = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method, menu_property, nullptr, {}};

// Sends the bus name, not an object path, so the object is looked up at the protocol's usual path,
// which kTrayObjectPath matches. The call is asynchronous and its callback gets no Tray, so a late
// reply touches nothing that may have been deleted.
void register_with_watcher(Tray& tray) {
  g_dbus_connection_call(tray.bus, kWatcherName, kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           // A watcher that refuses is its business: nothing to report.
                           GVariant* reply = g_dbus_connection_call_finish(
                               G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply != nullptr) g_variant_unref(reply);
                         },
                         nullptr);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  // Set before the registration is sent, so a later disappearance is not reported whatever the
  // watcher answers.
  tray->watcher_seen = true;
  register_with_watcher(*tray);
}

// Called once at once when no watcher is there yet: the operator is told, and
// the item waits for one. A watcher that goes away later is waited for again.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->watcher_seen) return;
  report_unavailable(*tray, std::string("no ") + kWatcherName + " on the session bus");
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  // One watch is enough for the life of the Tray. If the name were acquired again, a second watch
  // would overwrite the id, and the destructor could no longer remove the first.
  if (tray->watcher_watch != 0) return;
  // Registers now if a watcher is there, and again each time one appears.
  tray->watcher_watch =
      g_bus_watch_name_on_connection(tray->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, tray, nullptr);
}

// Runs when the name is already taken, since the request does not queue, and also when the bus
// connection closes.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  report_unavailable(*static_cast<Tray*>(data), std::string("cannot own the bus name ") + name);
}

}  // namespace

// Moves alpha from the end of each pixel to its front: the bytes 11 22 33 44 (R G B A) become 44
// 11 22 33. Working on single bytes makes the result independent of the machine's byte order.
std::string argb32_network_order(const WindowIcon& icon) {
  std::string out(icon.rgba.size(), '\0');
  // The bound stops before an incomplete last pixel. With 6 bytes only the first 4 are converted,
  // and the last 2 stay zero in the output.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = static_cast<char>(icon.rgba[i + 3]);
    out[i + 1] = static_cast<char>(icon.rgba[i]);
    out[i + 2] = static_cast<char>(icon.rgba[i + 1]);
    out[i + 3] = static_cast<char>(icon.rgba[i + 2]);
  }
  return out;
}

void install_tray_icon(GtkApplication* app, const MainWindowHandle& window, const WindowIcon& icon) {
  if (icon.rgba.empty() || icon.width <= 0 || icon.height <= 0) return;
  auto* tray = new Tray;
  // From here on the application owns the Tray, so the early returns below must not delete it;
  // whatever was set up by then is undone when the application goes away.
  g_object_set_data_full(G_OBJECT(app), "kelv-tray", tray,
                         [](gpointer data) { delete static_cast<Tray*>(data); });
  tray->window = window;
  tray->tooltip = std::string(kProductName);
  tray->pixmap = argb32_network_order(icon);
  tray->width = icon.width;
  tray->height = icon.height;

  GError* error = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray->bus == nullptr) {
    report_unavailable(*tray, error != nullptr ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  // Each text is a constant with exactly one interface, and the use of interfaces[0] below relies
  // on that.
  tray->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  tray->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  tray->item_registration = g_dbus_connection_register_object(
      tray->bus, kTrayObjectPath, tray->item_info->interfaces[0], &kItemVTable, tray, nullptr,
      &error);
  // Tried only when the item was registered: a GError that is already set must not be passed to
  // another call.
  if (tray->item_registration != 0) {
    tray->menu_registration = g_dbus_connection_register_object(
        tray->bus, kTrayMenuPath, tray->menu_info->interfaces[0], &kMenuVTable, tray, nullptr,
        &error);
  }
  // Covers a failure of either registration. Returning here means that no name is requested, so no
  // watcher is told about a half-exported item.
  if (error != nullptr) {
    report_unavailable(*tray, error->message);
    g_clear_error(&error);
    return;
  }
  // The process id keeps the names of several running consoles apart: process 4242 asks for
  // "org.kde.StatusNotifierItem-4242-1".
  tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // The outcome arrives later through the main loop, in on_name_acquired or on_name_lost. Without
  // queueing, a taken name is reported at once instead of being waited for.
  tray->name_owner = g_bus_own_name_on_connection(tray->bus, tray->bus_name.c_str(),
                                                  G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                  on_name_acquired, on_name_lost, tray, nullptr);
}

}  // namespace kelv::console
