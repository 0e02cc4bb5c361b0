// Settings, start-at-login, log and storage commands.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <string>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::settings {

[[nodiscard]] Answer settings_get(const state::AppState& state, std::string key);
[[nodiscard]] Answer settings_set(const state::AppState& state, std::string key, std::string value);
[[nodiscard]] Answer settings_all(const state::AppState& state);
[[nodiscard]] Answer cache_stats(AppHandle& app, const state::AppState& state, BlockingPool& blocking);
[[nodiscard]] Answer cache_vacuum(AppHandle& app, const state::AppState& state, BlockingPool& blocking);
[[nodiscard]] Answer logs_path(AppHandle& app);
[[nodiscard]] Answer logs_open(AppHandle& app);
[[nodiscard]] Answer autostart_get(AppHandle& app);
[[nodiscard]] Answer autostart_set(AppHandle& app, bool enabled);

}  // namespace commands::settings
