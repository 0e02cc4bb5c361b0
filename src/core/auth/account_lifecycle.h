// Keeps an account's two halves consistent: its row in "mail.db" and its
// refresh token in the token store. No store transaction is ever open while
// the token store is asked (its unlock prompt may wait for the user, and
// an open write transaction would lock the store for everyone meanwhile):
// registration saves the token first and then writes the row; a removed
// account's credential is deleted later, guarded by the key-value marker
// "auth:delete-pending:" + account, which is cleared only once the item is
// gone. The credential steps of the process run one at a time, so a
// deletion never meets a registration of the same address halfway. All
// calls block.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/auth/error.h"
#include "core/auth/keychain.h"
#include "core/auth/pkce.h"
#include "core/store/mail_db.h"

namespace core::auth::account_lifecycle {

class LifecycleError {
public:
    enum class Kind { Store, Auth, Reregistered };

    LifecycleError(store::StoreError e) : v_(std::move(e)) {}
    LifecycleError(AuthError e) : v_(std::move(e)) {}
    static LifecycleError reregistered() { return LifecycleError(); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const store::StoreError* store_error() const { return std::get_if<store::StoreError>(&v_); }
    const AuthError* auth_error() const { return std::get_if<AuthError>(&v_); }

    // Fixed per case; the wrapped error's text is not part of it.
    std::string text() const;
    // The case's name with the wrapped error's debug form.
    std::string debug() const;

private:
    LifecycleError() : v_(std::monostate{}) {}
    std::variant<store::StoreError, AuthError, std::monostate> v_;
};

template <class T>
using Result = std::expected<T, LifecycleError>;

// Whether the account's credential deletion is still pending.
[[nodiscard]] store::Result<bool> pending(store::Connection& conn, std::string_view account);

// Completes a pending deletion: deletes the item, then (in a short
// transaction of its own) the marker; reregistered, deleting nothing, when
// the account has a row again.
[[nodiscard]] Result<void> finish(store::Connection& conn, keychain::TokenStore& tokens, std::string_view account);

// After sign-in: completes a pending deletion of the address (its old item),
// saves the refresh token, then in one short transaction clears the marker,
// keeps the row and makes it the only active account. A keychain failure
// leaves the store as it was; a store failure after the save leaves an item
// without a row, replaced by the next sign-in (or, with the marker still
// there, deleted by the next retry).
[[nodiscard]] Result<void> register_account(store::Connection& conn, keychain::TokenStore& tokens, const TokenSet& tokens_in);

// finish for every pending account; goes on past failures and returns the
// last one.
[[nodiscard]] Result<void> retry_all(store::Connection& conn, keychain::TokenStore& tokens);

}  // namespace core::auth::account_lifecycle
