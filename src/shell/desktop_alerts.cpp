// The launcher badge and the new-mail notifications.
#include "shell/desktop_alerts.h"

#include "commands/notifications.h"
#include "logging.h"
#include "platform/launcher_badge.h"
#include "platform/notifier.h"

namespace shell::desktop_alerts {

void set_badge(std::string_view application_id, bool main_window_exists, std::optional<std::int64_t> count) {
    if (!main_window_exists) return;
    platform::launcher_badge::set_count(platform::launcher_badge::app_uri(application_id), count);
}

void notify(commands::AppHandle& app, std::shared_ptr<const state::AppState> state,
            commands::NotificationRequest request, std::chrono::milliseconds close_after) {
    static constexpr std::string_view kNotificationsTarget = commands::notifications::kLogTarget;
    auto on_default = [&app, state = std::move(state), request] {
        if (state) commands::notifications::activated(app, *state, request);
    };
    auto shown = platform::notifier::show(
        platform::notifier::Notification{request.title, request.body, std::move(on_default), close_after});
    if (!shown)
        logging::detail::log(logging::Level::Warn, kNotificationsTarget, __FILE__, __LINE__,
                             commands::notifications::kFailedText, {{"err", shown.error()}});
}

}  // namespace shell::desktop_alerts
