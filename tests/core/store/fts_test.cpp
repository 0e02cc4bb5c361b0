// Local search: the query table over a small corpus, failures, and the generated large store.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/fts.h"
#include "core/store/fts_internal.h"
#include "store_db.h"
#include "support/mail_store_generator.h"
#include "support/temp_dir.h"

namespace core::store::fts {
namespace {

constexpr const char* kMe = "me@example.com";
constexpr const char* kOther = "other@example.com";

struct Store : core::store::testing::StoreDb {
    Connection& c = conn();

    void thread(const char* account, const std::string& id, std::int64_t at) {
        ASSERT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                              "VALUES (?1, ?2, 's', ?3, '[{\"name\":\"A\",\"email\":\"a@x\"}]')",
                              account, id, at));
        ASSERT_TRUE(c.execute("INSERT INTO thread_labels VALUES (?1, ?2, 'INBOX')", account, id));
    }
    void message(const char* account, const std::string& id, const std::string& thread, const std::string& subject,
                 const std::string& from_name, const std::string& from_email, const std::string& body) {
        ASSERT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, from_name, "
                              "from_email, body_text) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7)",
                              account, id, thread, subject, from_name, from_email, body));
    }

    // The corpus of the query table: each thread has its own distinctive texts.
    void fill() {
        thread(kMe, "t1", 100);
        message(kMe, "m1", "t1", "会議の件", "田中 太郎", "tanaka.taro@example.co.jp", "来週の会議室をZoom会議に変更します。");
        thread(kMe, "t2", 200);
        message(kMe, "m2", "t2", "請求書送付", "Billing", "billing@shop.example.com", "今月の請求書です。100% 割引");
        thread(kMe, "t3", 300);
        message(kMe, "m3", "t3", "Quarterly report", "Alice Smith", "alice@example.com", "Growth 50_percent in Q3.");
        message(kMe, "m3b", "t3", "Re: Quarterly report", "Bob", "bob@example.com", "Looks good, ab testing next.");
        thread(kMe, "t4", 400);
        message(kMe, "m4", "t4", "Greeting", "Carol", "carol@example.org",
                "She said \"hi\" AND NOT bye OR x* NEAR(one two) col:val ^start");
        thread(kMe, "t5", 500);
        message(kMe, "m5", "t5", "Discount 10%off", "Shop", "deals@example.net", "use code a_b now, empty \"\" quotes");
        thread(kMe, "t0", 600);  // no stored message: never found
        thread(kOther, "t6", 700);
        message(kOther, "m6", "t6", "会議 請求 議", "田中", "tanaka@example.co.jp", "会議室 % _");
    }

    std::vector<std::string> ids(const std::string& query, std::int32_t limit = 50, const PlanBounds& bounds = {}) {
        auto r = search_local(c, kMe, query, limit, bounds);
        EXPECT_TRUE(r) << r.error().text();
        std::vector<std::string> out;
        if (r)
            for (const auto& s : *r) out.push_back(s.id);
        return out;
    }
};

using Ids = std::vector<std::string>;

// Bounds that lead a search to each of its statements: the defaults, the
// walks (by index probes, by the matches read into a set, by LIKE on the
// newest threads), and walks of the newest threads cut short so that the
// statements after them (the index set, the scan over every message) answer.
const PlanBounds kEveryPlan[] = {
    {},
    {.few_matches = -1},
    {.few_matches = -1, .walked_threads = 1},
    {.walked_threads = 1},
};

