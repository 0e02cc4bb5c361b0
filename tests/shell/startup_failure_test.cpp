// A start-up that fails once GTK is up: the failure goes to stderr, shows in
// a modal error dialog with the same text, and the run ends with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/app.h"
#include "shell/app_internal.h"
#include "shell/gtk_loop.h"

namespace {

namespace fs = std::filesystem;

// Each case runs the whole shell once over a temporary tree whose data or state directory was
// spoiled beforehand. A hook on the failure dialog records what the dialog shows and then answers
// it, so the run can end unattended. Stderr is captured around the run, and the line found there
// is compared with the recorded text. The second test builds the dialog directly, without a run,
// and reads its properties back.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/quillory-startup-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor. A
        // symbolic link in the tree is removed itself, so the app.log case leaves /dev/null alone.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The defaults fail the checks: if no dialog ever opens, shown stays false and type stays
// GTK_MESSAGE_OTHER.
struct Seen {
    bool shown = false;
    bool modal = false;
    std::string text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
};

TEST(StartupFailure, IsWrittenToStderrAndShownInAModalDialog) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    struct Case {
        const char* name;
        // Spoils the fresh XDG directories so the start-up fails.
        void (*spoil)(const core::fs::app_dirs::XdgBases&);
    };
    const Case cases[] = {
        {"data directory is a file",
         [](const core::fs::app_dirs::XdgBases& b) { std::ofstream(b.data / "quillorydesk") << "x"; }},
        {"app.log is a link",
         [](const core::fs::app_dirs::XdgBases& b) {
             fs::create_directories(b.state / "quillorydesk");
             fs::create_symlink("/dev/null", b.state / "quillorydesk" / "app.log");
         }},
    };
    // Together with the process id this keeps application ids apart, between test processes and
    // between cases: process 4242 uses a suffix of 4242n0, then 4242n1.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        shell::RunOptions options;
        options.application_id = "app.quillory.Test.StartupFailure" + std::to_string(::getpid()) + "n" +
                                 std::to_string(n++);
        options.bases = {tmp.path / "data", tmp.path / "cache", tmp.path / "state", tmp.path / "config"};
        // The bases must exist before the spoiling, since an ofstream creates no parent
        // directories.
        for (const auto& p : {options.bases.data, options.bases.cache, options.bases.state, options.bases.config})
            fs::create_directories(p);
        c.spoil(options.bases);
        Seen seen;
        options.on_failure_dialog = [&seen](GtkDialog* dialog) {
            seen.shown = gtk_widget_get_visible(GTK_WIDGET(dialog));
            seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
            gchar* text = nullptr;
            // The text comes back as a newly allocated copy, hence the g_free once it is in the
            // string.
            g_object_get(dialog, "text", &text, "message-type", &seen.type, nullptr);
            seen.text = text != nullptr ? text : "";
            g_free(text);
            gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
        };
        // Should the start-up succeed after all, end the run instead of waiting.
        options.on_view = [](shell::Shell&) {
            ADD_FAILURE() << "the start-up succeeded";
            g_application_quit(g_application_get_default());
        };
        testing::internal::CaptureStderr();
        const int status = shell::run(std::move(options));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, 1);
        const std::string prefix = "quillory: start-up failed: ";
        const auto at = err.find(prefix);
        ASSERT_NE(at, std::string::npos) << err;
        const auto end = err.find('\n', at);
        // Only the rest of that line is taken, wherever it stands in the output. The prefix has 27
        // characters, so with "disk full" after it at the very start, end is 36 and 36 - 0 - 27
        // leaves 9 characters.
        const std::string line = err.substr(at + prefix.size(), end - at - prefix.size());
        EXPECT_FALSE(line.empty());
        EXPECT_TRUE(seen.shown);
        EXPECT_TRUE(seen.modal);
        EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
        EXPECT_EQ(seen.text, line);
    }
}

TEST(StartupFailure, TheDialogCarriesTheTextAsItIs) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    // No markup: a failure text with angle brackets or ampersands shows as written.
    const std::string text = "ログを開けません: <state>/quillorydesk/app.log & more";
    GtkWidget* dialog = shell::startup_failure_dialog(text);
    gchar* shown = nullptr;
    // Starts as TRUE so that the check below passes only if the property really reads as false.
    gboolean markup = TRUE;
    g_object_get(dialog, "text", &shown, "use-markup", &markup, nullptr);
    EXPECT_EQ(std::string(shown), text);
    EXPECT_FALSE(markup);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    g_free(shown);
    gtk_widget_destroy(dialog);
}

}  // namespace
