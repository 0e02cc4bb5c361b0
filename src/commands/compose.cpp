// Compose, draft and compose-attachment commands, and the payload reader.
#include "commands/compose.h"

#include <array>

#include "commands/account_lock.h"
#include "commands/actions.h"
#include "commands/sentences.h"
#include "core/json.h"
#include "core/mime/build.h"
#include "core/result.h"
#include "core/store/accounts.h"
#include "core/store/draft_discard.h"
#include "core/store/drafts.h"
#include "core/store/messages.h"
#include "core/store/queue.h"
#include "core/sync/forward.h"
#include "core/sync/queue_ops.h"
#include "core/sync/remote_draft.h"

namespace commands::compose {

namespace {

namespace store = core::store;
namespace staged = core::store::staged_attachments;
namespace build = core::mime::build;
namespace q = core::sync::queue;

std::string send_key(std::string_view local_id) { return std::string(q::kSendDedupePrefix) + std::string(local_id); }

// A write transaction of the command: its begin and commit fail with the
// database's own text, store calls inside it with the store error's text.
[[nodiscard]] Outcome<store::Transaction> begin(store::Connection& conn) {
    auto tx = store::Transaction::immediate(conn);
    if (!tx) return std::unexpected(Failure::unprefixed(std::move(tx.error())));
    return std::move(*tx);
}

[[nodiscard]] Outcome<void> commit(store::Transaction& tx) {
    if (auto c = tx.commit(); !c) return std::unexpected(Failure::unprefixed(std::move(c.error())));
    return {};
}

// The outgoing message of a payload, with the staged bytes read on `conn`;
// validation and loading failures are the builder's ("mime: " + the store's).
[[nodiscard]] Outcome<build::OutgoingMail> outgoing(store::Connection& conn, std::string_view account,
                                                   const ComposePayload& p) {
    auto as_mime = [](store::StoreError e) { return std::unexpected(Failure::staging(std::move(e))); };
    if (auto v = staged::validate(conn, account, p.local_id, p.attachments); !v) return as_mime(std::move(v.error()));
    auto files = staged::load(conn, account, p.local_id, p.attachments);
    if (!files) return as_mime(std::move(files.error()));
    build::OutgoingMail mail;
    mail.from = core::mime::address::Participant{std::string(account), std::string(account)};
    mail.to = p.to;
    mail.cc = p.cc;
    mail.bcc = p.bcc;
    mail.subject = p.subject;
    mail.html = p.html;
    mail.attachments = std::move(*files);
    mail.message_id = build::message_id_for(p.local_id);
    mail.in_reply_to = p.in_reply_to_message_id;
    mail.references = p.references;
    return mail;
}


// The stored draft of a payload: lists as compact JSON, no remote id (the
// store keeps one it has), updated now.
store::drafts::DraftRow draft_from_payload(ComposePayload payload, bool dirty, const core::Clock& clock) {
    store::drafts::DraftRow row;
    row.local_id = std::move(payload.local_id);
    row.thread_id = std::move(payload.thread_id);
    row.in_reply_to_message_id = std::move(payload.in_reply_to_message_id);
    row.references = std::move(payload.references);
    row.mode = std::move(payload.mode);
    row.to_json = core::mime::address::participants_to_json(payload.to);
    row.cc_json = core::mime::address::participants_to_json(payload.cc);
    row.bcc_json = core::mime::address::participants_to_json(payload.bcc);
    row.subject = std::move(payload.subject);
    row.body_html = std::move(payload.html);
    row.attachments_json = core::json::dump(nlohmann::ordered_json(payload.attachments));
    row.updated_at = clock.now_ms();
    row.dirty = dirty;
    return row;
}
}  // namespace

Answer draft_open_remote(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account,
                         std::string message_id) {
    // The lock is held until the answer, on every path.
    const auto opened = QY_TRY(open_account(state, stop, account, kTaskCancelledText));
    const auto cache = QY_TRY(app.directory(AppDir::Cache));
    auto row = core::sync::remote_draft::open(opened.client, state.pool, account, message_id, cache, state.clock);
    if (!row) return std::unexpected(std::move(row.error()));
    return Json(*row);
}

Answer draft_save(const state::AppState& state, std::string account, ComposePayload payload) {
    auto conn = QY_TRY(connection(state));
    auto tx = QY_TRY(begin(*conn));
    QY_TRY_VOID(store::accounts::require_account(*conn, account));
    QY_TRY_VOID(staged::validate(*conn, account, payload.local_id, payload.attachments));
    // Edited after its send failed for good: the failure is settled, the
    // draft takes the edit (and may be sent again).
    (void)QY_TRY(store::queue::delete_failed(*conn, account, send_key(payload.local_id)));
    // Its send is queued (or done): the queued message is what was sent, so
    // the composer's autosave changes nothing (rolled back).
    if (QY_TRY(store::queue::has_dedupe_key(*conn, account, send_key(payload.local_id)))) return nullptr;
    const auto row = draft_from_payload(std::move(payload), true, state.clock);
    QY_TRY_VOID(store::drafts::upsert(*conn, account, row));
    QY_TRY_VOID(commit(tx));
    return nullptr;
}

Answer draft_list(const state::AppState& state, std::string account) {
    auto conn = QY_TRY(connection(state));
    return Json(QY_TRY(store::drafts::list(*conn, account)));
}

Answer draft_delete(const state::AppState& state, BlockingPool& blocking, std::string account, std::string local_id) {
    auto done = blocking.run([&] { return store::draft_discard::discard_local(state.pool, account, local_id); });
    // The cause is not passed on: the page has one text for all of them.
    if (!done || !*done) return std::unexpected(kDiscardFailedText);
    return nullptr;
}

Answer compose_send(const state::AppState& state, std::string account, ComposePayload payload) {
    QY_TRY_VOID(commands::actions::require_signed_in(state, account));
    build::OutgoingMail mail;
    {
        // Given back before the message is built and encoded.
        auto conn = QY_TRY(connection(state));
        mail = QY_TRY(outgoing(*conn, account, payload));
    }
    // A draft may lack recipients (it is uploaded so), a send may not.
    if (mail.to.empty() && mail.cc.empty() && mail.bcc.empty())
        return std::unexpected(build::BuildError(build::BuildError::NoRecipients{}));
    mail.date_ms = state.clock.now_ms();
    auto raw = QY_TRY(build::build_draft_raw(mail));
    q::SendMail send;
    if (payload.thread_id) send.thread_ids.push_back(*payload.thread_id);
    send.raw = std::move(raw);
    send.draft_local_id = payload.local_id;
    send.message_id = std::move(mail.message_id);
    q::Op op{std::move(send)};

    auto conn = QY_TRY(connection(state));
    auto tx = QY_TRY(begin(*conn));
    QY_TRY_VOID(store::accounts::require_account(*conn, account));
    // Sent again after its send failed for good: a new send replaces it.
    (void)QY_TRY(store::queue::delete_failed(*conn, account, send_key(payload.local_id)));
    const auto queued =
        QY_TRY(core::sync::queue::enqueue_in_transaction(tx, account, std::move(op), true, state.clock.now_ms()));
    // A send already queued for the draft: its stored draft stays as it was.
    if (!queued.deduplicated)
        QY_TRY_VOID(store::drafts::upsert(*conn, account, draft_from_payload(std::move(payload), false, state.clock)));
    QY_TRY_VOID(commit(tx));
    return Json(queued);
}

Answer compose_pick_attachments(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                std::string account, std::string local_id) {
    {
        auto conn = QY_TRY(connection(state));
        if (!store::accounts::require_account(*conn, account)) return std::unexpected(sentences::store::kNoAccount);
    }
    if (local_id.empty()) return std::unexpected(kNoDraftIdText);

    const PickAnswer picked = app.pick_files();
    if (picked.kind == PickAnswer::Kind::Cancelled) return Json::array();
    if (picked.kind == PickAnswer::Kind::Failed) return std::unexpected(picked.error);

    auto staged_refs = blocking.run([&]() -> Outcome<std::vector<staged::AttachmentRef>> {
        auto conn = QY_TRY(connection(state));
        std::vector<std::filesystem::path> paths;
        paths.reserve(picked.entries.size());
        for (const auto& entry : picked.entries) paths.push_back(QY_TRY(chosen_path(entry)));
        return staged::stage_batch(*conn, account, local_id, paths);
    });
    if (!staged_refs) return std::unexpected(staged_refs.error().text);
    if (!*staged_refs) return std::unexpected(staged_refs->error());
    return Json(**staged_refs);
}

Answer compose_forward_attachments(AppHandle& app, const state::AppState& state, std::stop_token stop,
                                   std::string account, std::string local_id, std::string message_id) {
    const auto cache = QY_TRY(app.directory(AppDir::Cache));
    // Held until the answer, on every path, across downloads and staging.
    const auto guard = QY_TRY(lock_account(state, stop, account, kTaskCancelledText));
    // Signed out: what the cache holds can still be forwarded.
    std::optional<core::gmail::client::GmailClient> client;
    if (auto session = state.session(account))
        client.emplace(state.http, std::move(*session), state.gmail_options(stop));
    auto refs = core::sync::forward::prepare(client ? &*client : nullptr, state.pool, account, local_id, message_id,
                                             cache);
    if (!refs) return std::unexpected(std::move(refs.error()));
    return Json(*refs);
}

Answer contacts_suggest(const state::AppState& state, std::string account, std::optional<std::string> query) {
    auto conn = QY_TRY(connection(state));
    return Json(QY_TRY(
        store::messages::suggest_contacts(*conn, account, query.value_or(""), kContactSuggestLimit)));
}

}  // namespace commands::compose

