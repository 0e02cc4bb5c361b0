// Local drafts written in the compose form or opened from Gmail. A per-draft
// generation, bumped by every save, lets the background upload record its
// result without clobbering a save made while it was talking to Gmail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/mail_db.h"

namespace core::store::drafts {


struct DraftRow {
    std::string local_id;
    std::optional<std::string> remote_draft_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> in_reply_to_message_id;
    std::optional<std::string> references;  // column references_header
    std::string mode;
    std::optional<std::string> to_json;
    std::optional<std::string> cc_json;
    std::optional<std::string> bcc_json;
    std::optional<std::string> subject;
    std::optional<std::string> body_html;
    std::optional<std::string> attachments_json;
    std::int64_t updated_at = 0;
    bool dirty = true;

    bool operator==(const DraftRow&) const = default;
};

// The fourteen fields under their page keys, in order, absent ones as null.
void to_json(nlohmann::ordered_json& j, const DraftRow& d);

// A draft of the local drafts list: not sent, marks one whose send failed
// for good (the user may edit it, send it again or delete it).
struct ListedDraft {
    DraftRow draft;
    bool not_sent = false;
    bool operator==(const ListedDraft&) const = default;
};
// The draft's keys, then "notSent".
void to_json(nlohmann::ordered_json& j, const ListedDraft& d);

// A draft the upload worker still has to send, with the generation it read.
struct DirtyDraft {
    std::string account_id;
    DraftRow draft;
    std::int64_t generation = 0;
};

enum class DraftRemoteOutcome { Current, Superseded, Missing, Conflict };

// Saves a draft; refused with the DraftDiscarded sentence once the draft has a discard tombstone.
[[nodiscard]] Result<void> upsert(Connection& conn, std::string_view account, const DraftRow& draft);
// Newest first; drafts with a send queued, under way or done are left out,
// those whose send failed for good are listed as not sent.
[[nodiscard]] Result<std::vector<ListedDraft>> list(Connection& conn, std::string_view account);
// Marks the draft dirty again, as a save does (generation + 1), on the
// caller's connection and transaction; false when the draft row is gone.
[[nodiscard]] Result<bool> mark_dirty_again(Connection& conn, std::string_view account, std::string_view local_id);
[[nodiscard]] Result<std::vector<DirtyDraft>> list_dirty(Connection& conn);
[[nodiscard]] Result<std::optional<DraftRow>> get(Connection& conn, std::string_view account, std::string_view local_id);
[[nodiscard]] Result<std::optional<DraftRow>> get_by_remote(Connection& conn, std::string_view account,
                                              std::string_view remote_draft_id);
// Deletes the row; a missing row is fine.
[[nodiscard]] Result<void> remove(Connection& conn, std::string_view account, std::string_view local_id);
// Binds the uploaded remote id unless the row is bound to another one, and
// clears dirty only when no save happened since `generation` was read.
[[nodiscard]] Result<DraftRemoteOutcome> set_remote_if_generation(Connection& conn, std::string_view account,
                                                    std::string_view local_id, std::string_view remote_id,
                                                    std::int64_t generation,
                                                    std::optional<std::string_view> previous_remote_id);
// Unbinds a remote draft that vanished on Gmail, if the row still names it.
[[nodiscard]] Result<DraftRemoteOutcome> clear_remote_if_generation(Connection& conn, std::string_view account,
                                                      std::string_view local_id, std::string_view remote_id,
                                                      std::int64_t generation);

}  // namespace core::store::drafts
