// The native file dialogs behind AppHandle::pick_files and pick_save: a
// GtkFileChooserNative titled with the application's name, made and run on
// the main thread (the desktop portal where there is one), its one answer
// handed to the waiting caller. The save dialog opens in the user's download
// folder (XDG_DOWNLOAD_DIR; the home folder without one) and asks before it
// replaces an existing file.
// Thread-safety: run_file_dialog is called from a task thread, never from
// the main thread (whose loop must run for the dialog).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "commands/app_handle.h"

namespace shell {

// Answer of a dialog that went away without answering (its window was
// destroyed, or the main loop ended first).
inline constexpr std::string_view kDialogGoneText = "the file dialog closed without an answer";
inline constexpr const char* kDialogTitle = "Quillory";

struct FileDialog {
    enum class Kind { OpenFiles, Save };
    Kind kind = Kind::OpenFiles;
    std::string default_name;  // Save: the offered name
};

// Shows the dialog over the window `parent` answers (none: no parent) and
// waits for it: the chosen files as "file:" URLs, cancelled, or
// kDialogGoneText.
commands::PickAnswer run_file_dialog(const FileDialog& dialog, std::function<GtkWindow*()> parent);

}  // namespace shell
