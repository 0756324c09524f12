// A tray host as a panel is one to the StatusNotifier watcher: it owns a host's name on the
// session bus and registers it with the watcher, then stays until it is ended, its name going
// with it. Prints "registered" once the watcher took it.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const std::string name = "org.kde.StatusNotifierHost-" + std::to_string(::getpid());
    g_bus_own_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        +[](GDBusConnection* bus, const gchar* owned, gpointer) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
                g_variant_new("(s)", owned), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (!reply) {
                std::fprintf(stderr, "tray host: not registered: %s\n", error->message);
                std::exit(1);
            }
            g_variant_unref(reply);
            std::puts("registered");
            std::fflush(stdout);
        },
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::fputs("tray host: its name was not had\n", stderr);
            std::exit(1);
        },
        nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
