// Stands in for a desktop's StatusNotifier host on the tests' private bus:
// owns the watcher's name, takes each icon's registration and prints one
// line per thing window_smoke.py waits for ("owned", "registered <item>").
// Ends with 0 when its standard input closes or on SIGTERM, which gives the
// name up; with 1 when the name is taken already or lost.
#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Owns its strings: whatever is added must come from GLib's allocator, since g_free releases
  // each one when main frees the array.
  GPtrArray* items = g_ptr_array_new_with_free_func(g_free);
  int code = 0;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting reader
  // would not see the line until exit.
  std::fflush(stdout);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  const gchar* service = nullptr;
  // Both methods take a single string, so one unpacking serves either. The & borrows the text from
  // the parameters: it must not be freed here or kept after the call.
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An object path alone names an object of the caller.
    std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    // The array gets a copy of its own, since item ends with this block. A caller :1.7 that passes
    // /Item is stored as :1.7/Item, while a bus name is stored as given.
    g_ptr_array_add(self->items, g_strdup(item.c_str()));
    g_dbus_connection_emit_signal(
        bus, nullptr, kPath, kName, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    say("registered " + item);
  }
  // Registering a host has no effect beyond this empty reply, which also hands the invocation back
  // to GLib. Every call must reach this line, or its caller waits until it times out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The pointer array has no terminating null, so its length is passed along. The variant copies
  // the strings and stays valid when more items are added.
  return g_variant_new_strv(reinterpret_cast<const gchar* const*>(self->items->pdata),
                            static_cast<gssize>(self->items->len));
}

// No setter is given because all the declared properties are read only.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  GError* error = nullptr;
  // Runs when the connection is there but before the name is requested, so a client that sees the
  // name also finds the object. An id of 0 means failure, which ends the loop with code 1.
  if (g_dbus_connection_register_object(bus, kPath, self->node->interfaces[0], &kVtable, self, nullptr, &error) == 0) {
    std::fprintf(stderr, "fake watcher: %s\n", error->message);
    g_error_free(error);
    self->code = 1;
    g_main_loop_quit(self->loop);
  }
}

void on_owned(GDBusConnection*, const gchar*, gpointer) { say("owned"); }

// With queueing turned off, a name that has an owner already leads straight here instead of
// waiting. GLib also calls this when no bus connection can be made.
void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  std::fputs("fake watcher: the name is not ours\n", stderr);
  self->code = 1;
  g_main_loop_quit(self->loop);
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  char buffer[256];
  // Input is read only to be thrown away; end of file (0) or an error (-1) ends the program.
  // Without the read, pending bytes would wake the loop again and again.
  if (read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// GLib dispatches this from the main loop, not inside the signal handler, so quitting the loop is
// allowed here.
gboolean on_term(gpointer data) {
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Watcher self;
  self.loop = g_main_loop_new(nullptr, FALSE);
  self.node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &self);
  g_unix_signal_add(SIGTERM, on_term, &self);
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus, on_owned, on_lost, &self, nullptr);
  g_main_loop_run(self.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(self.node);
  g_ptr_array_free(self.items, TRUE);
  g_main_loop_unref(self.loop);
  return self.code;
}
