// Account registration and credential deletion.
#include "core/auth/account_lifecycle.h"

#include <optional>
#include <vector>

#include "core/result.h"
#include "core/store/accounts.h"

namespace core::auth::account_lifecycle {

std::string LifecycleError::text() const {
    switch (kind()) {
        case Kind::Store: return std::string(texts::kStore);
        case Kind::Auth: return std::string(texts::kAuth);
        case Kind::Reregistered: return std::string(texts::kReregistered);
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
// Completes a pending deletion inside the caller's open transaction: deletes
// the item, then the marker. Reregistered, deleting nothing, when the
// account has a row again.
[[nodiscard]] Result<void> finish_locked(store::Transaction& tx, keychain::TokenStore& tokens, std::string_view account) {
    store::Connection& conn = tx.conn();
    if (!QY_TRY(pending(conn, account))) return {};
    {
        auto st = QY_TRY(conn.prepare("SELECT 1 FROM accounts WHERE id = ?1"));
        QY_TRY_VOID(st.bind(1, account));
        // A live account's credential is never deleted.
        if (QY_TRY(st.step())) return std::unexpected(LifecycleError::reregistered());
    }
    // The item goes first: an interruption then leaves the marker, and a
    // retried delete of a missing item succeeds.
    QY_TRY_VOID(tokens.remove(account));
    QY_TRY_VOID(store::delete_kv(conn, store::keys::auth_delete_pending(account)));
    return {};
}
}  // namespace

[[nodiscard]] Result<void> finish(store::Connection& conn, keychain::TokenStore& tokens, std::string_view account) {
    // The destructor rolls back on every failure path.
    auto tx = QY_TRY(store::Transaction::immediate(conn));
    QY_TRY_VOID(finish_locked(tx, tokens, account));
    QY_TRY_VOID(tx.commit());
    return {};
}

[[nodiscard]] Result<void> register_account(store::Connection& conn, keychain::TokenStore& tokens, const TokenSet& tokens_in) {
    const std::string& account = tokens_in.email;
    auto tx = QY_TRY(store::Transaction::immediate(conn));
    QY_TRY_VOID(finish_locked(tx, tokens, account));
    QY_TRY_VOID(store::accounts::upsert_account(conn, account));
    QY_TRY_VOID(store::accounts::set_active_account(conn, account));
    // Last before the commit: a keychain failure rolls the row back.
    QY_TRY_VOID(tokens.save(account, tokens_in.refresh_token));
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
