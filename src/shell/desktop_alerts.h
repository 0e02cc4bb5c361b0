// Where the handle's badge and notification requests end on the desktop:
// the LauncherEntry count and a libnotify notification whose click is the
// commands' handler. Kept apart from the window so that they can be driven
// over a real session bus without one.
// Thread-safety: main thread only (libnotify is not thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "state/state.h"

namespace shell::desktop_alerts {

// The count on the launcher entry of `application_id`; nothing while the
// main window does not exist.
void set_badge(std::string_view application_id, bool main_window_exists, std::optional<std::int64_t> count);

// The application as the notification server shows and matches it.
struct AppIdentity {
    std::string icon_name;      // the desktop entry's Icon
    std::string desktop_entry;  // its id, without ".desktop"
};

// Shows one new-mail notification; its click goes to `app` over `state`
// (none: the click does nothing), its activation token kept for the window
// to take (take_activation_token). A failure is a WARN line.
void notify(commands::AppHandle& app, std::shared_ptr<const state::AppState> state,
            commands::NotificationRequest request, std::chrono::milliseconds close_after,
            const AppIdentity& identity = {});

// The token of the last notification click not yet used by a window that
// was presented; empty when there is none. Main thread.
std::string take_activation_token();

}  // namespace shell::desktop_alerts
