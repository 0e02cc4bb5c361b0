// Mailbox action and queue commands.
#include "commands/actions.h"

#include "commands/badge.h"
#include "core/store/queue.h"
#include "core/sync/queue_ops.h"

namespace commands::actions {

namespace q = core::sync::queue;

// Both keys are written in every case, with null for an empty optional, so a reader tests the
// value and not whether the key exists. Assigning an object first drops whatever `j` held before.
void to_json(Json& j, const DiscardResult& r) {
    j = Json::object();
    j["restoredAccount"] = r.restored_account ? Json(*r.restored_account) : Json(nullptr);
    j["restoredDraft"] = r.restored_draft ? Json(*r.restored_draft) : Json(nullptr);
}

void to_json(Json& j, const OperationFailure& r) {
    j = Json::object();
    j["account"] = r.account;
    j["opId"] = r.op_id;
    j["error"] = r.error;
    // The kind goes out as its name, not as the enumerator's number, so the enum's order does not
    // reach the page.
    j["kind"] = kind_name(r.kind);
    // The key `form` is left out for a raw text; a reader takes its absence to mean Raw.
    if (const auto form = text_form(r.error); form != TextForm::Raw) j["form"] = form_name(form);
}

// The session is looked up first, and the keyring question is only asked when there is none.
// Either answer is enough, and nothing is changed here.
Outcome<void> require_signed_in(const state::AppState& state, std::string_view account) {
    // An account whose session waits for the keyring is signed in: what it
    // queues goes out once the session is back.
    if (state.session(account) || state.waits_for_keyring(account)) return {};
    return std::unexpected(std::string(kNotSignedInText) + std::string(account));
}

namespace {

// Enqueues at the state clock's time, gives the connection back, then
// refreshes the badge (only on success). Failures: an account not signed
// in, the pool's text or the store error's text; nothing is queued then.
Outcome<EnqueueResult> enqueue_op(AppHandle& app, const state::AppState& state, std::string_view account, const Op& op,
                                  bool undoable) {
    // Nothing could ever deliver it: refused before anything is queued.
    if (auto signed_in = require_signed_in(state, account); !signed_in) return std::unexpected(signed_in.error());
    // Declared outside the block because it must outlive the connection, which ends at the closing
    // brace.
    EnqueueResult result;
    {
        // `conn` wraps the pooled connection in an expected, hence the double dereference below.
        // Its scope ends before refresh_unread, which is handed the pool and not this connection,
        // so this task does not keep one while the badge is worked out.
        auto conn = connection(state);
        if (!conn) return std::unexpected(conn.error());
        auto queued = q::enqueue(**conn, account, op, undoable, state.clock.now_ms());
        if (!queued) return std::unexpected(std::move(queued.error()));
        result = *queued;
    }
    refresh_unread(app, state.pool);
    return result;
}

}  // namespace

// All the threads travel in one operation, so a call with three ids makes a single enqueue_op
// call, not three.
Outcome<EnqueueResult> thread_modify(AppHandle& app, const state::AppState& state,
                                     std::string account, std::vector<std::string> thread_ids,
                                     std::vector<std::string> add,
                                     std::vector<std::string> remove) {
    return enqueue_op(app, state, account, Op{q::ModifyThread{std::move(thread_ids), std::move(add), std::move(remove)}},
                      true);
}

Outcome<EnqueueResult> thread_trash(AppHandle& app, const state::AppState& state,
                                    std::string account, std::vector<std::string> thread_ids) {
    return enqueue_op(app, state, account, Op{q::TrashThread{std::move(thread_ids)}}, true);
}

Outcome<EnqueueResult> thread_untrash(AppHandle& app, const state::AppState& state,
                                      std::string account, std::vector<std::string> thread_ids) {
    return enqueue_op(app, state, account, Op{q::UntrashThread{std::move(thread_ids)}}, true);
}

// Uses the same ModifyThread operation as thread_modify with fixed label lists. The field order is
// thread ids, labels to add, labels to remove; swapping the last two would move the threads out of
// spam.
Outcome<EnqueueResult> thread_mark_spam(AppHandle& app, const state::AppState& state,
                                        std::string account, std::vector<std::string> thread_ids) {
    return enqueue_op(app, state, account, Op{q::ModifyThread{std::move(thread_ids), {"SPAM"}, {"INBOX"}}}, true);
}

Outcome<EnqueueResult> thread_mark_read(AppHandle& app, const state::AppState& state,
                                        std::string account, std::vector<std::string> thread_ids,
                                        std::optional<bool> undoable) {
    // Only an explicit false switches undo off; an absent value counts as true.
    return enqueue_op(app, state, account, Op{q::ModifyThread{std::move(thread_ids), {}, {"UNREAD"}}},
                      undoable.value_or(true));
}

Outcome<bool> op_undo(AppHandle& app, const state::AppState& state, std::int64_t op_id) {
    bool undone = false;
    {
        auto conn = connection(state);
        if (!conn) return std::unexpected(conn.error());
        // The time comes from the same state clock that enqueue_op passes when queueing, so the
        // undo deadline is measured on one clock.
        auto r = q::undo(**conn, op_id, state.clock.now_ms());
        if (!r) return std::unexpected(std::move(r.error()));
        undone = *r;
    }
    // A refused undo changed nothing, so the badge is still right and is left alone.
    if (undone) refresh_unread(app, state.pool);
    return undone;
}

Outcome<void> op_retry(const state::AppState& state, std::int64_t op_id) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    // Only a store error becomes a failure; whatever a successful retry_now reports is not looked
    // at.
    if (auto r = core::store::queue::retry_now(**conn, op_id); !r) return std::unexpected(std::move(r.error()));
    return {};
}

