// Thread store: list queries, thread look-ups and the ThreadSummary and
// cursor records.
#include "core/store/threads.h"
#include "core/store/threads_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/mime/text_decode.h"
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

bool consume(std::string_view& s, std::string_view literal) {
    if (!s.starts_with(literal)) return false;
    s.remove_prefix(literal.size());
    return true;
}

// A JSON string's text up to its closing quote (consumed), when it needs no
// unescaping: no backslash, no control character, valid UTF-8.
bool plain_json_string(std::string_view& s, std::string_view& out) {
    std::size_t i = 0;
    for (;;) {
        i += core::json::plain_ascii_prefix(s.substr(i));
        if (i == s.size()) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        if (c < 0x80) return false;  // a control character or a backslash
        char32_t cp;
        const std::size_t len = core::text::decode_utf8(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    out = s.substr(0, i);
    s.remove_prefix(i + 1);
    return true;
}

bool plain_json_string(std::string_view& s, std::string& out) {
    std::string_view text;
    if (!plain_json_string(s, text)) return false;
    out.assign(text);
    return true;
}

// The participants column exactly as the metadata upsert writes it,
// [{"name":"…","email":"…"},…] with plain strings; none for anything else.
std::optional<std::vector<Participant>> written_participants(std::string_view s) {
    std::vector<Participant> out;
    out.reserve(4);  // the upsert lists at most a few senders per thread
    if (!consume(s, "[")) return std::nullopt;
    if (consume(s, "]")) return s.empty() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
        Participant p;
        if (!consume(s, "{\"name\":\"") || !plain_json_string(s, p.name) || !consume(s, ",\"email\":\"") ||
            !plain_json_string(s, p.email) || !consume(s, "}"))
            return std::nullopt;
        out.push_back(std::move(p));
        if (consume(s, ",")) continue;
        if (consume(s, "]") && s.empty()) return out;
        return std::nullopt;
    }
}

// Whether the column is in the written form: then its text is already what
// writing its participants gives (plain strings are written as they are).
bool plain_participants(std::string_view s) {
    if (!consume(s, "[")) return false;
    if (consume(s, "]")) return s.empty();
    std::string_view name, email;
    for (;;) {
        if (!consume(s, "{\"name\":\"") || !plain_json_string(s, name) || !consume(s, ",\"email\":\"") ||
            !plain_json_string(s, email) || !consume(s, "}"))
            return false;
        if (consume(s, ",")) continue;
        return consume(s, "]") && s.empty();
    }
}

// The same for a labels column: plain strings in byte order, as the label
// index yields them.
bool plain_sorted_labels(std::string_view s) {
    if (!consume(s, "[")) return false;
    if (consume(s, "]")) return s.empty();
    std::string_view last, id;
    for (bool first = true;; first = false) {
        if (!consume(s, "\"") || !plain_json_string(s, id) || (!first && id < last)) return false;
        last = id;
        if (consume(s, ",")) continue;
        return consume(s, "]") && s.empty();
    }
}

// Lists read far more participants than anything else; the common form is
// read without building a JSON tree, every other one by the JSON reader, with
// the same result either way (an unreadable value is the empty list).
std::vector<Participant> read_participants(std::string_view text) {
    if (auto written = written_participants(text)) return std::move(*written);
    return participants_from_json(text).value_or(std::vector<Participant>{});
}

// The labels column of kSummaryColumnsWithLabels, read directly while its
// ids are plain strings and by the JSON reader otherwise; none when neither
// reads it (an id that is not UTF-8), and the label rows are asked instead.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> read_label_list(const Statement& st, int col) {
    using Labels = std::optional<std::vector<std::string>>;
    const std::string_view text = QY_TRY(st.text_view(col));
    std::vector<std::string> out;
    std::string_view s = text;
    bool plain = consume(s, "[");
    if (plain && !consume(s, "]")) {
        out.reserve(8);
        for (;;) {
            std::string id;
            if (!consume(s, "\"") || !plain_json_string(s, id)) {
                plain = false;
                break;
            }
            out.push_back(std::move(id));
            if (consume(s, ",")) continue;
            plain = consume(s, "]");
            break;
        }
    }
    if (!plain || !s.empty()) {
        out.clear();
        auto j = core::json::parse(text);
        if (!j || !j->is_array()) return Labels{};
        for (const auto& id : *j) {
            if (!id.is_string()) return Labels{};
            out.push_back(id.get<std::string>());
        }
    }
    // The label index yields them in byte order already.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return Labels(std::move(out));
}

