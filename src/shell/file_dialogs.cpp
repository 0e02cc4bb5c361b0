// Running a native file dialog on the main thread for a waiting caller.
#include "shell/file_dialogs.h"

#include <future>
#include <memory>

#include "shell/main_thread.h"

namespace shell {

namespace {

using Answer = std::promise<commands::PickAnswer>;

std::vector<std::string> chosen_uris(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* uris = gtk_file_chooser_get_uris(chooser);
    for (GSList* l = uris; l != nullptr; l = l->next) out.emplace_back(static_cast<const char*>(l->data));
    g_slist_free_full(uris, g_free);
    return out;
}

// The promise lives on the dialog: answered by the response, or broken
// (the caller's "gone" answer) when the dialog is finalised without one.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    answer->set_value(response == GTK_RESPONSE_ACCEPT
                          ? commands::PickAnswer::chosen(chosen_uris(GTK_FILE_CHOOSER(dialog)))
                          : commands::PickAnswer::cancelled());
    g_signal_handlers_disconnect_by_data(dialog, data);
    g_object_unref(dialog);  // the reference taken at show
}

// The user's download folder (XDG_DOWNLOAD_DIR), else the home folder:
// never the process's working directory, which means nothing to the user.
std::string save_folder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

void show(const FileDialog& request, GtkWindow* parent, std::unique_ptr<Answer> answer) {
    const bool save = request.kind == FileDialog::Kind::Save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        kDialogTitle, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) {
        // GTK replaces an existing file silently unless asked to confirm.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_folder(chooser, save_folder().c_str());
        gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    } else {
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    }
    gtk_file_chooser_set_local_only(chooser, TRUE);
    Answer* raw = answer.release();
    g_object_set_data_full(G_OBJECT(dialog), "quillory-answer", raw, +[](gpointer p) { delete static_cast<Answer*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

commands::PickAnswer run_file_dialog(const FileDialog& dialog, std::function<GtkWindow*()> parent) {
    auto answer = std::make_unique<Answer>();
    std::future<commands::PickAnswer> result = answer->get_future();
    // Dropped unrun (the loop is gone), the closure takes the promise with it.
    post_to_main([request = dialog, parent = std::move(parent), answer = std::move(answer)]() mutable {
        show(request, parent ? parent() : nullptr, std::move(answer));
    });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return commands::PickAnswer::failed(std::string(kDialogGoneText));
    }
}

}  // namespace shell