Outcome<std::optional<OperationFailure>> op_failure_get(const state::AppState& state,
                                                        std::string account) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto row = core::store::queue::newest_reported_failure(**conn, account);
    if (!row) return std::unexpected(std::move(row.error()));
    // Two layers are checked in turn: the outer one holds a store error, the inner one is empty
    // when the account has no reported failure. The latter is a success, answered with an empty
    // optional.
    if (!*row) return std::optional<OperationFailure>{};
    // A row without a kept error gives an empty text. The kind is worked out from this same
    // string, so the two fields sent to the page agree.
    const std::string error = (*row)->last_error.value_or("");
    return OperationFailure{(*row)->account_id, (*row)->id, error, stored_failure_kind(error)};
}

Outcome<DiscardResult> op_discard(AppHandle& app, const state::AppState& state,
                                  std::int64_t op_id) {
    DiscardResult result;
    {
        auto conn = connection(state);
        if (!conn) return std::unexpected(conn.error());
        // Read before the discard, since the payload and the account id in this copy are still
        // needed once the discard has altered the queue.
        auto row = core::store::queue::get(**conn, op_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(std::string(kOperationNotFoundText));

        // Only a send from a draft hands something back; an unreadable
        // payload makes the discard itself fail below.
        std::optional<std::string> draft_id;
        if (auto op = Op::from_json((*row)->payload); op) {
            if (const auto* send = std::get_if<q::SendMail>(&op->value)) draft_id = send->draft_local_id;
        }

        // Two different refusals: a store error keeps its own text, while false means the queue
        // declined the row and is answered with kCannotDiscardText.
        auto discarded = q::discard(**conn, op_id);
        if (!discarded) return std::unexpected(std::move(discarded.error()));
        if (!*discarded) return std::unexpected(std::string(kCannotDiscardText));

        if (draft_id) {
            // The caller only passes an operation id, so the account comes from the row. Looking
            // the draft up after the discard answers it in the state the discard left.
            auto draft = core::store::drafts::get(**conn, (*row)->account_id, *draft_id);
            if (!draft) return std::unexpected(std::move(draft.error()));
            // A draft that is no longer stored is no error: both fields stay empty. They are set
            // together, so an account is never answered without its draft.
            if (*draft) {
                result.restored_account = (*row)->account_id;
                result.restored_draft = std::move(**draft);
            }
        }
    }
    refresh_unread(app, state.pool);
    return result;
}

}  // namespace commands::actions
