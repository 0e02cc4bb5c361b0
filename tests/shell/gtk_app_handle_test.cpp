// The shell's handle switches start at login through the XDG entry it was
// given, and answers the entry's failures as texts; the badge and the
// notifications reach the main thread in the order they were asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/autostart.h"
#include "shell/gtk_app_handle.h"
#include "gtk_loop.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace autostart = platform::autostart;

TEST(GtkAppHandle, StartAtLoginIsTheEntryItWasGiven) {
    test::TempDir tmp;
    const fs::path dir = tmp / "config/autostart";
    const core::fs::app_dirs::XdgBases bases{tmp / "data", tmp / "cache", tmp / "state", tmp / "config"};
    // No hooks are needed, since start at login works through the entry alone. The last option
    // supplies the program's path, so the file names that path and not the running test binary;
    // its space is there to exercise the quoting.
    shell::GtkAppHandle handle(commands::AppDirectories(bases), shell::GtkAppHooks{},
                               autostart::XdgAutostart(autostart::Options{
                                   dir, std::string(autostart::kDemoEntryName), std::string(autostart::kDemoDisplayName),
                                   [] { return std::expected<fs::path, std::string>("/opt/q u/quillory-demo"); }}));
    const fs::path entry = dir / std::string(autostart::kDemoEntryName);

    EXPECT_EQ(handle.autostart_get(), false);
    ASSERT_EQ(handle.autostart_set(true), (std::expected<void, std::string>{}));
    EXPECT_EQ(handle.autostart_get(), true);
    // The whole file is compared, byte for byte. The path "/opt/q u/quillory-demo" must stand in
    // double quotes, because an unquoted space in Exec would split it into a program and an
    // argument.
    EXPECT_EQ(test::read_file(entry), "[Desktop Entry]\nType=Application\nName=Quillory Demo\n"
                                      "Exec=\"/opt/q u/quillory-demo\"\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(handle.autostart_set(false));
    // symlink_status does not follow links, so a dangling link left in the entry's place would
    // still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(handle.autostart_get(), false);

    // A directory in the entry's place cannot be removed: its text comes back.
    fs::create_directories(entry);
    auto off = handle.autostart_set(false);
    ASSERT_FALSE(off);
    // Only the beginning is fixed; the reason after the colon is left out of the comparison and
    // shown if the check fails.
    EXPECT_TRUE(off.error().starts_with("autostart: cannot remove " + entry.string() + ": ")) << off.error();
}


TEST(GtkAppHandle, BadgeAndNotificationsReachTheMainThreadInOrder) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    test::TempDir tmp;
    const core::fs::app_dirs::XdgBases bases{tmp / "data", tmp / "cache", tmp / "state", tmp / "config"};
    using Call = std::variant<std::optional<std::int64_t>, commands::NotificationRequest>;
    const auto main_thread = std::this_thread::get_id();
    std::mutex m;
    // Badge changes and notifications share one list, so their order relative to each other is
    // checked and not just the order within each kind.
    std::vector<Call> calls;
    bool off_main = false;
    // Runs inside the hooks. It notes a call on the wrong thread instead of failing there, and the
    // lock keeps the list sound even if such a call happens.
    const auto record = [&](Call c) {
        std::lock_guard lock(m);
        if (std::this_thread::get_id() != main_thread) off_main = true;
        calls.push_back(std::move(c));
    };
    shell::GtkAppHooks hooks;
    hooks.set_badge = [&](std::optional<std::int64_t> count) { record(count); };
    hooks.notify = [&](commands::NotificationRequest request) { record(std::move(request)); };
    shell::GtkAppHandle handle(commands::AppDirectories(bases), std::move(hooks),
                               autostart::XdgAutostart(autostart::Options{
                                   tmp / "config/autostart", std::string(autostart::kDemoEntryName),
                                   std::string(autostart::kDemoDisplayName),
                                   [] { return std::expected<fs::path, std::string>("/bin/true"); }}));
    const commands::NotificationRequest mail{"a@example.com", "t1", "Ann <ann@example.org>", "Hello"};
    // The three calls come from one thread, so they have a definite order to be kept: badge 3, the
    // mail, then the badge taken away.
    std::jthread worker([&] {
        handle.set_badge(3);
        handle.notify(mail);
        handle.set_badge(std::nullopt);
    });
    // The main loop is not turning during this join. The handle's calls must therefore post their
    // work and return; if one waited for the main thread, both threads would hang here.
    worker.join();
    // The posted work runs only now, as the loop turns. The lock is held just while the size is
    // read: record runs on this same thread between looks and would deadlock on a lock kept
    // longer.
    ASSERT_TRUE(test::spin_until([&] {
        std::lock_guard lock(m);
        return calls.size() == 3;
    }));
    std::lock_guard lock(m);
    EXPECT_FALSE(off_main);
    // The last element is an empty optional, which is not the same as a badge of 0.
    EXPECT_EQ(calls, (std::vector<Call>{std::optional<std::int64_t>(3), mail, std::optional<std::int64_t>()}));
}

}  // namespace