enum class ListPlan { All, Walk, LabelFirst };
enum class CursorForm { None, Object, Older };

// ?1 account, ?2 limit, ?3/?4 cursor, ?5 label, ?6 the JSON array of thread
// ids the list is limited to (`only`). The object cursor is written as a
// range on last_message_at so the recency index can seek. `unbinned`: a
// thread shows only while one of its messages is outside spam and trash,
// whatever other labels it keeps (Gmail leaves INBOX beside TRASH). A list
// limited to given threads looks up each of them by id and sorts the few it
// keeps, whatever the label (only All and Walk are asked for with it).
std::string list_sql(ListPlan plan, bool category, CursorForm cursor, bool unbinned, bool only) {
    auto cursor_on = [&](const char* t) {
        const std::string a(t);
        if (cursor == CursorForm::Object)
            return " AND " + a + ".last_message_at <= ?3 AND (" + a + ".last_message_at < ?3 OR " + a + ".id > ?4)";
        if (cursor == CursorForm::Older) return " AND " + a + ".last_message_at < ?3";
        return std::string();
    };
    auto in_inbox = [](const char* t) {
        return std::string(" AND EXISTS (SELECT 1 FROM thread_labels i WHERE i.account_id = ") + t +
               ".account_id AND i.thread_id = " + t + ".id AND i.label_id = 'INBOX')";
    };
    auto not_binned = [&](const char* t) {
        if (!unbinned) return std::string();
        const std::string a(t);
        return " AND (NOT EXISTS (SELECT 1 FROM thread_labels b WHERE b.account_id = " + a +
               ".account_id AND b.thread_id = " + a + ".id AND b.label_id IN ('SPAM', 'TRASH'))"
               " OR EXISTS (SELECT 1 FROM messages m WHERE m.account_id = " + a + ".account_id AND m.thread_id = " +
               a + ".id AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id"
               " AND ml.message_id = m.id AND ml.label_id IN ('SPAM', 'TRASH'))))";
    };
    std::string sql = "SELECT ";
    sql += kSummaryColumnsWithLabels;
    sql += only ? " FROM (SELECT DISTINCT value AS id FROM json_each(?6)) w CROSS JOIN threads t"
                  " ON t.account_id = ?1 AND t.id = w.id WHERE "
                : " FROM threads t WHERE ";
    switch (plan) {
        case ListPlan::LabelFirst:
            // The label's threads are sorted in indexes alone; only the page's
            // rows are read.
            sql += "t.rowid IN (SELECT s.rowid FROM thread_labels l"
                   " INDEXED BY idx_thread_labels_label_thread CROSS JOIN threads s INDEXED BY idx_threads_id_recent"
                   " ON s.account_id = l.account_id AND s.id = l.thread_id"
                   " WHERE l.account_id = ?1 AND l.label_id = ?5 AND s.account_id = ?1";
            sql += cursor_on("s");
            if (category) sql += in_inbox("s");
            sql += not_binned("s");
            sql += " ORDER BY s.last_message_at DESC, s.id ASC LIMIT ?2)";
            break;
        case ListPlan::All:
            sql += "t.account_id = ?1" + cursor_on("t") +
                   " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id"
                   " AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id"
                   " AND ml.message_id = m.id AND ml.label_id IN ('SPAM', 'TRASH')))";
            break;
        case ListPlan::Walk:
            sql += "t.account_id = ?1" + cursor_on("t") +
                   " AND EXISTS (SELECT 1 FROM thread_labels l WHERE l.account_id = t.account_id"
                   " AND l.thread_id = t.id AND l.label_id = ?5)";
            if (category) sql += in_inbox("t");
            sql += not_binned("t");
            break;
    }
    sql += " ORDER BY t.last_message_at DESC, t.id ASC LIMIT ?2";
    return sql;
}

