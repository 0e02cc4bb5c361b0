// Notification requests and the click.
#include "commands/notifications.h"
#include "commands/notifications_internal.h"

#include "commands/events.h"
#include "commands/tray.h"
#include "core/store/accounts.h"

namespace commands::notifications {

std::vector<NotificationRequest> requests_for(const std::vector<core::sync::history::NewMail>& mail) {
    std::vector<NotificationRequest> out;
    if (mail.empty()) return out;
    // Three mails give three requests; four give a single one, with the product name as title and
    // "4 件の新着メール" as text.
    if (mail.size() >= kSummaryThreshold) {
        out.push_back(NotificationRequest{mail.front().account, "", std::string(kProductName),
                                          std::to_string(mail.size()) + std::string(kSummarySuffix)});
        return out;
    }
    for (const auto& m : mail) out.push_back(NotificationRequest{m.account, m.thread_id, m.title, m.subject});
    return out;
}

void show(AppHandle& app, std::vector<core::sync::history::NewMail> mail) {
    // The loop keeps the returned temporary list alive until it ends, so each request can be moved
    // out of it.
    for (auto& request : requests_for(mail)) app.notify(std::move(request));
}

void activated(AppHandle& app, const state::AppState& state, const NotificationRequest& request) {
    {
        // The block limits the connection to the account check, so it is not held while the window
        // is shown and the event sent.
        auto conn = state.pool.get();
        if (!conn) return;
        // A click can come long after the notification was shown, and the account may have been
        // removed meanwhile.
        if (!core::store::accounts::require_account(**conn, request.account)) return;
    }
    tray::show_main(app);
    Json payload = Json::object();
    payload["account"] = request.account;
    // Empty when the click was on a summary, which stands for several mails and so names no
    // thread.
    payload["threadId"] = request.thread_id;
    (void)app.emit(events::kNotificationActivated, EmitTarget::Main, events::compact(payload));
}

}  // namespace commands::notifications
