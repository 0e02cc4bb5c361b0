// Thread view, remote-image and attachment commands. thread_get builds the
// view from the store (cacheOnly) or first completes it from Gmail under
// the account's synchronisation lock; the attachment commands find the
// attachment in the cache, downloading it under that lock only when it is
// missing, and open it with the default application or copy it to a place
// the user chose in the save dialog.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::messages {

inline constexpr std::string_view kNoAttachmentText = "添付がありません";
// Files the default handler would run rather than show.
inline constexpr std::string_view kRefusedTypeText =
    "この種類の添付は安全のため直接開けません。保存してから確認してください。";
inline constexpr std::string_view kNoRegistryText = "invariant: inline-image registry missing";
// The save dialog's name for an attachment without a usable file name.
inline constexpr std::string_view kDefaultSaveName = "attachment";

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

// Where a saved attachment came from, for its "user.xdg.origin.url": the
// message in Gmail's web client under the account it belongs to
// ("https://mail.google.com/mail/u/<account>/#all/<message id>", both
// parts percent-encoded but for unreserved characters and the "@").
std::string origin_url(std::string_view account, std::string_view message_id);

}  // namespace commands::messages