// Every variant is built once; a page then costs no string work.
const std::string& list_statement(ListPlan plan, bool category, CursorForm cursor, bool unbinned, bool only) {
    const auto index = [](int p, int c, int k, int u, int o) {
        return static_cast<std::size_t>((((p * 2 + c) * 3 + k) * 2 + u) * 2 + o);
    };
    static const std::array<std::string, 72> table = [&] {
        std::array<std::string, 72> t;
        for (int p = 0; p < 3; ++p)
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 3; ++k)
                    for (int u = 0; u < 2; ++u)
                        for (int o = 0; o < 2; ++o)
                            t[index(p, c, k, u, o)] = list_sql(static_cast<ListPlan>(p), c == 1,
                                                               static_cast<CursorForm>(k), u == 1, o == 1);
        return t;
    }();
    return table[index(static_cast<int>(plan), category ? 1 : 0, static_cast<int>(cursor), unbinned ? 1 : 0,
                       only ? 1 : 0)];
}

// Whether the label is on few enough threads of the account to be read from
// its own rows. The bounded count is kept with the connection until the data
// changes: it only chooses between two statements that list the same rows.
[[nodiscard]] Result<bool> few_labelled(Connection& conn, std::string_view account, std::string_view label_id) {
    std::string key = "threads.labelled\x1f";
    key += account;
    key += '\x1f';
    key += label_id;
    std::optional<std::int64_t> count = conn.memo(key);
    if (!count) {
        auto st = QY_TRY(conn.prepare(
            "SELECT COUNT(*) FROM (SELECT 1 FROM thread_labels WHERE account_id = ?1 AND label_id = ?2 LIMIT ?3)"));
        QY_TRY_VOID(st.bind_all(account, label_id, kFewLabelled + 1));
        QY_TRY_VOID(st.one());
        count = QY_TRY(st.int64(0));
        conn.set_memo(key, *count);
    }
    return *count <= kFewLabelled;
}

// A listed thread shows while it is in neither spam nor trash, or while one
// of its messages is outside both (the list statement's unbinned condition).
[[nodiscard]] Result<bool> shown_outside_bins(Connection& conn, std::string_view account, const ThreadSummary& t) {
    const auto binned = [](const std::string& l) { return l == "SPAM" || l == "TRASH"; };
    if (std::none_of(t.labels.begin(), t.labels.end(), binned)) return true;
    auto st = QY_TRY(conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = ?1 AND m.thread_id = ?2 AND NOT EXISTS"
        " (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id AND ml.message_id = m.id"
        " AND ml.label_id IN ('SPAM', 'TRASH')))"));
    QY_TRY_VOID(st.bind_all(account, t.id));
    QY_TRY_VOID(st.one());
    return QY_TRY(st.int64(0)) != 0;
}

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
    s.participants = read_participants(QY_TRY(st.text_view(8)));
    return s;
}

[[nodiscard]] Result<ThreadSummary> read_summary_with_labels(Connection& conn, std::string_view account,
                                                             const Statement& st) {
    ThreadSummary s = QY_TRY(read_summary(st));
    auto labels = QY_TRY(read_label_list(st, 9));
    s.labels = labels ? std::move(*labels) : QY_TRY(list_label_ids(conn, account, s.id));
    return s;
}

