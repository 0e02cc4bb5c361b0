// Local search: query parsing and the one statement it becomes. Every piece
// of the user's text reaches SQLite as a bound parameter; the FTS5 phrase is
// always one quoted string and LIKE patterns escape their wildcards.
#include "core/store/fts.h"

#include <algorithm>
#include <variant>

#include "core/result.h"
#include "core/store/fts_internal.h"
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
[[nodiscard]] Result<std::int64_t> bounded_match_count(Connection& conn, const std::string& table,
                                                       const std::string& expression, const RowRange& rows,
                                                       std::int64_t bound) {
    auto st = QY_TRY(conn.prepare("SELECT COUNT(*) FROM (SELECT rowid FROM " + table + " WHERE " + table +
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

std::optional<FullText> full_text_for(std::string_view phrase) {
    const std::size_t chars = char_count(phrase);
    if (chars >= 3) return FullText{FullText::Table::Trigram, chars == 3};
    // One or two characters are single tokens of the short-term table, which
    // matches exactly what LIKE matches, as long as LIKE reads the phrase as
    // one or two characters too and it holds no NUL.
    if (chars == 0) return std::nullopt;
    const auto like_chars = short_terms::like_characters(phrase);
    if (like_chars && (*like_chars == 1 || *like_chars == 2)) return FullText{FullText::Table::Short, true};
    return std::nullopt;
}

// Few index matches start from the index and sort the few threads found;
// otherwise threads are walked newest first until the limit. Every plan
// lists the same threads.
SearchPlan choose_plan(std::string_view phrase, std::int64_t index_matches, const PlanBounds& bounds) {
    using Kind = Step::Kind;
    SearchPlan plan{.index = full_text_for(phrase), .first = {}, .rest = {}};
    if (!plan.index) {
        // LIKE terms and sender filters can be rare: the newest threads
        // first, then one scan over the account's messages.
        const TextTest text = char_count(phrase) > 0 ? TextTest::Like : TextTest::None;
        plan.first = {Kind::NewestWalk, text};
        plan.rest = Step{Kind::Scan, text};
    } else if (index_matches <= bounds.few_matches) {
        plan.first = {Kind::FromIndex, TextTest::Match};
    } else if (plan.index->table == FullText::Table::Trigram) {
        // A common ASCII phrase fills the page within the newest threads,
        // where LIKE on each walked message costs far less than reading
        // every match from the index; the index answers the rest.
        const Step by_index{Kind::Walk, plan.index->one_token ? TextTest::Probe : TextTest::InSet};
        const bool ascii = std::all_of(phrase.begin(), phrase.end(), [](char ch) {
            return ch != '\0' && static_cast<unsigned char>(ch) < 0x80;
        });
        if (ascii) {
            plan.first = {Kind::NewestWalk, TextTest::AsciiLike};
            plan.rest = by_index;
        } else {
            plan.first = by_index;
        }
    } else {
        // A short term in many messages: LIKE on the newest threads' rows
        // costs less than probing the index for each, and rarely needs more
        // than those threads; the index answers the rest.
        plan.first = {Kind::NewestWalk, TextTest::Like};
        plan.rest = Step{Kind::Walk, TextTest::InSet};
    }
    return plan;
}

namespace {

// One statement: ?1 is the account, every later value takes the next number
// as its fragment is written.
struct Statement {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> values;
    std::string param(std::variant<std::string, std::int64_t> v) {
        values.push_back(std::move(v));
        return "?" + std::to_string(values.size() + 1);
    }
};

constexpr const char* kColumns[] = {"m.subject", "m.from_name", "m.from_email", "m.body_text"};

// Runs the steps of one plan for one query; each step lists its threads into
// `out` and tells whether the answer is complete.
class Search {
public:
    Search(Connection& conn, std::string_view account, const ParsedQuery& query, std::int32_t limit,
           const PlanBounds& bounds, std::string table, const RowRange& rows)
        : conn_(conn),
          account_(account),
          query_(query),
          limit_(limit),
          bounds_(bounds),
          table_(std::move(table)),
          rows_(rows),
          expression_(fts_literal(query.phrase)) {}

    [[nodiscard]] Result<bool> run(const Step& step) {
        switch (step.kind) {
            case Step::Kind::FromIndex: return from_index();
            case Step::Kind::NewestWalk: return walk(step.text, true);
            case Step::Kind::Walk: return walk(step.text, false);
            case Step::Kind::Scan: return scan(step.text);
        }
        return true;
    }

    std::vector<threads::ThreadSummary> take() { return std::move(out_); }

private:
    // The phrase in any of the four columns, ASCII letters in either case.
    std::string like_any(Statement& st) const {
        const std::string pattern = like_contains(query_.phrase);
        std::string c = "(";
        for (const char* col : kColumns) {
            if (c.size() > 1) c += " OR ";
            c += "IFNULL(" + std::string(col) + ", '') LIKE " + st.param(pattern) + " ESCAPE '\\'";
        }
        return c + ")";
    }

    std::string in_rows(Statement& st, const char* alias) const {
        return std::string(" AND ") + alias + "rowid BETWEEN " + st.param(rows_.first) + " AND " +
               st.param(rows_.last);
    }

    // For a phrase of ASCII characters, LIKE finds exactly what the trigram
    // index finds, in any text that the index reads past LIKE's end (a NUL)
    // or folds into ASCII (KELVIN SIGN to k, LONG S to s: the only such
    // characters) nowhere: a message with one of those is probed instead.
    std::string ascii_like(Statement& st) const {
        std::string hazards;
        const bool folds = query_.phrase.find_first_of("kKsS") != std::string::npos;
        for (const char* col : kColumns) {
            const std::string v = "IFNULL(" + std::string(col) + ", '')";
            if (!hazards.empty()) hazards += " OR ";
            hazards += "instr(CAST(" + v + " AS BLOB), x'00') > 0";
            if (folds) hazards += " OR instr(" + v + ", char(8490)) > 0 OR instr(" + v + ", char(383)) > 0";
        }
        return " AND (" + like_any(st) + " OR ((" + hazards + ") AND EXISTS (SELECT 1 FROM " + table_ + " p WHERE p." +
               table_ + " MATCH " + st.param(expression_) + " AND p.rowid = m.rowid)))";
    }

    // Conditions on the joined message m; Match is on the index row f.
    std::string conditions(Statement& st, TextTest text) const {
        std::string c;
        if (query_.sender)
            c += " AND IFNULL(m.from_email, '') LIKE " + st.param(like_contains(*query_.sender)) + " ESCAPE '\\'";
        switch (text) {
            case TextTest::None: break;
            case TextTest::Match: c += " AND f." + table_ + " MATCH " + st.param(expression_) + in_rows(st, "f."); break;
            case TextTest::Probe:
                // One trigram in many messages: a probe per walked message is
                // one doclist seek, and the walk ends within a few threads.
                c += " AND EXISTS (SELECT 1 FROM " + table_ + " p WHERE p." + table_ + " MATCH " +
                     st.param(expression_) + " AND p.rowid = m.rowid)";
                break;
            case TextTest::InSet:
                // The account's matching rows, read once: a phrase would cost
                // a position match per probe.
                c += " AND m.rowid IN (SELECT rowid FROM " + table_ + " WHERE " + table_ + " MATCH " +
                     st.param(expression_) + in_rows(st, "") + ")";
                break;
            case TextTest::Like: c += " AND " + like_any(st); break;
            case TextTest::AsciiLike: c += ascii_like(st); break;
        }
        return c;
    }

    [[nodiscard]] Result<void> list(Statement& st) {
        out_.clear();
        st.sql += " ORDER BY t.last_message_at DESC LIMIT " + st.param(static_cast<std::int64_t>(limit_));
        auto stmt = QY_TRY(conn_.prepare(st.sql));
        QY_TRY_VOID(stmt.bind(1, account_));
        for (std::size_t i = 0; i < st.values.size(); ++i)
            QY_TRY_VOID(std::visit([&](const auto& v) { return stmt.bind(static_cast<int>(i + 2), v); }, st.values[i]));
        while (QY_TRY(stmt.step())) out_.push_back(QY_TRY(threads::read_summary_with_labels(conn_, account_, stmt)));
        return {};
    }

    // Few matches: found from the index, the few threads sorted.
    [[nodiscard]] Result<bool> from_index() {
        Statement st;
        st.sql = "SELECT DISTINCT " + std::string(threads::kSummaryColumnsWithLabels) + " FROM " + table_ +
                 " f CROSS JOIN messages m ON m.rowid = f.rowid CROSS JOIN threads t ON t.account_id = m.account_id "
                 "AND t.id = m.thread_id WHERE m.account_id = ?1";
        st.sql += conditions(st, TextTest::Match);
        QY_TRY_VOID(list(st));
        return true;
    }

    // The oldest message time among the newest walked_threads threads, read
    // once; none when the account has no thread.
    [[nodiscard]] Result<std::optional<std::int64_t>> newest_cut() {
        if (!cut_read_) {
            auto cut = QY_TRY(conn_.prepare(
                "SELECT MIN(last_message_at), COUNT(*) FROM (SELECT last_message_at FROM threads WHERE "
                "account_id = ?1 ORDER BY last_message_at DESC LIMIT ?2)"));
            QY_TRY_VOID(cut.bind(1, account_));
            QY_TRY_VOID(cut.bind(2, bounds_.walked_threads));
            QY_TRY_VOID(cut.one());
            cut_read_ = true;
            if (!cut.is_null(0)) {
                newest_cut_ = QY_TRY(cut.int64(0));
                cut_covers_all_ = QY_TRY(cut.int64(1)) < bounds_.walked_threads;
            }
        }
        return newest_cut_;
    }

    // Threads newest first, stopping at the limit: quick whenever matches are
    // common. A bounded walk covers only the newest walked_threads and
    // answers when it fills the limit.
    [[nodiscard]] Result<bool> walk(TextTest text, bool bounded) {
        Statement st;
        st.sql = "SELECT " + std::string(threads::kSummaryColumnsWithLabels) + " FROM threads t WHERE t.account_id = ?1";
        if (bounded) {
            const auto cut = QY_TRY(newest_cut());
            if (!cut) return true;  // no threads at all
            st.sql += " AND t.last_message_at >= " + st.param(*cut);
        }
        st.sql += " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id" +
                  conditions(st, text) + ")";
        QY_TRY_VOID(list(st));
        return !bounded || cut_covers_all_ || (limit_ >= 0 && out_.size() >= static_cast<std::size_t>(limit_));
    }

    // Every message of the account, for what no index answers.
    [[nodiscard]] Result<bool> scan(TextTest text) {
        Statement st;
        st.sql = "SELECT DISTINCT " + std::string(threads::kSummaryColumnsWithLabels) +
                 " FROM threads t JOIN messages m ON m.account_id = t.account_id AND m.thread_id = t.id"
                 " WHERE t.account_id = ?1";
        st.sql += conditions(st, text);
        QY_TRY_VOID(list(st));
        return true;
    }

    Connection& conn_;
    std::string_view account_;
    const ParsedQuery& query_;
    std::int32_t limit_;
    const PlanBounds& bounds_;
    std::string table_;  // the index's table, empty without one
    RowRange rows_;
    std::string expression_;
    std::vector<threads::ThreadSummary> out_;
    bool cut_read_ = false;
    std::optional<std::int64_t> newest_cut_;
    bool cut_covers_all_ = false;  // the account has no more threads than a bounded walk takes
};

std::string table_name(const FullText& index) {
    return index.table == FullText::Table::Trigram ? "messages_fts" : "messages_short";
}

}  // namespace

[[nodiscard]] Result<std::vector<threads::ThreadSummary>> search_local(Connection& conn, std::string_view account,
                                                                       std::string_view query, std::int32_t limit,
                                                                       const PlanBounds& bounds) {
    auto parsed = parse_query(query);
    if (!parsed) return std::vector<threads::ThreadSummary>{};
    // The account's rows, the match count and the rows found come from one
    // snapshot: a message stored in between must not fall outside the range.
    std::optional<Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(QY_TRY(Transaction::read(conn)));

    const auto index = full_text_for(parsed->phrase);
    const std::string table = index ? table_name(*index) : std::string();
    RowRange rows;
    std::int64_t matches = 0;
    if (index) {
        rows = QY_TRY(account_rows(conn, account));
        if (rows.last < rows.first) return std::vector<threads::ThreadSummary>{};  // no message, nothing to find
        matches = QY_TRY(bounded_match_count(conn, table, fts_literal(parsed->phrase), rows, bounds.few_matches));
    }
    const SearchPlan plan = choose_plan(parsed->phrase, matches, bounds);
    Search search(conn, account, *parsed, limit, bounds, table, rows);
    if (!QY_TRY(search.run(plan.first)) && plan.rest) QY_TRY_VOID(search.run(*plan.rest));
    return search.take();
}

}  // namespace core::store::fts
