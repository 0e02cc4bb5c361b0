// The launcher badge and the new-mail notifications.
#include "shell/desktop_alerts.h"

#include <utility>

#include "commands/notifications.h"
#include "logging/logging.h"
#include "platform/launcher_badge.h"
#include "platform/notifier.h"

namespace shell::desktop_alerts {

void set_badge(std::string_view application_id, bool main_window_exists, std::optional<std::int64_t> count) {
    if (!main_window_exists) return;
    platform::launcher_badge::set_count(platform::launcher_badge::app_uri(application_id), count);
}

namespace {
// Main thread only: set by a click, taken by the window it brings up.
std::string g_activation_token;
}  // namespace

std::string take_activation_token() { return std::exchange(g_activation_token, std::string()); }

void notify(commands::AppHandle& app, std::shared_ptr<const state::AppState> state,
            commands::NotificationRequest request, std::chrono::milliseconds close_after,
            const AppIdentity& identity) {
    static constexpr std::string_view kNotificationsTarget = commands::notifications::kLogTarget;
    auto on_default = [&app, state = std::move(state), request](std::string_view token) {
        // The window is shown later on this thread (the handle posts it).
        g_activation_token = std::string(token);
        if (state) commands::notifications::activated(app, *state, request);
    };
    auto shown = platform::notifier::show(platform::notifier::Notification{
        request.title, request.body, std::move(on_default), close_after, identity.icon_name, identity.desktop_entry});
    if (!shown)
        logging::detail::log(logging::Level::Warn, kNotificationsTarget, __FILE__, __LINE__,
                             commands::notifications::kFailedText, {{"err", shown.error()}});
}

}  // namespace shell::desktop_alerts
