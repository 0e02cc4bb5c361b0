// Settings, start-at-login, log and storage commands: the six user settings
// in the store's key-value table, start at login and the opener through the
// application handle, the log file's path, and the storage figure and
// clean-up on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::settings {

inline constexpr std::string_view kUnknownSettingText = "unknown setting";
inline constexpr std::string_view kStatsFailedText =
    "保存容量を取得できませんでした。保存先のアクセス権を確認してください。";
inline constexpr std::string_view kStatsTaskFailedText = "保存容量を取得できませんでした";
inline constexpr std::string_view kVacuumNoConnectionText = "保存領域を開けませんでした";
inline constexpr std::string_view kVacuumTaskFailedText = "保存領域の整理を完了できませんでした。もう一度お試しください。";

// The stored text, none when unwritten. "unknown setting" before any store
// access; then the pool's or the store's text. The key "store:replaced-notice"
// reads the notice of a store found damaged at start-up and replaced, once:
// it is gone after the read (none when there is none).
[[nodiscard]] Outcome<std::optional<std::string>> settings_get(const state::AppState& state,
                                                               std::string key);
// Stores the value as it is (any text, also one its reader will refuse).
// A stored "theme" also reaches the desktop's own drawing (the menu bar).
[[nodiscard]] Outcome<void> settings_set(AppHandle& app, const state::AppState& state, std::string key,
                                         std::string value);
// [key, value] for each written key, in the keys' fixed order.
[[nodiscard]] Outcome<std::vector<std::pair<std::string, std::string>>> settings_all(
    const state::AppState& state);

// Bytes of the database files, the attachment cache and the staging area.
[[nodiscard]] Outcome<std::uint64_t> cache_stats(AppHandle& app, const state::AppState& state,
                                                 BlockingPool& blocking);
// Retries pending credential deletions, then marks, sweeps and reclaims the
// storage; drops the inline images whose files went. No account lock: a
// busy store answers the busy text and the marker stays for the next start.
[[nodiscard]] Outcome<void> cache_vacuum(AppHandle& app, const state::AppState& state,
                                         BlockingPool& blocking);

// The log directory followed by "app.log", as display text.
[[nodiscard]] Outcome<std::string> logs_path(AppHandle& app);
// That file with the default application; its existence is not checked.
[[nodiscard]] Outcome<void> logs_open(AppHandle& app);

[[nodiscard]] Outcome<bool> autostart_get(AppHandle& app);
[[nodiscard]] Outcome<void> autostart_set(AppHandle& app, bool enabled);

}  // namespace commands::settings
