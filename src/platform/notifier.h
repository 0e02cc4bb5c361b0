// Desktop notifications through libnotify (the freedesktop notification
// service). There is no authorisation step on Linux: a server that answers
// its capabilities can be notified. The default action ("開く") is offered
// only to a server with "actions"; a body for a "body-markup" server is
// escaped (mail text must not become links or images); the title is plain
// text by definition. Every notification is closed after `close_after`
// unless it went away earlier, and its object lives until then.
// Thread-safety: main thread only (libnotify is not thread-safe).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::notifier {

inline constexpr std::string_view kDefaultActionLabel = "開く";

struct Notification {
    std::string title;
    std::string body;
    // The user clicked the notification (its default action), with the
    // activation token the server handed over for it (empty when it sent
    // none): presenting a window with it is what lets the window take the
    // focus under focus-stealing prevention.
    std::function<void(std::string_view activation_token)> on_default;
    std::chrono::milliseconds close_after{std::chrono::hours(1)};
    // The application's icon (a theme name) and its desktop entry's id
    // without ".desktop" (the "desktop-entry" hint); empty: not sent.
    std::string app_icon;
    std::string desktop_entry;
};

// Hands the notification to the server; the text of what failed (no
// server, or the server refused it). Clicks and closing come later on the
// main loop.
[[nodiscard]] std::expected<void, std::string> show(Notification notification);

}  // namespace platform::notifier
