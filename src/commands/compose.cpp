// Compose, draft and compose-attachment commands, and the payload reader.
#include "commands/compose.h"

#include <array>

#include "commands/account_lock.h"
#include "core/result.h"
#include "core/sync/forward.h"
#include "core/sync/remote_draft.h"

namespace commands::compose {

Answer draft_open_remote(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account,
                         std::string message_id) {
    // The lock is held until the answer, on every path.
    const auto opened = QY_TRY(open_account(state, stop, account, kTaskCancelledText));
    const auto cache = QY_TRY(app.directory(AppDir::Cache));
    auto row = core::sync::remote_draft::open(opened.client, state.pool, account, message_id, cache, state.clock);
    if (!row) return std::unexpected(row.error().text());
    return Json(*row);
}
Answer draft_save(const state::AppState&, std::string, ComposePayload) { return not_implemented(); }
Answer draft_list(const state::AppState&, std::string) { return not_implemented(); }
Answer draft_delete(const state::AppState&, BlockingPool&, std::string, std::string) { return not_implemented(); }
Answer compose_send(const state::AppState&, std::string, ComposePayload) { return not_implemented(); }
Answer compose_pick_attachments(AppHandle&, const state::AppState&, BlockingPool&, std::string, std::string) {
    return not_implemented();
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
    if (!refs) return std::unexpected(refs.error().text());
    return Json(*refs);
}
Answer contacts_suggest(const state::AppState&, std::string, std::optional<std::string>) { return not_implemented(); }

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
