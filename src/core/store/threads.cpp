// Thread store: list queries, thread look-ups and the ThreadSummary and
// cursor records.
#include "core/store/threads.h"

#include <limits>

#include "core/text.h"

namespace core::store::threads {
namespace {

std::optional<std::int64_t> as_i64(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

// Labels on at most this many threads are listed from their label rows.
constexpr std::int64_t kFewLabelled = 2000;

}  // namespace

[[nodiscard]] Result<ThreadSummary> read_summary(const Statement& st) {
    ThreadSummary s;
    s.id = QY_TRY(st.text(0));
    s.snippet = st.opt_text(1);
    s.subject = QY_TRY(st.text(2));
    s.last_message_at = QY_TRY(st.int64(3));
    s.message_count = QY_TRY(st.int64(4));
    s.is_unread = QY_TRY(st.int64(5)) != 0;
    s.is_starred = QY_TRY(st.int64(6)) != 0;
    s.has_attachment = QY_TRY(st.int64(7)) != 0;
    s.participants = participants_from_json(QY_TRY(st.text(8))).value_or(std::vector<Participant>{});
    return s;
}

void to_json(nlohmann::ordered_json& j, const ThreadSummary& s) {
    j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["snippet"] = s.snippet ? nlohmann::ordered_json(*s.snippet) : nlohmann::ordered_json(nullptr);
    j["subject"] = s.subject;
    j["lastMessageAt"] = s.last_message_at;
    j["messageCount"] = s.message_count;
    j["isUnread"] = s.is_unread;
    j["isStarred"] = s.is_starred;
    j["hasAttachment"] = s.has_attachment;
    j["participants"] = s.participants;
    j["labels"] = s.labels;
}

void to_json(nlohmann::ordered_json& j, const ThreadCursor& c) {
    j = nlohmann::ordered_json::object();
    j["lastMessageAt"] = c.last_message_at;
    j["threadId"] = c.thread_id;
}

std::optional<ThreadCursor> thread_cursor_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto at = j.find("lastMessageAt");
    auto id = j.find("threadId");
    if (at == j.end() || id == j.end() || !id->is_string()) return std::nullopt;
    auto v = as_i64(*at);
    if (!v) return std::nullopt;
    return ThreadCursor{*v, id->get<std::string>()};
}

[[nodiscard]] std::expected<ThreadListCursor, core::json::Error> thread_list_cursor_from_json(
    const nlohmann::json& j) {
    if (auto c = thread_cursor_from_json(j)) return ThreadListCursor{std::move(*c)};
    if (auto v = as_i64(j)) return ThreadListCursor{*v};
    return std::unexpected(core::json::Error{std::string(kBadListCursor)});
}

[[nodiscard]] Result<std::vector<ThreadSummary>> list_threads(Connection& conn, std::string_view account,
                                                std::string_view label_id,
                                                const std::optional<ThreadListCursor>& cursor,
                                                std::uint32_t limit) {
    // ?1 account, ?2 limit, ?3/?4 cursor, ?5 label. The object cursor is
    // written as a range on last_message_at so the recency index can seek.
    std::string sql = "SELECT ";
    sql += kSummaryColumns;
    sql += " FROM threads t WHERE t.account_id = ?1";
    const ThreadCursor* object_cursor = nullptr;
    std::optional<std::int64_t> older_than;
    if (cursor) {
        object_cursor = std::get_if<ThreadCursor>(&*cursor);
        if (object_cursor) {
            sql += " AND t.last_message_at <= ?3 AND (t.last_message_at < ?3 OR t.id > ?4)";
        } else {
            older_than = std::get<std::int64_t>(*cursor);
            sql += " AND t.last_message_at < ?3";
        }
    }
    bool bind_label = true;
    // A sparsely used label is read from its own rows and sorted, instead of
    // walking every thread of the account newest first; same rows either way.
    bool from_label = false;
    if (label_id != "ALL") {
        auto count = QY_TRY(conn.prepare(
            "SELECT COUNT(*) FROM (SELECT 1 FROM thread_labels WHERE account_id = ?1 AND label_id = ?2 LIMIT ?3)"));
        QY_TRY_VOID(count.bind_all(account, label_id, kFewLabelled + 1));
        QY_TRY_VOID(count.one());
        from_label = QY_TRY(count.int64(0)) <= kFewLabelled;
    }
    if (from_label) {
        // The label's threads are sorted in indexes alone; only the page's
        // rows are read.
        sql = "SELECT ";
        sql += kSummaryColumns;
        sql += " FROM threads t WHERE t.rowid IN (SELECT s.rowid FROM thread_labels l"
               " INDEXED BY idx_thread_labels_label_thread CROSS JOIN threads s INDEXED BY idx_threads_id_recent"
               " ON s.account_id = l.account_id AND s.id = l.thread_id"
               " WHERE l.account_id = ?1 AND l.label_id = ?5 AND s.account_id = ?1";
        if (cursor) {
            sql += std::holds_alternative<ThreadCursor>(*cursor)
                       ? " AND s.last_message_at <= ?3 AND (s.last_message_at < ?3 OR s.id > ?4)"
                       : " AND s.last_message_at < ?3";
        }
        if (label_id.starts_with("CATEGORY_"))
            sql +=
                " AND EXISTS (SELECT 1 FROM thread_labels i WHERE i.account_id = s.account_id"
                " AND i.thread_id = s.id AND i.label_id = 'INBOX')";
        sql += " ORDER BY s.last_message_at DESC, s.id ASC LIMIT ?2)";
    } else if (label_id == "ALL") {
        bind_label = false;
        sql +=
            " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id"
            " AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id"
            " AND ml.message_id = m.id AND ml.label_id IN ('SPAM', 'TRASH')))";
    } else {
        sql +=
            " AND EXISTS (SELECT 1 FROM thread_labels l WHERE l.account_id = t.account_id"
            " AND l.thread_id = t.id AND l.label_id = ?5)";
        if (label_id.starts_with("CATEGORY_"))
            sql +=
                " AND EXISTS (SELECT 1 FROM thread_labels i WHERE i.account_id = t.account_id"
                " AND i.thread_id = t.id AND i.label_id = 'INBOX')";
    }
    sql += " ORDER BY t.last_message_at DESC, t.id ASC LIMIT ?2";

    std::vector<ThreadSummary> out;
    {
        auto st = QY_TRY(conn.prepare(sql));
        QY_TRY_VOID(st.bind(1, account));
        QY_TRY_VOID(st.bind(2, static_cast<std::int64_t>(limit)));
        if (object_cursor) {
            QY_TRY_VOID(st.bind(3, object_cursor->last_message_at));
            QY_TRY_VOID(st.bind(4, object_cursor->thread_id));
        } else if (older_than) {
            QY_TRY_VOID(st.bind(3, *older_than));
        }
        if (bind_label) QY_TRY_VOID(st.bind(5, label_id));
        while (QY_TRY(st.step())) out.push_back(QY_TRY(read_summary(st)));
    }
    QY_TRY_VOID(fill_thread_labels(conn, account, out));
    return out;
}

[[nodiscard]] Result<std::vector<std::string>> list_label_ids(Connection& conn, std::string_view account,
                                                std::string_view thread_id) {
    auto st = QY_TRY(conn.prepare(
        "SELECT label_id FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 ORDER BY label_id"));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(st.text(0)));
    return out;
}

