// Thread store: the shared records' JSON forms, mailbox parsing, thread lists
// by label with keyset paging, and the list queries' use of the indexes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "core/json.h"
#include "core/store/threads.h"
#include "store_db.h"

namespace core::store::threads {
namespace {

using core::store::testing::must;
using core::store::testing::StoreDb;
using Json = nlohmann::json;

// Every fixture helper writes under this account, so a test that needs a row of another account
// has to move it there afterwards.
constexpr std::string_view kAccount = "me@example.com";

// ---- records ----------------------------------------------------------------

TEST(ThreadRecords, ParticipantJsonKeepsKeyOrderAndAcceptsPairs) {
    // The ordered JSON type matters: plain nlohmann::json sorts keys, which would put "email"
    // before "name" and lose the order being checked.
    nlohmann::ordered_json j = Participant{"山田 太郎", "taro@example.jp"};
    EXPECT_EQ(core::json::dump(j), R"({"name":"山田 太郎","email":"taro@example.jp"})");

    struct Case {
        const char* text;
        std::optional<Participant> want;
    };
    // An object needs both keys as strings, in either order, and extra keys are ignored. An array
    // must hold exactly two strings, name first. A null or missing name is refused, not read as an
    // empty one.
    const Case cases[] = {
        {R"({"email":"a@x","name":"A"})", Participant{"A", "a@x"}},
        {R"({"name":"A","email":"a@x","extra":1})", Participant{"A", "a@x"}},
        {R"(["A","a@x"])", Participant{"A", "a@x"}},
        {R"({"name":"A"})", std::nullopt},
        {R"({"name":null,"email":"a@x"})", std::nullopt},
        {R"(["A"])", std::nullopt},
        {R"(["A","a@x","b"])", std::nullopt},
        {R"(["A",1])", std::nullopt},
        {R"("a@x")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(participant_from_json(Json::parse(c.text)), c.want) << c.text;

    EXPECT_EQ(participants_from_json(R"([{"name":"A","email":"a@x"},["B","b@x"]])"),
              (std::vector<Participant>{{"A", "a@x"}, {"B", "b@x"}}));
    // An empty array is a valid list of nobody, kept apart from nullopt, which means the text
    // could not be read as a list.
    EXPECT_EQ(participants_from_json("[]"), std::vector<Participant>{});
    // One bad entry refuses the whole list: the valid "A" is not returned when "B" lacks its
    // email.
    EXPECT_EQ(participants_from_json(R"([{"name":"A","email":"a@x"},{"name":"B"}])"), std::nullopt);
    EXPECT_EQ(participants_from_json("not json"), std::nullopt);
    // A single participant object is not taken for a list of one.
    EXPECT_EQ(participants_from_json(R"({"name":"A","email":"a@x"})"), std::nullopt);
}

TEST(ThreadRecords, SummaryJsonKeysInOrder) {
    // The fields are filled by position, and three booleans stand side by side. Unread and starred
    // differ, as do starred and attachment, so swapping either neighbouring pair changes the
    // expected text.
    ThreadSummary s{"t1", std::nullopt, "件名", 1700000000000, 3, true, false, true, {{"自分", "me@example.com"}},
                    {"INBOX", "UNREAD"}};
    // A snippet that is absent is written as an explicit null; the key is not dropped.
    nlohmann::ordered_json j = s;
    EXPECT_EQ(core::json::dump(j),
              R"({"id":"t1","snippet":null,"subject":"件名","lastMessageAt":1700000000000,"messageCount":3,)"
              R"("isUnread":true,"isStarred":false,"hasAttachment":true,)"
              R"("participants":[{"name":"自分","email":"me@example.com"}],"labels":["INBOX","UNREAD"]})");
    s.snippet = "抜粋";
    // The JSON tree is a snapshot, so it has to be built again before the changed snippet can show
    // in it.
    j = s;
    EXPECT_EQ(j["snippet"], "抜粋");
}

// The text writer gives the tree's bytes, for the shapes a row takes and the
// texts that must be escaped or replaced.
TEST(ThreadRecords, SummaryTextIsTheTreesText) {
    // Gathers a quote, a backslash, a slash, the short escapes, other control characters, DEL and
    // a NUL. The NUL is added as a char because inside the literal it would end the string and
    // drop "end".
    const std::string nasty = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + '\0' + "end";
    // The rows cover an absent and an empty snippet, empty lists, a negative date and the largest
    // 64-bit count. In "a\x80" "b" the literal is split because b is a hex digit and would
    // otherwise be read as part of the escape.
    const ThreadSummary rows[] = {
        {"t1", std::nullopt, "件名", 1700000000000, 3, true, false, true, {{"自分", "me@example.com"}}, {"INBOX"}},
        {"t2", "", "", 0, 0, false, true, false, {}, {}},
        {"t3", nasty, nasty, -1, 9223372036854775807, false, false, false, {{nasty, ""}, {"", nasty}}, {nasty, "A"}},
        // Invalid UTF-8 (a lone continuation byte, a cut sequence, an
        // overlong form) and a four-byte character.
        {"t4", "a\x80" "b", "c\xe3\x81", 1, 1, true, true, true, {{"\xc0\xaf", "😀@x"}}, {"\xff"}},
    };
    for (const auto& s : rows) {
        SCOPED_TRACE(s.id);
        // The text starts non-empty to show that write_json appends to what the caller already has
        // and does not replace it.
        std::string text = "prefix";
        write_json(text, s);
        EXPECT_EQ(text, "prefix" + core::json::dump(nlohmann::ordered_json(s)));
    }
    std::string cursor;
    write_json(cursor, ThreadCursor{-5, nasty});
    EXPECT_EQ(cursor, core::json::dump(nlohmann::ordered_json(ThreadCursor{-5, nasty})));
}

TEST(ThreadRecords, ListCursorForms) {
    nlohmann::ordered_json j = ThreadCursor{5, "t9"};
    EXPECT_EQ(core::json::dump(j), R"({"lastMessageAt":5,"threadId":"t9"})");

    struct Case {
        const char* text;
        // The wanted value is one of two forms: a date with a thread id, or a bare integer date.
        std::optional<ThreadListCursor> want;  // none: refused
    };
    // Whole numbers are accepted up to the largest signed 64-bit value, 9223372036854775807, and
    // one more is refused, as are fractions and quoted numbers. An object needs both keys with the
    // right types and may carry others. Unlike participants, a cursor has no array form.
    const Case cases[] = {
        {R"({"lastMessageAt":5,"threadId":"t9"})", ThreadListCursor{ThreadCursor{5, "t9"}}},
        {R"({"threadId":"t9","lastMessageAt":-2,"x":null})", ThreadListCursor{ThreadCursor{-2, "t9"}}},
        {"1700000000000", ThreadListCursor{std::int64_t{1700000000000}}},
        {"-1", ThreadListCursor{std::int64_t{-1}}},
        {"9223372036854775807", ThreadListCursor{std::int64_t{9223372036854775807}}},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {R"("5")", std::nullopt},
        {"null", std::nullopt},
        {R"({"lastMessageAt":5})", std::nullopt},
        {R"({"lastMessageAt":"5","threadId":"t"})", std::nullopt},
        {R"({"lastMessageAt":5,"threadId":7})", std::nullopt},
        {"[5,\"t\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = thread_list_cursor_from_json(Json::parse(c.text));
        if (c.want) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            // Each refused form gives the same message, whichever part was wrong, and its text is
            // compared exactly.
            EXPECT_EQ(got.error().message, "data did not match any variant of untagged enum ThreadListCursor");
        }
    }
}

// ---- mailbox parsing --------------------------------------------------------

TEST(ParseMailbox, Table) {
    struct Case {
        const char* text;
        // None means the part was not there, while an empty string means it was there but empty:
        // "Name <>" gives the address "", and "Undisclosed recipients" gives no address at all.
        std::optional<std::string> name, address;
    };
    const Case cases[] = {
        {"Taro Yamada <taro@example.jp>", "Taro Yamada", "taro@example.jp"},
        {"\"Yamada, Taro\" <taro@example.jp>", "Yamada, Taro", "taro@example.jp"},
        {"  \" 山田 太郎 \"  < taro@example.jp >  ", "山田 太郎", "taro@example.jp"},  // decoded already
        {"\u3000佐藤 花子\u3000<hanako@example.jp>", "佐藤 花子", "hanako@example.jp"},  // ideographic spaces
        {"<only@example.com>", std::nullopt, "only@example.com"},
        {"\"\" <only@example.com>", std::nullopt, "only@example.com"},
        {"bare@example.com", std::nullopt, "bare@example.com"},
        {"  bare@example.com\t", std::nullopt, "bare@example.com"},
        {"Undisclosed recipients", "Undisclosed recipients", std::nullopt},
        {"Taro <taro@example.jp", std::nullopt, "Taro <taro@example.jp"},  // no closing bracket
        {"Name <>", "Name", ""},
        {"a <b> c <d@x> e", "a <b> c", "d@x"},  // the last "<" counts
        {"x > y < z", "x > y < z", std::nullopt},  // ">" before the last "<": a name
        {"   ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {">>><<<", ">>><<<", std::nullopt},
        // Comments leave the address; with no display name they name the mailbox.
        {"root@host.example (Cron Daemon)", "Cron Daemon", "root@host.example"},
        {"(Cron Daemon) root@host.example", "Cron Daemon", "root@host.example"},
        {"a@x (outer (inner) \\) end)", "outer (inner) ) end", "a@x"},
        {"a@x (one) (two)", "one two", "a@x"},
        {"a@x ()", std::nullopt, "a@x"},
        {"a@x (unclosed", "unclosed", "a@x"},
        {"<cron@host> (Cron)", "Cron", "cron@host"},
        {"Name <a@x> (work)", "Name", "a@x"},
        {"<a@x (where)>", std::nullopt, "a@x"},
        {"\"a (not a comment)\"@x", std::nullopt, "\"a (not a comment)\"@x"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mailbox(c.text), (Mailbox{c.name, c.address})) << c.text;
}

TEST(SplitAddressList, HonoursQuotesBracketsAndComments) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V want;
    };
    // Pieces keep their surrounding blanks, and empty pieces stay in the result, so the caller has
    // to trim and skip. A colon outside quotes, brackets and comments discards the group name
    // before it, and a semicolon ends a piece as a comma does. "g: h: a@x;;" thus drops "g" and "
    // h", gives " a@x", then one empty piece for the second semicolon and one for the end of the
    // text. An unclosed quote swallows the commas after it.
    const Case cases[] = {
        {"a@x, b@y", {"a@x", " b@y"}},
        {"\"Doe, John\" <john@example.com>, c@z", {"\"Doe, John\" <john@example.com>", " c@z"}},
        {R"("Say \"hi, there\"" <h@x>,i@y)", {R"("Say \"hi, there\"" <h@x>)", "i@y"}},
        {"<\"odd,local\"@x>, j@y", {"<\"odd,local\"@x>", " j@y"}},
        {"k@x (Kay, (the\\) first)), l@y", {"k@x (Kay, (the\\) first))", " l@y"}},
        {"", {""}},
        {",", {"", ""}},
        {"\"unterminated, quote <q@x>", {"\"unterminated, quote <q@x>"}},
        // Groups give their members; an empty group gives nothing but empty pieces.
        {"Team: a@x, b@y;", {" a@x", " b@y", ""}},
        {"undisclosed-recipients:;", {"", ""}},
        {"g: h: a@x;;", {" a@x", "", ""}},
        {"\"Re: x\" <a@x>, a@x (note: y)", {"\"Re: x\" <a@x>", " a@x (note: y)"}},
        {"<mailto:a@x>", {"<mailto:a@x>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_address_list(c.text), c.want) << c.text;
}

TEST(SplitAddressList, ReadsAtMostAThousandMailboxes) {
    std::string header;
    // Each entry ends in a comma and a blank, so the second and later pieces start with that
    // blank.
    for (int i = 0; i < 1500; ++i) header += "user" + std::to_string(i) + "@example.com, ";
    auto pieces = split_address_list(header);
    // The cap keeps the first thousand pieces, user0 to user999, and the other 500 are left out
    // without an error.
    ASSERT_EQ(pieces.size(), 1000u);
    EXPECT_EQ(pieces.back(), " user999@example.com");
}

TEST(MailboxListJson, Table) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::string> want;
    };
    // Entries without an address, such as "nobody" or an empty piece left by a group, are dropped.
    // An address without a name serves as its own name. A header that is absent gives none, while
    // one that is present but yields no mailbox gives "[]", so the two stay distinguishable.
    const Case cases[] = {
        {"bare@example.com, Named One <one@example.com>, nobody",
         R"([{"name":"bare@example.com","email":"bare@example.com"},{"name":"Named One","email":"one@example.com"}])"},
        {"\"Doe, John\" <john@example.com>, 佐藤 花子 <hanako@example.jp>",
         R"([{"name":"Doe, John","email":"john@example.com"},{"name":"佐藤 花子","email":"hanako@example.jp"}])"},
        {"", "[]"},
        {"garbage without address", "[]"},
        {"Team: a@example.com, b@example.com;, undisclosed-recipients:;",
         R"([{"name":"a@example.com","email":"a@example.com"},{"name":"b@example.com","email":"b@example.com"}])"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(must(mailbox_list_json(c.header)), c.want) << c.header.value_or("<none>");
}

// ---- lists ------------------------------------------------------------------

struct ThreadRow {
    std::string id;
    // Becomes last_message_at, by which lists run newest first; equal dates fall back to the id in
    // ascending order.
    std::int64_t at;
    std::vector<std::string> labels;
};

// ASSERT_TRUE leaves only the function it stands in, so a failed insert ends this helper while the
// calling test goes on. Subject and participants get values because a list read fails when either
// is NULL. The labels go to thread_labels alone; message labels are a separate matter for
// add_messages.
void add_thread(StoreDb& db, const ThreadRow& t) {
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, participants)"
        " VALUES (?1, ?2, 'snip', 'subj', ?3, 1, '[]')",
        kAccount, t.id, t.at));
    for (const auto& l : t.labels)
        ASSERT_TRUE(db.conn().execute("INSERT INTO thread_labels VALUES (?1, ?2, ?3)", kAccount, t.id, l));
}

// One stored message per label list given.
void add_messages(StoreDb& db, const std::string& thread, const std::vector<std::vector<std::string>>& messages) {
    // The counter makes the ids distinct within the thread, as "mixed-m0" and "mixed-m1", and the
    // thread id in front keeps two threads' messages apart.
    int n = 0;
    for (const auto& labels : messages) {
        const std::string id = thread + "-m" + std::to_string(n++);
        // All messages share the date 1, since the lists are ordered by the date on the thread row
        // and not by the messages.
        ASSERT_TRUE(db.conn().execute(
            "INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES (?1, ?2, ?3, 1)", kAccount, id,
            thread));
        // These labels are not copied to the thread, so a caller that wants both tables to agree
        // has to pass matching sets to both helpers.
        for (const auto& l : labels)
            ASSERT_TRUE(db.conn().execute("INSERT INTO message_labels VALUES (?1, ?2, ?3)", kAccount, id, l));
    }
}

std::vector<std::string> ids(const std::vector<ThreadSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

std::vector<std::string> list_ids(StoreDb& db, std::string_view label,
                                  std::optional<ThreadListCursor> cursor = std::nullopt, std::uint32_t limit = 100) {
    return ids(must(list_threads(db.conn(), kAccount, label, cursor, limit)));
}

TEST(ListThreads, EachLabelKind) {
    StoreDb db;
    // Thread labels and message labels are set apart on purpose here. ALL looks at the messages
    // and wants one outside trash and spam, so "work", "category" and "lower" are missing from it.
    // The label lists still show those three, because their thread rows carry neither TRASH nor
    // SPAM.
    add_thread(db, {"inbox-social", 50, {"CATEGORY_SOCIAL", "INBOX"}});
    add_thread(db, {"archived-social", 40, {"CATEGORY_SOCIAL"}});
    add_thread(db, {"work", 30, {"Label_1"}});
    add_thread(db, {"category", 20, {"CATEGORY", "INBOX"}});
    add_thread(db, {"lower", 10, {"category_social", "INBOX"}});
    add_messages(db, "inbox-social", {{"INBOX"}});
    add_messages(db, "archived-social", {{"TRASH"}, {"CATEGORY_SOCIAL"}});  // one message outside trash
    add_messages(db, "work", {{"TRASH"}});
    add_messages(db, "category", {{"SPAM"}, {"TRASH", "INBOX"}});
    // "lower" has no stored message.
    add_thread(db, {"other-account", 60, {"INBOX"}});
    // Only the thread row changes account; its INBOX label row stays under the first one. With
    // date 60 it would head the INBOX list if the thread's own account were not checked.
    ASSERT_TRUE(db.conn().execute("UPDATE threads SET account_id = 'x@example.com' WHERE id = 'other-account'"));

    using V = std::vector<std::string>;
    EXPECT_EQ(list_ids(db, "ALL"), (V{"inbox-social", "archived-social"}));
    // A category list also asks for INBOX, which leaves out "archived-social" although it carries
    // the label.
    EXPECT_EQ(list_ids(db, "CATEGORY_SOCIAL"), (V{"inbox-social"}));
    EXPECT_EQ(list_ids(db, "INBOX"), (V{"inbox-social", "category", "lower"}));
    EXPECT_EQ(list_ids(db, "CATEGORY"), (V{"category"}));          // plain label
    EXPECT_EQ(list_ids(db, "category_social"), (V{"lower"}));      // plain label
    EXPECT_EQ(list_ids(db, "Label_1"), (V{"work"}));
    EXPECT_EQ(list_ids(db, "Label_404"), V{});
    EXPECT_EQ(list_ids(db, "INBOX", std::nullopt, 2), (V{"inbox-social", "category"}));
    // A limit of zero is a valid request for no rows.
    EXPECT_EQ(list_ids(db, "INBOX", std::nullopt, 0), V{});
}

// Threads whose every message lies in trash or spam show only there, whatever
// other labels their messages keep (Gmail may leave INBOX beside TRASH);
// thread labels are the union of the messages' labels, as synchronisation
// writes them. `filler` threads push INBOX past the sparse threshold, so the
// label is walked by recency as well as read from its own rows.
void expect_written_as_records(StoreDb& db, std::string_view label);

TEST(ListThreads, TrashAndSpamShowOnlyInTheirOwnLists) {
    // With no filler INBOX has five rows and is sparse. With 2100 more it has 2105, over the bound
    // of 2000, so the same expectations run against both ways of reading.
    for (const int filler : {0, 2100}) {
        StoreDb db;
        auto thread = [&](const std::string& id, std::int64_t at, const std::vector<std::vector<std::string>>& msgs) {
            // Each label is taken once although several messages may carry it: "both-bins" has
            // INBOX on both messages but needs only one INBOX row for the thread.
            std::vector<std::string> labels;
            for (const auto& m : msgs)
                for (const auto& l : m)
                    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
            add_thread(db, {id, at, labels});
            add_messages(db, id, msgs);
        };
        {
            // One transaction around the filler avoids a commit for each of its several thousand
            // inserts.
            auto tx = must(Transaction::immediate(db.conn()));
            // The filler's date is 1, older than each named thread, so it sorts behind them and
            // cannot push them off a short page.
            for (int i = 0; i < filler; ++i) thread("f" + std::to_string(i), 1, {{"INBOX"}});
            ASSERT_TRUE(tx.commit());
        }
        thread("trashed", 90, {{"INBOX", "TRASH", "Label_1"}, {"TRASH", "STARRED"}});
        // "spam" has its only message in spam, and "both-bins" below has one message in each bin.
        // Neither has a message outside, so both are missing from INBOX. "mixed" keeps one message
        // outside and therefore shows in INBOX and in TRASH.
        thread("spam", 80, {{"SPAM", "INBOX", "STARRED"}});
        thread("mixed", 70, {{"INBOX", "Label_1"}, {"TRASH"}});
        thread("both-bins", 60, {{"SPAM", "CATEGORY_SOCIAL", "INBOX"}, {"TRASH", "INBOX"}});
        thread("plain", 50, {{"INBOX", "CATEGORY_SOCIAL", "STARRED"}});

        using V = std::vector<std::string>;
        auto top = [&](std::string_view label) {
            // Five places are enough, as no list here has more than three named threads. Filler
            // that fills the remaining places is removed by its first letter, so a named thread
            // must not start with "f".
            V out = list_ids(db, label, std::nullopt, 5);
            std::erase_if(out, [](const std::string& id) { return id.starts_with("f"); });
            return out;
        };
        SCOPED_TRACE(filler);
        EXPECT_EQ(top("INBOX"), (V{"mixed", "plain"}));
        EXPECT_EQ(top("STARRED"), (V{"plain"}));
        EXPECT_EQ(top("Label_1"), (V{"mixed"}));
        EXPECT_EQ(top("CATEGORY_SOCIAL"), (V{"plain"}));
        EXPECT_EQ(top("ALL"), (V{"mixed", "plain"}));
        EXPECT_EQ(top("TRASH"), (V{"trashed", "mixed", "both-bins"}));
        EXPECT_EQ(top("SPAM"), (V{"spam", "both-bins"}));
        for (const auto* label : {"INBOX", "STARRED", "Label_1", "CATEGORY_SOCIAL", "ALL", "TRASH", "SPAM"}) {
            SCOPED_TRACE(label);
            expect_written_as_records(db, label);
        }
    }
}

// The page written straight to text is its records' text, row for row (and
// that is the tree's text, above).
void expect_written_as_records(StoreDb& db, std::string_view label) {
    const auto list = must(list_threads(db.conn(), kAccount, label, std::nullopt, 10));
    std::string want = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) want += ',';
        write_json(want, list[i]);
    }
    want += ']';
    // The opening brace stands for text the caller has already written; the array must be added
    // after it.
    std::string got = "{";
    const auto written = must(write_thread_list(db.conn(), kAccount, label, std::nullopt, 10, got));
    EXPECT_EQ(got, "{" + want);
    // The writer reports the row count and the last row's position, so a caller can form the next
    // cursor without reading the JSON back. An empty page has no last position.
    EXPECT_EQ(written.rows, list.size());
    if (list.empty()) EXPECT_EQ(written.last, std::nullopt);
    else EXPECT_EQ(written.last, (ThreadCursor{list.back().last_message_at, list.back().id}));
}

TEST(ListThreads, RowsCarryColumnsAndSortedLabels) {
    StoreDb db;
    // The first row has a NULL snippet, both participant forms and 5 as its attachment flag, which
    // must read as true. The second has participants that are not JSON, which give an empty list
    // and do not fail the read.
    db.exec(
        "INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, is_unread,"
        " is_starred, has_attachment, participants) VALUES"
        " ('me@example.com', 't1', NULL, '件名', 77, 2, 1, 0, 5,"
        "  '[{\"name\":\"自分\",\"email\":\"me@example.com\"},[\"B\",\"b@x\"]]'),"
        " ('me@example.com', 't2', 's', '', 66, 1, 0, 1, 0, 'not json')");
    // Inserted out of order to show the sorting, which goes by bytes: capitals come before small
    // letters, and "ä", which starts with a byte above ASCII, comes last.
    for (auto l : {"b", "INBOX", "a", "Z", "ä"})
        ASSERT_TRUE(db.conn().execute("INSERT INTO thread_labels VALUES (?1, 't1', ?2)", kAccount, l));
    ASSERT_TRUE(db.conn().execute("INSERT INTO thread_labels VALUES (?1, 't2', 'a')", kAccount));

    auto list = must(list_threads(db.conn(), kAccount, "a", std::nullopt, 10));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (ThreadSummary{"t1", std::nullopt, "件名", 77, 2, true, false, true,
                                      {{"自分", "me@example.com"}, {"B", "b@x"}},
                                      {"INBOX", "Z", "a", "b", "ä"}}));
    EXPECT_EQ(list[1].participants, std::vector<Participant>{});  // unreadable JSON
    EXPECT_EQ(list[1].snippet, std::optional<std::string>("s"));

    EXPECT_EQ(must(get_thread_summary(db.conn(), kAccount, "t1")), list[0]);
    // An unknown thread is a successful read with no value, not an error. The same holds for a
    // known id asked for under another account.
    EXPECT_EQ(must(get_thread_summary(db.conn(), kAccount, "missing")), std::nullopt);
    EXPECT_EQ(must(get_thread_summary(db.conn(), "x@example.com", "t1")), std::nullopt);
    EXPECT_EQ(must(list_label_ids(db.conn(), kAccount, "t2")), std::vector<std::string>{"a"});
    expect_written_as_records(db, "a");
    expect_written_as_records(db, "none");
}

// Participants are read as the JSON reader reads them, whatever the stored
// text: the common written form, escapes, other layouts, and text that is
// not a participant list (the empty list).
TEST(ListThreads, ParticipantsReadAsTheJsonReaderReadsThem) {
    using P = std::vector<Participant>;
    struct Case {
        std::string stored;
        // When this is none the expected value is not stated, and the test only asks that the
        // list, the single read and the writer agree with the JSON reader.
        std::optional<P> want;  // none: whatever participants_from_json gives
    };
    const Case cases[] = {
        {R"([{"name":"佐藤 太郎","email":"sato@example.jp"},{"name":"Bob","email":"b@x"}])",
         P{{"佐藤 太郎", "sato@example.jp"}, {"Bob", "b@x"}}},
        {"[]", P{}},
        {R"([{"name":"","email":""}])", P{{"", ""}}},
        {R"([{"name":"Say \"hi\"","email":"a\\b@x"}])", P{{"Say \"hi\"", "a\\b@x"}}},
        {R"([{"name":"\u00e9t\u00e9","email":"e@x"}])", P{{"été", "e@x"}}},
        {R"([ {"name" : "A", "email":"a@x"} ])", P{{"A", "a@x"}}},
        {R"([{"email":"a@x","name":"A"}])", P{{"A", "a@x"}}},
        {R"([{"name":"A","email":"a@x","extra":1}])", P{{"A", "a@x"}}},
        {R"([["A","a@x"]])", P{{"A", "a@x"}}},
        {R"([{"name":"A","email":"a@x","name":"B"}])", std::nullopt},  // repeated key
        {R"([{"name":"A"}])", P{}},
        {R"([{"name":"A","email":"a@x"}]x)", P{}},
        {R"([{"name":"A","email":"a@x"},])", P{}},
        {"[{\"name\":\"tab\there\",\"email\":\"a@x\"}]", P{}},      // raw control character
        {"[{\"name\":\"\xff\",\"email\":\"a@x\"}]", P{}},           // not UTF-8
        {"[{\"name\":\"\xed\xa0\x80\",\"email\":\"a@x\"}]", P{}},   // a surrogate
        {"[{\"name\":\"\xc0\xaf\",\"email\":\"a@x\"}]", P{}},       // overlong
        {R"({"name":"A","email":"a@x"})", P{}},
        {"", P{}},
    };
    StoreDb db;
    add_thread(db, {"t1", 1, {"INBOX"}});
    for (const auto& c : cases) {
        // No WHERE clause is needed, as the table holds just the one thread, whose stored text is
        // replaced for each case.
        ASSERT_TRUE(db.conn().execute("UPDATE threads SET participants = ?1", c.stored));
        // Text the reader refuses counts as the empty list, so an expected P{} covers both "[]"
        // and unreadable text.
        const P json_reader = participants_from_json(c.stored).value_or(P{});
        if (c.want) {
            EXPECT_EQ(json_reader, *c.want) << c.stored;
        }
        auto list = must(list_threads(db.conn(), kAccount, "INBOX", std::nullopt, 10));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].participants, json_reader) << c.stored;
        EXPECT_EQ(must(get_thread_summary(db.conn(), kAccount, "t1"))->participants, json_reader) << c.stored;
        expect_written_as_records(db, "INBOX");
    }
}