TEST(SearchLocal, QueryTable) {
    Store s;
    s.fill();
    struct Case {
        std::string query;
        Ids expected;
    };
    const Case cases[] = {
        // Short Japanese words: the short-term index, or LIKE on the columns.
        {"会議", {"t1"}},
        {"請求", {"t2"}},
        {"議", {"t1"}},
        {"割引", {"t2"}},
        // Three or more characters (by characters, not bytes) use the index.
        {"会議室", {"t1"}},
        {"請求書", {"t2"}},
        {"Zoom会議", {"t1"}},
        {"m会", {"t1"}},
        // ASCII: LIKE and the short-term index fold ASCII case for short
        // phrases; the trigram index folds too.
        {"AB", {"t3"}},
        {"q3", {"t3"}},
        {"QUARTERLY", {"t3"}},
        {"q", {"t5", "t3"}},
        // A thread found through two of its messages is listed once.
        {"quarterly report", {"t3"}},
        {"\"Quarterly report\"", {"t3"}},
        {"  Quarterly \t  report ", {"t3"}},
        // LIKE wildcards in the input are literal.
        {"%", {"t5", "t2"}},
        {"_", {"t5", "t3"}},
        {"%o", {"t5"}},
        {"0%", {"t5", "t2"}},
        {"a_b", {"t5"}},
        {"\\", {}},
        // FTS5 syntax in the input is literal text.
        {"NEAR(one two)", {"t4"}},
        {"AND NOT", {"t4"}},
        {"x*", {"t4"}},
        {"bye OR", {"t4"}},
        {"col:val", {"t4"}},
        {"^start", {"t4"}},
        {"said \"hi\"", {"t4"}},
        {"\"\"", {"t5"}},
        {"\"\"\"", {}},
        {"'); DROP TABLE messages; --", {}},
        {"missing-word", {}},
        // The sender filter.
        {"from:tanaka 会議", {"t1"}},
        {"from:billing 会議", {}},
        {"From:tanaka 会議", {}},
        {"from:", {"t5", "t4", "t3", "t2", "t1"}},
        {"from:\"tanaka\"", {"t1"}},
        {"from:nobody from:alice", {"t3"}},
        {"from:alice from:nobody", {}},
        {"from:% ", {}},
        {"from:_", {}},
        {"from:bob report", {"t3"}},
        {"from:alice testing", {}},  // both conditions on the same message
        {"report from:example.com", {"t3"}},
    };
    for (const auto& bounds : kEveryPlan)
        for (const auto& c : cases)
            EXPECT_EQ(s.ids(c.query, 50, bounds), c.expected)
                << c.query << " bounds " << bounds.few_matches << "/" << bounds.walked_threads;
}

TEST(SearchLocal, BlankQueryDoesNotTouchTheDatabase) {
    Store s;
    ASSERT_TRUE(s.c.exec("DROP TABLE messages_fts; DROP TABLE messages; DROP TABLE threads"));
    for (std::string q : {"", "   ", "\t\n", "\u3000 \u00a0"}) {
        auto r = search_local(s.c, kMe, q, 50);
        ASSERT_TRUE(r) << q;
        EXPECT_TRUE(r->empty());
    }
    EXPECT_FALSE(search_local(s.c, kMe, "x", 50));
}

TEST(SearchLocal, NewestFirstUpToTheLimitWithLabelsAndColumns) {
    Store s;
    s.fill();
    EXPECT_EQ(s.ids("from:", 2), (Ids{"t5", "t4"}));
    auto r = search_local(s.c, kMe, "会議", 50);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    const auto& t = r->front();
    EXPECT_EQ(t.subject, "s");
    EXPECT_EQ(t.last_message_at, 100);
    ASSERT_EQ(t.participants.size(), 1u);
    EXPECT_EQ(t.participants[0].email, "a@x");
    EXPECT_EQ(t.labels, (std::vector<std::string>{"INBOX"}));
}

TEST(SearchLocal, UnreadableParticipantsAreEmptyButNullSubjectFails) {
    Store s;
    s.fill();
    ASSERT_TRUE(s.c.execute("UPDATE threads SET participants = 'not json' WHERE id = 't1'"));
    auto r = search_local(s.c, kMe, "会議", 50);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->front().participants.empty());
    ASSERT_TRUE(s.c.execute("UPDATE threads SET subject = NULL WHERE id = 't1'"));
    auto bad = search_local(s.c, kMe, "会議", 50);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Sqlite);
}

