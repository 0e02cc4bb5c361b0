// Local search: query parsing and the one statement it becomes. Every piece
// of the user's text reaches SQLite as a bound parameter; the FTS5 phrase is
// always one quoted string and LIKE patterns escape their wildcards.
#include "core/store/fts.h"

#include <algorithm>
#include <variant>

#include "core/result.h"
#include "core/store/short_terms.h"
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

// How a search picks its statement (PlanBounds in the header holds the
// switch points): few index matches start from the index and sort the few
// threads found; otherwise threads are walked newest first until the limit.
// Every one of these statements lists the same threads.

// The full-text table that answers a phrase: the trigram table for three
// characters or more, the short-term table for one or two (short_terms.h).
struct Index {
    std::string table;
    bool one_token;  // the phrase is a single token of the table
};

// The first and last message row of the account: the full-text tables share
// the rowids of messages, so an account's matches lie in this stretch of
// every doclist and the index walk skips what lies outside it (all of another
// account's mail synchronised before or after this one's). None when the
// account has no message.
struct RowRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
};

[[nodiscard]] Result<RowRange> account_rows(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        "SELECT (SELECT rowid FROM messages INDEXED BY idx_messages_account WHERE account_id = ?1 ORDER BY rowid "
        "LIMIT 1), (SELECT rowid FROM messages INDEXED BY idx_messages_account WHERE account_id = ?1 ORDER BY rowid "
        "DESC LIMIT 1)"));
    QY_TRY_VOID(st.bind(1, account));
    QY_TRY_VOID(st.one());
    if (st.is_null(0) || st.is_null(1)) return RowRange{};
    return RowRange{QY_TRY(st.int64(0)), QY_TRY(st.int64(1))};
}

