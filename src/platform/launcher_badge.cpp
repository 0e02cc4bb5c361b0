// The LauncherEntry "Update" signal on the session bus.
#include "platform/launcher_badge.h"

#include <gio/gio.h>

namespace platform::launcher_badge {

// Broadcasts an application's badge number on the session bus: a caller builds its URI with
// app_uri and passes it to set_count, which sends it with a property map.
std::string app_uri(std::string_view desktop_id) { return "application://" + std::string(desktop_id) + ".desktop"; }

void set_count(std::string_view uri, std::optional<std::int64_t> count) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // None still sends both properties, as count 0 with count-visible false, so the number is
    // hidden; a real 0 is shown.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    const std::string u(uri);
    (void)g_dbus_connection_emit_signal(bus, nullptr, std::string(kObjectPath).c_str(), std::string(kInterface).c_str(),
                                        "Update", g_variant_new("(sa{sv})", u.c_str(), &props), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace platform::launcher_badge