[[nodiscard]] Result<void> read_labels(Connection& conn, std::string_view account, std::span<ThreadSummary> rows) {
    // A subquery per row would build each thread's array as JSON text to be
    // read again; here the ids go in as one JSON array and each label comes
    // back with its thread's place in it. An id JSON cannot carry exactly
    // (not UTF-8, or holding a NUL) is asked on its own.
    std::string ids = "[";
    std::vector<std::size_t> place;
    place.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& id = rows[i].id;
        if (!core::text::is_valid_utf8(id) || id.find('\0') != std::string::npos) {
            rows[i].labels = QY_TRY(list_label_ids(conn, account, id));
            continue;
        }
        rows[i].labels.clear();
        if (!place.empty()) ids += ',';
        core::json::append_string(ids, id);
        place.push_back(i);
    }
    ids += ']';
    if (place.empty()) return {};
    auto st = QY_TRY(conn.prepare(
        "SELECT w.key, tl.label_id FROM json_each(?2) w CROSS JOIN thread_labels tl ON tl.account_id = ?1 AND "
        "tl.thread_id = w.value"));
    QY_TRY_VOID(st.bind(1, account));
    QY_TRY_VOID(st.bind_static(2, ids));
    while (QY_TRY(st.step())) {
        const auto at = static_cast<std::size_t>(QY_TRY(st.int64(0)));
        if (at < place.size()) rows[place[at]].labels.push_back(QY_TRY(st.text(1)));
    }
    // The label index yields them in byte order already.
    for (auto& row : rows)
        if (!std::is_sorted(row.labels.begin(), row.labels.end())) std::sort(row.labels.begin(), row.labels.end());
    return {};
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

namespace {

void write_participants(std::string& out, const std::vector<Participant>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += i == 0 ? "{\"name\":" : ",{\"name\":";
        core::json::append_string(out, list[i].name);
        out += ",\"email\":";
        core::json::append_string(out, list[i].email);
        out += '}';
    }
    out += ']';
}

void write_labels(std::string& out, const std::vector<std::string>& ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ',';
        core::json::append_string(out, ids[i]);
    }
    out += ']';
}

}  // namespace

void write_json(std::string& out, const ThreadSummary& s) {
    using core::json::append_int;
    using core::json::append_string;
    const auto flag = [&out](bool b) { out += b ? "true" : "false"; };
    out += "{\"id\":";
    append_string(out, s.id);
    out += ",\"snippet\":";
    if (s.snippet) append_string(out, *s.snippet);
    else out += "null";
    out += ",\"subject\":";
    append_string(out, s.subject);
    out += ",\"lastMessageAt\":";
    append_int(out, s.last_message_at);
    out += ",\"messageCount\":";
    append_int(out, s.message_count);
    out += ",\"isUnread\":";
    flag(s.is_unread);
    out += ",\"isStarred\":";
    flag(s.is_starred);
    out += ",\"hasAttachment\":";
    flag(s.has_attachment);
    out += ",\"participants\":";
    write_participants(out, s.participants);
    out += ",\"labels\":";
    write_labels(out, s.labels);
    out += '}';
}

void write_json(std::string& out, const ThreadCursor& c) {
    out += "{\"lastMessageAt\":";
    core::json::append_int(out, c.last_message_at);
    out += ",\"threadId\":";
    core::json::append_string(out, c.thread_id);
    out += '}';
}

void to_json(nlohmann::ordered_json& j, const ThreadCursor& c) {
    j = nlohmann::ordered_json::object();
    j["lastMessageAt"] = c.last_message_at;
    j["threadId"] = c.thread_id;
}

namespace {
std::optional<ThreadCursor> thread_cursor_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto at = j.find("lastMessageAt");
    auto id = j.find("threadId");
    if (at == j.end() || id == j.end() || !id->is_string()) return std::nullopt;
    auto v = as_i64(*at);
    if (!v) return std::nullopt;
    return ThreadCursor{*v, id->get<std::string>()};
}
}  // namespace

[[nodiscard]] std::expected<ThreadListCursor, core::json::Error> thread_list_cursor_from_json(
    const nlohmann::json& j) {
    if (auto c = thread_cursor_from_json(j)) return ThreadListCursor{std::move(*c)};
    if (auto v = as_i64(j)) return ThreadListCursor{*v};
    return std::unexpected(core::json::Error{std::string(kBadListCursor)});
}

