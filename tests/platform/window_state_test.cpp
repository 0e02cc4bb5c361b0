// The main window's saved geometry: written whole, read back, and ignored
// whenever the file is not what the application wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs/safe_files.h"
#include "platform/window_state.h"
#include "support/temp_dir.h"

namespace {

using platform::window_state::WindowState;
namespace ws = platform::window_state;

// Both states go into the same directory, so the second save has to replace the first. The checks
// after the loop therefore describe the second state: 900 by 600, no position, maximized.
TEST(WindowState, RoundTrip) {
    test::TempDir dir;
    const WindowState states[] = {
        {1280, 820, 10, -20, false},
        {900, 600, std::nullopt, std::nullopt, true},
    };
    for (const auto& s : states) {
        ASSERT_TRUE(ws::save(dir.path(), s));
        EXPECT_EQ(ws::load(dir.path()), s);
    }
    const auto file = dir.path() / std::string(ws::kFileName);
    // The whole text is compared, so the key order, the lack of blanks and an explicit null for an
    // unset position are part of the format.
    EXPECT_EQ(test::read_file(file), R"({"w":900,"h":600,"x":null,"y":null,"maximized":true})");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WindowState, MissingFileIsNone) {
    test::TempDir dir;
    EXPECT_EQ(ws::load(dir.path()), std::nullopt);
}

// One bad or missing value voids the whole state; load does not patch it with a default or keep
// the good fields.
TEST(WindowState, BrokenFilesAreIgnored) {
    const std::string texts[] = {
        "",
        "not json",
        "[1280, 820]",
        R"({"w":1280,"h":820,"x":0,"y":0})",                       // no maximized
        R"({"w":1280,"x":0,"y":0,"maximized":false})",             // no height
        R"({"w":"1280","h":820,"x":0,"y":0,"maximized":false})",   // a string
        R"({"w":1280.5,"h":820,"x":0,"y":0,"maximized":false})",   // a fraction
        R"({"w":0,"h":820,"x":0,"y":0,"maximized":false})",        // no size
        R"({"w":-5,"h":820,"x":0,"y":0,"maximized":false})",
        R"({"w":99999999999,"h":820,"x":0,"y":0,"maximized":false})",
        R"({"w":1280,"h":820,"x":40000,"y":0,"maximized":false})",  // off any screen
        R"({"w":1280,"h":820,"x":0,"y":0,"maximized":"yes"})",
        R"({"w":1280,"h":820,"x":0,"y":0,"maximized":false} trailing)",
    };
    for (const auto& text : texts) {
        // A fresh directory per text keeps a result from depending on an earlier round's file.
        test::TempDir dir;
        test::write_file(dir.path() / std::string(ws::kFileName), text);
        EXPECT_EQ(ws::load(dir.path()), std::nullopt) << text;
    }
}

// Missing x and y keys read the same as the null that save writes: both give an empty position.
TEST(WindowState, PositionMayBeAbsent) {
    auto s = ws::parse(R"({"w":700,"h":500,"maximized":false})");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (WindowState{700, 500, std::nullopt, std::nullopt, false}));
}

TEST(WindowState, LinksAndOversizedFilesAreIgnored) {
    test::TempDir dir;
    const auto file = dir.path() / std::string(ws::kFileName);
    test::write_file(dir.path() / "elsewhere.json", R"({"w":700,"h":500,"x":1,"y":2,"maximized":false})");
    ASSERT_EQ(::symlink((dir.path() / "elsewhere.json").c_str(), file.c_str()), 0);
    // The link's target holds a complete state, so an empty result here means the link itself was
    // refused.
    EXPECT_EQ(ws::load(dir.path()), std::nullopt);
    // Saving does not write through the link either.
    EXPECT_FALSE(ws::save(dir.path(), WindowState{800, 600, 0, 0, false}));
    EXPECT_EQ(test::read_file(dir.path() / "elsewhere.json"), R"({"w":700,"h":500,"x":1,"y":2,"maximized":false})");

    test::TempDir big;
    // The padding keeps the text well-formed JSON with a usable size while taking it past 70,000
    // bytes.
    test::write_file(big.path() / std::string(ws::kFileName),
                     R"({"w":700,"h":500,"maximized":false,"pad":")" + std::string(70'000, 'x') + "\"}");
    EXPECT_EQ(ws::load(big.path()), std::nullopt);
}

}  // namespace
