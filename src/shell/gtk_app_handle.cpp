// Posting the handle's calls to the main loop.
#include "shell/gtk_app_handle.h"

#include "commands/mod.h"
#include "core/text.h"
#include "platform/opener.h"
#include "shell/file_dialogs.h"
#include "shell/main_thread.h"

namespace shell {

// Carries the handle's calls to the place where they must run. Window and page calls are posted to
// the main loop in closures that own copies of the hook and the arguments, and a hook that was not
// set is skipped there. The file dialogs block the caller until they are answered, while the
// openers, autostart and directory lookups run directly on the calling thread.
GtkAppHandle::GtkAppHandle(commands::AppDirectories dirs, GtkAppHooks hooks,
                           platform::autostart::XdgAutostart autostart)
    : dirs_(std::move(dirs)), hooks_(std::move(hooks)), autostart_(std::move(autostart)) {}

[[nodiscard]] std::expected<void, core::DesktopError> GtkAppHandle::emit(std::string_view event,
                                                                         commands::EmitTarget /*target*/,
                                                                         std::string payload_json) {
    // The page is the only target there is: "main" and "all" reach it alike.
    if (!core::text::is_valid_utf8(event) || !core::text::is_valid_utf8(payload_json))
        return std::unexpected(core::DesktopError::emit("event is not UTF-8 text"));
    // The views become owned strings because the closure may run after the caller's buffers are
    // gone. It holds the hook itself, not `this`, so it does not depend on the handle still
    // existing.
    post_to_main([deliver = hooks_.deliver_event, name = std::string(event), payload = std::move(payload_json)]() mutable {
        if (deliver) deliver(std::move(name), std::move(payload));
    });
    // Success means that the event was handed over, not that the page received it.
    return {};
}

void GtkAppHandle::set_badge(std::optional<std::int64_t> count) {
    post_to_main([set = hooks_.set_badge, count] {
        if (set) set(count);
    });
}

void GtkAppHandle::apply_theme(std::string_view theme) {
    post_to_main([apply = hooks_.apply_theme, theme = std::string(theme)]() mutable {
        if (apply) apply(std::move(theme));
    });
}

void GtkAppHandle::notify(commands::NotificationRequest request) {
    post_to_main([notify = hooks_.notify, request = std::move(request)]() mutable {
        if (notify) notify(std::move(request));
    });
}

void GtkAppHandle::show_main() {
    post_to_main([show = hooks_.show_main] {
        if (show) show();
    });
}

void GtkAppHandle::request_exit(int code) {
    post_to_main([request = hooks_.request_exit, code] {
        if (request) request(code);
    });
}

// Must be called off the main thread: it waits for an answer that the main loop has to deliver.
commands::PickAnswer GtkAppHandle::pick_files() {
    return run_file_dialog(FileDialog{FileDialog::Kind::OpenFiles, {}}, hooks_.dialog_parent);
}

commands::PickAnswer GtkAppHandle::pick_save(std::string_view default_name) {
    return run_file_dialog(FileDialog{FileDialog::Kind::Save, std::string(default_name)}, hooks_.dialog_parent);
}

[[nodiscard]] std::expected<void, std::string> GtkAppHandle::open_url(std::string_view url) {
    // A hook that is set replaces the platform opener completely; its error is returned as it is,
    // with no second attempt.
    if (hooks_.open_url) return hooks_.open_url(url);
    return platform::opener::open_url(url);
}

[[nodiscard]] std::expected<void, std::string> GtkAppHandle::open_path(const std::filesystem::path& path) {
    return platform::opener::open_path(path);
}

[[nodiscard]] std::expected<bool, std::string> GtkAppHandle::autostart_get() { return autostart_.enabled(); }

[[nodiscard]] std::expected<void, std::string> GtkAppHandle::autostart_set(bool enabled) {
    return autostart_.set_enabled(enabled);
}

[[nodiscard]] std::expected<std::filesystem::path, core::DesktopError> GtkAppHandle::directory(commands::AppDir dir) {
    return dirs_.get(dir);
}

}  // namespace shell