namespace {

// The list statement for a page, bound, and whether its rows must still be
// checked for spam and trash here.
struct ListStatement {
    Statement st;
    bool filter_here = false;
};

[[nodiscard]] Result<ListStatement> list_statement_for(Connection& conn, std::string_view account,
                                                  std::string_view label_id,
                                                  const std::optional<ThreadListCursor>& cursor, std::uint32_t limit,
                                                  const OnlyThreads& only) {
    const ThreadCursor* object_cursor = cursor ? std::get_if<ThreadCursor>(&*cursor) : nullptr;
    const CursorForm form = !cursor ? CursorForm::None : object_cursor ? CursorForm::Object : CursorForm::Older;
    // A sparsely used label is read from its own rows and sorted, instead of
    // walking every thread of the account newest first; same rows either way.
    // Given threads are looked up one by one instead.
    ListPlan plan = ListPlan::All;
    if (label_id != "ALL")
        plan = !only && QY_TRY(few_labelled(conn, account, label_id)) ? ListPlan::LabelFirst : ListPlan::Walk;
    const bool category = label_id.starts_with("CATEGORY_");

    // Trash and spam list their own threads; "ALL" leaves them out already.
    const bool unbinned = plan != ListPlan::All && label_id != "TRASH" && label_id != "SPAM";
    // A walk reads each thread's labels anyway: whether it is binned is
    // seen in them, and only a binned thread's messages are looked at; the
    // walk then runs until the page is full instead of to its LIMIT.
    const bool filter_here = unbinned && plan == ListPlan::Walk && !only;
    auto st = QY_TRY(conn.prepare(list_statement(plan, category, form, unbinned && !filter_here, only.has_value())));
    QY_TRY_VOID(st.bind(1, account));
    QY_TRY_VOID(st.bind(2, filter_here ? std::int64_t{-1} : static_cast<std::int64_t>(limit)));
    if (object_cursor) {
        QY_TRY_VOID(st.bind(3, object_cursor->last_message_at));
        QY_TRY_VOID(st.bind(4, object_cursor->thread_id));
    } else if (cursor) {
        QY_TRY_VOID(st.bind(3, std::get<std::int64_t>(*cursor)));
    }
    if (plan != ListPlan::All) QY_TRY_VOID(st.bind(5, label_id));
    if (only) {
        std::string ids = "[";
        for (const auto& id : *only) {
            if (ids.size() > 1) ids += ',';
            core::json::append_string(ids, id);
        }
        ids += ']';
        QY_TRY_VOID(st.bind(6, ids));
    }
    return ListStatement{std::move(st), filter_here};
}

// shown_outside_bins for a row still in its statement: a row whose plain
// label list names neither bin is decided without reading it.
[[nodiscard]] Result<bool> row_shown_outside_bins(Connection& conn, std::string_view account, const Statement& st) {
    const std::string_view labels = QY_TRY(st.text_view(9));
    if (plain_sorted_labels(labels) && labels.find("SPAM") == std::string_view::npos &&
        labels.find("TRASH") == std::string_view::npos)
        return true;
    return shown_outside_bins(conn, account, QY_TRY(read_summary_with_labels(conn, account, st)));
}

// One row of kSummaryColumnsWithLabels written as write_json writes its
// ThreadSummary, straight from the columns; the common column forms are
// copied as they are.
[[nodiscard]] Result<void> write_summary_row(Connection& conn, std::string_view account, const Statement& st,
                                             std::string& out) {
    using core::json::append_int;
    using core::json::append_string;
    const std::string_view id = QY_TRY(st.text_view(0));
    out += "{\"id\":";
    append_string(out, id);
    out += ",\"snippet\":";
    if (st.is_null(1)) out += "null";
    else if (auto snippet = st.text_view(1)) append_string(out, *snippet);
    else append_string(out, st.text_or(1));
    out += ",\"subject\":";
    append_string(out, QY_TRY(st.text_view(2)));
    out += ",\"lastMessageAt\":";
    append_int(out, QY_TRY(st.int64(3)));
    out += ",\"messageCount\":";
    append_int(out, QY_TRY(st.int64(4)));
    out += ",\"isUnread\":";
    out += QY_TRY(st.int64(5)) != 0 ? "true" : "false";
    out += ",\"isStarred\":";
    out += QY_TRY(st.int64(6)) != 0 ? "true" : "false";
    out += ",\"hasAttachment\":";
    out += QY_TRY(st.int64(7)) != 0 ? "true" : "false";
    out += ",\"participants\":";
    const std::string_view participants = QY_TRY(st.text_view(8));
    if (plain_participants(participants)) {
        out += participants;
    } else {
        write_participants(out, read_participants(participants));
    }
    out += ",\"labels\":";
    const std::string_view labels = QY_TRY(st.text_view(9));
    if (plain_sorted_labels(labels)) {
        out += labels;
    } else {
        auto read = QY_TRY(read_label_list(st, 9));
        write_labels(out, read ? std::move(*read) : QY_TRY(list_label_ids(conn, account, std::string(id))));
    }
    out += '}';
    return {};
}

}  // namespace

