// Account commands.
#include "commands/auth.h"

#include <variant>

#include "cid_protocol/cid_protocol.h"
#include "commands/account_lock.h"
#include "core/auth/account_lifecycle.h"
#include "core/auth/pkce.h"
#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/result.h"
#include "core/store/accounts.h"
#include "core/store/storage.h"
#include "core/sync/full_sync.h"
#include "core/sync/history.h"
#include "logging/logging.h"

namespace commands::auth {

namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::commands::auth";

namespace lifecycle = core::auth::account_lifecycle;
namespace store = core::store;
using core::auth::AuthError;

// The sign-in, browser and redirect wait included, on the blocking pool.
[[nodiscard]] Outcome<core::auth::TokenSet> sign_in(AppHandle& app, const state::AppState& state,
                                                    BlockingPool& blocking, const core::auth::AuthConfig& config) {
    const core::auth::BrowserOpener open = [&app](const std::string& url) -> std::expected<void, AuthError> {
        LOG_INFO("opening system browser for google oauth");
        // The opener's own reason is the platform's; the page shows ours.
        if (!app.open_url(url)) return std::unexpected(AuthError::browser_open());
        return {};
    };
    auto done = blocking.run([&] { return core::auth::login(config, *state.http, open, state.clock); });
    if (!done) return std::unexpected(AuthError::oauth(done.error().text));
    if (!*done) return std::unexpected(std::move(done->error()));
    // Without a refresh token nothing could be stored; Google gave no new consent.
    if ((*done)->refresh_token.empty()) return std::unexpected(AuthError::missing_refresh_token());
    return std::move(**done);
}

// Ends the removed account's authorisation at Google: the session's refresh
// token, else the one the keyring held. The account is gone locally by now,
// so a failure is only logged (its kind, never the token).
void revoke_at_google(const state::AppState& state, BlockingPool& blocking,
                      const state::AppState::SessionPtr& session, const std::optional<std::string>& stored) {
    auto revoked = blocking.run([&]() -> std::expected<void, AuthError> {
        if (session) return session->revoke();
        if (stored && state.auth_config) return core::auth::pkce::revoke_token(*state.auth_config, *state.http, *stored);
        return {};
    });
    if (!revoked) {
        LOG_WARN("refresh token could not be revoked at google");
    } else if (!*revoked) {
        LOG_WARN("refresh token could not be revoked at google", {{"err", core::sync::log_kind(revoked->error())}});
    }
}

// The synchronisation after sign-in. Its result is not used. A new account gets its first synchronisation. An account signed
// in before keeps its history id, and what Gmail recorded since is applied
// from the history (or by the full re-synchronisation once that expired): a
// first synchronisation would store the current id over the old one and
// lose every change made meanwhile to threads beyond its first page.
[[nodiscard]] core::sync::initial::Result<void> first_sync(const state::AppState& state,
                                                           const state::AppState::SessionPtr& session,
                                                           std::string_view email,
                                                           core::sync::coordinator::Guard& guard,
                                                           std::stop_token stop) {
    const core::gmail::client::GmailClient client(state.http, session, state.gmail_options(stop));
    const auto synced = QY_TRY(core::sync::history::sync_account(client, state.pool, email, state.clock));
    if (std::holds_alternative<core::sync::history::HistoryExpired>(synced))
        // Sends and user actions of the account go on between its steps.
        QY_TRY(core::sync::initial::sync_full_authoritative(client, state.pool, email, state.clock,
                                                            guard.yielder(stop)));
    return {};
}

}  // namespace

void to_json(Json& j, const AuthStartResult& r) {
    j = Json::object();
    j["email"] = r.email;
    j["warning"] = r.warning ? Json(*r.warning) : Json(nullptr);
    j["warningKind"] = r.warning ? Json(kind_name(r.warning_kind)) : Json(nullptr);
}

void to_json(Json& j, const AuthRemoveResult& r) {
    j = Json::object();
    j["warning"] = r.warning ? Json(*r.warning) : Json(nullptr);
}

namespace {
// The warning the page shows for it (none when all was cleaned).
std::optional<std::string> removal_warning(const RemovalOutcome& outcome) {
    // A clean-up that could not run at all asks for both retries, whatever
    // became of the credential.
    if (!outcome.storage_cleaned)
        return std::string(commands::kCredentialCleanupText) + std::string(texts::kAlsoStorage);
    const bool storage = *outcome.storage_cleaned;
    if (outcome.credential_cleaned && storage) return std::nullopt;
    if (outcome.credential_cleaned) return std::string(texts::kStorageNotCleaned);
    if (storage) return std::string(commands::kCredentialCleanupText);
    return std::string(commands::kCredentialCleanupText) + std::string(texts::kAlsoStorage);
}
}  // namespace