[[nodiscard]] Result<void> fill_thread_labels(Connection& conn, std::string_view account, std::vector<ThreadSummary>& list) {
    for (auto& s : list) s.labels = QY_TRY(list_label_ids(conn, account, s.id));
    return {};
}

[[nodiscard]] Result<std::optional<ThreadSummary>> get_thread_summary(Connection& conn, std::string_view account,
                                                        std::string_view thread_id) {
    std::optional<ThreadSummary> out;
    {
        std::string sql = "SELECT ";
        sql += kSummaryColumns;
        sql += " FROM threads t WHERE t.account_id = ?1 AND t.id = ?2";
        auto st = QY_TRY(conn.prepare(sql));
        QY_TRY_VOID(st.bind_all(account, thread_id));
        if (!QY_TRY(st.step())) return out;
        out = QY_TRY(read_summary(st));
    }
    out->labels = QY_TRY(list_label_ids(conn, account, thread_id));
    return out;
}

[[nodiscard]] Result<std::optional<std::string>> mailbox_list_json(std::optional<std::string_view> header) {
    if (!header) return std::optional<std::string>{};
    std::vector<Participant> list;
    for (const auto& piece : split_address_list(*header)) {
        Mailbox m = parse_mailbox(piece);
        if (!m.address) continue;
        std::string name = m.name ? std::move(*m.name) : *m.address;
        list.push_back(Participant{std::move(name), std::move(*m.address)});
    }
    return std::optional<std::string>(participants_to_json(list));
}

}  // namespace core::store::threads
