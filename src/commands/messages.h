// Thread view, remote-image and attachment commands.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::messages {

[[nodiscard]] Answer thread_get(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account,
                                std::string thread_id,
                                std::optional<std::vector<std::string>> allowed_remote_message_ids,
                                std::optional<bool> cache_only);
[[nodiscard]] Answer images_always_allow(const state::AppState& state, std::string account, std::string message_id);
[[nodiscard]] Answer attachment_open(AppHandle& app, const state::AppState& state, std::stop_token stop,
                                     std::string account, std::string message_id, std::string attachment_id);
[[nodiscard]] Answer attachment_save(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                     std::stop_token stop, std::string account, std::string message_id,
                                     std::string attachment_id);

}  // namespace commands::messages
