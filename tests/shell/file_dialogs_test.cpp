// The GTK file dialogs behind the handle: made on the main thread while a
// task thread waits, the save dialog offering its name and confirming
// overwrites, the open dialog taking several files, and the one answer
// (chosen, cancelled) handed back to the waiting thread.
#include <gtest/gtest.h>

#include <filesystem>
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
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    }
    // Asks on a task thread; answers the chooser once it shows.
    template <class Ask, class Act>
    PickAnswer ask(Ask ask_on_task, Act act) {
        std::future<PickAnswer> answer = std::async(std::launch::async, ask_on_task);
        GtkWidget* chooser = nullptr;
        EXPECT_TRUE(test::spin_until([&] { return (chooser = shown_chooser()) != nullptr; }));
        if (chooser == nullptr) return PickAnswer::failed("no dialog");
        act(GTK_FILE_CHOOSER(chooser));
        const bool answered = test::spin_until(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_TRUE(answered);
        if (!answered) {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l != nullptr; l = l->next)
                ADD_FAILURE() << G_OBJECT_TYPE_NAME(l->data) << " visible=" << gtk_widget_get_visible(GTK_WIDGET(l->data))
                              << " title=" << (gtk_window_get_title(GTK_WINDOW(l->data)) ?: "");
            g_list_free(all);
            if (GtkWidget* still = shown_chooser()) gtk_dialog_response(GTK_DIALOG(still), GTK_RESPONSE_CANCEL);
            test::spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        }
        EXPECT_TRUE(test::spin_until([] { return shown_chooser() == nullptr; }));
        return answer.get();
    }

    test::TempDir dir;
    shell::GtkAppHandle handle{commands::AppDirectories(core::app_dirs::XdgBases{
                                   dir / "data", dir / "cache", dir / "state", dir / "config"}),
                               {},
                               platform::autostart::XdgAutostart(platform::autostart::Options{dir / "config/autostart"})};
};

TEST_F(FileDialogs, SaveOffersTheNameAsksBeforeReplacingAndAnswersThePlace) {
    const fs::path folder = fs::canonical(dir.path());
    const PickAnswer chosen = ask([&] { return handle.pick_save("report.pdf"); }, [&](GtkFileChooser* c) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_SAVE);
        char* name = gtk_file_chooser_get_current_name(c);
        EXPECT_STREQ(name, "report.pdf");
        g_free(name);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(c));
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(c));
        gtk_file_chooser_set_current_folder(c, folder.c_str());
        EXPECT_TRUE(test::spin_until([&] {  // the chooser changes folders asynchronously
            char* now = gtk_file_chooser_get_current_folder(c);
            const bool there = now != nullptr && folder == now;
            g_free(now);
            return there;
        }));
        gtk_file_chooser_set_current_name(c, "copy of report.pdf");
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_EQ(chosen.kind, PickAnswer::Kind::Chosen) << chosen.error;
    ASSERT_EQ(chosen.entries.size(), 1u);
    auto path = commands::chosen_path(chosen.entries[0]);
    ASSERT_TRUE(path) << chosen.entries[0];
    EXPECT_EQ(*path, folder / "copy of report.pdf");

    const PickAnswer cancelled = ask([&] { return handle.pick_save("report.pdf"); },
                                     [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(cancelled.kind, PickAnswer::Kind::Cancelled);
    const PickAnswer closed = ask([&] { return handle.pick_save("report.pdf"); },
                                  [](GtkFileChooser* c) { gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_DELETE_EVENT); });
    EXPECT_EQ(closed.kind, PickAnswer::Kind::Cancelled);
}

TEST_F(FileDialogs, OpenTakesSeveralFiles) {
    const PickAnswer cancelled = ask([&] { return handle.pick_files(); }, [](GtkFileChooser* c) {
        EXPECT_EQ(gtk_file_chooser_get_action(c), GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(c));
        gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(cancelled.kind, PickAnswer::Kind::Cancelled);
}

}  // namespace