namespace commands::args {

namespace {

using core::mime::address::Participant;
using core::store::staged_attachments::AttachmentRef;
using Reason = std::string;

constexpr std::array<const char*, 11> kKeys = {"localId", "threadId", "inReplyToMessageId", "references", "mode", "to",
                                               "cc",      "bcc",      "subject",            "html",       "attachments"};

std::string in_field(std::string reason, std::string_view key) {
    return std::move(reason) + " in field `" + std::string(key) + "`";
}

// A record of text members given as an object (keys named, others skipped)
// or as an array of exactly the members in order.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::string, N>, Reason> text_record(const nlohmann::json& v,
                                                                           const std::array<const char*, N>& keys,
                                                                           std::string_view what) {
    std::array<std::string, N> out;
    if (v.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            auto it = v.find(keys[i]);
            if (it == v.end()) return std::unexpected("missing field `" + std::string(keys[i]) + "`");
            if (!it->is_string()) return std::unexpected(in_field(invalid_type(*it, "a string"), keys[i]));
            out[i] = it->template get<std::string>();
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() != N)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what));
        for (std::size_t i = 0; i < N; ++i) {
            if (!v[i].is_string()) return std::unexpected(invalid_type(v[i], "a string"));
            out[i] = v[i].template get<std::string>();
        }
        return out;
    }
    return std::unexpected(invalid_type(v, what));
}

