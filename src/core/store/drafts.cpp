// Draft rows and their compare-and-set upload bookkeeping.
#include "core/store/drafts.h"

#include "core/result.h"
#include "core/sentences.h"

namespace core::store::drafts {
namespace {

// The order is a contract: map_row_offset reads these by position, and list and list_dirty place
// their extra columns after them at fixed indexes. A column added here shifts all of those.
constexpr std::string_view kColumns =
    "local_id, remote_draft_id, thread_id, in_reply_to_message_id, references_header, mode, to_json, cc_json, "
    "bcc_json, subject, body_html, attachments_json, updated_at, dirty";

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reads the fourteen fields from consecutive columns starting at `o`.
[[nodiscard]] Result<DraftRow> map_row_offset(const Statement& st, int o) {
    DraftRow d;
    // Required columns go through QY_TRY, so one that cannot be read fails the whole row; the
    // optional ones come back as empty optionals.
    d.local_id = QY_TRY(st.text(o + 0));
    d.remote_draft_id = st.opt_text(o + 1);
    d.thread_id = st.opt_text(o + 2);
    d.in_reply_to_message_id = st.opt_text(o + 3);
    d.references = st.opt_text(o + 4);
    d.mode = QY_TRY(st.text(o + 5));
    d.to_json = st.opt_text(o + 6);
    d.cc_json = st.opt_text(o + 7);
    d.bcc_json = st.opt_text(o + 8);
    d.subject = st.opt_text(o + 9);
    d.body_html = st.opt_text(o + 10);
    d.attachments_json = st.opt_text(o + 11);
    d.updated_at = QY_TRY(st.int64(o + 12));
    d.dirty = QY_TRY(st.int64(o + 13)) != 0;
    return d;
}
[[nodiscard]] Result<DraftRow> map_row(const Statement& st) { return map_row_offset(st, 0); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const DraftRow& d) {
    // Starts from a fresh object, dropping whatever j held. ordered_json keeps insertion order, so
    // the order of the assignments is the order of the output.
    j = nlohmann::ordered_json::object();
    j["localId"] = d.local_id;
    j["remoteDraftId"] = opt(d.remote_draft_id);
    j["threadId"] = opt(d.thread_id);
    j["inReplyToMessageId"] = opt(d.in_reply_to_message_id);
    j["references"] = opt(d.references);
    j["mode"] = d.mode;
    j["toJson"] = opt(d.to_json);
    j["ccJson"] = opt(d.cc_json);
    j["bccJson"] = opt(d.bcc_json);
    j["subject"] = opt(d.subject);
    j["bodyHtml"] = opt(d.body_html);
    j["attachmentsJson"] = opt(d.attachments_json);
    j["updatedAt"] = d.updated_at;
    j["dirty"] = d.dirty;
}

void to_json(nlohmann::ordered_json& j, const ListedDraft& d) {
    // Has to run first: it replaces j with a new object, and a notSent set earlier would be lost.
    to_json(j, d.draft);
    j["notSent"] = d.not_sent;
}

[[nodiscard]] Result<void> upsert(Connection& conn, std::string_view account, const DraftRow& d) {
    // The tombstone check is part of the insert itself: checked in a separate
    // statement, a discard landing in between would bring the draft back.
    auto st = QY_TRY(conn.prepare(
        "INSERT INTO drafts (account_id, local_id, remote_draft_id, thread_id, in_reply_to_message_id, "
        "references_header, mode, to_json, cc_json, bcc_json, subject, body_html, attachments_json, updated_at, "
        "dirty) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15 "
        "WHERE NOT EXISTS (SELECT 1 FROM kv WHERE key = ?16) "
        "ON CONFLICT(account_id, local_id) DO UPDATE SET "
        "remote_draft_id = COALESCE(excluded.remote_draft_id, drafts.remote_draft_id), "
        "thread_id = excluded.thread_id, in_reply_to_message_id = excluded.in_reply_to_message_id, "
        "references_header = excluded.references_header, mode = excluded.mode, to_json = excluded.to_json, "
        "cc_json = excluded.cc_json, bcc_json = excluded.bcc_json, subject = excluded.subject, "
        "body_html = excluded.body_html, attachments_json = excluded.attachments_json, "
        "updated_at = excluded.updated_at, dirty = excluded.dirty, generation = drafts.generation + 1"));
    // Values bind by position: ?1 to ?15 follow the insert's column list and ?16 is the tombstone
    // key. A save without a remote id keeps the one already bound, through the COALESCE, so a page
    // that has not yet learned of an upload does not unbind it.
    QY_TRY_VOID(st.bind_all(account, d.local_id, d.remote_draft_id, d.thread_id, d.in_reply_to_message_id, d.references,
                            d.mode, d.to_json, d.cc_json, d.bcc_json, d.subject, d.body_html, d.attachments_json,
                            d.updated_at, d.dirty, keys::draft_discard(account, d.local_id)));
    // Both the insert and the conflict update change one row, so zero means that the NOT EXISTS
    // filtered the row out because of a tombstone.
    if (QY_TRY(st.run()) == 0) return std::unexpected(StoreError::invariant(sentence(Sentence::DraftDiscarded)));
    return {};
}

[[nodiscard]] Result<std::vector<ListedDraft>> list(Connection& conn, std::string_view account) {
    // A send belongs to a draft through the dedupe key "send:" plus the local id, the key discard
    // checks too. A failed send sets the extra column, while one in any other state hides the
    // draft, even if a failed one exists beside it. The fourteen draft columns take indexes 0 to
    // 13, so the flag is read at 14.
    auto st = QY_TRY(conn.prepare(
        std::string("SELECT ") + std::string(kColumns) +
        ", EXISTS (SELECT 1 FROM op_queue q WHERE q.account_id = d.account_id"
        " AND q.dedupe_key = 'send:' || d.local_id AND q.dispatch_state = 'failed')"
        " FROM drafts d WHERE d.account_id = ?1 AND NOT EXISTS (SELECT 1 FROM op_queue q "
        "WHERE q.account_id = d.account_id AND q.dedupe_key = 'send:' || d.local_id AND q.dispatch_state <> 'failed') "
        "ORDER BY d.updated_at DESC"));
    QY_TRY_VOID(st.bind(1, account));
    std::vector<ListedDraft> out;
    while (QY_TRY(st.step())) out.push_back(ListedDraft{QY_TRY(map_row(st)), QY_TRY(st.int64(14)) != 0});
    return out;
}

[[nodiscard]] Result<std::vector<DirtyDraft>> list_dirty(Connection& conn) {
    // The account comes first, so the draft fields start at index 1 and end at 14, and the
    // generation is at 15. Drafts of all accounts are returned, in no set order.
    auto st = QY_TRY(conn.prepare(std::string("SELECT account_id, ") + std::string(kColumns) +
                                  ", generation FROM drafts WHERE dirty = 1"));
    std::vector<DirtyDraft> out;
    while (QY_TRY(st.step())) {
        DirtyDraft d;
        d.account_id = QY_TRY(st.text(0));
        d.draft = QY_TRY(map_row_offset(st, 1));
        // Read in the same row as the content, so it names exactly the version to be uploaded.
        // Passing it back to set_remote_if_generation is what reveals a save made meanwhile.
        d.generation = QY_TRY(st.int64(15));
        out.push_back(std::move(d));
    }
    return out;
}

[[nodiscard]] Result<std::optional<DraftRow>> get(Connection& conn, std::string_view account, std::string_view local_id) {
    auto st = QY_TRY(conn.prepare(std::string("SELECT ") + std::string(kColumns) +
                                  " FROM drafts WHERE account_id = ?1 AND local_id = ?2"));
    QY_TRY_VOID(st.bind_all(account, local_id));
    // A draft that does not exist is a success with an empty optional, not an error.
    if (!QY_TRY(st.step())) return std::optional<DraftRow>{};
    return std::optional<DraftRow>(QY_TRY(map_row(st)));
}

[[nodiscard]] Result<std::optional<DraftRow>> get_by_remote(Connection& conn, std::string_view account,
                                              std::string_view remote_draft_id) {
    std::string local_id;
    {
        // Only the local id leaves this block, so the statement is finished before get prepares
        // its own.
        auto st = QY_TRY(conn.prepare("SELECT local_id FROM drafts WHERE account_id = ?1 AND remote_draft_id = ?2"));
        QY_TRY_VOID(st.bind_all(account, remote_draft_id));
        if (!QY_TRY(st.step())) return std::optional<DraftRow>{};
        local_id = QY_TRY(st.text(0));
    }
    return get(conn, account, local_id);
}

[[nodiscard]] Result<void> remove(Connection& conn, std::string_view account, std::string_view local_id) {
    // Writes no tombstone, so on its own it does not stop a later upsert from creating the draft
    // again; discard does both.
    QY_TRY_VOID(conn.execute("DELETE FROM drafts WHERE account_id = ?1 AND local_id = ?2", account, local_id));
    return {};
}

[[nodiscard]] Result<DraftRemoteOutcome> set_remote_if_generation(Connection& conn, std::string_view account,
                                                    std::string_view local_id, std::string_view remote_id,
                                                    std::int64_t generation,
                                                    std::optional<std::string_view> previous_remote_id) {
    // Every CASE reads the values from before the update; a NULL previous id
    // matches nothing.
    auto st = QY_TRY(conn.prepare(
        "UPDATE drafts SET "
        "remote_draft_id = CASE WHEN remote_draft_id IS NULL OR remote_draft_id = ?4 THEN ?3 "
        "ELSE remote_draft_id END, "
        "dirty = CASE WHEN generation = ?5 AND (remote_draft_id IS NULL OR remote_draft_id = ?4) THEN 0 "
        "ELSE dirty END "
        "WHERE account_id = ?1 AND local_id = ?2 RETURNING generation, remote_draft_id, dirty"));
    // ?3 is the new remote id, ?4 the one the caller knew and ?5 the generation it uploaded. Say
    // an unbound draft was read at generation 4 and a save made it 5: the upload's r1 is bound,
    // but dirty stays set and the result is Superseded. If the row names r2 while the caller knew
    // r1, neither column changes and the result is Conflict.
    QY_TRY_VOID(st.bind_all(account, local_id, remote_id, previous_remote_id, generation));
    // The update returns a row whenever the draft exists, even if both CASEs kept the old values,
    // so no row means that the draft is gone.
    if (!QY_TRY(st.step())) return DraftRemoteOutcome::Missing;
    const auto stored_generation = QY_TRY(st.int64(0));
    const auto stored_remote = st.opt_text(1);
    const auto dirty = QY_TRY(st.int64(2));
    // The returned columns are read above because they are only available while the statement
    // stands on that row.
    QY_TRY_VOID(st.run());
    if (!stored_remote || *stored_remote != remote_id) return DraftRemoteOutcome::Conflict;
    // The generation alone is not enough. A row already bound to remote_id when the caller knew
    // another id keeps its dirty flag, and if that is set the draft still needs an upload, so it
    // counts as Superseded.
    if (stored_generation == generation && dirty == 0) return DraftRemoteOutcome::Current;
    return DraftRemoteOutcome::Superseded;
}

[[nodiscard]] Result<DraftRemoteOutcome> clear_remote_if_generation(Connection& conn, std::string_view account,
                                                      std::string_view local_id, std::string_view remote_id,
                                                      std::int64_t generation) {
    {
        // Matches only while the row still names this remote draft, so a newer binding is left
        // alone. The dirty flag is not touched; a caller that wants the draft uploaded again has
        // to use mark_dirty_again.
        auto st = QY_TRY(conn.prepare(
            "UPDATE drafts SET remote_draft_id = NULL "
            "WHERE account_id = ?1 AND local_id = ?2 AND remote_draft_id = ?3 RETURNING generation"));
        QY_TRY_VOID(st.bind_all(account, local_id, remote_id));
        if (QY_TRY(st.step())) {
            const auto stored_generation = QY_TRY(st.int64(0));
            QY_TRY_VOID(st.run());
            return stored_generation == generation ? DraftRemoteOutcome::Current : DraftRemoteOutcome::Superseded;
        }
    }
    // Reached only when nothing was unbound. It tells a draft that is unbound or bound to another
    // id (Conflict) from one whose row is gone (Missing).
    auto st = QY_TRY(conn.prepare("SELECT remote_draft_id FROM drafts WHERE account_id = ?1 AND local_id = ?2"));
    QY_TRY_VOID(st.bind_all(account, local_id));
    return QY_TRY(st.step()) ? DraftRemoteOutcome::Conflict : DraftRemoteOutcome::Missing;
}

[[nodiscard]] Result<bool> mark_dirty_again(Connection& conn, std::string_view account, std::string_view local_id) {
    // The new generation matters as much as the flag: an upload that read generation 7 finds 8
    // when it reports back, so it cannot clear dirty.
    const auto n = QY_TRY(conn.execute(
        "UPDATE drafts SET dirty = 1, generation = generation + 1 WHERE account_id = ?1 AND local_id = ?2", account,
        local_id));
    return n > 0;
}

}  // namespace core::store::drafts
