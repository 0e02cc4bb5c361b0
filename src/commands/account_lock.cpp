// The opening of the account commands: the lock, then the session and client.
#include "commands/account_lock.h"

namespace commands {

[[nodiscard]] std::expected<core::sync::coordinator::Guard, std::string> lock_account(const state::AppState& state,
                                                                                    std::stop_token stop,
                                                                                    std::string_view account,
                                                                                    std::string_view stopped_text) {
    auto guard = state.sync_coordinator->lock(account, std::move(stop));
    if (!guard) return std::unexpected(std::string(stopped_text));  // shutting down
    return std::move(*guard);
}

[[nodiscard]] std::expected<OpenedAccount, std::string> open_account(const state::AppState& state,
                                                                     std::stop_token stop, std::string_view account,
                                                                     std::string_view stopped_text) {
    auto guard = lock_account(state, stop, account, stopped_text);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto session = state.session(account);
    if (!session) return std::unexpected(session.error());
    return OpenedAccount{std::move(*guard), core::gmail::client::GmailClient(state.http, std::move(*session),
                                                                             state.gmail_options(stop))};
}

}  // namespace commands