template <class T, std::size_t N, class Make>
[[nodiscard]] std::expected<std::vector<T>, Reason> record_list(const nlohmann::json& v,
                                                               const std::array<const char*, N>& keys,
                                                               std::string_view what, Make make) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto r = text_record(v[i], keys, what);
        if (!r) return std::unexpected(r.error() + " at index " + std::to_string(i));
        out.push_back(make(std::move(*r)));
    }
    return out;
}

[[nodiscard]] std::expected<std::vector<Participant>, Reason> participants(const nlohmann::json& v) {
    static constexpr std::array<const char*, 2> keys = {"name", "email"};
    return record_list<Participant>(v, keys, "a participant (an object or an array of 2 strings)",
                                    [](std::array<std::string, 2> a) { return Participant{std::move(a[0]), std::move(a[1])}; });
}

[[nodiscard]] std::expected<std::vector<AttachmentRef>, Reason> attachment_refs(const nlohmann::json& v) {
    static constexpr std::array<const char*, 3> keys = {"handle", "filename", "mime"};
    return record_list<AttachmentRef>(v, keys, "an attachment (an object or an array of 3 strings)",
                                      [](std::array<std::string, 3> a) {
                                          return AttachmentRef{std::move(a[0]), std::move(a[1]), std::move(a[2])};
                                      });
}

}  // namespace

[[nodiscard]] std::expected<compose::ComposePayload, std::string> Reader<compose::ComposePayload>::read(
    const nlohmann::json& v) {
    // Field i of the record, from the object by key or the array by place.
    const bool as_array = v.is_array();
    if (!as_array && !v.is_object()) return std::unexpected(invalid_type(v, "a compose payload object"));
    if (as_array && v.size() != kKeys.size())
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of 11 elements");
    auto field = [&](std::size_t i) -> const nlohmann::json* {
        if (as_array) return &v[i];
        auto it = v.find(kKeys[i]);
        return it == v.end() ? nullptr : &*it;
    };
    auto required = [&](std::size_t i) -> std::expected<const nlohmann::json*, Reason> {
        const nlohmann::json* f = field(i);
        if (!f) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
        return f;
    };
    auto text = [&](std::size_t i) -> std::expected<std::string, Reason> {
        const nlohmann::json* f = QY_TRY(required(i));
        if (!f->is_string()) return std::unexpected(in_field(invalid_type(*f, "a string"), kKeys[i]));
        return f->get<std::string>();
    };
    auto optional_text = [&](std::size_t i) -> std::expected<std::optional<std::string>, Reason> {
        const nlohmann::json* f = field(i);
        if (!f || f->is_null()) return std::optional<std::string>{};
        if (!f->is_string()) return std::unexpected(in_field(invalid_type(*f, "a string or null"), kKeys[i]));
        return std::optional<std::string>(f->get<std::string>());
    };
    auto people = [&](std::size_t i) -> std::expected<std::vector<Participant>, Reason> {
        auto r = participants(*QY_TRY(required(i)));
        if (!r) return std::unexpected(in_field(r.error(), kKeys[i]));
        return r;
    };

    compose::ComposePayload p;
    p.local_id = QY_TRY(text(0));
    p.thread_id = QY_TRY(optional_text(1));
    p.in_reply_to_message_id = QY_TRY(optional_text(2));
    p.references = QY_TRY(optional_text(3));
    p.mode = QY_TRY(text(4));
    p.to = QY_TRY(people(5));
    p.cc = QY_TRY(people(6));
    p.bcc = QY_TRY(people(7));
    p.subject = QY_TRY(text(8));
    p.html = QY_TRY(text(9));
    auto refs = attachment_refs(*QY_TRY(required(10)));
    if (!refs) return std::unexpected(in_field(refs.error(), kKeys[10]));
    p.attachments = std::move(*refs);
    return p;
}

}  // namespace commands::args
