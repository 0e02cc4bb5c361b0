// The records a queued mailbox operation carries as text in its op_queue row:
// the operation itself (payload, tagged by "kind"), its undo snapshot, the
// unread delta with its verified threads, the dedupe key of a send, and the
// answer enqueue gives the page. Reading is strict so a damaged text is never
// mistaken for something else; writing is compact with keys in a fixed order.
// Pure values: no store access here (the store itself reads these texts).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace core::records::queue {

struct ModifyThread {
    std::vector<std::string> thread_ids;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool operator==(const ModifyThread&) const = default;
};

struct TrashThread {
    std::vector<std::string> thread_ids;
    bool operator==(const TrashThread&) const = default;
};

struct UntrashThread {
    std::vector<std::string> thread_ids;
    bool operator==(const UntrashThread&) const = default;
};

struct SendMail {
    std::vector<std::string> thread_ids;
    std::string raw;  // base64url RFC 822 text, no padding
    std::optional<std::string> draft_local_id;
    std::optional<std::string> message_id;
    bool operator==(const SendMail&) const = default;
};

struct Op {
    std::variant<ModifyThread, TrashThread, UntrashThread, SendMail> value;

    // Reads a payload; fails on text that is not JSON, a missing, repeated or
    // unknown "kind", a missing, repeated or mistyped member, or trailing text.
    // Members the variant does not have are ignored.
    [[nodiscard]] static std::expected<Op, core::json::Error> from_json(std::string_view text);

    // The compact payload: "kind" first, then the variant's members in
    // declaration order; a send's optional members are written as null.
    // Fails only on text that is not UTF-8 (nothing is silently replaced).
    [[nodiscard]] std::expected<std::string, core::json::Error> to_json() const&;
    // The same text; a send's message is moved into it and wrapped in place
    // (its text has room for the members around it when it was built with
    // it), so the operation is left without its message.
    [[nodiscard]] std::expected<std::string, core::json::Error> to_json() &&;

    const std::vector<std::string>& thread_ids() const;
    // The tag, as repeated in the row's kind column.
    std::string_view kind_name() const;
    bool is_send() const { return std::holds_alternative<SendMail>(value); }

    // The operation cut down to the given threads and labels, always as a
    // modify_thread (trash: add TRASH / remove INBOX, untrash the reverse),
    // thread order and duplicates kept. None when no thread is left, when
    // no label change is left, and for every send.
    std::optional<Op> restricted_to_dimensions(const std::set<std::string>& thread_ids,
                                               const std::set<std::string>& label_ids) const;

    bool operator==(const Op&) const = default;
};

// One message of a snapshot entry.
struct MessageLabelSnapshot {
    std::string message_id;
    bool had_label = false;
    bool operator==(const MessageLabelSnapshot&) const = default;
};

// The local state of one (thread, label) pair before an operation.
struct LabelMembershipSnapshot {
    std::string thread_id;
    std::string label_id;
    bool thread_had_label = false;
    std::vector<MessageLabelSnapshot> messages;  // ascending message id; empty for an unstored thread
    bool operator==(const LabelMembershipSnapshot&) const = default;
};

// The undo snapshot of a label operation (undo_payload). Sends have none.
struct LocalSnapshot {
    std::vector<LabelMembershipSnapshot> memberships;

    // Every key of the three records is required, with its type; other keys
    // are ignored.
    [[nodiscard]] static std::expected<LocalSnapshot, core::json::Error> from_json(std::string_view text);
    // {"memberships":[...]}, entries stably sorted by thread id, then label
    // id (bytewise), whatever order they are held in.
    [[nodiscard]] std::expected<std::string, core::json::Error> to_json() const;
    // The same stable order, in place.
    void sort();

    bool operator==(const LocalSnapshot&) const = default;
};

// Label id -> count (or change of count).
using LabelCounts = std::map<std::string, std::int64_t>;
// Thread id -> label id -> change of the unread count an operation caused.
using UnreadDelta = std::map<std::string, LabelCounts>;

// Reads an unread delta: an object of objects of signed 64-bit integers.
// Anything else is an error.
[[nodiscard]] std::expected<UnreadDelta, core::json::Error> read_unread_delta(std::string_view text);
// Writes it with zero entries and then empty threads left out ("{}" when
// nothing changed).
[[nodiscard]] std::expected<std::string, core::json::Error> write_unread_delta(const UnreadDelta& delta);

// The verified threads: a JSON array of strings, order and repeats kept.
[[nodiscard]] std::expected<std::vector<std::string>, core::json::Error> read_verified_threads(std::string_view text);
[[nodiscard]] std::expected<std::string, core::json::Error> write_verified_threads_for_testing(
    const std::vector<std::string>& thread_ids);

// "send:" + the draft's local id for a send from a draft; none otherwise.
// One draft is queued for sending at most once per account.
inline constexpr std::string_view kSendDedupePrefix = "send:";
std::optional<std::string> dedupe_key(const Op& op);
std::string send_dedupe_key(std::string_view draft_local_id);

// The answer of enqueue, and the JSON result of the thread actions and of a
// send: {"opId":…,"undoUntil":…|null,"deduplicated":…}.
struct EnqueueResult {
    std::int64_t op_id = 0;
    std::optional<std::int64_t> undo_until;  // Unix ms; none when it cannot be undone
    bool deduplicated = false;               // a send of the same draft was already queued
    bool operator==(const EnqueueResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const EnqueueResult& r);

}  // namespace core::records::queue
