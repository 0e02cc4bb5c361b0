// The dock badge's LauncherEntry signal as a listener on the session bus
// sees it (its own dbus-run-session).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "fake_notifications.h"
#include "platform/launcher_badge.h"

namespace {

struct Update {
    std::string uri;
    std::int64_t count;
    bool visible;
};

TEST(LauncherBadge, CountThenNoCount) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::vector<Update> seen;
    const guint sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            const gchar* uri = nullptr;
            GVariant* props = nullptr;
            g_variant_get(params, "(&s@a{sv})", &uri, &props);
            Update u{uri, -1, false};
            gint64 count = -1;
            gboolean visible = FALSE;
            if (g_variant_lookup(props, "count", "x", &count)) u.count = count;
            if (g_variant_lookup(props, "count-visible", "b", &visible)) u.visible = visible != FALSE;
            g_variant_unref(props);
            static_cast<std::vector<Update>*>(data)->push_back(u);
        },
        &seen, nullptr);
    const std::string uri = platform::launcher_badge::app_uri("app.quillory.Quillory");
    EXPECT_EQ(uri, "application://app.quillory.Quillory.desktop");
    platform::launcher_badge::set_count(uri, 3);
    platform::launcher_badge::set_count(uri, std::nullopt);
    ASSERT_TRUE(test::pump_until([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].uri, uri);
    EXPECT_EQ(seen[0].count, 3);
    EXPECT_TRUE(seen[0].visible);
    EXPECT_EQ(seen[1].uri, uri);
    EXPECT_FALSE(seen[1].visible);
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_object_unref(bus);
}

}  // namespace
