// The store's entry points: opening the pool on "mail.db" (which migrates
// the schema), the per-connection set-up, and the key-value table.
// Store functions are synchronous and run on the connection or transaction
// they are given; names ending in "_in_transaction" expect the caller's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/db.h"
#include "core/result.h"
#include "core/store/error.h"
#include "core/store/pool.h"

namespace core::store {

template <class T>
using Result = std::expected<T, StoreError>;

// Creates the parent directory, builds the pool (8 connections, each set up
// by init_connection) and migrates the schema to the current version.
// "mail.db" and its WAL companions are created private (0600).
[[nodiscard]] Result<ConnectionPool> open_pool(const std::filesystem::path& db_path, PoolOptions options = {});

[[nodiscard]] Result<std::optional<std::string>> get_kv(Connection& conn, std::string_view key);
[[nodiscard]] Result<void> set_kv(Connection& conn, std::string_view key, std::string_view value);
[[nodiscard]] Result<void> delete_kv(Connection& conn, std::string_view key);

// Key-value keys. Keys that carry user- or Gmail-supplied values end in the
// compact JSON array of those values, so a prefix (GLOB) finds one kind.
namespace keys {
inline constexpr std::string_view kReclaimPending = "storage:reclaim-pending";
inline constexpr std::string_view kWarmupBackoffPrefix = "sync:warmup-backoff:";
inline constexpr std::string_view kWarmupAfterLabelPrefix = "sync:warmup-after-label:";
inline constexpr std::string_view kCursorPrefix = "cursor:";
inline constexpr std::string_view kImagesAllowPrefix = "images:allow:v2:";
inline constexpr std::string_view kDraftDiscardPrefix = "draft:discard:";
inline constexpr std::string_view kAuthDeletePendingPrefix = "auth:delete-pending:";
inline constexpr std::string_view kNotifyLast = "notify:last";
inline constexpr std::string_view kNetOffline = "net:offline";
inline constexpr std::string_view kTheme = "theme";
inline constexpr std::string_view kSettings[] = {"swipe:left", "notify:enabled", "sync:interval",
                                                 "theme",      "images:auto",    "compose:signature"};

std::string warmup_backoff(std::string_view account);
std::string warmup_after_label(std::string_view account);
std::string cursor(std::string_view account, std::string_view label_id);
std::string images_allow(std::string_view account, std::string_view sender);  // sender trimmed, lower-cased
std::string draft_discard(std::string_view account, std::string_view local_draft_id);
std::string auth_delete_pending(std::string_view account);
// Escapes GLOB metacharacters so a prefix matches literally: "prefix*".
std::string glob_prefix(std::string_view prefix);
}  // namespace keys

}  // namespace core::store
