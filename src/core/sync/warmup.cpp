// The label refresh and the warm-up step with its label rotation.
#include "core/sync/warmup.h"
#include "core/sync/warmup_internal.h"

#include <algorithm>

#include "core/result.h"
#include "core/store/labels.h"
#include "core/store/quota.h"
#include "core/sync/initial.h"
#include "logging/logging.h"

namespace core::sync::history {

// Warms up an account's mailbox one label page per call. warmup_account_once checks the stored
// backoff, lets next_warmup_label choose a label, remembers that choice, fetches a page and then
// records or clears the backoff. Its position lives in the key-value store as the last label tried
// and a cursor per label, so no progress is kept in memory between calls. An absent or non-empty
// cursor means the label still has work; an empty one means it is finished.
constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::history";

namespace {

using core::store::ConnectionPool;
using initial::SyncError;

// Tried in this order, ahead of the user's labels. They also keep the candidate list from being
// empty, which the modulo in next_warmup_label relies on.
constexpr std::string_view kFixedCandidates[] = {"INBOX", "STARRED", "SENT", "DRAFT"};

}  // namespace

std::expected<bool, SyncError> refresh_label_definitions(const core::gmail::client::GmailClient& client,
                                                         const ConnectionPool& pool, std::string_view account) {
    auto labels = client.list_labels_with_counts();
    if (!labels) return std::unexpected(SyncError(std::move(labels.error())));
    // Refused before the store is touched, so an empty answer cannot replace the stored
    // definitions.
    if (labels->empty())
        return std::unexpected(SyncError(core::gmail::error::GmailError::invalid("Gmail listed no labels")));
    auto conn = QY_TRY(pool.get());
    return QY_TRY(core::store::labels::refresh_label_definitions(*conn, account, *labels));
}

core::store::Result<std::vector<std::string>> warmup_candidates(core::store::Connection& conn,
                                                                std::string_view account) {
    auto rows = QY_TRY(core::store::labels::list_labels(conn, account));
    std::vector<core::store::labels::LabelRow> user;
    for (auto& r : rows)
        if (r.type == "user") user.push_back(std::move(r));
    // Sorting by id first and then stably by unread count makes ties fall in id order, whatever
    // order the rows came in. C(5), A(2), B(5) becomes A, B, C and then B, C, A.
    std::sort(user.begin(), user.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::stable_sort(user.begin(), user.end(),
                     [](const auto& a, const auto& b) { return a.messages_unread > b.messages_unread; });
    std::vector<std::string> out(std::begin(kFixedCandidates), std::end(kFixedCandidates));
    for (auto& r : user) out.push_back(std::move(r.id));
    return out;
}

core::store::Result<std::optional<std::string>> next_warmup_label(const ConnectionPool& pool,
                                                                  std::string_view account) {
    auto conn = QY_TRY(pool.get());
    const auto candidates = QY_TRY(warmup_candidates(*conn, account));
    const auto remembered = QY_TRY(core::store::get_kv(*conn, core::store::keys::warmup_after_label(account)));
    // Starts just after the remembered label and wraps: index 5 of 6 gives (5 + 1) % 6 = 0. A
    // label that is no longer a candidate restarts the rotation at 0. Storing the label, not its
    // index, keeps the place when unread counts reorder the list.
    std::size_t start = 0;
    if (remembered) {
        auto it = std::find(candidates.begin(), candidates.end(), *remembered);
        if (it != candidates.end()) start = (static_cast<std::size_t>(it - candidates.begin()) + 1) % candidates.size();
    }
    // The remembered label is checked last, so it is chosen again when it is the only one
    // unfinished.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& label = candidates[(start + i) % candidates.size()];
        const auto cursor = QY_TRY(core::store::get_kv(*conn, core::store::keys::cursor(account, label)));
        if (!cursor || !cursor->empty()) return label;
    }
    return std::nullopt;
}

core::store::Result<bool> warmup_is_deferred(const ConnectionPool& pool, std::string_view account,
                                             std::int64_t now_ms) {
    auto conn = QY_TRY(pool.get());
    const auto backoff = QY_TRY(core::store::quota::read(*conn, account));
    // Without a stored backoff nothing is deferred. The bound is exclusive: a backoff until 1000
    // no longer defers at 1000.
    return backoff && backoff->until_ms > now_ms;
}

core::store::Result<void> clear_warmup_backoff(const ConnectionPool& pool, std::string_view account,
                                               const Clock& clock) {
    auto conn = QY_TRY(pool.get());
    return core::store::quota::clear_expired(*conn, account, clock.now_ms());
}

namespace {
// "sync:warmup-after-label:" + account := label.
[[nodiscard]] core::store::Result<void> remember_warmup_label(const ConnectionPool& pool, std::string_view account,
                                                std::string_view label) {
    auto conn = QY_TRY(pool.get());
    return core::store::set_kv(*conn, core::store::keys::warmup_after_label(account), label);
}
}  // namespace

std::expected<WarmupOutcome, SyncError> warmup_account_once(const core::gmail::client::GmailClient& client,
                                                            const ConnectionPool& pool, std::string_view account,
                                                            const Clock& clock) {
    // Read once, before the request; the same instant tests the old backoff and is passed on when
    // a new one is recorded.
    const std::int64_t now = clock.now_ms();
    if (QY_TRY(warmup_is_deferred(pool, account, now))) return WarmupOutcome{true, false};

    const auto label = QY_TRY(next_warmup_label(pool, account));
    if (!label) {
        QY_TRY_VOID(clear_warmup_backoff(pool, account, clock));
        return WarmupOutcome{};
    }
    // Stored before the fetch, so a label whose page fails does not hold up the rotation: the next
    // call begins with the one after it.
    QY_TRY_VOID(remember_warmup_label(pool, account, *label));

    std::optional<std::string> cursor;
    {
        auto conn = QY_TRY(pool.get());
        cursor = QY_TRY(core::store::get_kv(*conn, core::store::keys::cursor(account, *label)));
    }

    std::size_t count = 0;
    // Repeats the test on a fresh read. If the cursor has become empty since the label was chosen,
    // no request is made and count stays 0.
    if (!cursor || !cursor->empty()) {
        auto page = initial::fetch_thread_page(client, pool, account, *label, cursor, kWarmupPageSize, true, clock);
        if (!page) {
            // A rate limit is reported as a deferred outcome, not an error, and the recorded
            // backoff makes later calls return early until it runs out. Other failures go to the
            // caller and leave the backoff as it was.
            if (page.error().is_rate_limited()) {
                QY_TRY_VOID(record_warmup_backoff(pool, account, now, page.error().gmail()->retry_after()));
                LOG_WARN("mailbox warmup deferred by Gmail quota", {{"account", account}, {"label", *label}});
                return WarmupOutcome{true, false};
            }
            return std::unexpected(std::move(page.error()));
        }
        count = *page;
    }
    QY_TRY_VOID(clear_warmup_backoff(pool, account, clock));
    return WarmupOutcome{false, count != 0};
}

}  // namespace core::sync::history