// Labels come with the page's rows in one statement; any id text comes back
// exactly as its own rows give it.
TEST(ListThreads, LabelIdsOfAnyTextComeBackExactly) {
    StoreDb db;
    add_thread(db, {"t1", 2, {"INBOX"}});
    add_thread(db, {"t2", 1, {"INBOX"}});
    // Quotes, brackets, commas, control characters and an empty id would expose a reader that
    // joins the ids into one text and splits it again without proper escaping. The last one is
    // given its length of 6, since otherwise the string would stop at the NUL after "nul".
    const std::vector<std::string> odd = {"x\x1fy", "say \"hi\"", "back\\slash", "ctl\x01", "日本",
                                          "[", "],", "", std::string("nul\0in", 6)};
    for (const auto& l : odd)
        ASSERT_TRUE(db.conn().execute("INSERT INTO thread_labels VALUES (?1, 't1', ?2)", kAccount, l));
    // Text that is not UTF-8 is kept byte for byte.
    ASSERT_TRUE(db.conn().execute("INSERT INTO thread_labels VALUES (?1, 't2', ?2)", kAccount, std::string("\xff\xfe")));
    auto list = must(list_threads(db.conn(), kAccount, "INBOX", std::nullopt, 10));
    ASSERT_EQ(list.size(), 2u);
    for (const auto& t : list) {
        const auto rows = must(list_label_ids(db.conn(), kAccount, t.id));
        EXPECT_EQ(t.labels, rows) << t.id;
        EXPECT_EQ(must(get_thread_summary(db.conn(), kAccount, t.id))->labels, rows);
    }
    // The nine odd ids and INBOX make ten, so none was lost, merged or split on the way.
    EXPECT_EQ(list[0].labels.size(), odd.size() + 1);
    EXPECT_EQ(list[1].labels, (std::vector<std::string>{"INBOX", "\xff\xfe"}));
    expect_written_as_records(db, "INBOX");
}

