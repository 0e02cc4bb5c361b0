// Compose, draft and compose-attachment commands, and the composer's record
// as the page sends it (`payload` of draft_save and compose_send). A draft
// is the account and the local id the page chose for its composer; a send
// queues the built message under "send:" + that id, and from then on the
// draft is the send's, not the composer's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "commands/args.h"
#include "commands/mod.h"
#include "commands/pools.h"
#include "core/clock.h"
#include "core/mime/address.h"
#include "core/store/drafts.h"
#include "core/store/staged_attachments.h"

namespace commands::compose {

struct ComposePayload {
    std::string local_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> in_reply_to_message_id;
    std::optional<std::string> references;
    std::string mode;
    std::vector<core::mime::address::Participant> to;
    std::vector<core::mime::address::Participant> cc;
    std::vector<core::mime::address::Participant> bcc;
    std::string subject;
    std::string html;
    std::vector<core::store::staged_attachments::AttachmentRef> attachments;
    bool operator==(const ComposePayload&) const = default;
};

// Every failure of draft_delete, whatever the cause.
inline constexpr std::string_view kDiscardFailedText =
    "下書きを破棄できませんでした。送信待ちでないことを確認して再試行してください。";
// compose_pick_attachments without a local id.
inline constexpr std::string_view kNoDraftIdText = "下書きIDがありません";
inline constexpr std::int64_t kContactSuggestLimit = 20;

[[nodiscard]] Answer draft_open_remote(AppHandle& app, const state::AppState& state, std::stop_token stop,
                                       std::string account, std::string message_id);
[[nodiscard]] Answer draft_save(const state::AppState& state, std::string account, ComposePayload payload);
[[nodiscard]] Answer draft_list(const state::AppState& state, std::string account);
[[nodiscard]] Answer draft_delete(const state::AppState& state, BlockingPool& blocking, std::string account,
                                  std::string local_id);
[[nodiscard]] Answer compose_send(const state::AppState& state, std::string account, ComposePayload payload);
[[nodiscard]] Answer compose_pick_attachments(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                              std::string account, std::string local_id);
[[nodiscard]] Answer compose_forward_attachments(AppHandle& app, const state::AppState& state, std::stop_token stop,
                                                 std::string account, std::string local_id, std::string message_id);
[[nodiscard]] Answer contacts_suggest(const state::AppState& state, std::string account,
                                      std::optional<std::string> query);

}  // namespace commands::compose

namespace commands::args {

// An object with the eleven keys (others skipped; "threadId",
// "inReplyToMessageId" and "references" may be missing or null), or an
// array of the eleven values in that order. Participants are {name, email}
// objects or [name, email] arrays; attachments {handle, filename, mime}
// objects or arrays of the three. Contents are not examined. Reasons:
// "missing field `subject`", "invalid type: …, expected … in field `to`",
// "invalid length 10, expected an array of 11 elements".
template <>
struct Reader<compose::ComposePayload> {
    [[nodiscard]] static std::expected<compose::ComposePayload, std::string> read(const nlohmann::json& v);
};

}  // namespace commands::args
