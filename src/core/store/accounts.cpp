// Accounts table operations and account removal.
#include "core/store/accounts.h"

#include "core/json.h"
#include "core/sentences.h"

namespace core::store::accounts {
namespace {

// A key-value suffix that reads as a JSON array of two texts whose first is
// the account.
bool suffix_names_account(std::string_view suffix, std::string_view account) {
    auto j = core::json::parse(suffix);
    if (!j || !j->is_array() || j->size() != 2 || !(*j)[0].is_string() || !(*j)[1].is_string()) return false;
    return (*j)[0].get_ref<const std::string&>() == account;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. Whatever j held before is replaced.
void to_json(nlohmann::ordered_json& j, const Account& a) {
    j = nlohmann::ordered_json::object();
    j["email"] = a.email;
    // A missing name is written as null, so the key is present either way. Both arms are wrapped
    // because the conditional needs one common type.
    j["display_name"] = a.display_name ? nlohmann::ordered_json(*a.display_name) : nlohmann::ordered_json(nullptr);
    j["is_active"] = a.is_active;
    j["unread"] = a.unread;
}

[[nodiscard]] Result<std::vector<Account>> list_accounts(Connection& conn) {
    // The unread count is a scalar subquery, not a join, so an account without an INBOX label row
    // is still listed; its NULL becomes 0.
    auto st = QY_TRY(conn.prepare(
        "SELECT a.id, a.display_name, a.is_active,"
        " COALESCE((SELECT l.messages_unread FROM labels l WHERE l.account_id = a.id AND l.id = 'INBOX'), 0)"
        " FROM accounts a ORDER BY a.id"));
    std::vector<Account> out;
    while (QY_TRY(st.step())) {
        Account a;
        a.email = QY_TRY(st.text(0));
        a.display_name = st.opt_text(1);
        a.is_active = QY_TRY(st.int64(2)) != 0;
        a.unread = st.int_or(3, 0);
        out.push_back(std::move(a));
    }
    return out;
}

// Looks for the row first and returns success without writing when it is there, so a repeated call
// changes neither the name nor the active flag. Each query sits in its own block so that its
// statement is destroyed before the next one is prepared.
[[nodiscard]] Result<void> upsert_account(Connection& conn, std::string_view account) {
    {
        auto st = QY_TRY(conn.prepare("SELECT 1 FROM accounts WHERE id = ?1"));
        QY_TRY_VOID(st.bind(1, account));
        if (QY_TRY(st.step())) return {};
    }
    std::int64_t count = 0;
    {
        auto st = QY_TRY(conn.prepare("SELECT COUNT(*) FROM accounts"));
        QY_TRY_VOID(st.one());
        count = QY_TRY(st.int64(0));
    }
    // The count was taken before this insert: 0 rows make the new account active, while 2 rows
    // give it is_active 0 and leave the present choice alone.
    QY_TRY(conn.execute("INSERT INTO accounts (id, is_active) VALUES (?1, ?2)", account,
                        static_cast<std::int64_t>(count == 0 ? 1 : 0)));
    return {};
}

// One statement rewrites the flag on every row, so clearing the old active account and setting the
// new one cannot come apart. With rows a, b and c, passing b gives 0, 1, 0.
[[nodiscard]] Result<void> set_active_account(Connection& conn, std::string_view account) {
    QY_TRY(conn.execute("UPDATE accounts SET is_active = CASE WHEN id = ?1 THEN 1 ELSE 0 END", account));
    return {};
}

[[nodiscard]] Result<void> require_account(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare("SELECT id FROM accounts WHERE id = ?1"));
    QY_TRY_VOID(st.bind(1, account));
    if (!QY_TRY(st.step())) return std::unexpected(StoreError::invariant(sentence(Sentence::NoAccount)));
    return {};
}

// An account without a row gives an empty optional, not an error. A caller that must tell an
// unknown account from one with no stored id needs require_account as well.
[[nodiscard]] Result<std::optional<std::int64_t>> history_id(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare("SELECT history_id FROM accounts WHERE id = ?1"));
    QY_TRY_VOID(st.bind(1, account));
    if (!QY_TRY(st.step())) return std::optional<std::int64_t>{};
    return st.opt_int(0);
}

// The history id and the sync time change in one statement, so they stay a pair. An account
// without a row matches nothing, and the call still succeeds.
[[nodiscard]] Result<void> set_history_id(Connection& conn, std::string_view account, std::int64_t history_id,
                            std::int64_t now_ms) {
    QY_TRY(conn.execute("UPDATE accounts SET history_id = ?2, last_sync_at = ?3 WHERE id = ?1", account, history_id,
                        now_ms));
    return {};
}

namespace {
// The account's key-value entries; runs on the caller's connection or
// transaction.
[[nodiscard]] Result<void> remove_account_metadata(Connection& conn, std::string_view account) {
    // The ":" after the account keeps "a@x.com" from matching "a@x.com.au".
    QY_TRY(conn.execute("DELETE FROM kv WHERE key GLOB ?1 OR key = ?2 OR key = ?3",
                        keys::glob_prefix(keys::cursor(account, "")), keys::warmup_backoff(account),
                        keys::warmup_after_label(account)));

    // These keys hold the account inside a JSON suffix, so SQL narrows them by prefix only and
    // suffix_names_account decides. They are collected first and deleted once the query's block
    // has ended, so no row is removed under a running read.
    std::vector<std::string> doomed;
    {
        auto st = QY_TRY(conn.prepare("SELECT key FROM kv WHERE key GLOB ?1 OR key GLOB ?2"));
        QY_TRY_VOID(
            st.bind_all(keys::glob_prefix(keys::kImagesAllowPrefix), keys::glob_prefix(keys::kDraftDiscardPrefix)));
        while (QY_TRY(st.step())) {
            std::string key = QY_TRY(st.text(0));
            std::string_view rest = key;
            // The query returns only keys with one of the two prefixes, so a key that lacks the
            // first must carry the second.
            if (rest.starts_with(keys::kImagesAllowPrefix)) rest.remove_prefix(keys::kImagesAllowPrefix.size());
            else rest.remove_prefix(keys::kDraftDiscardPrefix.size());
            if (suffix_names_account(rest, account)) doomed.push_back(std::move(key));
        }
    }
    for (const auto& key : doomed) QY_TRY_VOID(delete_kv(conn, key));

    // This single entry is shared by all accounts, so it goes only when its JSON object names the
    // account being removed. A value that does not parse or names another account stays.
    if (auto notify = QY_TRY(get_kv(conn, keys::kNotifyLast))) {
        auto j = core::json::parse(*notify);
        if (j && j->is_object()) {
            auto it = j->find("account");
            if (it != j->end() && it->is_string() && it->get_ref<const std::string&>() == account)
                QY_TRY_VOID(delete_kv(conn, keys::kNotifyLast));
        }
    }
    return {};
}
}  // namespace

[[nodiscard]] Result<void> remove_account(Connection& conn, std::string_view account) {
    // Immediate: the removal reads (which account stays active) before it
    // writes, and a deferred read-then-write can fail at once under WAL.
    auto tx = QY_TRY(Transaction::immediate(conn));
    // The sender rows first: the triggers of the message deletes then find none left to delete.
    static constexpr std::string_view kDeletes[] = {
        "DELETE FROM sender_threads WHERE account_id = ?1",
        "DELETE FROM attachments WHERE account_id = ?1",
        "DELETE FROM message_labels WHERE account_id = ?1",
        "DELETE FROM messages WHERE account_id = ?1",
        "DELETE FROM thread_labels WHERE account_id = ?1",
        "DELETE FROM threads WHERE account_id = ?1",
        "DELETE FROM labels WHERE account_id = ?1",
        "DELETE FROM op_queue WHERE account_id = ?1",
        "DELETE FROM drafts WHERE account_id = ?1",
        "DELETE FROM sync_retry_threads WHERE account_id = ?1",
    };
    // Every statement takes the account as its one parameter. A failure returns early and tx rolls
    // back when it goes out of scope, so the earlier deletes are undone too.
    for (auto sql : kDeletes) QY_TRY(conn.execute(sql, account));
    QY_TRY_VOID(remove_account_metadata(conn, account));
    // Must come before the query below, or the account being removed could be picked as the one to
    // stay active.
    QY_TRY(conn.execute("DELETE FROM accounts WHERE id = ?1", account));

    // Stays empty when the last account was removed; there is then nothing to make active.
    std::optional<std::string> first;
    {
        auto st = QY_TRY(conn.prepare("SELECT id FROM accounts ORDER BY id LIMIT 1"));
        if (QY_TRY(st.step())) first = QY_TRY(st.text(0));
    }
    if (first) {
        std::int64_t active = 0;
        {
            auto st = QY_TRY(conn.prepare("SELECT COUNT(*) FROM accounts WHERE is_active = 1"));
            QY_TRY_VOID(st.one());
            active = QY_TRY(st.int64(0));
        }
        // Only the loss of the active account calls for a new one. With a (active), b and c,
        // removing a leaves a count of 0 and makes b active; removing c leaves 1 and changes
        // nothing.
        if (active == 0) QY_TRY_VOID(set_active_account(conn, *first));
    }
    // Both marks are written inside the transaction, so they are stored only if the deletes are.
    // The reclaim and the credential deletion themselves do not happen here.
    QY_TRY_VOID(set_kv(conn, keys::kReclaimPending, "1"));
    QY_TRY_VOID(set_kv(conn, keys::auth_delete_pending(account), "1"));
    return tx.commit();
}

}  // namespace core::store::accounts
