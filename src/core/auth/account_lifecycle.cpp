// Account registration and credential deletion.
#include "core/auth/account_lifecycle.h"

#include <optional>
#include <vector>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/thread_safety.h"

namespace core::auth::account_lifecycle {

std::string LifecycleError::text() const {
    switch (kind()) {
        case Kind::Store: return sentence(Sentence::LifecycleStore);
        case Kind::Auth: return sentence(Sentence::LifecycleAuth);
        case Kind::Reregistered: return sentence(Sentence::LifecycleReregistered);
    }
    return {};
}

std::string LifecycleError::debug() const {
    switch (kind()) {
        case Kind::Store: return "Store(" + store_error()->debug() + ")";
        case Kind::Auth: return "Auth(" + auth_error()->debug() + ")";
        case Kind::Reregistered: return "Reregistered";
    }
    return {};
}

[[nodiscard]] store::Result<bool> pending(store::Connection& conn, std::string_view account) {
    auto v = QY_TRY(store::get_kv(conn, store::keys::auth_delete_pending(account)));
    return v.has_value();
}

namespace {

// The credential steps of the process, one at a time: a deletion's check,
// its item and its marker never interleave with a registration.
core::Mutex& credential_steps() {
    static core::Mutex m;
    return m;
}

[[nodiscard]] store::Result<bool> has_row(store::Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare("SELECT 1 FROM accounts WHERE id = ?1"));
    QY_TRY_VOID(st.bind(1, account));
    return QY_TRY(st.step());
}

// The old item of a pending deletion, outside any transaction. False when
// there is none to finish; Reregistered when the account has a row again (a
// live account's credential is never deleted).
[[nodiscard]] Result<bool> delete_pending_item(store::Connection& conn, keychain::TokenStore& tokens,
                                               std::string_view account) {
    if (!QY_TRY(pending(conn, account))) return false;
    if (QY_TRY(has_row(conn, account))) return std::unexpected(LifecycleError::reregistered());
    // The item goes first: an interruption then leaves the marker, and a
    // retried delete of a missing item succeeds.
    QY_TRY_VOID(tokens.remove(account));
    return true;
}

}  // namespace

[[nodiscard]] Result<void> finish(store::Connection& conn, keychain::TokenStore& tokens, std::string_view account) {
    core::Lock steps(credential_steps());
    if (!QY_TRY(delete_pending_item(conn, tokens, account))) return {};
    // The destructor rolls back on every failure path.
    auto tx = QY_TRY(store::Transaction::immediate(conn));
    if (QY_TRY(has_row(conn, account))) return std::unexpected(LifecycleError::reregistered());
    QY_TRY_VOID(store::delete_kv(conn, store::keys::auth_delete_pending(account)));
    QY_TRY_VOID(tx.commit());
    return {};
}

[[nodiscard]] Result<void> register_account(store::Connection& conn, keychain::TokenStore& tokens, const TokenSet& tokens_in) {
    const std::string& account = tokens_in.email;
    core::Lock steps(credential_steps());
    (void)QY_TRY(delete_pending_item(conn, tokens, account));
    // Before the row: a keychain failure leaves the store as it was.
    QY_TRY_VOID(tokens.save(account, tokens_in.refresh_token));
    auto tx = QY_TRY(store::Transaction::immediate(conn));
    QY_TRY_VOID(store::delete_kv(conn, store::keys::auth_delete_pending(account)));
    QY_TRY_VOID(store::accounts::upsert_account(conn, account));
    QY_TRY_VOID(store::accounts::set_active_account(conn, account));
    QY_TRY_VOID(tx.commit());
    return {};
}

[[nodiscard]] Result<void> retry_all(store::Connection& conn, keychain::TokenStore& tokens) {
    std::vector<std::string> accounts;
    {
        auto st = QY_TRY(conn.prepare(
            "SELECT substr(key, length(?1) + 1) FROM kv WHERE substr(key, 1, length(?1)) = ?1"));
        QY_TRY_VOID(st.bind(1, store::keys::kAuthDeletePendingPrefix));
        while (QY_TRY(st.step())) accounts.push_back(QY_TRY(st.text(0)));
    }
    std::optional<LifecycleError> last;
    for (const auto& account : accounts) {
        if (auto r = finish(conn, tokens, account); !r) last = std::move(r.error());
    }
    if (last) return std::unexpected(std::move(*last));
    return {};
}

}  // namespace core::auth::account_lifecycle
