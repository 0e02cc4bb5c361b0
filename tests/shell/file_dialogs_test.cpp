// The GTK file dialogs behind the handle: made on the main thread while a
// task thread waits, titled with the application's name, the save dialog
// offering its name in the user's download folder and confirming
// overwrites, the open dialog taking several files, and the one answer
// (chosen, cancelled) handed back to the waiting thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "commands/app_handle.h"
#include "platform/autostart.h"
#include "shell/file_dialogs.h"
#include "shell/gtk_app_handle.h"
#include "shell/gtk_loop.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using commands::PickAnswer;

// The dialog GTK shows for the native chooser (there is no portal here).
GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    // The list belongs to the caller but the windows in it do not, so only the list is freed. If
    // several choosers are visible, the last one in the list is returned; with none it is null.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Each test plays two parts: a task thread calls the handle and blocks for its answer, while the
// test's own thread turns the main loop, finds the dialog and responds to it. Neither side can
// finish without the other.
class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    }
    // Asks on a task thread; answers the chooser once it shows.
    template <class Ask, class Act>
    PickAnswer ask(Ask ask_on_task, Act act) {
        // The async policy forces a thread of its own. A deferred call would run only inside
        // get(), on the main thread, with nobody left to turn the loop for the dialog.
        std::future<PickAnswer> answer = std::async(std::launch::async, ask_on_task);
        GtkWidget* chooser = nullptr;
        // The dialog can appear only while this loop turns, because it is made on the main thread
        // at the task's request.
        EXPECT_TRUE(test::spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
        if (chooser == nullptr) return PickAnswer::failed("no dialog");
        act(GTK_FILE_CHOOSER(chooser));
        // A wait of zero seconds only polls, so the loop keeps turning between looks. Blocking on
        // the future here would stop the main loop that has to deliver the response.
        const bool answered = test::spin_until(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(answered);
        // The response got lost: the toplevels are listed to show what is still open, then the
        // dialog is cancelled so that the task thread can end and get() below does not hang.
        if (!answered) {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l != nullptr; l = l->next)
                ADD_FAILURE() << G_OBJECT_TYPE_NAME(l->data) << " visible=" << gtk_widget_get_visible(GTK_WIDGET(l->data))
                              << " title=" << (gtk_window_get_title(GTK_WINDOW(l->data)) ?: "");
            g_list_free(all);
            if (GtkWidget* still = shown_chooser()) gtk_dialog_response(GTK_DIALOG(still), GTK_RESPONSE_CANCEL);
            test::spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        }
        // The answer can arrive before the dialog is gone. Without this wait the next ask in the
        // same test could pick up the old dialog and respond to that one.
        EXPECT_TRUE(test::spin_until([] { return shown_chooser() == nullptr; }));
        return answer.get();
    }

    // Declared before the handle, whose directories are built from it; members are destroyed in
    // reverse, so the directory also outlasts the handle.
    test::TempDir dir;
    shell::GtkAppHandle handle{commands::AppDirectories(core::fs::app_dirs::XdgBases{
                                   dir / "data", dir / "cache", dir / "state", dir / "config"}),
                               {},
                               platform::autostart::XdgAutostart(platform::autostart::Options{dir / "config/autostart"})};
};

// The current folder the chooser shows, once it has moved there (it changes
// folders asynchronously).
bool shows_folder(GtkFileChooser* c, const fs::path& folder) {
    // The paths are compared as written, without resolving links, so callers pass a canonical
    // folder. The chooser may have no current folder yet, which gives null and counts as not
    // there.
    return test::spin_until([&] {
        char* now = gtk_file_chooser_get_current_folder(c);
        const bool there = now != nullptr && folder == now;
        g_free(now);
        return there;
    });
}

// The user's folders as xdg-user-dirs writes them, under a private config
// home; GLib reads them again.
class UserDirs {
public:
    // An unset variable is remembered as an empty string. GLib caches the special folders, so the
    // order is fixed: write the file, point the variable at it, then reload.
    UserDirs(const fs::path& config, const std::string& lines) : old_(std::getenv("XDG_CONFIG_HOME") ?: "") {
        fs::create_directories(config);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before GLib reads it.
        std::ofstream(config / "user-dirs.dirs") << lines;
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        g_reload_user_special_dirs_cache();
    }
    ~UserDirs() {
        // Empty and unset mean the same for XDG variables, so removing the variable restores
        // either case.
        if (old_.empty()) ::unsetenv("XDG_CONFIG_HOME");
        else ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        // Reloaded after the variable is back, or later tests would still see the private download
        // folder from the cache.
        g_reload_user_special_dirs_cache();
    }

private:
    std::string old_;
};