// The label's size decides the statement once per state of the data: pages
// read without a write in between count nothing, and a write on this or
// another connection is seen by the next page.
TEST(ListThreads, LabelSizeCountedOncePerChangeOfTheData) {
    StoreDb db;
    // These ten threads are dated from 5000 up, and the later batch ends at 2099, so the two
    // groups never share a date.
    for (int i = 0; i < 10; ++i) add_thread(db, {"s" + std::to_string(i), 5000 + i, {"GROWING"}});
    std::vector<std::string> counts;
    sqlite3_trace_v2(
        db.conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
            std::string_view sql = static_cast<const char*>(x);
            if (sql.starts_with("SELECT COUNT(*)")) static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);
            return 0;
        },
        &counts);
    // The limit of 5000 is above the 2110 threads the label reaches, so the size of the page is
    // the size of the whole label.
    auto listed = [&] { return list_ids(db, "GROWING", std::nullopt, 5000).size(); };
    EXPECT_EQ(listed(), 10u);
    EXPECT_EQ(listed(), 10u);
    EXPECT_EQ(counts.size(), 1u);
    {
        // Past the sparse bound on the same connection: the walk answers.
        auto tx = must(Transaction::immediate(db.conn()));
        for (int i = 0; i < 2100; ++i) add_thread(db, {"b" + std::to_string(i), i, {"GROWING"}});
        // The whole batch becomes one committed change, and so the two listings after it add a
        // single count between them.
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(listed(), 2110u);
    EXPECT_EQ(listed(), 2110u);
    EXPECT_EQ(counts.size(), 2u);
    // Another connection takes most of them away.
    {
        auto other = must(db.pool().get());
        // Only the label rows of the "b" threads go; the ten "s" threads remain, and the label is
        // sparse again. A count kept from before this delete would be stale although this
        // connection wrote nothing.
        ASSERT_TRUE(other->execute("DELETE FROM thread_labels WHERE thread_id LIKE 'b%'"));
    }
    EXPECT_EQ(listed(), 10u);
    EXPECT_EQ(listed(), 10u);
    EXPECT_EQ(counts.size(), 3u);
    // Tracing is switched off before the vector goes, because the connection would otherwise keep
    // a pointer to it.
    sqlite3_trace_v2(db.conn().raw(), 0, nullptr, nullptr);
}

