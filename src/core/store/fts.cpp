// Local search: query parsing and the one statement it becomes. Every piece
// of the user's text reaches SQLite as a bound parameter; the FTS5 phrase is
// always one quoted string and LIKE patterns escape their wildcards.
#include "core/store/fts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

std::optional<std::string> sender_part(std::string_view sender) {
    if (sender.find('\0') != std::string_view::npos || !core::text::is_valid_utf8(sender)) return std::nullopt;
    std::string_view part = sender;
    if (const auto at = sender.find('@'); at != std::string_view::npos) {
        // The local part names the sender; a domain is in many addresses, and
        // the longer the text, the more of the index each match reads.
        part = char_count(sender.substr(0, at)) >= 3 ? sender.substr(0, at) : sender.substr(at + 1);
    }
    if (char_count(part) < 3) return std::nullopt;
    return std::string(part);
}

std::string index_expression(std::string_view phrase, const std::optional<std::string>& sender_part) {
    std::string e = fts_literal(phrase);
    if (sender_part) e += " AND {from_email} : " + fts_literal(*sender_part);
    return e;
}

SearchPlan choose_plan(std::string_view phrase, const Matches& matches, const PlanBounds& bounds) {
    using Kind = Step::Kind;
    SearchPlan plan{.index = full_text_for(phrase), .first = {}, .rest = {}};
    // How a message's text is tested where the index does not list it.
    TextTest text = TextTest::None;
    if (char_count(phrase) == 0) {
        text = TextTest::None;
    } else if (!plan.index || plan.index->table == FullText::Table::Short) {
        // One or two characters: LIKE on the message is what they mean.
        text = TextTest::Like;
    } else if (std::all_of(phrase.begin(), phrase.end(),
                           [](char ch) { return ch != '\0' && static_cast<unsigned char>(ch) < 0x80; })) {
        // LIKE on a message costs far less than reading every match from the
        // index, and finds the same for an ASCII phrase.
        text = TextTest::AsciiLike;
    } else {
        // One trigram: one doclist seek per message; a longer phrase reads
        // the account's matches once rather than matching positions for each.
        text = plan.index->one_token ? TextTest::Probe : TextTest::InSet;
    }
    const auto few = [&](const std::optional<std::int64_t>& n) { return n && *n <= bounds.few_matches; };
    const Step from_index{Kind::FromIndex, TextTest::Match};
    if (few(matches.index) && !matches.sender && matches.dense) {
        // Each of the newest threads' messages costs one lookup among the
        // matches read, a listing a thread's rows per match.
        plan.first = {Kind::NewestWalk, TextTest::InRows};
        plan.rest = from_index;
    } else if (few(matches.index) && !(few(matches.sender) && *matches.sender <= *matches.index)) {
        plan.first = from_index;
    } else if (matches.sender) {
        // The sender's threads newest first fill the page as soon as their
        // matches do; when the phrase is rare among them, the index
        // narrowed to the sender lists the rest, else the walk goes on.
        plan.first = {Kind::SenderWalk, text};
        if (matches.index && matches.index_has_sender) plan.rest = from_index;
    } else {
        // Many matches fill the page within the newest threads; when they do
        // not, the index lists the rest, or without one every message.
        plan.first = {Kind::NewestWalk, text};
        plan.rest = matches.index ? from_index : Step{Kind::Scan, text};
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

// Every LIKE pattern here is written "LIKE +?N": SQLite prepares a statement
// again each time a bare parameter of a LIKE is bound (its fixed prefix might
// seek an index), and these patterns begin with "%", so none ever could; the
// unary plus leaves the value as it is.

// The search's own tables on the connection: the addresses the sender
// filter matches, the index matches a search starts from and the window of
// the sender's threads being tested, in the order of the answer (newest
// first, a tie by id, as thread lists order). They are written inside the
// search's snapshot, so its end empties them again.
constexpr std::string_view kSearchTables =
    "CREATE TEMP TABLE IF NOT EXISTS search_senders (email TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS search_rows (id INTEGER PRIMARY KEY);"
    "CREATE TEMP TABLE IF NOT EXISTS search_threads (at INTEGER NOT NULL, id TEXT NOT NULL, "
    "PRIMARY KEY (at DESC, id)) WITHOUT ROWID";

// Runs the steps of one plan for one query; each step lists its threads into
// `out` and tells whether the answer is complete.
class Search {
public:
    Search(Connection& conn, std::string_view account, const ParsedQuery& query, std::int32_t limit,
           const PlanBounds& bounds, std::string table, const RowRange& rows, std::string expression)
        : conn_(conn),
          account_(account),
          query_(query),
          sender_(query.sender && !query.sender->empty()),
          limit_(limit),
          bounds_(bounds),
          table_(std::move(table)),
          rows_(rows),
          phrase_(fts_literal(query.phrase)),
          expression_(std::move(expression)) {
        out_.reserve(limit_ > 0 ? std::min<std::size_t>(static_cast<std::size_t>(limit_), 256) : 64);
    }

    // The account's addresses the sender filter matches, into the search's
    // table: one index seek per distinct address of the account's stored
    // threads. Then their threads (one per thread and address), counted up
    // to `bound`; none when no address matches (each has a thread).
    [[nodiscard]] Result<std::optional<std::int64_t>> load_senders(std::int64_t bound) {
        auto fill = QY_TRY(conn_.prepare(
            "INSERT INTO temp.search_senders (email) WITH RECURSIVE s(e) AS (SELECT (SELECT MIN(from_email) FROM "
            "sender_threads INDEXED BY idx_sender_threads_recent WHERE account_id = ?1) UNION ALL SELECT (SELECT "
            "MIN(from_email) FROM sender_threads INDEXED BY idx_sender_threads_recent WHERE account_id = ?1 AND "
            "from_email > s.e) FROM s WHERE s.e IS NOT NULL) SELECT e FROM s WHERE e LIKE +?2 ESCAPE '\\'"));
        QY_TRY_VOID(fill.bind(1, account_));
        QY_TRY_VOID(fill.bind(2, like_contains(*query_.sender)));
        if (QY_TRY(fill.run()) == 0) return std::nullopt;
        auto emails = QY_TRY(conn_.prepare("SELECT email FROM temp.search_senders"));
        while (QY_TRY(emails.step())) senders_.push_back(QY_TRY(emails.text(0)));
        auto count = QY_TRY(conn_.prepare(
            "SELECT COUNT(*) FROM (SELECT 1 FROM temp.search_senders s CROSS JOIN sender_threads w INDEXED BY "
            "idx_sender_threads_recent ON w.account_id = ?1 AND w.from_email = s.email LIMIT ?2)"));
        QY_TRY_VOID(count.bind(1, account_));
        QY_TRY_VOID(count.bind(2, std::max<std::int64_t>(bound + 1, 0)));
        QY_TRY_VOID(count.one());
        return QY_TRY(count.int64(0));
    }

    // The phrase's matches alone, up to `bound`: a count that stops there
    // (with the sender's part, the index would read every doclist of that
    // part to its end whenever the sender and the phrase meet less often).
    // The rows stay for a listing: every match of the phrase, when fewer.
    [[nodiscard]] Result<std::int64_t> count_rows(std::int64_t bound, std::int64_t written = 0) {
        return load_rows(phrase_, bound, written);
    }

    // How many matches the account's rows hold, told from the first `n` of
    // them (the search's rows, in rowid order): as many again in every
    // stretch of rows as long as the one they came from.
    [[nodiscard]] Result<std::int64_t> estimate_rows(std::int64_t n) {
        auto last = QY_TRY(conn_.prepare("SELECT MAX(id) FROM temp.search_rows"));
        QY_TRY_VOID(last.one());
        if (n <= 0 || last.is_null(0)) return n;
        const double read = static_cast<double>(QY_TRY(last.int64(0)) - rows_.first + 1);
        return static_cast<std::int64_t>(std::min(static_cast<double>(n) * account_span() / read, 1e15));
    }

    // The account's stretch of message rows.
    double account_span() const { return static_cast<double>(rows_.last - rows_.first + 1); }

    [[nodiscard]] Result<bool> run(const Step& step, bool bounded) {
        switch (step.kind) {
            case Step::Kind::FromIndex: return from_rows();
            case Step::Kind::SenderWalk: return sender_walk(step.text, bounded);
            case Step::Kind::NewestWalk: return walk(step.text);
            case Step::Kind::Scan: return scan(step.text);
        }
        return true;
    }

    // The rows found, with their labels: read for them all at the end, not
    // for each thread a step tests.
    [[nodiscard]] Result<std::vector<threads::ThreadSummary>> take() {
        QY_TRY_VOID(threads::read_labels(conn_, account_, out_));
        return std::move(out_);
    }

private:
    // The index's matches of `expression` within the account's rows into the
    // search's table, up to `bound` (none: all); how many were written. With
    // `written` rows of the phrase there already (its first matches), the
    // count goes on after the last of them, up to `bound` in all.
    [[nodiscard]] Result<std::int64_t> load_rows(const std::string& expression, std::optional<std::int64_t> bound,
                                                 std::int64_t written = 0) {
        std::int64_t from = rows_.first;
        if (written > 0) {
            auto last = QY_TRY(conn_.prepare("SELECT MAX(id) FROM temp.search_rows"));
            QY_TRY_VOID(last.one());
            from = QY_TRY(last.int64(0)) + 1;
        } else {
            QY_TRY_VOID(conn_.exec("DELETE FROM temp.search_rows"));
        }
        auto fill = QY_TRY(conn_.prepare("INSERT INTO temp.search_rows (id) SELECT rowid FROM " + table_ + " WHERE " +
                                         table_ + " MATCH ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid LIMIT ?4"));
        QY_TRY_VOID(fill.bind(1, expression));
        QY_TRY_VOID(fill.bind(2, from));
        QY_TRY_VOID(fill.bind(3, rows_.last));
        QY_TRY_VOID(fill.bind(4, bound ? std::max<std::int64_t>(*bound - written, 0) : -1));
        const std::int64_t n = written + QY_TRY(fill.run());
        rows_complete_ = !bound || n < *bound;
        return n;
    }

    // The phrase in any of the four columns, ASCII letters in either case.
    std::string like_any(Statement& st) const {
        const std::string pattern = like_contains(query_.phrase);
        std::string c = "(";
        for (const char* col : kColumns) {
            if (c.size() > 1) c += " OR ";
            c += "IFNULL(" + std::string(col) + ", '') LIKE +" + st.param(pattern) + " ESCAPE '\\'";
        }
        return c + ")";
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
               table_ + " MATCH " + st.param(phrase_) + " AND p.rowid = m.rowid)))";
    }

    // The phrase tested on the message m.
    std::string text_test(Statement& st, TextTest text) const {
        switch (text) {
            case TextTest::None:
            case TextTest::Match: return {};
            case TextTest::Probe:
                // One trigram in many messages: a probe per message is one
                // doclist seek.
                return " AND EXISTS (SELECT 1 FROM " + table_ + " p WHERE p." + table_ + " MATCH " + st.param(phrase_) +
                       " AND p.rowid = m.rowid)";
            case TextTest::InSet:
                // The account's matching rows, read once: a phrase would cost
                // a position match per probe.
                return " AND m.rowid IN (SELECT rowid FROM " + table_ + " WHERE " + table_ + " MATCH " +
                       st.param(phrase_) + " AND rowid BETWEEN " + st.param(rows_.first) + " AND " +
                       st.param(rows_.last) + ")";
            case TextTest::InRows: return " AND m.rowid IN temp.search_rows";
            case TextTest::Like: return " AND " + like_any(st);
            case TextTest::AsciiLike: return ascii_like(st);
        }
        return {};
    }

    std::string sender_like(Statement& st) const {
        return sender_ ? " AND IFNULL(m.from_email, '') LIKE +" + st.param(like_contains(*query_.sender)) + " ESCAPE '\\'"
                       : std::string();
    }

    [[nodiscard]] Result<void> list(const Statement& st) {
        out_.clear();
        return append(st);
    }

    [[nodiscard]] Result<core::store::Statement> prepared(const Statement& st) {
        auto stmt = QY_TRY(conn_.prepare(st.sql));
        QY_TRY_VOID(stmt.bind(1, account_));
        for (std::size_t i = 0; i < st.values.size(); ++i)
            QY_TRY_VOID(std::visit([&](const auto& v) { return stmt.bind(static_cast<int>(i + 2), v); }, st.values[i]));
        return stmt;
    }

    [[nodiscard]] Result<void> append(const Statement& st) {
        auto stmt = QY_TRY(prepared(st));
        while (QY_TRY(stmt.step())) out_.push_back(QY_TRY(threads::read_summary(stmt)));
        return {};
    }

    // The threads of a few messages (`from`, joined to messages m and
    // narrowed by `where`): their ids and times read as they come and put in
    // order here, then the columns of the page's threads only. DISTINCT and
    // ORDER BY would each open a temporary B-tree, whose page cache SQLite
    // allocates and frees again every time, for a handful of rows.
    [[nodiscard]] Result<void> list_threads_of(Statement& st, const std::string& from, const std::string& where) {
        st.sql = "SELECT t.rowid, t.last_message_at, t.id FROM " + from +
                 " CROSS JOIN threads t INDEXED BY idx_threads_id_recent ON t.account_id = ?1 AND t.id = m.thread_id "
                 "WHERE m.account_id = ?1" +
                 where;
        struct Hit {
            std::int64_t row;
            std::int64_t at;
            std::string id;
        };
        std::vector<Hit> hits;
        {
            auto stmt = QY_TRY(prepared(st));
            while (QY_TRY(stmt.step()))
                hits.push_back(Hit{QY_TRY(stmt.int64(0)), QY_TRY(stmt.int64(1)), QY_TRY(stmt.text(2))});
        }
        // Newest first, a tie by id, as thread lists order; a thread with
        // several matching messages once.
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.at != b.at ? a.at > b.at : a.id < b.id; });
        hits.erase(std::unique(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.row == b.row; }),
                   hits.end());
        if (limit_ >= 0 && hits.size() > static_cast<std::size_t>(limit_)) hits.resize(static_cast<std::size_t>(limit_));
        out_.clear();
        if (hits.empty()) return {};
        std::string rows = "[";
        for (const auto& h : hits) {
            if (rows.size() > 1) rows += ',';
            rows += std::to_string(h.row);
        }
        rows += ']';
        Statement page;
        page.sql = "SELECT " + std::string(threads::kSummaryColumns) +
                   " FROM json_each(" + page.param(std::move(rows)) + ") w CROSS JOIN threads t ON t.rowid = w.value";
        QY_TRY_VOID(append(page));
        // The page's threads come in the order of its array, which only
        // this makes sure of.
        const auto newer = [](const threads::ThreadSummary& a, const threads::ThreadSummary& b) {
            return a.last_message_at != b.last_message_at ? a.last_message_at > b.last_message_at : a.id < b.id;
        };
        if (!std::is_sorted(out_.begin(), out_.end(), newer)) std::sort(out_.begin(), out_.end(), newer);
        return {};
    }

    // Few index matches: their messages, each with its sender compared.
    // After a walk, all of them, narrowed to the sender's part where there
    // is one.
    [[nodiscard]] Result<bool> from_rows() {
        if (!rows_complete_) QY_TRY_VOID(load_rows(expression_, std::nullopt));
        Statement st;
        QY_TRY_VOID(list_threads_of(st, "temp.search_rows x CROSS JOIN messages m ON m.rowid = x.id", sender_like(st)));
        return true;
    }

    // The sender's threads newest first: each matching address's entries of
    // the table of thread times by sender, read a few at a time and merged
    // (a heap of the addresses' next entries; an address is read again only
    // once all it gave was merged, so nothing is read twice). The merged
    // entries are the answer's candidates in its order; they are tested for
    // the phrase a batch at a time, on their messages from the sender, until
    // the page is full: the cost follows the threads up to the page's last
    // match, not the sender's mail or the store. Each batch is sized by the
    // matches the batches before it found. `bounded`: stops (incomplete)
    // after walked_threads threads.
    [[nodiscard]] Result<bool> sender_walk(TextTest text, bool bounded) {
        out_.clear();
        if (limit_ == 0) return true;
        auto next = QY_TRY(conn_.prepare(
            "SELECT last_message_at, thread_id FROM sender_threads INDEXED BY idx_sender_threads_recent WHERE "
            "account_id = ?1 AND from_email = ?2 AND last_message_at <= ?3 AND (last_message_at < ?3 OR thread_id > "
            "?4) ORDER BY last_message_at DESC, thread_id LIMIT ?5"));
        Statement st;
        // Every thread of the table has a message from the sender: without
        // text there is nothing to test.
        const std::string tested =
            text == TextTest::None
                ? std::string()
                : " WHERE EXISTS (SELECT 1 FROM messages m INDEXED BY idx_messages_thread_sender WHERE m.account_id = "
                  "?1 AND m.thread_id = h.id AND +m.from_email IN temp.search_senders" +
                      text_test(st, text) + ")";
        st.sql = "SELECT " + std::string(threads::kSummaryColumns) +
                 " FROM temp.search_threads h CROSS JOIN threads t ON t.account_id = ?1 AND t.id = h.id" + tested +
                 " ORDER BY h.at DESC, h.id LIMIT " + st.param(std::int64_t{-1});
        using Entry = std::pair<std::int64_t, std::string>;
        const auto newer = [](const Entry& a, const Entry& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        };
        struct Address {
            const std::string* email;
            std::vector<Entry> read;  // what it gave last, newest first
            std::size_t merged = 0;   // of `read`
            std::int64_t asked = 0;   // how many it was asked for last
            bool more = true;         // it may hold entries after `read`
        };
        const auto addresses = std::max<std::int64_t>(static_cast<std::int64_t>(senders_.size()), 1);
        // A page's worth across the addresses at first, twice as many for
        // each address read again.
        const std::int64_t first_ask =
            limit_ > 0 ? std::max<std::int64_t>(8, (2 * std::int64_t{limit_} + addresses - 1) / addresses) : 512;
        std::vector<Address> from;
        for (const auto& email : senders_) from.push_back({&email, {}, 0, 0, true});
        // Reads an address's next entries; false once it has none left.
        const auto refill = [&](Address& a) -> Result<bool> {
            Entry key{std::numeric_limits<std::int64_t>::max(), std::string()};
            if (!a.read.empty()) key = a.read.back();
            a.asked = a.asked == 0 ? first_ask : std::min<std::int64_t>(a.asked * 2, 8192);
            a.read.clear();
            a.merged = 0;
            next.reset();
            QY_TRY_VOID(next.bind_all(account_, *a.email, key.first, key.second, a.asked));
            while (QY_TRY(next.step())) a.read.emplace_back(QY_TRY(next.int64(0)), QY_TRY(next.text(1)));
            a.more = static_cast<std::int64_t>(a.read.size()) == a.asked;
            return !a.read.empty();
        };
        // The addresses by their next entry, newest on top.
        const auto later = [&](std::size_t x, std::size_t y) {
            return newer(from[y].read[from[y].merged], from[x].read[from[x].merged]);
        };
        std::vector<std::size_t> heap;
        for (std::size_t i = 0; i < from.size(); ++i)
            if (QY_TRY(refill(from[i]))) heap.push_back(i);
        std::make_heap(heap.begin(), heap.end(), later);
        // Sixteen entries a statement: a statement run costs more than its values.
        constexpr int kRowsPut = 16;
        std::string many = "INSERT INTO temp.search_threads (at, id) VALUES (?1, ?2)";
        for (int i = 1; i < kRowsPut; ++i)
            many += ", (?" + std::to_string(2 * i + 1) + ", ?" + std::to_string(2 * i + 2) + ")";
        auto put_many = QY_TRY(conn_.prepare(many));
        auto put = QY_TRY(conn_.prepare("INSERT INTO temp.search_threads (at, id) VALUES (?1, ?2)"));
        std::vector<Entry> batch_entries;
        std::optional<Entry> last;  // the last entry merged
        std::int64_t walked = 0;
        std::int64_t batch = limit_ > 0 ? std::max<std::int64_t>(16, std::int64_t{limit_}) : 512;
        if (bounded) batch = std::max<std::int64_t>(1, std::min(batch, bounds_.walked_threads));
        while (!heap.empty()) {
            QY_TRY_VOID(conn_.exec("DELETE FROM temp.search_threads"));
            batch_entries.clear();
            while (static_cast<std::int64_t>(batch_entries.size()) < batch && !heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), later);
                Address& a = from[heap.back()];
                Entry e = a.read[a.merged++];
                if (a.merged < a.read.size() || (a.more && QY_TRY(refill(a))))
                    std::push_heap(heap.begin(), heap.end(), later);
                else
                    heap.pop_back();
                // A thread with two matching addresses comes twice in a row.
                if (last && *last == e) continue;
                last = e;
                batch_entries.push_back(std::move(e));
            }
            std::size_t done = 0;
            for (; done + kRowsPut <= batch_entries.size(); done += kRowsPut) {
                put_many.reset();
                for (int i = 0; i < kRowsPut; ++i) {
                    QY_TRY_VOID(put_many.bind(2 * i + 1, batch_entries[done + i].first));
                    QY_TRY_VOID(put_many.bind(2 * i + 2, batch_entries[done + i].second));
                }
                QY_TRY_VOID(put_many.run());
            }
            for (; done < batch_entries.size(); ++done) {
                put.reset();
                QY_TRY_VOID(put.bind_all(batch_entries[done].first, batch_entries[done].second));
                QY_TRY_VOID(put.run());
            }
            walked += static_cast<std::int64_t>(batch_entries.size());
            st.values.back() = limit_ < 0 ? std::int64_t{-1}
                                          : static_cast<std::int64_t>(limit_) - static_cast<std::int64_t>(out_.size());
            QY_TRY_VOID(append(st));
            if (limit_ > 0 && out_.size() >= static_cast<std::size_t>(limit_)) return true;
            if (heap.empty()) return true;
            if (bounded && walked >= bounds_.walked_threads) return false;
            // As many as the matches so far say the page still needs, a
            // fifth more; twice as many when none was found yet. A bounded
            // walk tests no more than its bound.
            const auto found = static_cast<double>(out_.size());
            double want = 2.0 * static_cast<double>(batch);
            if (limit_ > 0 && found > 0)
                want = std::ceil((static_cast<double>(limit_) - found) * static_cast<double>(walked) * 1.2 / found);
            batch = static_cast<std::int64_t>(std::clamp(want, 16.0, 8192.0));
            if (bounded) batch = std::min(batch, bounds_.walked_threads - walked);  // > 0: checked above
        }
        return true;
    }

    // The time of the account's n-th newest thread (ties by id); none when
    // it has fewer threads.
    [[nodiscard]] Result<std::optional<std::int64_t>> nth_newest(std::int64_t n) {
        auto st = QY_TRY(conn_.prepare(
            "SELECT last_message_at FROM threads INDEXED BY idx_threads_recent_id WHERE account_id = ?1 ORDER BY "
            "last_message_at DESC, id LIMIT 1 OFFSET ?2"));
        QY_TRY_VOID(st.bind_all(account_, n - 1));
        if (!QY_TRY(st.step())) return std::nullopt;
        return QY_TRY(st.int64(0));
    }

    // The newest walked_threads threads (and those of the same time as the
    // last of them), newest first, stopping at the limit: quick whenever
    // matches are common. A window of the newest few first, then windows
    // twice as long: a page that fills early reads no more of the thread
    // list than it tests. Complete when it fills the limit or covers every
    // thread.
    [[nodiscard]] Result<bool> walk(TextTest text) {
        out_.clear();
        // Threads from `from` on, older than `before` when there is one.
        const auto window = [&](std::int64_t from, std::optional<std::int64_t> before) {
            Statement st;
            st.sql = "SELECT " + std::string(threads::kSummaryColumns) +
                     " FROM threads t INDEXED BY idx_threads_recent_id WHERE t.account_id = ?1 AND "
                     "t.last_message_at >= " +
                     st.param(from) + (before ? " AND t.last_message_at < " + st.param(*before) : std::string()) +
                     " AND EXISTS (SELECT 1 FROM messages m INDEXED BY idx_messages_thread_id WHERE m.account_id = "
                     "t.account_id AND m.thread_id = t.id" +
                     text_test(st, text) + ") ORDER BY t.last_message_at DESC, t.id LIMIT " +
                     st.param(limit_ < 0 ? std::int64_t{-1}
                                         : std::int64_t{limit_} - static_cast<std::int64_t>(out_.size()));
            return st;
        };
        std::optional<std::int64_t> before;
        const std::int64_t walked = std::max<std::int64_t>(bounds_.walked_threads, 1);
        for (std::int64_t n = std::min<std::int64_t>(walked, std::max<std::int64_t>(64, 4 * std::int64_t{limit_}));;
             n = std::min(walked, 2 * n)) {
            const auto cut = QY_TRY(nth_newest(n));
            QY_TRY_VOID(append(window(cut.value_or(std::numeric_limits<std::int64_t>::min()), before)));
            if (!cut || (limit_ >= 0 && out_.size() >= static_cast<std::size_t>(limit_))) return true;
            if (n == walked) return false;
            before = *cut;
        }
    }

    // Every message of the account, for a phrase no index answers and no
    // sender narrows.
    [[nodiscard]] Result<bool> scan(TextTest text) {
        Statement st;
        st.sql = "SELECT DISTINCT " + std::string(threads::kSummaryColumns) +
                 " FROM threads t JOIN messages m ON m.account_id = t.account_id AND m.thread_id = t.id"
                 " WHERE t.account_id = ?1" +
                 text_test(st, text) + " ORDER BY t.last_message_at DESC, t.id LIMIT " +
                 st.param(static_cast<std::int64_t>(limit_));
        QY_TRY_VOID(list(st));
        return true;
    }

    Connection& conn_;
    std::string_view account_;
    const ParsedQuery& query_;
    const bool sender_;  // a sender filter that narrows (an empty one matches every message)
    std::int32_t limit_;
    const PlanBounds& bounds_;
    std::string table_;  // the index's table, empty without one
    RowRange rows_;
    std::string phrase_;      // the phrase as one FTS5 string
    std::string expression_;  // the phrase, with the sender's part where there is one
    std::vector<std::string> senders_;  // the matching addresses
    std::vector<threads::ThreadSummary> out_;
    bool rows_complete_ = false;  // the search's rows hold every match
};

