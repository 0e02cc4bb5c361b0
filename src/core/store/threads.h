// Thread lists by label with keyset paging, one thread's row and labels, and
// the small records shared with message parsing (Participant); also the
// storing of Gmail thread metadata and the recomputation of a thread after
// local deletions and label changes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gmail/types.h"
#include "core/json.h"
#include "core/store/mod.h"

namespace core::store::threads {

// One mailbox: display name (may be empty) and address.
struct Participant {
    std::string name;
    std::string email;
    bool operator==(const Participant&) const = default;
};

// {"name":…,"email":…} in that order.
void to_json(nlohmann::ordered_json& j, const Participant& p);
// Accepts an object with both keys (others ignored) or a [name, email] array.
std::optional<Participant> participant_from_json(const nlohmann::json& j);
// A JSON array of participants; none when the text is not such an array.
std::optional<std::vector<Participant>> participants_from_json(std::string_view text);
// Compact JSON array text.
std::string participants_to_json(const std::vector<Participant>& list);

// One row of a thread list as the page receives it.
struct ThreadSummary {
    std::string id;
    std::optional<std::string> snippet;
    std::string subject;
    std::int64_t last_message_at = 0;
    std::int64_t message_count = 0;
    bool is_unread = false;
    bool is_starred = false;
    bool has_attachment = false;
    std::vector<Participant> participants;
    std::vector<std::string> labels;
    bool operator==(const ThreadSummary&) const = default;
};

// Keys: id, snippet, subject, lastMessageAt, messageCount, isUnread,
// isStarred, hasAttachment, participants, labels.
void to_json(nlohmann::ordered_json& j, const ThreadSummary& s);

// Keyset position after the last row of a page.
struct ThreadCursor {
    std::int64_t last_message_at = 0;
    std::string thread_id;
    bool operator==(const ThreadCursor&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ThreadCursor& c);
std::optional<ThreadCursor> thread_cursor_from_json(const nlohmann::json& j);

// The cursor the page may send: a ThreadCursor, or a bare lastMessageAt.
using ThreadListCursor = std::variant<ThreadCursor, std::int64_t>;

inline constexpr std::string_view kBadListCursor =
    "data did not match any variant of untagged enum ThreadListCursor";
// Tries the object form first, then an integer; otherwise kBadListCursor.
std::expected<ThreadListCursor, std::string> thread_list_cursor_from_json(const nlohmann::json& j);

// Newest first ("last_message_at DESC, id ASC"), at most `limit` rows, with
// labels filled. "ALL" lists threads with a stored message outside spam and
// trash; "CATEGORY_…" labels list only threads also in INBOX.
Result<std::vector<ThreadSummary>> list_threads(Connection& conn, std::string_view account,
                                                std::string_view label_id,
                                                const std::optional<ThreadListCursor>& cursor,
                                                std::uint32_t limit);
// Label ids in ascending byte order.
Result<std::vector<std::string>> list_label_ids(Connection& conn, std::string_view account,
                                                std::string_view thread_id);
Result<void> fill_thread_labels(Connection& conn, std::string_view account, std::vector<ThreadSummary>& list);
Result<std::optional<ThreadSummary>> get_thread_summary(Connection& conn, std::string_view account,
                                                        std::string_view thread_id);

// A display name followed by an address in angle brackets, or a bare address.
struct Mailbox {
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool operator==(const Mailbox&) const = default;
};

Mailbox parse_mailbox(std::string_view text);

// Splits an address-list header value at the commas that separate mailboxes:
// commas inside double quotes (with backslash escapes), angle brackets or
// parenthesised comments do not split. Pieces are returned as written (not
// trimmed), empty ones included.
std::vector<std::string> split_address_list(std::string_view text);

// The header's mailboxes with an address, as a JSON array of Participant
// (a mailbox without a name is named by its address); none for no header.
Result<std::optional<std::string>> mailbox_list_json(std::optional<std::string_view> header);

// True when the part or any part below it is an attachment (a file name, or
// a body fetched separately).
bool part_has_attachment(const core::gmail::types::Part& part);

// Stores the thread row, its labels and its messages' metadata rows and
// labels from a Gmail thread record, inside the caller's write transaction.
// Bodies and fetched_full of messages already stored are kept.
Result<void> upsert_thread_from_metadata_in_transaction(Transaction& tx, std::string_view account,
                                                        const core::gmail::types::Thread& thread);

// Rewrites the thread's counts, date, flags and labels from its stored
// messages; removes the thread when none is left (and returns false).
Result<bool> recompute_thread(Connection& conn, std::string_view account, std::string_view thread_id);

// Deletes one message with its attachment and label rows; returns the
// message's thread id (none when it was not stored). The caller recomputes.
Result<std::optional<std::string>> delete_message(Connection& conn, std::string_view account,
                                                  std::string_view message_id);

// Adds then removes message label rows; returns the message's thread id
// (none when it was not stored). The caller recomputes.
Result<std::optional<std::string>> apply_message_labels(Connection& conn, std::string_view account,
                                                        std::string_view message_id,
                                                        std::span<const std::string> add,
                                                        std::span<const std::string> remove);

}  // namespace core::store::threads