TEST_F(FileDialogs, TitledWithTheApplicationsNameTheSaveDialogInTheDownloadFolder) {
    // The folder's name is not ASCII, so it has to come through the user-dirs file and the chooser
    // unharmed as UTF-8.
    const fs::path downloads = dir / "ダウンロード";
    fs::create_directories(downloads);
    // This object must stay alive while the dialog is asked for: its destructor puts the old
    // folders back.
    const UserDirs dirs(dir / "xdg", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    const PickAnswer saved = ask([&] { return handle.pick_save("report.pdf"); }, [&](GtkFileChooser* c) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(c)), "Quillory");
        EXPECT_TRUE(shows_folder(c, fs::canonical(downloads)));
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(saved.kind, PickAnswer::Kind::Cancelled);
    const PickAnswer picked = ask([&] { return handle.pick_files(); }, [](GtkFileChooser* c) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(c)), "Quillory");
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(picked.kind, PickAnswer::Kind::Cancelled);
}

TEST_F(FileDialogs, WithoutADownloadFolderTheSaveDialogOpensAtHome) {
    // The named folder does not exist: home, not the working directory.
    const UserDirs dirs(dir / "xdg", "XDG_DOWNLOAD_DIR=\"" + (dir / "missing").string() + "\"\n");
    // The configured folder is never created, so the chooser has to fall back. The home path is
    // made canonical because the comparison does not follow links.
    const PickAnswer saved = ask([&] { return handle.pick_save("report.pdf"); }, [&](GtkFileChooser* c) {
        EXPECT_TRUE(shows_folder(c, fs::canonical(g_get_home_dir())));
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(saved.kind, PickAnswer::Kind::Cancelled);
}

TEST_F(FileDialogs, SaveOffersTheNameAsksBeforeReplacingAndAnswersThePlace) {
    // Canonical from the start, since the same path is compared both with the chooser's folder and
    // with the final answer.
    const fs::path folder = fs::canonical(dir.path());
    const PickAnswer chosen = ask([&] { return handle.pick_save("report.pdf"); }, [&](GtkFileChooser* c) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SAVE);
        char* name = gtk_file_chooser_get_current_name(c);
        EXPECT_STREQ(name, "report.pdf");
        g_free(name);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(c));
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(c));
        // The folder change has to arrive before the dialog is accepted; a response sent too early
        // could still name the old folder.
        gtk_file_chooser_set_current_folder(c, folder.c_str());
        EXPECT_TRUE(shows_folder(c, folder));
        // A name other than the suggested one shows that the answer comes from what the dialog
        // holds at the end, not from the name passed in.
        gtk_file_chooser_set_current_name(c, "copy of report.pdf");
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_EQ(chosen.kind, PickAnswer::Kind::Chosen) << chosen.error;
    ASSERT_EQ(chosen.entries.size(), 1u);
    // The entry is turned back into a path before it is compared. The name has spaces in it, so
    // any escaping in the entry must be undone by then.
    auto path = commands::chosen_path(chosen.entries[0]);
    ASSERT_TRUE(path) << chosen.entries[0];
    EXPECT_EQ(*path, folder / "copy of report.pdf");

    const PickAnswer cancelled = ask([&] { return handle.pick_save("report.pdf"); },
                                     [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(cancelled.kind, PickAnswer::Kind::Cancelled);
    // Closing the window sends a different response from the cancel button, but the waiting caller
    // must get the same answer.
    const PickAnswer closed = ask([&] { return handle.pick_save("report.pdf"); },
                                  [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_DELETE_EVENT); });
    EXPECT_EQ(closed.kind, PickAnswer::Kind::Cancelled);
}

TEST_F(FileDialogs, OpenTakesSeveralFiles) {
    // The dialog's mode is read while it is open and then it is cancelled, so this covers how it
    // is set up and not a list of chosen files.
    const PickAnswer cancelled = ask([&] { return handle.pick_files(); }, [](GtkFileChooser* c) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(c));
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(cancelled.kind, PickAnswer::Kind::Cancelled);
}

}  // namespace
