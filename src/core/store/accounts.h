// The accounts table: signed-in Gmail accounts, the active one, each
// account's last history id, and removing an account with all it stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/mail_db.h"

namespace core::store::accounts {


// One account as the page lists it.
struct Account {
    std::string email;
    std::optional<std::string> display_name;
    bool is_active = false;
    std::int64_t unread = 0;  // the INBOX label's shown unread count
    bool operator==(const Account&) const = default;
};

// Snake-case keys in the order email, display_name, is_active, unread.
void to_json(nlohmann::ordered_json& j, const Account& a);

// Ordered by id.
[[nodiscard]] Result<std::vector<Account>> list_accounts(Connection& conn);
// Inserts a new account (active when it is the first); an existing one is
// left unchanged.
[[nodiscard]] Result<void> upsert_account(Connection& conn, std::string_view account);
// Makes exactly that id active (none when it has no row).
[[nodiscard]] Result<void> set_active_account(Connection& conn, std::string_view account);
// Invariant NoAccount (a sentence) when the account has no row.
[[nodiscard]] Result<void> require_account(Connection& conn, std::string_view account);
[[nodiscard]] Result<std::optional<std::int64_t>> history_id(Connection& conn, std::string_view account);
[[nodiscard]] Result<void> set_history_id(Connection& conn, std::string_view account, std::int64_t history_id,
                            std::int64_t now_ms);
// In one transaction of its own: deletes the account's rows from every table
// and its key-value entries, keeps one account active if any remain, and
// marks the storage for reclaim and the credentials for deletion.
[[nodiscard]] Result<void> remove_account(Connection& conn, std::string_view account);

}  // namespace core::store::accounts