TEST(ListThreads, NullSubjectOrParticipantsFailsTheRead) {
    for (const char* column : {"subject", "participants"}) {
        StoreDb db;
        add_thread(db, {"t1", 1, {"INBOX"}});
        // The column name is joined into the SQL since SQLite can bind values but not identifiers.
        // Both columns must hold text, unlike snippet, whose NULL is a normal value.
        db.exec(std::string("UPDATE threads SET ") + column + " = NULL");
        auto r = list_threads(db.conn(), kAccount, "INBOX", std::nullopt, 10);
        ASSERT_FALSE(r) << column;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
        EXPECT_FALSE(get_thread_summary(db.conn(), kAccount, "t1")) << column;
        std::string out;
        EXPECT_FALSE(write_thread_list(db.conn(), kAccount, "INBOX", std::nullopt, 10, out)) << column;
    }
}

TEST(ListThreads, EqualTimestampsOnAPageBoundary) {
    StoreDb db;
    add_thread(db, {"a", 200, {"INBOX"}});
    add_thread(db, {"b", 100, {"INBOX"}});
    add_thread(db, {"c", 100, {"INBOX"}});
    add_thread(db, {"d", 50, {"INBOX"}});

    using V = std::vector<std::string>;
    auto first = must(list_threads(db.conn(), kAccount, "INBOX", std::nullopt, 2));
    ASSERT_EQ(ids(first), (V{"a", "b"}));
    // "b" and "c" share the date 100 and the page ends between them. The cursor (100, "b") admits
    // older threads and also those of date 100 with a greater id, so the next page starts at "c".
    const ThreadCursor after{first.back().last_message_at, first.back().id};
    EXPECT_EQ(list_ids(db, "INBOX", ThreadListCursor{after}, 2), (V{"c", "d"}));
    // The bare integer form only admits strictly older threads: "c" is skipped.
    EXPECT_EQ(list_ids(db, "INBOX", ThreadListCursor{std::int64_t{100}}, 2), (V{"d"}));
}

