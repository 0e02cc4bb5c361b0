// The application directories: where each lives, private creation, an
// existing directory narrowed to 0700, links refused below the base and
// followed only in the registered base itself.
#include "core/fs/app_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::fs::app_dirs::AppDir;
using core::fs::app_dirs::XdgBases;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

XdgBases bases_in(const fs::path& root) { return {root / "data", root / "cache", root / "state", root / "config"}; }

TEST(AppDirs, EachDirectoryIsItsBaseFollowedByTheBundleIdentifier) {
    test::TempDir t;
    const auto b = bases_in(t.path());
    struct Case {
        AppDir dir;
        fs::path want;
    };
    const Case cases[] = {{AppDir::Data, t / "data/quillorydesk"},
                          {AppDir::Cache, t / "cache/quillorydesk"},
                          {AppDir::Log, t / "state/quillorydesk"},
                          {AppDir::Config, t / "config/quillorydesk"}};
    for (const auto& c : cases) {
        auto got = core::fs::app_dirs::ensure(b, c.dir);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(core::fs::app_dirs::path_of(b, c.dir), c.want);
        EXPECT_TRUE(fs::is_directory(c.want));
        EXPECT_EQ(mode_of(c.want), 0700u);
        EXPECT_EQ(mode_of(c.want.parent_path()), 0700u);  // a missing base is created private too
    }
}

TEST(AppDirs, AnExistingWideDirectoryOfOursIsNarrowed) {
    test::TempDir t;
    const auto b = bases_in(t.path());
    for (AppDir d : {AppDir::Data, AppDir::Cache, AppDir::Log, AppDir::Config}) {
        const auto p = core::fs::app_dirs::path_of(b, d);
        fs::create_directories(p);
        ::chmod(p.parent_path().c_str(), 0755);
        ::chmod(p.c_str(), 0777);
        ASSERT_TRUE(core::fs::app_dirs::ensure(b, d));
        EXPECT_EQ(mode_of(p), 0700u);
        EXPECT_EQ(mode_of(p.parent_path()), 0755u);  // the shared base is not ours to change
    }
}

TEST(AppDirs, LinkedDirectoryIsResolvedOnceAndNarrowedButLinksBelowAreRefused) {
    // A user may keep the directory elsewhere through a link; it is trusted
    // as registered, and nothing below it may be a link.
    test::TempDir t;
    const auto b = bases_in(t.path());
    fs::create_directories(t / "data");
    fs::create_directories(t / "elsewhere");
    ::chmod((t / "elsewhere").c_str(), 0755);
    fs::create_directory_symlink(t / "elsewhere", t / "data/quillorydesk");
    auto got = core::fs::app_dirs::ensure(b, AppDir::Data);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(mode_of(t / "elsewhere"), 0700u);
    fs::create_directories(t / "other");
    fs::create_directory_symlink(t / "other", t / "elsewhere/sub");
    EXPECT_FALSE(core::fs::app_dirs::ensure_private_dir(*got / "sub"));
}

TEST(AppDirs, BaseUnderALinkedHomeIsTrusted) {
    test::TempDir t;
    fs::create_directories(t / "real-home");
    fs::create_directory_symlink(t / "real-home", t / "home");
    const auto b = bases_in(t / "home");
    auto got = core::fs::app_dirs::ensure(b, AppDir::Cache);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(fs::is_directory(t / "real-home/cache/quillorydesk"));
    EXPECT_EQ(mode_of(t / "real-home/cache/quillorydesk"), 0700u);
}

TEST(AppDirs, RelativeBaseIsRefused) {
    EXPECT_FALSE(core::fs::app_dirs::ensure(XdgBases{"data", "cache", "state", "config"}, AppDir::Data));
}

}  // namespace
