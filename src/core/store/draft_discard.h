// Discard tombstones of local drafts, kept in kv under "draft:discard:" and
// the JSON array [account, local id]. A tombstone refuses later saves of the
// draft and remembers the Gmail draft still to delete (empty when none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::draft_discard {


struct PendingDeletion {
    std::string account_id;
    std::string local_id;
    std::string remote_id;
    bool operator==(const PendingDeletion&) const = default;
};

std::string key(std::string_view account, std::string_view local_id);
// True when the tombstone exists and names exactly this remote draft.
[[nodiscard]] Result<bool> is_pending(Connection& conn, std::string_view account, std::string_view local_id,
                        std::string_view remote_id);
// Fails with the DraftDiscarded sentence once the draft has a tombstone.
[[nodiscard]] Result<void> require_editable(Connection& conn, std::string_view account, std::string_view local_id);
// Records a Gmail draft created after the discard, only into an empty tombstone.
[[nodiscard]] Result<void> record_late_remote(Connection& conn, std::string_view account, std::string_view local_id,
                                std::string_view remote_id);
// Removes the draft and its staged attachment rows and leaves the tombstone,
// all in one immediate transaction. Refused while a send of it is queued.
[[nodiscard]] Result<void> discard(Connection& conn, std::string_view account, std::string_view local_id);
[[nodiscard]] Result<void> discard_local(const ConnectionPool& pool, std::string_view account, std::string_view local_id);
// Tombstones whose Gmail draft is still to delete.
[[nodiscard]] Result<std::vector<PendingDeletion>> pending(Connection& conn);
// Empties the tombstone unless another remote id was recorded meanwhile.
[[nodiscard]] Result<void> complete(Connection& conn, std::string_view account, std::string_view local_id,
                      std::string_view remote_id);

}  // namespace core::store::draft_discard