// Deterministic dates with many ties, so pages split runs of equal dates.
std::int64_t date_of(int i) { return 1'700'000'000'000 - (i / 7) * 1000; }

void fill_many(StoreDb& db, int n) {
    auto tx = must(Transaction::immediate(db.conn()));
    for (int i = 0; i < n; ++i) {
        char id[16];
        // 7919 is prime, so for any n that is not a multiple of it each i gets its own id. With n
        // = 500, i = 1 gives "t00419" and i = 2 gives "t00338".
        std::snprintf(id, sizeof id, "t%05d", (i * 7919) % n);  // ids not in date order
        std::vector<std::string> labels = {"INBOX"};
        if (i % 3 == 0) labels.push_back("CATEGORY_SOCIAL");
        // This replaces the labels and does not add to them, so it has to come last: thread 15, a
        // multiple of both 3 and 5, has Label_1 only.
        if (i % 5 == 0) labels = {"Label_1"};
        add_thread(db, {id, date_of(i), labels});
        // Each eleventh thread has its only message in trash while its thread labels stay as they
        // were, so ALL must leave it out.
        add_messages(db, id, {i % 11 == 0 ? std::vector<std::string>{"TRASH"} : labels});
    }
    ASSERT_TRUE(tx.commit());
}

TEST(ListThreads, KeysetPagingWalksEveryThreadOnce) {
    StoreDb db;
    fill_many(db, 500);
    for (const char* label : {"INBOX", "ALL", "CATEGORY_SOCIAL", "Label_1"}) {
        // The limit is far above the 500 threads, so one read gives the full list that the pages
        // are compared with.
        auto expected = must(list_threads(db.conn(), kAccount, label, std::nullopt, 10'000));
        // Negating the date turns newest first into an ascending order, so one tuple comparison
        // covers both the date and the id tie-break.
        ASSERT_TRUE(std::is_sorted(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
            return std::tuple(-x.last_message_at, x.id) < std::tuple(-y.last_message_at, y.id);
        }));
        std::vector<ThreadSummary> walked;
        std::optional<ThreadListCursor> cursor;
        while (true) {
            // Thirteen is not a multiple of seven, so page ends fall inside runs of equal dates.
            // ALL, for one, has 454 threads, the 46 multiples of 11 being in trash: 34 full pages
            // and a last one of 12.
            auto page = must(list_threads(db.conn(), kAccount, label, cursor, 13));
            walked.insert(walked.end(), page.begin(), page.end());
            if (page.size() < 13) break;
            // Reached only after a full page, so there is always a last row to take the position
            // from.
            cursor = ThreadCursor{page.back().last_message_at, page.back().id};
        }
        EXPECT_EQ(walked, expected) << label;
        // Guards the fixture: a label with few threads would fit in a page or two and hardly test
        // the cursor.
        EXPECT_GT(expected.size(), 30u) << label;
    }
}

// ---- query plans ------------------------------------------------------------

// Records the text of every list query the connection runs.
int record_list_sql(unsigned, void* ctx, void*, void* x) {
    std::string_view sql = static_cast<const char*>(x);
    // The prefix keeps out the label count and the EXPLAIN statements that run while tracing is
    // on, so one list call leaves one entry.
    if (sql.starts_with("SELECT t.id")) static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql);
    return 0;
}

