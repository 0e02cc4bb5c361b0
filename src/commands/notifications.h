// New-mail notifications: which notifications a list of new inbox mail
// gives (one each for one to three mails, one summary for four or more),
// and what a click on one does. The desktop side (libnotify on Linux) is
// the application handle's `notify`.
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "core/sync/history.h"
#include "state/state.h"

namespace commands::notifications {

inline constexpr std::size_t kSummaryThreshold = 4;
// A notification nobody answered is withdrawn after this long.
inline constexpr std::chrono::seconds kResponseLimit{3600};
inline constexpr std::string_view kProductName = "Quillory";
inline constexpr std::string_view kSummarySuffix = " 件の新着メール";
// The WARN message of every failed notification (field "err").
inline constexpr std::string_view kFailedText = "notification failed";
inline constexpr std::string_view kLogTarget = "larkspur_lib::notifications";

// One notify() per request; returns at once.
void show(AppHandle& app, std::vector<core::sync::history::NewMail> mail);

// The click on a notification: when the account still exists, show "main",
// then "notification-activated" {"account","threadId"} to "main". No
// connection, no account or a failed send: nothing, no log line.
void activated(AppHandle& app, const state::AppState& state, const NotificationRequest& request);

}  // namespace commands::notifications
