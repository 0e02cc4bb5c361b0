// The one seam between the commands and the desktop framework: events to the
// page, the dock badge, the main window, exit, notifications, the file dialogs, the opener,
// start at login and the application directories. The GTK shell implements
// it; tests use test::RecordingAppHandle. Together with the application
// state it is all a command or a background worker reaches outside the core.
// Thread-safety: every member may be called from any thread; none waits for
// the page. The dialogs block their caller (a task thread) until answered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "core/fs/app_dirs.h"
#include "state/state.h"

namespace commands {

using core::fs::app_dirs::AppDir;

// "main": the page's window; "all": every target.
enum class EmitTarget { Main, All };

// The one answer of a file dialog.
struct PickAnswer {
    enum class Kind { Cancelled, Chosen, Failed };
    Kind kind = Kind::Cancelled;
    // Chosen: what the dialog handed over, in order: plain paths or file
    // URLs ("file:///…"); the command turns them into paths.
    std::vector<std::string> entries;
    std::string error;  // Failed: the dialog's (or its channel's) text

    static PickAnswer cancelled() { return {}; }
    static PickAnswer chosen(std::vector<std::string> entries) { return {Kind::Chosen, std::move(entries), {}}; }
    static PickAnswer failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};

// One desktop notification: the account and thread a click reports, the
// title and the body (texts from mail, shown as plain text).
struct NotificationRequest {
    std::string account;
    std::string thread_id;  // empty for a summary
    std::string title;
    std::string body;
    bool operator==(const NotificationRequest&) const = default;
};

// Error of a dialog entry that names no local file.
inline constexpr std::string_view kNotALocalPathText = "the chosen entry is not a local file path";

// A dialog entry as a local path: an absolute path as it is, a "file:" URL
// without a host or with "localhost" decoded. Anything else fails with
// kNotALocalPathText.
[[nodiscard]] std::expected<std::filesystem::path, std::string> chosen_path(std::string_view entry);

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Posts the event; payload_json is compact JSON.
    [[nodiscard]] virtual std::expected<void, core::DesktopError> emit(std::string_view event, EmitTarget target,
                                                                       std::string payload_json) = 0;
    // The dock badge (the tray's count on Linux); none hides it.
    virtual void set_badge(std::optional<std::int64_t> count) = 0;
    // The page's stored "theme" ("light", "dark", anything else the
    // system's), for what the desktop draws around the page: the menu bar.
    virtual void apply_theme(std::string_view theme) = 0;
    // Un-minimises, shows and focuses the window "main".
    virtual void show_main() = 0;
    // Asks the event loop to end with this code (the exit protocol decides).
    virtual void request_exit(int code) = 0;
    // Shows one notification; returns at once (the desktop's answer and the
    // click are handled on the event loop).
    virtual void notify(NotificationRequest request) = 0;
    // The file-open panel for several files (no title, filter or folder).
    virtual PickAnswer pick_files() = 0;
    // The save panel offering `default_name`; at most one entry.
    virtual PickAnswer pick_save(std::string_view default_name) = 0;
    // With the default application; never through a shell.
    [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    // Start at login.
    [[nodiscard]] virtual std::expected<bool, std::string> autostart_get() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> autostart_set(bool enabled) = 0;
    // One application directory, created private (see AppDirectories).
    [[nodiscard]] virtual std::expected<std::filesystem::path, core::DesktopError> directory(AppDir dir) = 0;

    // directory() as the state's resolver.
    state::DirectoryResolver directory_resolver();
};

// The application directories under a set of XDG bases: each one
// "<base>/quillorydesk", a trusted base of the safe file layer, created
// (0700, an existing one narrowed to 0700) when asked for.
class AppDirectories {
public:
    explicit AppDirectories(core::fs::app_dirs::XdgBases bases) : bases_(std::move(bases)) {}
    // GLib's bases.
    static AppDirectories from_glib() { return AppDirectories(core::fs::app_dirs::XdgBases::from_glib()); }

    // The failure text names the directory: "cannot use the cache directory
    // /…: <error>".
    [[nodiscard]] std::expected<std::filesystem::path, core::DesktopError> get(AppDir dir) const;
    const core::fs::app_dirs::XdgBases& bases() const { return bases_; }

private:
    core::fs::app_dirs::XdgBases bases_;
};

}  // namespace commands
