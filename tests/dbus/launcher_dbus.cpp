// The dock badge's LauncherEntry signal as a listener on the session bus
// sees it (its own dbus-run-session).
#include <gtest/gtest.h>

#include "fake_notifications.h"
#include "platform/launcher_badge.h"

namespace {

TEST(LauncherBadge, CountThenNoCount) {
    test::LauncherEntryListener listener;
    const std::string uri = platform::launcher_badge::app_uri("app.quillory.Quillory");
    EXPECT_EQ(uri, "application://app.quillory.Quillory.desktop");
    platform::launcher_badge::set_count(uri, 3);
    platform::launcher_badge::set_count(uri, std::nullopt);
    ASSERT_TRUE(test::pump_until([&] { return listener.updates().size() == 2; }));
    const auto& seen = listener.updates();
    EXPECT_EQ(seen[0].uri, uri);
    EXPECT_EQ(seen[0].count, 3);
    EXPECT_TRUE(seen[0].visible);
    EXPECT_EQ(seen[1].uri, uri);
    EXPECT_FALSE(seen[1].visible);
}

}  // namespace
