// A StatusNotifier watcher with a host registered, for tests of the tray: it owns
// org.kde.StatusNotifierWatcher on the session bus and writes one line per registered item,
// "<sender> <service or path>", to the file given as its argument.
//
//   sni_watcher RECORD_FILE
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so on_call can unpack a registration as
// one string without testing its type.
constexpr const char* kInterface =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

std::string record_path;

// Both methods get the same empty reply, but only an item registration is recorded. A call left
// without a reply would keep its sender waiting until its timeout.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    // "&s" borrows the string from params, so item is not freed here and must not outlive params.
    g_variant_get(params, "(&s)", &item);
    // Opening and closing the file for each item puts the line on file before the caller gets its
    // reply.
    if (FILE* f = std::fopen(record_path.c_str(), "a")) {
      std::fprintf(f, "%s %s\n", sender, item);
      std::fclose(f);
    }
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems, which reads as an empty list even after
  // registrations.
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// GLib calls this before it requests the name, so the object is already there when clients see the
// watcher appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
  // The registration holds its own reference to the interface description, so the node can be
  // released here.
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("watcher up\n");
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting parent
  // would not see the line.
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fprintf(stderr, "sni_watcher: could not own the watcher's name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sni_watcher RECORD_FILE\n");
    return 2;
  }
  record_path = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  // Only on_lost quits the loop, so getting here means the name was not obtained or was lost.
  return 1;
}