TEST(ParseQuery, TokensSenderAndQuotes) {
    struct Case {
        std::string query;
        std::optional<std::string> sender;
        std::string phrase;
    };
    const Case cases[] = {
        {"from:alice report", "alice", "report"},
        {"From:alice report", std::nullopt, "From:alice report"},
        {"from:\"\"alice\"", "alice", ""},
        {"from:a from:b", "b", ""},
        {"from:", "", ""},
        {"\"a b\"", std::nullopt, "a b"},
        {"\"\"", std::nullopt, "\"\""},
        {"\"a\" \"b\"", std::nullopt, "a\" \"b"},
        {"\u3000会議\u3000資料\u3000", std::nullopt, "会議 資料"},
        {"a\u00a0b", std::nullopt, "a b"},
        // Malformed bytes are characters of a word, never white space (an
        // overlong U+0020 included); a cut-off sequence at the end is kept.
        {"a\xff b\xc0\xa0" "c \xe3\x80", std::nullopt, "a\xff b\xc0\xa0" "c \xe3\x80"},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.query);
        ASSERT_TRUE(q) << c.query;
        EXPECT_EQ(q->sender, c.sender) << c.query;
        EXPECT_EQ(q->phrase, c.phrase) << c.query;
    }
    EXPECT_FALSE(parse_query(" \u2003 "));
}

TEST(LikeContains, EscapesWildcardsAndBackslash) {
    EXPECT_EQ(like_contains(""), "%%");
    EXPECT_EQ(like_contains("a%b_c\\d"), "%a\\%b\\_c\\\\d%");
    EXPECT_EQ(like_contains("会議"), "%会議%");
    EXPECT_EQ(fts_literal("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(SearchLocal, GeneratedStoreFindsEveryMatchingThreadOnBothPaths) {
    test::TempDir tmp;
    auto pool = open_pool(tmp / "mail.db").value();
    auto conn = pool.get().value();
    ASSERT_TRUE(test::generate_mail_store(*conn, test::MailStoreShape{.threads = 800, .messages = 2500}));
    // Each word under every plan: the store is too small to reach the walks
    // with the default bounds.
    auto search = [&](const std::string& word) {
        std::optional<std::vector<threads::ThreadSummary>> first;
        for (const auto& bounds : kEveryPlan) {
            auto r = search_local(*conn, test::generated_account(0), word, 1000, bounds);
            EXPECT_TRUE(r) << word;
            if (!r) return decltype(r)(std::vector<threads::ThreadSummary>{});
            if (!first) first = *r;
            // Equal last_message_at may come in another order; the set is the same.
            auto key = [](std::vector<threads::ThreadSummary> v) {
                std::vector<std::string> ids;
                for (const auto& t : v) ids.push_back(t.id);
                std::sort(ids.begin(), ids.end());
                return ids;
            };
            EXPECT_EQ(key(*r), key(*first)) << word << " bounds " << bounds.few_matches << "/"
                                            << bounds.walked_threads;
        }
        return Result<std::vector<threads::ThreadSummary>>(*first);
    };
    const auto account = test::generated_account(0);
    // Threads with a message holding the word: instr as written, or (fold)
    // with ASCII letters folded as LIKE folds them (lower() folds ASCII only).
    auto count = [&](std::string_view word, bool fold) {
        const std::string col = fold ? "lower(%s), lower(?2)" : "%s, ?2";
        std::string where;
        for (const char* c : {"subject", "from_name", "from_email", "body_text"}) {
            std::string one = col;
            one.replace(one.find("%s"), 2, c);
            where += (where.empty() ? "instr(" : " OR instr(") + one + ")";
        }
        auto st = conn->prepare("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE account_id = ?1 AND (" + where +
                                ")")
                      .value();
        EXPECT_TRUE(st.bind_all(account, word));
        EXPECT_TRUE(st.one());
        return static_cast<std::size_t>(st.int64(0).value());
    };
    auto check = [&](const std::string& word, bool fold, bool found) {
        auto r = search(word);
        ASSERT_TRUE(r) << word;
        EXPECT_EQ(r->size(), count(word, fold)) << word;
        EXPECT_EQ(!r->empty(), found) << word;
        EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const auto& a, const auto& b) {
            return a.last_message_at > b.last_message_at;
        }));
    };
    // "example" is in every sender address and "exa" is one trigram: every
    // plan above reaches them, the probe of the index per walked message too.
    for (std::string word : {"請求", "会議", "会議室", "invoice", "tanaka", "example", "exa"}) check(word, false, true);

    // One and two characters through the short-term index, with terms at the
    // start and end of a column and columns of exactly one and two
    // characters planted beside the generated mail (another account's copy
    // never counts). ASCII letters compare without case, as LIKE does.
    const char* const planted[][4] = {
        {"鰻", "丼", "zq", "qz"},
        {"Zq start", "", "x@y", "end qZ"},
        {"鰻丼は最高", "x", "y", "最後に鰻丼"},
    };
    for (const auto* acct : {account.c_str(), "acct1@example.com"}) {
        int n = 0;
        for (const auto& p : planted) {
            const std::string id = std::string(acct).substr(0, 5) + "-edge" + std::to_string(n++);
            ASSERT_TRUE(conn->execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                      "VALUES (?1, ?2, 's', ?3, '[]')",
                                      acct, id, 2'000'000'000'000 + n));
            ASSERT_TRUE(conn->execute("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, "
                                      "from_name, from_email, body_text) VALUES (?1, ?2, ?2, 1, ?3, ?4, ?5, ?6)",
                                      acct, id, p[0], p[1], p[2], p[3]));
        }
    }
    // "e" and "の" are in most messages: the short-term walk by LIKE and the
    // index set behind it answer them under the lowered bounds.
    for (std::string word : {"鰻", "丼", "鰻丼", "最", "高", "zq", "qz", "Zq", "QZ", "請", "求", "e", "E", "の", "@"})
        check(word, true, true);
    for (std::string word : {"丼鰻", "qq", "\u3042\u3042"}) check(word, true, false);
}

