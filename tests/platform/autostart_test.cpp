// The XDG autostart entry: written, read back the way GLib launches it,
// switched off, refused for paths the entry cannot carry, and never
// followed through a link.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/sentences.h"
#include "core/fs/safe_files.h"
#include "platform/autostart.h"
#include "platform/autostart_internal.h"
#include "support/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace platform::autostart {
namespace {

namespace fs = std::filesystem;

// What the session runs for an entry file: its Exec read by GKeyFile (the
// key file's escaping undone), "%%" turned back into "%", then split as
// GLib splits a command line.
std::vector<std::string> launched_argv(const fs::path& entry) {
    // The smart pointer frees the key file on every return path below.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
    GError* err = nullptr;
    if (!g_key_file_load_from_file(kf.get(), entry.c_str(), G_KEY_FILE_NONE, &err)) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        return {};
    }
    gchar* exec = g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr);
    if (exec == nullptr) {
        ADD_FAILURE() << "no Exec";
        return {};
    }
    std::string line;
    // The extra step skips the second of two percent signs, so "100%%f" becomes "100%f". A single
    // "%" is copied as it stands, which would show up as a wrong path if the writer failed to
    // double it.
    for (const char* p = exec; *p; ++p) {
        line += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
    }
    g_free(exec);
    // The error pointer is still null here, as GLib requires, because a failed load has already
    // returned.
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, &err)) {
        ADD_FAILURE() << err->message << " in " << line;
        g_error_free(err);
        return {};
    }
    std::vector<std::string> out;
    // GLib ends the array with a null pointer. The arguments are copied out before the array is
    // freed.
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
    return out;
}

// Each test gets its own temporary directory, so no test touches the real user's autostart entry.
// The config directory does not exist at the start, which lets tests check that a refused write
// creates nothing.
class Autostart : public ::testing::Test {
protected:
    // Builds a writer that believes it runs from the given path, whether or not such a program
    // exists. The path is captured by value because the function is called later, when the
    // parameter is gone.
    XdgAutostart writer(fs::path program) {
        return XdgAutostart(Options{dir, std::string(kEntryName), std::string(kDisplayName),
                                    [program] { return std::expected<fs::path, std::string>(program); }});
    }
    fs::path entry() const { return dir / std::string(kEntryName); }

    test::TempDir tmp;
    fs::path dir = tmp / "config/autostart";
};