// Counts the label rows directly and without list_threads, so the check of the fixture does not
// rest on the code under test.
std::int64_t labelled_count(StoreDb& db, const std::string& label) {
    auto st = must(db.conn().prepare("SELECT COUNT(*) FROM thread_labels WHERE account_id = ?1 AND label_id = ?2"));
    EXPECT_TRUE(st.bind_all(std::string(kAccount), label));
    // COUNT(*) gives a row even when nothing matches, so a step without a row is a failure here.
    EXPECT_TRUE(must(st.step()));
    return must(st.int64(0));
}

bool any_line(const std::vector<std::string>& plan, std::string_view prefix) {
    return std::any_of(plan.begin(), plan.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A page of 50 from thousands of threads never scans threads. A label on many
// threads (and ALL) walks the recency index newest first and stops after the
// page; a sparse label seeks its own index rows and sorts only those, which
// are bounded by the sparse threshold.
TEST(ListThreads, PagesOfFiftyUseTheIndexes) {
    StoreDb db;
    fill_many(db, 4000);
    // The test's own copy of the threshold, which has to move together with the one list_threads
    // uses.
    constexpr std::int64_t kSparseBound = 2000;
    struct Case {
        const char* label;
        bool sparse;
    };
    // Of the 4000 threads, INBOX is on 3200, CATEGORY_SOCIAL on 1067 and Label_1 on 800, which
    // puts INBOX alone above the bound of 2000. ALL is no stored label and always counts as dense.
    const Case cases[] = {{"ALL", false}, {"INBOX", false}, {"CATEGORY_SOCIAL", true}, {"Label_1", true}};
    std::vector<std::string> seen;
    sqlite3_trace_v2(db.conn().raw(), SQLITE_TRACE_STMT, record_list_sql, &seen);
    // No cursor, the pair and the bare date can each lead to a different statement. The date lies
    // about 700 threads in, which leaves enough older ones for a full page in each case.
    const std::optional<ThreadListCursor> cursors[] = {
        std::nullopt, ThreadCursor{date_of(700), "t00100"}, std::int64_t{date_of(700)}};
    for (const auto& c : cases) {
        const std::string label = c.label;
        if (label != "ALL") {
            // The fixture keeps each case on its side of the threshold.
            const auto n = labelled_count(db, label);
            if (c.sparse) {
                // A label needs more rows than the page size for the page to fill.
                ASSERT_GT(n, 50);
                ASSERT_LE(n, kSparseBound) << label;
            } else {
                ASSERT_GT(n, kSparseBound) << label;
            }
        }
        for (const auto& cursor : cursors) {
            // Cleared for each call, so that the first entry is the statement just run and not one
            // from an earlier cursor.
            seen.clear();
            auto page = must(list_threads(db.conn(), kAccount, label, cursor, 50));
            EXPECT_EQ(page.size(), 50u) << label;
            ASSERT_EQ(seen.size(), 1u);
            // Bind the label the call used; the plan depends on it only through ?5.
            // Statements without a cursor have fewer parameters.
            auto st = must(db.conn().prepare("EXPLAIN QUERY PLAN " + seen.front()));
            const int params = sqlite3_bind_parameter_count(st.raw());
            auto bind = [&](int i, const auto& v) {
                // Binding an index the statement does not have is an error in SQLite, so the
                // values are offered for all five and those beyond its parameters are skipped.
                if (i <= params) {
                    EXPECT_TRUE(st.bind(i, v)) << i;
                }
            };
            bind(1, std::string(kAccount));
            bind(2, std::int64_t{50});
            bind(3, std::int64_t{1'699'999'000'000});
            bind(4, std::string("t00100"));
            bind(5, label);
            // Column 3 of EXPLAIN QUERY PLAN holds the readable description of each step, which
            // the checks below match by its beginning.
            std::vector<std::string> plan;
            while (must(st.step())) plan.push_back(st.text_or(3));
            std::string all;
            for (const auto& line : plan) all += line + "\n";
            SCOPED_TRACE(label + std::string("\n") + all);

            for (const auto& line : plan) EXPECT_FALSE(line.starts_with("SCAN")) << line;
            if (c.sparse) {
                // Found and sorted in covering indexes; only the page's rows are read.
                EXPECT_TRUE(any_line(
                    plan, "SEARCH l USING COVERING INDEX idx_thread_labels_label_thread (account_id=? AND label_id=?)"))
                    << "a sparse label starts from its own rows";
                EXPECT_TRUE(any_line(plan, "SEARCH s USING COVERING INDEX idx_threads_id_recent (account_id=? AND id=?"));
                EXPECT_TRUE(any_line(plan, "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"));
                // This text is also the beginning of a line that names idx_threads_recent_id, so a
                // walk over either index fails the check.
                EXPECT_FALSE(any_line(plan, "SEARCH t USING INDEX idx_threads_recent"));
            } else {
                EXPECT_TRUE(any_line(plan, "SEARCH t USING INDEX idx_threads_recent_id (account_id=?"))
                    << "a dense label walks the recency index";
                // Walking newest first with the id tie-break in the index, the
                // page ends the walk and nothing is sorted.
                EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos);
                if (cursor) {
                    EXPECT_NE(all.find("last_message_at<?"), std::string::npos) << "the cursor seeks into the index";
                }
            }
        }
    }
    sqlite3_trace_v2(db.conn().raw(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace core::store::threads
