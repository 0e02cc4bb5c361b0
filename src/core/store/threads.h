// Thread lists by label with keyset paging, one thread's row and labels, and
// the records the page receives (ThreadSummary, cursors). Storing Gmail
// metadata and recomputing threads is in thread_metadata.h.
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

#include "core/records/types.h"
#include "core/json.h"
#include "core/mime/address.h"
#include "core/store/mail_db.h"

namespace core::store::threads {

// The mailbox records live with the message formats; the store speaks of
// them under its own names too.
using core::mime::address::Mailbox;
using core::mime::address::Participant;
using core::mime::address::parse_mailbox;
using core::mime::address::participant_from_json;
using core::mime::address::participants_from_json;
using core::mime::address::participants_to_json;
using core::mime::address::split_address_list;
using core::mime::address::to_json;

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

// A summary's columns of the threads table aliased "t", and the row mapper
// that reads them (labels are left empty): shared by every thread list.
inline constexpr std::string_view kSummaryColumns =
    "t.id, t.snippet, t.subject, t.last_message_at, t.message_count, t.is_unread, t.is_starred, "
    "t.has_attachment, t.participants";
[[nodiscard]] Result<ThreadSummary> read_summary(const Statement& st);
// The same columns and then the thread's label ids as one JSON array, so
// that one statement lists a page with its labels; read with
// read_summary_with_labels.
inline constexpr std::string_view kSummaryColumnsWithLabels =
    "t.id, t.snippet, t.subject, t.last_message_at, t.message_count, t.is_unread, t.is_starred, "
    "t.has_attachment, t.participants, (SELECT json_group_array(tl.label_id) "
    "FROM thread_labels tl WHERE tl.account_id = t.account_id AND tl.thread_id = t.id)";
[[nodiscard]] Result<ThreadSummary> read_summary_with_labels(Connection& conn, std::string_view account,
                                                             const Statement& st);
// The labels of rows read by read_summary, for all of them in one statement
// (in byte order, as read_summary_with_labels gives them).
[[nodiscard]] Result<void> read_labels(Connection& conn, std::string_view account, std::span<ThreadSummary> rows);

// Keys: id, snippet, subject, lastMessageAt, messageCount, isUnread,
// isStarred, hasAttachment, participants, labels.
void to_json(nlohmann::ordered_json& j, const ThreadSummary& s);
// The same JSON appended as text (a long list is never built as a tree).
void write_json(std::string& out, const ThreadSummary& s);

// Keyset position after the last row of a page.
struct ThreadCursor {
    std::int64_t last_message_at = 0;
    std::string thread_id;
    bool operator==(const ThreadCursor&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ThreadCursor& c);
void write_json(std::string& out, const ThreadCursor& c);

// The cursor the page may send: a ThreadCursor, or a bare lastMessageAt.
using ThreadListCursor = std::variant<ThreadCursor, std::int64_t>;

inline constexpr std::string_view kBadListCursor =
    "data did not match any variant of untagged enum ThreadListCursor";
// Tries the object form first, then an integer; otherwise kBadListCursor.
[[nodiscard]] std::expected<ThreadListCursor, core::json::Error> thread_list_cursor_from_json(const nlohmann::json& j);

// The threads a list is limited to; none limits nothing.
using OnlyThreads = std::optional<std::span<const std::string>>;

// Newest first ("last_message_at DESC, id ASC"), at most `limit` rows, with
// labels filled. "ALL" lists threads with a stored message outside spam and
// trash; "CATEGORY_…" labels list only threads also in INBOX. With `only`,
// the same list keeps just those threads (ids not in it, or unknown, are
// left out): what a page that shows some of them needs to bring them up to
// date, without reading the rest.
[[nodiscard]] Result<std::vector<ThreadSummary>> list_threads(Connection& conn, std::string_view account,
                                                std::string_view label_id,
                                                const std::optional<ThreadListCursor>& cursor,
                                                std::uint32_t limit, const OnlyThreads& only = std::nullopt);
// The same page written as the JSON array of its summaries, appended to
// `out` (the text write_json gives for each), without a record per row: a
// reload asks for thousands. The row count and the cursor of the last row.
struct WrittenList {
    std::size_t rows = 0;
    std::optional<ThreadCursor> last;
};
[[nodiscard]] Result<WrittenList> write_thread_list(Connection& conn, std::string_view account,
                                                    std::string_view label_id,
                                                    const std::optional<ThreadListCursor>& cursor,
                                                    std::uint32_t limit, std::string& out,
                                                    const OnlyThreads& only = std::nullopt);
// Label ids in ascending byte order.
[[nodiscard]] Result<std::vector<std::string>> list_label_ids(Connection& conn, std::string_view account,
                                                std::string_view thread_id);
[[nodiscard]] Result<std::optional<ThreadSummary>> get_thread_summary(Connection& conn, std::string_view account,
                                                        std::string_view thread_id);

// The header's mailboxes with an address, as a JSON array of Participant
// (a mailbox without a name is named by its address); none for no header.
[[nodiscard]] Result<std::optional<std::string>> mailbox_list_json(std::optional<std::string_view> header);

}  // namespace core::store::threads