// An ASCII phrase may be answered by LIKE on the newest threads: every plan
// finds what the trigram index finds, also where the index folds a
// character into ASCII (KELVIN SIGN, LONG S), around a NUL in a column (the
// index, like LIKE, reads up to it here) and in either ASCII case.
TEST(SearchLocal, AsciiPhrasesFindWhatTheIndexFinds) {
    Store s;
    const std::pair<const char*, std::string> bodies[] = {
        {"t1", "The \u212Aelvin scale"},  // KELVIN SIGN
        {"t2", "cla\u017Fs notes"},       // LONG S
        {"t3", std::string("before\0invoice after", 20)},
        {"t4", "an INVOICE due"},
        {"t5", "invo\u0131ce"},  // dotless i: folded by neither
        {"t6", "\uFF49\uFF4E\uFF56\uFF4F\uFF49\uFF43\uFF45"},  // full-width letters
        {"t7", "plain kelvin and class"},
        {"t8", std::string("invoice\0kelvin", 14)},
        {"t9", "\u212A\u212A\u212A \u017F\u017F\u017F"},
    };
    std::int64_t at = 100;
    for (const auto& [id, body] : bodies) {
        s.thread(kMe, id, at += 100);
        s.message(kMe, std::string("m") + id, id, "s", "n", "n@example.com", body);
    }
    // The threads the index alone finds, newest first.
    auto indexed = [&](const std::string& phrase) {
        auto st = s.c.prepare("SELECT m.thread_id FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE "
                              "f.messages_fts MATCH ?1 ORDER BY m.thread_id DESC")
                      .value();
        EXPECT_TRUE(st.bind(1, fts_literal(phrase)));
        Ids out;
        while (st.step().value()) out.push_back(st.text(0).value());
        return out;
    };
    const PlanBounds plans[] = {{}, {.few_matches = -1}, {.few_matches = -1, .walked_threads = 1},
                                {.few_matches = -1, .walked_threads = 3}};
    const std::pair<std::string, Ids> cases[] = {
        {"kelvin", {"t7", "t1"}}, {"KELVIN", {"t7", "t1"}}, {"class", {"t7", "t2"}}, {"invoice", {"t8", "t4"}},
        {"kkk", {"t9"}},          {"sss", {"t9"}},          {"scale", {"t1"}},       {"oice a", {}},
    };
    for (const auto& [phrase, expected] : cases) {
        EXPECT_EQ(indexed(phrase), expected) << phrase;
        for (const auto& bounds : plans)
            EXPECT_EQ(s.ids(phrase, 50, bounds), expected)
                << phrase << " bounds " << bounds.few_matches << "/" << bounds.walked_threads;
    }
}

}  // namespace
}  // namespace core::store::fts