TEST_F(Autostart, OffOnOffWithTheRunningProgram) {
    XdgAutostart a(Options{dir});  // the running program, as the application uses it
    EXPECT_EQ(a.enabled(), false);  // no autostart directory yet

    ASSERT_EQ(a.set_enabled(true), (std::expected<void, std::string>{}));
    EXPECT_EQ(a.enabled(), true);
    // Comparing the whole list also proves that the path was not split into several arguments.
    EXPECT_EQ(launched_argv(entry()), (std::vector<std::string>{fs::canonical("/proc/self/exe").string()}));
    const std::string self = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(test::read_file(entry()), "[Desktop Entry]\nType=Application\nName=Quillory\nExec=\"" + self +
                                            "\"\nX-GNOME-Autostart-enabled=true\n");
    // lstat looks at the entry itself, so a link to a regular file would fail the next check.
    struct stat st{};
    ASSERT_EQ(::lstat(entry().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Switching on again rewrites it whole; no temporary file stays.
    ASSERT_TRUE(a.set_enabled(true));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    ASSERT_TRUE(a.set_enabled(false));
    // symlink_status is used because plain exists follows links and would report a dangling one as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_EQ(a.enabled(), false);
    EXPECT_TRUE(a.set_enabled(false));  // already off
}

TEST_F(Autostart, AFailedWriteLeavesTheOldEntryWhole) {
    using test::FileOp;
    // A failure before or at the rename must leave the old entry untouched. Once the rename is
    // done, the new entry is in place, so a failed directory sync is still reported as an error
    // although the switch took effect.
    struct Case {
        const char* name;
        test::FileFault fault;
        bool replaced;  // the new entry in place all the same
    };
    const Case cases[] = {
        {"write", test::fail_at(FileOp::Write, 1, ENOSPC), false},
        {"sync", test::fail_at(FileOp::Sync, 1, EIO), false},
        {"rename", test::fail_at(FileOp::Rename, 1, EACCES), false},
        {"directory sync", test::fail_at(FileOp::SyncDir, 1, EIO), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the old program again, because the directory sync case leaves the
        // new one behind.
        ASSERT_TRUE(writer("/usr/bin/old").set_enabled(true));
        const std::string old_text = test::read_file(entry());
        std::expected<void, std::string> r;
        {
            // The faults are installed after the old entry is written, so the first matching
            // operation belongs to the new write. The inner scope removes them before the checks
            // read the file.
            test::FaultyFileOps faults({c.fault});
            r = writer("/usr/bin/new").set_enabled(true);
            // Shows that the write really reached the faulty step; otherwise an unrelated error
            // could pass for the expected one.
            EXPECT_TRUE(faults.all_fired());
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("autostart: cannot write " + entry().string() + ": ")) << r.error();
        EXPECT_EQ(launched_argv(entry()), (std::vector<std::string>{c.replaced ? "/usr/bin/new" : "/usr/bin/old"}));
        if (!c.replaced) {
            EXPECT_EQ(test::read_file(entry()), old_text);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary file
    }
}

TEST_F(Autostart, ExecNamesExactlyTheProgramWhateverItsPathHolds) {
    // These paths hold what the layers of the format treat specially: spaces and quotes, "$" and
    // backticks, backslashes, percent codes and shell operators. "$HOME" must arrive as those five
    // characters, not as a directory.
    const char* paths[] = {
        "/opt/My Apps/quillory",
        "/opt/say \"hi\"/quillory",
        "/opt/it's/quillory",
        "/home/u/$HOME/quillory",
        "/opt/`id`/$(id)/quillory",
        "/opt/back\\slash\\\\/quillory\\",
        "/opt/100%f/%u %%/quillory",
        "/opt/メール/クイロリー",
        "/opt/a;b&c|d>e<f~g*h?i#j(k)l[m]n=o/quillory",
        "/opt/ lead and trail /quillory ",
    };
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        // The paths share one entry file, so each turn also replaces the entry of the turn before.
        ASSERT_EQ(writer(p).set_enabled(true), (std::expected<void, std::string>{}));
        EXPECT_EQ(launched_argv(entry()), (std::vector<std::string>{p}));
        EXPECT_EQ(writer(p).enabled(), true);
    }
}

TEST_F(Autostart, ExecQuotingAsWritten) {
    struct Case {
        const char* path;
        const char* exec;  // before the key file's escaping
        const char* line;  // as it stands in the file
    };
    // The second row shows both stages. First, a backslash goes before the quote, "$", the
    // backtick and the backslash, the percent sign is doubled, and the whole is put in quotes.
    // Then the key file doubles each backslash, so the five in the value become ten in the file.
    // The percent signs are not changed again.
    const Case cases[] = {
        {"/usr/bin/quillory", "\"/usr/bin/quillory\"", "Exec=\"/usr/bin/quillory\""},
        {"/a b/\"$`\\%", "\"/a b/\\\"\\$\\`\\\\%%\"", "Exec=\"/a b/\\\\\"\\\\$\\\\`\\\\\\\\%%\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(exec_value(c.path), std::string(c.exec));
        auto text = entry_text(c.path, kDisplayName);
        ASSERT_TRUE(text);
        // The newlines on both sides make this a match of the complete line, not of a part of it.
        EXPECT_NE(text->find(std::string("\n") + c.line + "\n"), std::string::npos) << *text;
    }
}

TEST_F(Autostart, PathsAnEntryCannotCarryAreRefusedAndNothingIsWritten) {
    const std::string kept_path = "/usr/bin/quillory";
    // A valid entry comes first, so the test can tell a refusal from a write that damages what was
    // there.
    ASSERT_TRUE(writer(kept_path).set_enabled(true));
    const std::string before = test::read_file(entry());

    // A line break would end the Exec line and let the rest of the path be read as further keys or
    // groups. Other control characters, including the two-byte U+0085, are refused as well, and so
    // are bytes that are not valid UTF-8.
    const std::string refused[] = {
        "/opt/x\nHidden=true",  // would add a key of its own
        "/opt/x\n[Other]",
        "/opt/tab\there",
        "/opt/cr\rhere",
        "/opt/esc\x1b[0m",
        "/opt/del\x7f",
        "/opt/nel\u0085",
        "/opt/broken\xff",
        "bin/quillory",  // not absolute
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(testing::PrintToString(p));
        EXPECT_EQ(writer(p).set_enabled(true), std::unexpected(std::string(kUnsafeProgramText)));
        // The refusal has to come before any change to the file, so the text must be the same byte
        // for byte.
        EXPECT_EQ(test::read_file(entry()), before);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Nothing at all where there was no entry: not even the directory.
    fs::remove_all(tmp / "config");
    EXPECT_FALSE(writer("/opt/x\ny").set_enabled(true));
    EXPECT_FALSE(fs::exists(tmp / "config"));
}

TEST_F(Autostart, ADeletedProgramIsRefusedAndNothingIsWritten) {
    // The link text carries the mark while the second argument leads to this test program, whose
    // name is a different one. The refusal also has to come before the directory is created.
    XdgAutostart a(Options{dir, std::string(kEntryName), std::string(kDisplayName),
                           [] { return program_from_link("/usr/bin/quillory (deleted)", "/proc/self/exe"); }});
    EXPECT_EQ(a.set_enabled(true), std::unexpected(std::string(kDeletedProgramText)));
    EXPECT_FALSE(fs::exists(dir));
}

// Linux adds " (deleted)" to the text of /proc/self/exe once the program file is removed. A file
// may also really have such a name, so the text alone cannot settle it, and the second argument
// supplies the file to compare with.
TEST(ProgramFromLink, AcceptsAbsolutePathsAndRefusesTheDeletedMark) {
    test::TempDir tmp;
    const fs::path self = tmp / "quillory";
    test::write_file(self, "x");
    const fs::path marked = tmp / "quillory (deleted)";  // a real name that ends so
    test::write_file(marked, "y");

    EXPECT_EQ(program_from_link("/usr/bin/quillory", self), fs::path("/usr/bin/quillory"));
    // A file of exactly this name exists, but it is not the one the second argument leads to, so
    // the mark counts as a deletion.
    EXPECT_EQ(program_from_link((tmp / "quillory (deleted)").string(), self),
              std::unexpected(std::string(kDeletedProgramText)));
    // Here both arguments lead to the same file, so the ending is part of its name and the path is
    // accepted unchanged.
    EXPECT_EQ(program_from_link(marked.string(), marked), marked);
    EXPECT_FALSE(program_from_link("quillory", self));

    auto running = running_program();
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(*running, fs::canonical("/proc/self/exe"));
}

TEST_F(Autostart, EntriesTheSessionWouldSkipReadAsOff) {
    struct Case {
        const char* text;
        bool on;
    };
    // Either key can switch an entry off, and Hidden=true wins over an enabled key set to true.
    // With both keys absent the entry is on. Without a "Desktop Entry" group it is off, as with an
    // empty file.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=q\n", true},
        {"[Desktop Entry]\nExec=q\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=q\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=q\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=q\nHidden=true\nX-GNOME-Autostart-enabled=true\n", false},
        {"# comment\n\n[Desktop Entry]\nExec=q\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Other]\nExec=q\n", false},
        {"not a key file\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(entry(), c.text);
        EXPECT_EQ(writer("/usr/bin/quillory").enabled(), c.on);
    }
}

TEST_F(Autostart, ALinkInTheEntrysPlaceIsNeverFollowed) {
    const fs::path target = tmp / "elsewhere/real.desktop";
    // The content is a valid, enabled entry, so reading it through the link would give "on" and a
    // write through it would change the text.
    const std::string content = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n";
    test::write_file(target, content);
    fs::create_directories(dir);
    fs::create_symlink(target, entry());
    auto a = writer("/usr/bin/quillory");

    EXPECT_EQ(a.enabled(), false);  // the target would read as on
    auto on = a.set_enabled(true);
    ASSERT_FALSE(on);
    // The error must carry the unsafe path sentence, which tells this refusal apart from an
    // ordinary write failure.
    EXPECT_NE(on.error().find(commands::sentences::fs::kUnsafePathText), std::string::npos) << on.error();
    EXPECT_EQ(test::read_file(target), content);
    EXPECT_TRUE(fs::is_symlink(entry()));

    ASSERT_TRUE(a.set_enabled(false));  // the link goes, its target stays
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_EQ(test::read_file(target), content);

    // A dangling link: following it would create its target.
    const fs::path missing = tmp / "elsewhere/created.desktop";
    // The earlier link was removed above, so the name is free for this one.
    fs::create_symlink(missing, entry());
    EXPECT_FALSE(a.set_enabled(true));
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(a.enabled(), false);
}

TEST_F(Autostart, ADirectoryInTheEntrysPlaceIsOffAndStays) {
    // This makes a directory with the entry's own name, not just its parents.
    fs::create_directories(entry());
    auto a = writer("/usr/bin/quillory");
    EXPECT_EQ(a.enabled(), false);
    EXPECT_FALSE(a.set_enabled(true));
    // Unlike switching off when nothing is there, which succeeds, this has to report an error,
    // because the directory still occupies the entry's place.
    auto off = a.set_enabled(false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with("autostart: cannot remove " + entry().string() + ": ")) << off.error();
    EXPECT_TRUE(fs::is_directory(entry()));
}

TEST(AutostartForUser, TheUsersAutostartDirectoryAndItsOwnNamePerBuild) {
    // The expected base comes from GLib, so the test follows the user's configured directory
    // instead of a fixed path. It compares paths and does not switch anything on or off. The demo
    // build has a file name of its own, so its entry does not replace the normal one.
    const fs::path base = fs::path(g_get_user_config_dir()) / "autostart";
    EXPECT_EQ(XdgAutostart::for_user().entry_path(), base / "app.quillory.Quillory.desktop");
    EXPECT_EQ(XdgAutostart::for_user(std::string(kDemoEntryName), std::string(kDemoDisplayName)).entry_path(),
              base / "app.quillory.Quillory.Demo.desktop");
}

}  // namespace
}  // namespace platform::autostart
