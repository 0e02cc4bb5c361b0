// Search, network-state and notification-target commands.
#include "commands/search.h"

#include "commands/account_lock.h"
#include "core/gmail/client.h"
#include "core/records/record_reader.h"
#include "core/store/fts.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/store/thread_metadata.h"
#include "core/store/threads.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_error.h"
#include "logging/logging.h"

namespace commands::search {

namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::commands::search";

namespace store = core::store;
namespace gmail = core::gmail;
using core::records::types::JsonReader;

// {"account": text, "threadId": text}; other keys skipped, each of the two
// exactly once.
bool read_object(JsonReader& r, NotifyTarget& out) {
    using core::records::types::field;
    static constexpr auto def = core::records::types::record(
        "struct NotifyTarget", field("account", &NotifyTarget::account), field("threadId", &NotifyTarget::thread_id));
    return core::records::types::read_record(r, out, def);
}

// ["account", "threadId"]: exactly two strings.
bool read_pair(JsonReader& r, NotifyTarget& out) {
    if (!r.begin_array("struct NotifyTarget")) return false;
    JsonReader::Cursor cursor;
    bool done = false;
    for (std::string* slot : {&out.account, &out.thread_id}) {
        if (!r.next_element(cursor, done) || done || !r.read_string(*slot)) return false;
    }
    return r.next_element(cursor, done) && done;
}

}  // namespace

void to_json(Json& j, const NotifyTarget& r) {
    j = Json::object();
    j["account"] = r.account;
    j["threadId"] = r.thread_id;
}

namespace {
// An object with both keys as strings, each once (other keys skipped), or an
// array of exactly two strings (account, thread id); white space around it,
// nothing after. None for anything else.
std::optional<NotifyTarget> parse_notify_target(std::string_view text) {
    for (auto read : {&read_object, &read_pair}) {
        JsonReader r(text);
        NotifyTarget t;
        try {
            if (read(r, t) && r.finish()) return t;
        } catch (const std::exception&) {
            // Only allocation throws in the reader; the text then counts as unreadable.
        }
    }
    return std::nullopt;
}
}  // namespace

Answer search_local(const state::AppState& state, std::stop_token stop, std::string account, std::string query) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto rows = store::fts::search_local(**conn, account, query, kLocalLimit, {}, std::move(stop));
    if (!rows) return std::unexpected(std::move(rows.error()));
    return Json(*rows);
}

Answer search_remote(const state::AppState& state, std::stop_token stop, std::string account, std::string query) {
    // Held to the end on every path: no other synchronising work of the
    // account runs meanwhile.
    auto opened = open_account(state, stop, account);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const gmail::client::GmailClient& client = opened->client;

    // One page only; its next-page token is ignored.
    auto page = client.search_threads(query, std::nullopt, kRemoteLimit);
    if (!page) return std::unexpected(std::move(page.error()));
    std::vector<std::string> ids;
    ids.reserve(page->threads.size());
    for (const auto& t : page->threads) ids.push_back(t.id);

    auto fetched = client.get_threads_with_failures(ids, gmail::client::MessageFormat::Metadata);
    for (const auto& f : fetched.failures)
        LOG_WARN("skipping thread metadata", {{"thread_id", f.thread_id}, {"error", core::sync::log_kind(f.error)}});
    if (fetched.threads.empty() && !fetched.failures.empty())
        return std::unexpected(std::move(fetched.failures.back().error));

    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    // Immediate, as every write transaction of the store begins.
    auto tx = store::Transaction::immediate(**conn);
    if (!tx) return std::unexpected(Failure::unprefixed(std::move(tx.error())));
    for (const auto& thread : fetched.threads) {
        if (auto r = store::threads::upsert_thread_from_metadata_in_transaction(*tx, account, thread); !r)
            return std::unexpected(std::move(r.error()));
    }
    // Local changes not yet sent to Gmail win over what it just answered.
    if (auto r = core::sync::queue::rebase_open_operations(*tx, account, fetched.threads); !r)
        return std::unexpected(std::move(r.error()));
    std::vector<store::threads::ThreadSummary> out;
    out.reserve(fetched.threads.size());
    for (const auto& thread : fetched.threads) {
        auto summary = store::threads::get_thread_summary(tx->conn(), account, thread.id);
        if (!summary) return std::unexpected(std::move(summary.error()));
        if (*summary) out.push_back(std::move(**summary));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(Failure::unprefixed(std::move(r.error())));
    return Json(out);
}

Answer notify_take(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto old = store::get_kv(**conn, store::keys::kNotifyLast);
    if (!old) return std::unexpected(std::move(old.error()));
    if (!*old) return Json(nullptr);
    // Cleared before the old text is looked at: a target is handed out once.
    if (auto r = store::set_kv(**conn, store::keys::kNotifyLast, ""); !r) return std::unexpected(std::move(r.error()));
    const std::string& text = **old;
    if (text.empty()) return Json(nullptr);
    if (auto target = parse_notify_target(text)) return Json(*target);
    return Json(NotifyTarget{"", text});
}

Answer net_offline(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto value = store::get_kv(**conn, store::keys::kNetOffline);
    if (!value) return std::unexpected(std::move(value.error()));
    return Json(*value && **value == "1");
}

Answer network_wake(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto woken = store::queue::wake_retryable(**conn);
    if (!woken) return std::unexpected(std::move(woken.error()));
    return Json(*woken);
}

}  // namespace commands::search