namespace core::store::fts {
namespace {

// Past the newest threads a walk covers, for short terms and phrases alike.
TEST(SearchLocal, OnlyInOldThreadsBeyondTheNewestWalkIsFound) {
    Store s;
    auto tx = Transaction::immediate(s.c).value();
    for (int i = 0; i < 3100; ++i) {
        const std::string id = "t" + std::to_string(i);
        s.thread(kMe, id, 10'000 + i);
        s.message(kMe, "m" + std::to_string(i), id, "定例", "x", "x@example.com", i < 2 ? "旧い鰻丼" : "普通");
    }
    ASSERT_TRUE(tx.commit());
    for (const auto& bounds : kEveryPlan) {
        EXPECT_EQ(s.ids("鰻丼", 50, bounds), (Ids{"t1", "t0"}));
        EXPECT_EQ(s.ids("定例", 3, bounds), (Ids{"t3099", "t3098", "t3097"}));
        EXPECT_EQ(s.ids("from:x@ 旧い", 50, bounds), (Ids{"t1", "t0"}));
        EXPECT_EQ(s.ids("旧い鰻丼", 50, bounds), (Ids{"t1", "t0"}));
        EXPECT_EQ(s.ids("x@example", 3, bounds), (Ids{"t3099", "t3098", "t3097"}));
    }
}

}  // namespace
}  // namespace core::store::fts

namespace core::store::fts {
namespace {

// The plan a search runs, from the phrase and the counts read before it.
TEST(ChoosePlan, PlanTable) {
    using Kind = Step::Kind;
    using T = TextTest;
    constexpr FullText kShort{FullText::Table::Short, true};
    constexpr FullText kTrigramToken{FullText::Table::Trigram, true};
    constexpr FullText kTrigramPhrase{FullText::Table::Trigram, false};
    constexpr std::int64_t kMany = 2001;  // one past the default few_matches
    const Step index{Kind::FromIndex, T::Match};
    const auto sender = [](T t) { return Step{Kind::SenderWalk, t}; };
    const auto newest = [](T t) { return Step{Kind::NewestWalk, t}; };
    const auto scan = [](T t) { return Step{Kind::Scan, t}; };
    const std::optional<std::int64_t> none;
    struct Case {
        std::string phrase;
        Matches matches;
        PlanBounds bounds;
        SearchPlan expected;
    };
    const Case cases[] = {
        // A phrase alone, few matches: the index lists them, whatever the table.
        {"会議", {5, none}, {}, {kShort, index, {}}},
        {"議", {2000, none}, {}, {kShort, index, {}}},
        {"ab", {0, none}, {}, {kShort, index, {}}},
        {"会議室", {1, none}, {}, {kTrigramToken, index, {}}},
        {"quarterly report", {7, none}, {}, {kTrigramPhrase, index, {}}},
        {"abc", {10, none}, {.few_matches = 10}, {kTrigramToken, index, {}}},
        // Few but dense (all read): the newest threads tested against them,
        // then the index's matches; never with a sender, nor when many.
        {"会議", {1900, none, false, true}, {}, {kShort, newest(T::InRows), index}},
        {"invoice", {300, none, false, true}, {}, {kTrigramPhrase, newest(T::InRows), index}},
        {"invoice", {300, 400, true, true}, {}, {kTrigramPhrase, index, {}}},
        {"会議", {kMany, none, false, true}, {}, {kShort, newest(T::Like), index}},
        // Many matches: the newest threads by the test that fits the phrase
        // (by characters: two CJK characters are six bytes), then the index's
        // matches, never every thread. A bound below zero never counts as few.
        {"abc", {0, none}, {.few_matches = -1}, {kTrigramToken, newest(T::AsciiLike), index}},
        {"会議", {kMany, none}, {}, {kShort, newest(T::Like), index}},
        {"m会", {kMany, none}, {}, {kShort, newest(T::Like), index}},
        {"invoice", {kMany, none}, {}, {kTrigramPhrase, newest(T::AsciiLike), index}},
        {"a b", {kMany, none}, {}, {kTrigramToken, newest(T::AsciiLike), index}},
        {"会議室", {kMany, none}, {}, {kTrigramToken, newest(T::Probe), index}},
        {"Zoom会議", {kMany, none}, {}, {kTrigramPhrase, newest(T::InSet), index}},
        {std::string("ab\0c", 4), {kMany, none}, {}, {kTrigramPhrase, newest(T::InSet), index}},
        // The sender alone: its threads newest first, to the page, few or many.
        {"", {none, 3}, {}, {{}, sender(T::None), {}}},
        {"", {none, kMany}, {}, {{}, sender(T::None), {}}},
        // A sender and a phrase: the index's matches when few and fewer than
        // the sender's threads (a tie goes to the sender), else the sender's
        // threads, each tested for the phrase; the index narrowed to the
        // sender lists what a bounded walk leaves, and without that narrowing
        // the walk goes on to the end.
        {"invoice", {10, 10, true}, {}, {kTrigramPhrase, sender(T::AsciiLike), index}},
        {"invoice", {9, 10, true}, {}, {kTrigramPhrase, index, {}}},
        {"invoice", {9, kMany, true}, {}, {kTrigramPhrase, index, {}}},
        {"invoice", {9, 10, true}, {.few_matches = -1}, {kTrigramPhrase, sender(T::AsciiLike), index}},
        {"会議", {kMany, 10, false}, {}, {kShort, sender(T::Like), {}}},
        {"会議室", {11, 10, true}, {}, {kTrigramToken, sender(T::Probe), index}},
        {"Zoom会議", {6, 5, true}, {}, {kTrigramPhrase, sender(T::InSet), index}},
        {"meeting", {kMany, kMany, true}, {}, {kTrigramPhrase, sender(T::AsciiLike), index}},
        {"meeting", {kMany, kMany, false}, {}, {kTrigramPhrase, sender(T::AsciiLike), {}}},
        {"会議", {kMany, kMany, false}, {}, {kShort, sender(T::Like), {}}},
        // No index: a NUL in a short term (LIKE stops there), or characters
        // LIKE counts apart (continuation bytes after a letter). LIKE on the
        // sender's threads to the page, or without a sender the newest
        // threads and then every message.
        {std::string("a\0", 2), {none, none}, {}, {{}, newest(T::Like), scan(T::Like)}},
        {"a\x80\x80", {none, none}, {}, {{}, newest(T::Like), scan(T::Like)}},
        {std::string("a\0", 2), {none, 4}, {}, {{}, sender(T::Like), {}}},
        {std::string("a\0", 2), {none, kMany}, {}, {{}, sender(T::Like), {}}},
        // Nothing but "from:" (an empty filter): the newest threads with any message.
        {"", {none, none}, {}, {{}, newest(T::None), scan(T::None)}},
    };
    for (const auto& c : cases) {
        const SearchPlan plan = choose_plan(c.phrase, c.matches, c.bounds);
        EXPECT_EQ(plan, c.expected) << c.phrase << " with " << c.matches.index.value_or(-2) << " / "
                                    << c.matches.sender.value_or(-2) << " matches";
        EXPECT_EQ(plan.index, full_text_for(c.phrase)) << c.phrase;
    }
}

// What the trigram index looks for in the sender column: the local part,
// else the domain, else the text; at least three characters.
TEST(SenderPart, LocalPartDomainOrText) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tanaka.taro@example.co.jp", "tanaka.taro"},
        {"ab@example.co.jp", "example.co.jp"},
        {"@example.com", "example.com"},
        {"tanaka", "tanaka"},
        {"tanaka@", "tanaka"},
        {"山田太郎", "山田太郎"},
        {"田中@x", std::nullopt},
        {"ab", std::nullopt},
        {"a@bc", std::nullopt},
        {"", std::nullopt},
        {"bad\xff", std::nullopt},
        {std::string("nul\0x", 5), std::nullopt},
    };
    for (const auto& [sender, part] : cases) EXPECT_EQ(sender_part(sender), part) << sender;
    EXPECT_EQ(index_expression("say \"hi\"", std::nullopt), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(index_expression("meeting", "a\"b"), "\"meeting\" AND {from_email} : \"a\"\"b\"");
}

}  // namespace
}  // namespace core::store::fts
