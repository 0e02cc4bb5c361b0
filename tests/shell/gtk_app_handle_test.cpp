// The shell's handle switches start at login through the XDG entry it was
// given, and answers the entry's failures as texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/autostart.h"
#include "shell/gtk_app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace autostart = platform::autostart;

TEST(GtkAppHandle, StartAtLoginIsTheEntryItWasGiven) {
    test::TempDir tmp;
    const fs::path dir = tmp / "config/autostart";
    const core::app_dirs::XdgBases bases{tmp / "data", tmp / "cache", tmp / "state", tmp / "config"};
    shell::GtkAppHandle handle(commands::AppDirectories(bases), shell::GtkAppHooks{},
                               autostart::XdgAutostart(autostart::Options{
                                   dir, std::string(autostart::kDemoEntryName), std::string(autostart::kDemoDisplayName),
                                   [] { return std::expected<fs::path, std::string>("/opt/q u/quillory-demo"); }}));
    const fs::path entry = dir / std::string(autostart::kDemoEntryName);

    EXPECT_EQ(handle.autostart_get(), false);
    ASSERT_EQ(handle.autostart_set(true), (std::expected<void, std::string>{}));
    EXPECT_EQ(handle.autostart_get(), true);
    EXPECT_EQ(test::read_file(entry), "[Desktop Entry]\nType=Application\nName=Quillory Demo\n"
                                      "Exec=\"/opt/q u/quillory-demo\"\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(handle.autostart_set(false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(handle.autostart_get(), false);

    // A directory in the entry's place cannot be removed: its text comes back.
    fs::create_directories(entry);
    auto off = handle.autostart_set(false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with("autostart: cannot remove " + entry.string() + ": ")) << off.error();
}

}  // namespace
