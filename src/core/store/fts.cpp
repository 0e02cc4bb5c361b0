// Local search: query parsing and the one statement it becomes. Every piece
// of the user's text reaches SQLite as a bound parameter; the FTS5 phrase is
// always one quoted string and LIKE patterns escape their wildcards.
#include "core/store/fts.h"

#include "core/result.h"
#include "core/text.h"

namespace core::store::fts {
namespace {

// Characters, not bytes: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char b : s)
        if ((b & 0xc0) != 0x80) ++n;
    return n;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        // A malformed byte is a character of its own, never white space.
        char32_t cp;
        std::size_t len = core::text::decode_utf8(s, i, cp);
        const bool space = len != 0 && core::text::is_white_space(cp);
        if (len == 0) len = 1;
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// Up to this many index matches, the statement starts from the index and
// sorts the few threads found; beyond it, it walks threads newest first and
// stops at the limit. Both list the same threads.
constexpr std::int64_t kFewMatches = 2000;

// How many of the newest threads a LIKE or sender-only search walks before
// scanning instead.
constexpr int kWalkedThreads = 3000;

// Counts index matches, stopping just past kFewMatches.
[[nodiscard]] Result<std::int64_t> bounded_match_count(Connection& conn, const std::string& expression) {
    auto st = QY_TRY(conn.prepare("SELECT COUNT(*) FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 "
                                  "LIMIT ?2)"));
    QY_TRY_VOID(st.bind(1, expression));
    QY_TRY_VOID(st.bind(2, kFewMatches + 1));
    QY_TRY_VOID(st.one());
    return st.int64(0);
}

}  // namespace

std::optional<ParsedQuery> parse_query(std::string_view query) {
    auto words = split_words(query);
    if (words.empty()) return std::nullopt;
    ParsedQuery q;
    std::string text;
    for (auto w : words) {
        if (w.size() >= 5 && w.starts_with("from:")) {
            q.sender = std::string(strip_quotes(w.substr(5)));
            continue;
        }
        if (!text.empty()) text += ' ';
        text += w;
    }
    std::string_view t = text;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
        t.substr(1, t.size() - 2).find_first_not_of('"') != std::string_view::npos)
        t = t.substr(1, t.size() - 2);
    q.phrase = std::string(t);
    return q;
}

std::string like_contains(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

std::string fts_literal(std::string_view phrase) {
    std::string out = "\"";
    for (char c : phrase) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

[[nodiscard]] Result<std::vector<threads::ThreadSummary>> search_local(Connection& conn, std::string_view account,
                                                         std::string_view query, std::int32_t limit) {
    std::vector<threads::ThreadSummary> out;
    auto parsed = parse_query(query);
    if (!parsed) return out;

    // Conditions on the joined message m and their values, numbered in the
    // order they are appended (?1 is the account).
    std::string conditions;
    std::vector<std::string> values;
    auto next = [&](std::string v) {
        values.push_back(std::move(v));
        return "?" + std::to_string(values.size() + 1);
    };
    if (parsed->sender)
        conditions += " AND IFNULL(m.from_email, '') LIKE " + next(like_contains(*parsed->sender)) + " ESCAPE '\\'";
    const std::size_t chars = char_count(parsed->phrase);
    bool from_index = false;
    if (chars >= 3) {
        const std::string expression = fts_literal(parsed->phrase);
        from_index = QY_TRY(bounded_match_count(conn, expression)) <= kFewMatches;
        const std::string param = next(expression);
        if (from_index)
            conditions += " AND f.messages_fts MATCH " + param;
        else if (chars == 3)
            // One trigram: a probe per walked message is one doclist seek, and a
            // term this common ends the walk within a few threads.
            conditions += " AND EXISTS (SELECT 1 FROM messages_fts p WHERE p.messages_fts MATCH " + param +
                          " AND p.rowid = m.rowid)";
        else
            // Longer phrases cost a position match per probe: the matching
            // rows are read once instead.
            conditions += " AND m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH " + param + ")";
    } else if (chars > 0) {
        // A trigram index cannot hold one or two characters: these are
        // matched on the message columns themselves.
        const std::string pattern = like_contains(parsed->phrase);
        conditions += " AND (";
        const char* columns[] = {"m.subject", "m.from_name", "m.from_email", "m.body_text"};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i) conditions += " OR ";
            conditions += "IFNULL(";
            conditions += columns[i];
            conditions += ", '') LIKE " + next(pattern) + " ESCAPE '\\'";
        }
        conditions += ")";
    }

    const std::string limit_param = "?" + std::to_string(values.size() + 2);
    std::optional<std::int64_t> newest_cut;  // the walk's oldest thread time, bound after the limit
    auto run = [&](const std::string& sql) -> Result<void> {
        out.clear();
        auto st = QY_TRY(conn.prepare(sql));
        QY_TRY_VOID(st.bind(1, account));
        for (std::size_t i = 0; i < values.size(); ++i) QY_TRY_VOID(st.bind(static_cast<int>(i + 2), values[i]));
        QY_TRY_VOID(st.bind(static_cast<int>(values.size() + 2), static_cast<std::int64_t>(limit)));
        if (newest_cut) QY_TRY_VOID(st.bind(static_cast<int>(values.size() + 3), *newest_cut));
        while (QY_TRY(st.step())) out.push_back(QY_TRY(threads::read_summary(st)));
        return {};
    };
    const std::string order = " ORDER BY t.last_message_at DESC LIMIT " + limit_param;

    if (from_index) {
        QY_TRY_VOID(run(std::string("SELECT DISTINCT ") + std::string(threads::kSummaryColumns) +
                        " FROM messages_fts f CROSS JOIN messages m ON m.rowid = f.rowid CROSS JOIN threads t "
                        "ON t.account_id = m.account_id AND t.id = m.thread_id WHERE m.account_id = ?1" +
                        conditions + order));
    } else {
        // Newest threads first, stopping at the limit: quick whenever matches
        // are common. LIKE terms and sender filters can be rare, so the walk
        // covers only the newest threads; when they hold too few matches, one
        // scan over the account's messages answers instead.
        std::string walk =
            std::string("SELECT ") + std::string(threads::kSummaryColumns) + " FROM threads t WHERE t.account_id = ?1";
        const bool bounded = chars < 3;
        if (bounded) {
            auto cut = QY_TRY(conn.prepare(
                "SELECT MIN(last_message_at) FROM (SELECT last_message_at FROM threads WHERE account_id = ?1 "
                "ORDER BY last_message_at DESC LIMIT ?2)"));
            QY_TRY_VOID(cut.bind(1, account));
            QY_TRY_VOID(cut.bind(2, static_cast<std::int64_t>(kWalkedThreads)));
            QY_TRY_VOID(cut.one());
            if (cut.is_null(0)) return out;  // no threads at all
            newest_cut = QY_TRY(cut.int64(0));
            walk += " AND t.last_message_at >= ?" + std::to_string(values.size() + 3);
        }
        walk += " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id" +
                conditions + ")";
        QY_TRY_VOID(run(walk + order));
        if (bounded && (limit < 0 || out.size() < static_cast<std::size_t>(limit))) {
            newest_cut.reset();
            QY_TRY_VOID(run(std::string("SELECT DISTINCT ") + std::string(threads::kSummaryColumns) +
                            " FROM threads t JOIN messages m ON m.account_id = t.account_id AND m.thread_id = t.id"
                            " WHERE t.account_id = ?1" + conditions + order));
        }
    }
    QY_TRY_VOID(threads::fill_thread_labels(conn, account, out));
    return out;
}

}  // namespace core::store::fts
