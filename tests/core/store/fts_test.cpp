// Local search: the query table over a small corpus, failures, and the generated large store.
#include <gtest/gtest.h>

#include "core/store/fts.h"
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

    std::vector<std::string> ids(const std::string& query, std::int32_t limit = 50) {
        auto r = search_local(c, kMe, query, limit);
        EXPECT_TRUE(r) << r.error().text();
        std::vector<std::string> out;
        if (r)
            for (const auto& s : *r) out.push_back(s.id);
        return out;
    }
};

using Ids = std::vector<std::string>;

TEST(SearchLocal, QueryTable) {
    Store s;
    s.fill();
    struct Case {
        std::string query;
        Ids expected;
    };
    const Case cases[] = {
        // Short Japanese words go through LIKE on the message columns.
        {"会議", {"t1"}},
        {"請求", {"t2"}},
        {"議", {"t1"}},
        {"割引", {"t2"}},
        // Three or more characters (by characters, not bytes) use the index.
        {"会議室", {"t1"}},
        {"請求書", {"t2"}},
        {"Zoom会議", {"t1"}},
        {"m会", {"t1"}},
        // ASCII: LIKE folds ASCII case for short phrases; the trigram index folds too.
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
    for (const auto& c : cases) EXPECT_EQ(s.ids(c.query), c.expected) << c.query;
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
    const auto account = test::generated_account(0);
    auto count = [&](std::string_view word) {
        auto st = conn->prepare("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE account_id = ?1 AND "
                                "(instr(subject, ?2) OR instr(from_name, ?2) OR instr(from_email, ?2) OR "
                                "instr(body_text, ?2))")
                      .value();
        EXPECT_TRUE(st.bind_all(account, word));
        EXPECT_TRUE(st.one());
        return static_cast<std::size_t>(st.int64(0).value());
    };
    // "example" is in every sender address: more index matches than the
    // index-first statement takes, so the newest-first walk answers it
    // ("exa", one trigram, by probing the index per walked message).
    for (std::string word : {"請求", "会議", "会議室", "invoice", "tanaka", "example", "exa"}) {
        auto r = search_local(*conn, account, word, 1000);
        ASSERT_TRUE(r) << word;
        EXPECT_EQ(r->size(), count(word)) << word;
        EXPECT_GT(r->size(), 0u) << word;
        EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const auto& a, const auto& b) {
            return a.last_message_at > b.last_message_at;
        }));
    }
}

}  // namespace
}  // namespace core::store::fts

namespace core::store::fts {
namespace {

TEST(SearchLocal, ShortTermOnlyInOldThreadsBeyondTheNewestWalkIsFound) {
    Store s;
    auto tx = Transaction::immediate(s.c).value();
    for (int i = 0; i < 3100; ++i) {
        const std::string id = "t" + std::to_string(i);
        s.thread(kMe, id, 10'000 + i);
        s.message(kMe, "m" + std::to_string(i), id, "定例", "x", "x@example.com", i < 2 ? "旧い鰻丼" : "普通");
    }
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(s.ids("鰻丼"), (Ids{"t1", "t0"}));
    EXPECT_EQ(s.ids("定例", 3), (Ids{"t3099", "t3098", "t3097"}));
    EXPECT_EQ(s.ids("from:x@ 旧い"), (Ids{"t1", "t0"}));
}

}  // namespace
}  // namespace core::store::fts