Answer auth_start(AppHandle& app, const state::AppState& state, BlockingPool& blocking, std::stop_token stop) {
    if (!state.auth_config) return std::unexpected(AuthError::missing_client_id());
    auto tokens = sign_in(app, state, blocking, *state.auth_config);
    if (!tokens) return std::unexpected(tokens.error());
    LOG_INFO("oauth tokens received");
    const std::string email = tokens->email;

    // From here to the answer no other synchronising work of the account runs.
    auto guard = lock_account(state, stop, email, kLockStoppedText, LockWait::Always);
    if (!guard) return std::unexpected(guard.error());

    auto registered = blocking.run([&]() -> lifecycle::Result<void> {
        auto conn = state.pool.get();
        if (!conn) return std::unexpected(lifecycle::LifecycleError(std::move(conn.error())));
        return lifecycle::register_account(**conn, *state.token_store, *tokens);
    });
    if (!registered) return std::unexpected(std::string(texts::kRegisterTaskFailed));
    if (!*registered) return std::unexpected(std::move(registered->error()));

    // Replaces (and releases) a session the address already had.
    const auto session = state.attach_session(
        core::auth::AccountSession::from_tokens(std::move(*tokens), state.http, *state.auth_config, state.clock));

    AuthStartResult result{email, std::nullopt, ErrorKind::Unexpected};
    auto synced = first_sync(state, session, email, *guard, stop);
    if (!synced) {
        LOG_ERROR("initial sync after login failed", {{"email", email}, {"err", core::sync::log_kind(synced.error())}});
        const Failure failure(std::move(synced.error()));
        result.warning = std::string(texts::kFirstSyncFailedPrefix) + error_text(failure);
        result.warning_kind = error_kind(failure);
    }
    return Json(result);
}

Answer auth_list_accounts(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto accounts = store::accounts::list_accounts(**conn);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    return Json(*accounts);
}

Answer auth_set_active(const state::AppState& state, std::string email) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    // Not checked: an address that names no account leaves none active.
    if (auto r = store::accounts::set_active_account(**conn, email); !r) return std::unexpected(std::move(r.error()));
    return Json(nullptr);
}

Answer auth_remove_account(AppHandle& app, const state::AppState& state, BlockingPool& blocking, std::stop_token stop,
                           std::string email) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    auto guard = lock_account(state, stop, email, kLockStoppedText, LockWait::Always);
    if (!guard) return std::unexpected(guard.error());

    // Revoked at Google once the account is gone here: the session's token,
    // or for an account without a session, the one the keyring holds.
    const auto found = state.session(email);
    const state::AppState::SessionPtr session = found ? *found : nullptr;
    std::optional<std::string> stored;

    // Rows first; the credential only after they are gone (its marker keeps
    // a failed deletion owed to the next start and to cache_vacuum).
    auto removed = blocking.run([&]() -> lifecycle::Result<bool> {
        if (!session)
            if (auto token = state.token_store->load(email); token) stored = std::move(*token);
        auto conn = state.pool.get();
        if (!conn) return std::unexpected(lifecycle::LifecycleError(std::move(conn.error())));
        if (auto r = store::accounts::remove_account(**conn, email); !r)
            return std::unexpected(lifecycle::LifecycleError(std::move(r.error())));
        return lifecycle::finish(**conn, *state.token_store, email).has_value();
    });
    if (!removed) return std::unexpected(std::string(texts::kRemoveTaskFailed));
    if (!*removed) return std::unexpected(std::move(removed->error()));

    state.remove_session(email);
    revoke_at_google(state, blocking, session, stored);

    RemovalOutcome outcome{**removed, std::nullopt};
    auto cleaned = blocking.run([&]() -> std::optional<bool> {
        auto conn = state.pool.get();
        if (!conn) return std::nullopt;
        return store::storage::clean_up(**conn, *cache_dir).has_value();
    });
    if (cleaned) outcome.storage_cleaned = *cleaned;
    // Whatever the clean-up achieved: images of deleted files are not served.
    if (state.cid_registry) state.cid_registry->revoke_unavailable();

    AuthRemoveResult result{removal_warning(outcome)};
    if (result.warning) LOG_WARN("account removed; credential or storage maintenance needs retry");
    return Json(result);
}

}  // namespace commands::auth