// Counts the index matches within the account's rows, stopping just past
// `bound`.
[[nodiscard]] Result<std::int64_t> bounded_match_count(Connection& conn, const Index& index,
                                                       const std::string& expression, const RowRange& rows,
                                                       std::int64_t bound) {
    auto st = QY_TRY(conn.prepare("SELECT COUNT(*) FROM (SELECT rowid FROM " + index.table + " WHERE " + index.table +
                                  " MATCH ?1 AND rowid BETWEEN ?3 AND ?4 LIMIT ?2)"));
    QY_TRY_VOID(st.bind(1, expression));
    QY_TRY_VOID(st.bind(2, std::max<std::int64_t>(bound + 1, 0)));
    QY_TRY_VOID(st.bind(3, rows.first));
    QY_TRY_VOID(st.bind(4, rows.last));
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
                                                         std::string_view query, std::int32_t limit,
                                                         const PlanBounds& bounds) {
    std::vector<threads::ThreadSummary> out;
    auto parsed = parse_query(query);
    if (!parsed) return out;
    // The account's rows, the match count and the rows found come from one
    // snapshot: a message stored in between must not fall outside the range.
    std::optional<Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(QY_TRY(Transaction::read(conn)));

    const std::size_t chars = char_count(parsed->phrase);
    std::optional<Index> index;
    if (chars >= 3) {
        index = Index{"messages_fts", chars == 3};
    } else if (chars > 0) {
        // One or two characters are single tokens of the short-term table,
        // which matches exactly what LIKE matches, as long as LIKE reads the
        // phrase as one or two characters too and it holds no NUL.
        const auto like_chars = short_terms::like_characters(parsed->phrase);
        if (like_chars && (*like_chars == 1 || *like_chars == 2)) index = Index{"messages_short", true};
    }
    RowRange rows;
    std::int64_t matches = 0;
    const std::string expression = fts_literal(parsed->phrase);
    if (index) {
        rows = QY_TRY(account_rows(conn, account));
        if (rows.last < rows.first) return out;  // no message, nothing to find
        matches = QY_TRY(bounded_match_count(conn, *index, expression, rows, bounds.few_matches));
    }

    // One statement: ?1 is the account, every later value takes the next
    // number as its fragment is written.
    struct Statement {
        std::string sql;
        std::vector<std::variant<std::string, std::int64_t>> values;
        std::string param(std::variant<std::string, std::int64_t> v) {
            values.push_back(std::move(v));
            return "?" + std::to_string(values.size() + 1);
        }
    };
    enum class Text { None, Match, Probe, InSet, Like, AsciiLike };
    static constexpr const char* kColumns[] = {"m.subject", "m.from_name", "m.from_email", "m.body_text"};
    // The phrase in any of the four columns, ASCII letters in either case.
    auto like_any = [&](Statement& st) {
        const std::string pattern = like_contains(parsed->phrase);
        std::string c = "(";
        for (const char* col : kColumns) {
            if (c.size() > 1) c += " OR ";
            c += "IFNULL(" + std::string(col) + ", '') LIKE " + st.param(pattern) + " ESCAPE '\\'";
        }
        return c + ")";
    };
    // Conditions on the joined message m; Match is on the index row f.
    auto conditions = [&](Statement& st, Text text) {
        std::string c;
        if (parsed->sender)
            c += " AND IFNULL(m.from_email, '') LIKE " + st.param(like_contains(*parsed->sender)) + " ESCAPE '\\'";
        const std::string table = index ? index->table : std::string();
        auto in_rows = [&](const char* alias) {
            return std::string(" AND ") + alias + "rowid BETWEEN " + st.param(rows.first) + " AND " +
                   st.param(rows.last);
        };
        switch (text) {
            case Text::None: break;
            case Text::Match:
                c += " AND f." + table + " MATCH " + st.param(expression) + in_rows("f.");
                break;
            case Text::Probe:
                // One trigram in many messages: a probe per walked message is
                // one doclist seek, and the walk ends within a few threads.
                c += " AND EXISTS (SELECT 1 FROM " + table + " p WHERE p." + table + " MATCH " + st.param(expression) +
                     " AND p.rowid = m.rowid)";
                break;
            case Text::InSet:
                // The account's matching rows, read once: a phrase would cost
                // a position match per probe.
                c += " AND m.rowid IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH " +
                     st.param(expression) + in_rows("") + ")";
                break;
            case Text::Like: c += " AND " + like_any(st); break;
            case Text::AsciiLike: {
                // For a phrase of ASCII characters, LIKE finds exactly what the
                // trigram index finds, in any text that the index reads past
                // LIKE's end (a NUL) or folds into ASCII (KELVIN SIGN to k,
                // LONG S to s: the only such characters) nowhere: a message
                // with one of those is probed instead.
                std::string hazards;
                const bool folds = parsed->phrase.find_first_of("kKsS") != std::string::npos;
                for (const char* col : kColumns) {
                    const std::string v = "IFNULL(" + std::string(col) + ", '')";
                    if (!hazards.empty()) hazards += " OR ";
                    hazards += "instr(CAST(" + v + " AS BLOB), x'00') > 0";
                    if (folds) hazards += " OR instr(" + v + ", char(8490)) > 0 OR instr(" + v + ", char(383)) > 0";
                }
                c += " AND (" + like_any(st) + " OR ((" + hazards + ") AND EXISTS (SELECT 1 FROM " + table + " p WHERE p." +
                     table + " MATCH " + st.param(expression) + " AND p.rowid = m.rowid)))";
                break;
            }
        }
        return c;
    };
    auto run = [&](Statement& st) -> Result<void> {
        out.clear();
        st.sql += " ORDER BY t.last_message_at DESC LIMIT " + st.param(static_cast<std::int64_t>(limit));
        auto stmt = QY_TRY(conn.prepare(st.sql));
        QY_TRY_VOID(stmt.bind(1, account));
        for (std::size_t i = 0; i < st.values.size(); ++i)
            QY_TRY_VOID(std::visit([&](const auto& v) { return stmt.bind(static_cast<int>(i + 2), v); }, st.values[i]));
        while (QY_TRY(stmt.step())) out.push_back(QY_TRY(threads::read_summary_with_labels(conn, account, stmt)));
        return {};
    };
    const std::string columns(threads::kSummaryColumnsWithLabels);
    // Few matches: found from the index, the few threads sorted.
    auto from_index = [&]() -> Result<void> {
        Statement st;
        st.sql = "SELECT DISTINCT " + columns + " FROM " + index->table +
                 " f CROSS JOIN messages m ON m.rowid = f.rowid CROSS JOIN threads t ON t.account_id = m.account_id "
                 "AND t.id = m.thread_id WHERE m.account_id = ?1";
        st.sql += conditions(st, Text::Match);
        return run(st);
    };
    // Threads newest first, stopping at the limit: quick whenever matches are
    // common. A bounded walk covers only the newest walked_threads and
    // answers when it fills the limit.
    std::optional<std::int64_t> newest_cut;
    bool cut_covers_all = false;  // the account has no more threads than a bounded walk takes
    auto walk = [&](Text text, bool bounded) -> Result<bool> {
        Statement st;
        st.sql = "SELECT " + columns + " FROM threads t WHERE t.account_id = ?1";
        if (bounded) {
            if (!newest_cut) {
                auto cut = QY_TRY(conn.prepare(
                    "SELECT MIN(last_message_at), COUNT(*) FROM (SELECT last_message_at FROM threads WHERE "
                    "account_id = ?1 ORDER BY last_message_at DESC LIMIT ?2)"));
                QY_TRY_VOID(cut.bind(1, account));
                QY_TRY_VOID(cut.bind(2, bounds.walked_threads));
                QY_TRY_VOID(cut.one());
                if (cut.is_null(0)) return true;  // no threads at all
                newest_cut = QY_TRY(cut.int64(0));
                cut_covers_all = QY_TRY(cut.int64(1)) < bounds.walked_threads;
            }
            st.sql += " AND t.last_message_at >= " + st.param(*newest_cut);
        }
        st.sql += " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id" +
                  conditions(st, text) + ")";
        QY_TRY_VOID(run(st));
        return !bounded || cut_covers_all || (limit >= 0 && out.size() >= static_cast<std::size_t>(limit));
    };
    // Every message of the account, for what no index answers.
    auto scan = [&](Text text) -> Result<void> {
        Statement st;
        st.sql = "SELECT DISTINCT " + columns +
                 " FROM threads t JOIN messages m ON m.account_id = t.account_id AND m.thread_id = t.id"
                 " WHERE t.account_id = ?1";
        st.sql += conditions(st, text);
        return run(st);
    };

    if (index && matches <= bounds.few_matches) {
        QY_TRY_VOID(from_index());
    } else if (index && index->table == "messages_fts") {
        // A common ASCII phrase fills the page within the newest threads,
        // where LIKE on each walked message costs far less than reading
        // every match from the index; the index answers the rest.
        const bool ascii = std::all_of(parsed->phrase.begin(), parsed->phrase.end(), [](char ch) {
            return ch != '\0' && static_cast<unsigned char>(ch) < 0x80;
        });
        if (!ascii || !QY_TRY(walk(Text::AsciiLike, true)))
            QY_TRY_VOID(walk(index->one_token ? Text::Probe : Text::InSet, false));
    } else if (index) {
        // A short term in many messages: LIKE on the newest threads' rows
        // costs less than probing the index for each, and rarely needs more
        // than those threads; the index answers the rest.
        if (!QY_TRY(walk(Text::Like, true))) QY_TRY_VOID(walk(Text::InSet, false));
    } else {
        // LIKE terms and sender filters can be rare: the newest threads
        // first, then one scan over the account's messages.
        const Text text = chars > 0 ? Text::Like : Text::None;
        if (!QY_TRY(walk(text, true))) QY_TRY_VOID(scan(text));
    }
    return out;
}

}  // namespace core::store::fts
