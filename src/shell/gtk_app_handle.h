// The desktop side of commands::AppHandle for the GTK shell. Everything
// that touches the window or the page is posted to the main loop and never
// waited for: events go to the page as arguments of a function call (never
// spliced into script text), show_main and request_exit reach the window and
// the exit protocol there. URLs and files open with the desktop's default
// handlers. The badge and notifications are handed to the main loop too.
// The file dialogs run on the main thread while the calling task waits
// (shell/file_dialogs.h). Start at login is the user's XDG autostart entry.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <optional>

#include <gtk/gtk.h>

#include "commands/app_handle.h"
#include "platform/autostart.h"

namespace shell {

struct GtkAppHooks {
    // On the main thread, each once per call.
    std::function<void(std::string event, std::string payload_json)> deliver_event;
    std::function<void()> show_main;
    std::function<void(int)> request_exit;
    std::function<void(std::optional<std::int64_t>)> set_badge;
    std::function<void(commands::NotificationRequest)> notify;
    // Any thread; already scope-checked by the caller where needed.
    std::function<std::expected<void, std::string>(std::string_view url)> open_url;
    // Main thread: the window the file dialogs belong to (none: no parent).
    std::function<GtkWindow*()> dialog_parent;
    // Main thread: the stored theme changed ("dark", "light", else the desktop's).
    std::function<void(std::string theme)> apply_theme;
};

class GtkAppHandle final : public commands::AppHandle {
public:
    GtkAppHandle(commands::AppDirectories dirs, GtkAppHooks hooks, platform::autostart::XdgAutostart autostart);

    [[nodiscard]] std::expected<void, core::DesktopError> emit(std::string_view event, commands::EmitTarget target,
                                          std::string payload_json) override;
    void set_badge(std::optional<std::int64_t> count) override;
    void apply_theme(std::string_view theme) override;
    void show_main() override;
    void request_exit(int code) override;
    void notify(commands::NotificationRequest request) override;
    commands::PickAnswer pick_files() override;
    commands::PickAnswer pick_save(std::string_view default_name) override;
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
    [[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    [[nodiscard]] std::expected<bool, std::string> autostart_get() override;
    [[nodiscard]] std::expected<void, std::string> autostart_set(bool enabled) override;
    [[nodiscard]] std::expected<std::filesystem::path, core::DesktopError> directory(commands::AppDir dir) override;

private:
    const commands::AppDirectories dirs_;
    const GtkAppHooks hooks_;
    const platform::autostart::XdgAutostart autostart_;
};

}  // namespace shell