std::string table_name(const FullText& index) {
    return index.table == FullText::Table::Trigram ? "messages_fts" : "messages_short";
}

}  // namespace

[[nodiscard]] Result<std::vector<threads::ThreadSummary>> search_local(Connection& conn, std::string_view account,
                                                                       std::string_view query, std::int32_t limit,
                                                                       const PlanBounds& bounds, std::stop_token stop) {
    auto parsed = parse_query(query);
    if (!parsed) return std::vector<threads::ThreadSummary>{};
    if (stop.stop_requested()) return std::unexpected(StoreError(SqliteError{9, 9, "interrupted"}));
    // Outside the snapshot where it can be: a table made inside would go
    // with its rollback, and every statement cached on the connection would
    // be prepared again after it.
    QY_TRY_VOID(conn.exec(kSearchTables));
    // The account's rows, the counts and the rows found come from one
    // snapshot: a message stored in between must not fall outside the range.
    std::optional<Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(QY_TRY(Transaction::read(conn)));
    // Ended before the snapshot's rollback, which must run whatever happens.
    StopWhenRequested stopper(conn, std::move(stop));
    QY_TRY_VOID(
        conn.exec("DELETE FROM temp.search_senders; DELETE FROM temp.search_rows; DELETE FROM temp.search_threads"));

    const bool sender = parsed->sender && !parsed->sender->empty();
    const auto index = full_text_for(parsed->phrase);
    const std::string table = index ? table_name(*index) : std::string();
    // The sender's part narrows the trigram index's matches to the sender.
    const auto part = sender && index && index->table == FullText::Table::Trigram ? sender_part(*parsed->sender)
                                                                                  : std::nullopt;
    RowRange rows;
    Matches matches{.index = {}, .sender = {}, .index_has_sender = part.has_value()};
    if (index) {
        rows = QY_TRY(account_rows(conn, account));
        if (rows.last < rows.first) return std::vector<threads::ThreadSummary>{};  // no message, nothing to find
    }
    Search search(conn, account, *parsed, limit, bounds, table, rows, index_expression(parsed->phrase, part));
    if (sender) {
        matches.sender = QY_TRY(search.load_senders(bounds.few_matches));
        if (!matches.sender) return std::vector<threads::ThreadSummary>{};  // no such address
    }
    // No more of the index's matches than the sender's threads are read:
    // beyond that the sender's threads are the fewer.
    // A phrase found in many messages is told from its first few: counting
    // them all up to the bound costs as much as the walk that answers it.
    // The estimate only chooses the plan; every plan finds the same.
    if (index) {
        const std::int64_t enough = sender ? std::min(bounds.few_matches, *matches.sender) : bounds.few_matches;
        const std::int64_t first = std::min(enough, bounds.few_matches / 8);
        matches.index = QY_TRY(search.count_rows(first + 1));
        if (first < enough && *matches.index > first) {
            const std::int64_t estimate = QY_TRY(search.estimate_rows(*matches.index));
            // Without a sender, matches dense enough that the newest messages
            // fill the page within a quarter of the messages a listing of all
            // of them would read are many too.
            const bool dense = !sender && limit > 0 &&
                               static_cast<double>(estimate) * static_cast<double>(estimate) >=
                                   4.0 * static_cast<double>(limit) * search.account_span();
            if (estimate <= enough && !dense)
                matches.index = QY_TRY(search.count_rows(enough + 1, *matches.index));
            else
                matches.index = enough + 1;
        }
        // The newest threads hold a page of them within limit · span / n
        // messages, at a lookup each: far cheaper than n listed whenever
        // that is within four times n.
        const double n = static_cast<double>(*matches.index);
        matches.dense = !sender && limit > 0 && *matches.index <= enough &&
                        4.0 * n * n >= static_cast<double>(limit) * search.account_span();
    }
    const SearchPlan plan = choose_plan(parsed->phrase, matches, bounds);
    if (!QY_TRY(search.run(plan.first, plan.rest.has_value())) && plan.rest)
        QY_TRY_VOID(search.run(*plan.rest, false));
    return QY_TRY(search.take());
}

}  // namespace core::store::fts