[[nodiscard]] Result<std::vector<ThreadSummary>> list_threads(Connection& conn, std::string_view account,
                                                std::string_view label_id,
                                                const std::optional<ThreadListCursor>& cursor,
                                                std::uint32_t limit, const OnlyThreads& only) {
    auto [st, filter_here] = QY_TRY(list_statement_for(conn, account, label_id, cursor, limit, only));
    std::vector<ThreadSummary> out;
    out.reserve(std::min<std::uint32_t>(limit, 200));
    while (out.size() < limit && QY_TRY(st.step())) {
        auto row = QY_TRY(read_summary_with_labels(conn, account, st));
        if (filter_here && !QY_TRY(shown_outside_bins(conn, account, row))) continue;
        out.push_back(std::move(row));
    }
    return out;
}

[[nodiscard]] Result<WrittenList> write_thread_list(Connection& conn, std::string_view account,
                                                    std::string_view label_id,
                                                    const std::optional<ThreadListCursor>& cursor,
                                                    std::uint32_t limit, std::string& out,
                                                    const OnlyThreads& only) {
    auto [st, filter_here] = QY_TRY(list_statement_for(conn, account, label_id, cursor, limit, only));
    WrittenList w;
    ThreadCursor last;
    out += '[';
    while (w.rows < limit && QY_TRY(st.step())) {
        if (filter_here && !QY_TRY(row_shown_outside_bins(conn, account, st))) continue;
        if (w.rows != 0) out += ',';
        QY_TRY_VOID(write_summary_row(conn, account, st, out));
        ++w.rows;
        last.last_message_at = QY_TRY(st.int64(3));
        last.thread_id.assign(QY_TRY(st.text_view(0)));
    }
    out += ']';
    if (w.rows != 0) w.last = std::move(last);
    return w;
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
    static const std::string sql =
        "SELECT " + std::string(kSummaryColumnsWithLabels) + " FROM threads t WHERE t.account_id = ?1 AND t.id = ?2";
    std::optional<ThreadSummary> out;
    auto st = QY_TRY(conn.prepare(sql));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    if (!QY_TRY(st.step())) return out;
    out = QY_TRY(read_summary_with_labels(conn, account, st));
    return out;
}

[[nodiscard]] Result<std::optional<std::string>> mailbox_list_json(std::optional<std::string_view> header) {
    if (!header) return std::optional<std::string>{};
    std::vector<Participant> list;
    for (const auto& piece : split_address_list(*header)) {
        Mailbox m = parse_mailbox(piece);
        if (!m.address) continue;
        std::string name = m.name ? core::mime::text_decode::decode_header_value(*m.name) : *m.address;
        list.push_back(Participant{std::move(name), std::move(*m.address)});
    }
    return std::optional<std::string>(participants_to_json(list));
}

}  // namespace core::store::threads
