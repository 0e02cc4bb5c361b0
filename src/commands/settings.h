// Settings, start-at-login, log and storage commands.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <string>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::settings {

Answer settings_get(const state::AppState& state, std::string key);
Answer settings_set(const state::AppState& state, std::string key, std::string value);
Answer settings_all(const state::AppState& state);
Answer cache_stats(AppHandle& app, const state::AppState& state, BlockingPool& blocking);
Answer cache_vacuum(AppHandle& app, const state::AppState& state, BlockingPool& blocking);
Answer logs_path(AppHandle& app);
Answer logs_open(AppHandle& app);
Answer autostart_get(AppHandle& app);
Answer autostart_set(AppHandle& app, bool enabled);

}  // namespace commands::settings
