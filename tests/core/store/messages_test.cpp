/*
 * Exercises the message store against a database that each test builds for itself. Rows go in as
 * plain INSERT statements through the Store fixture, so a test decides exactly which messages are
 * full, dated or labelled before it calls the function it checks. Where a test needs fetched mail,
 * parsed_with builds it and the full upsert writes it over a row that message() inserted earlier.
 * Results are read back through the store's own readers, with direct SQL where an index has to be
 * checked. The last test uses no database and writes files below a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "core/store/messages.h"
#include "core/store/messages_internal.h"
#include "core/fs/quarantine.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::messages {
namespace {

namespace fs = std::filesystem;
using core::mime::parse::ParsedAttachment;
using core::mime::parse::ParsedMessage;

constexpr const char* kMe = "me@example.com";

// The two helpers are independent: message() adds no thread row and thread() adds no message.
// Listing a thread's messages works without a thread row, but the subject and inbox lookups read
// threads, so their tests call both.
struct Store : testing::StoreDb {
    // Bound while the members are initialized, which works because the StoreDb base is complete by
    // then.
    Connection& c = conn();

    void message(const std::string& id, const std::string& thread, std::int64_t date, bool full,
                 std::optional<std::string> from_email = "a@example.com",
                 std::optional<std::string> from_name = std::nullopt) {
        // A failed ASSERT in a helper returns from the helper and not from the test, so the test
        // goes on with the row missing. The fixed snippet lets a later check tell a kept value
        // from a replaced one.
        ASSERT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, from_name, "
                              "fetched_full, snippet, subject) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'stored snippet', 's')",
                              kMe, id, thread, date, from_email, from_name, full ? 1 : 0));
    }
    void thread(const std::string& id, std::int64_t last, bool inbox) {
        ASSERT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                              "VALUES (?1, ?2, '件名', ?3, '[]')",
                              kMe, id, last));
        // Being in the inbox is a row in thread_labels, not a column of threads, so without this
        // insert the thread exists but counts as archived.
        if (inbox) {
            ASSERT_TRUE(c.execute("INSERT INTO thread_labels VALUES (?1, ?2, 'INBOX')", kMe, id));
        }
    }
};

// Turns each key into one attachment in the given order, so "A" becomes the file "A.pdf" of size
// 10, and an empty list gives a message without attachments. Sender and subject differ from what
// message() stores, which makes an overwrite visible.
ParsedMessage parsed_with(std::vector<std::string> attachment_keys) {
    ParsedMessage p;
    p.from = {"山田 太郎", "taro@example.jp"};
    p.to = {{"", "me@example.com"}};
    p.reply_to = {{"Desk", "desk@example.jp"}};
    p.subject = "会議の件";
    p.message_id = "<m1@example.jp>";
    p.text = "本文";
    for (const auto& k : attachment_keys) {
        ParsedAttachment a;
        a.key = k;
        a.filename = k + ".pdf";
        a.mime_type = "application/pdf";
        a.size = 10;
        p.attachments.push_back(a);
    }
    return p;
}

TEST(Messages, ThreadMessagesInDateThenIdOrderWithFlags) {
    Store s;
    // Inserted in the opposite order to the expected one: m2 and m1 share date 100, so the id
    // decides, and m0 has the lowest id but the latest date and comes last. The message in t2 is
    // the oldest and would lead the list if the thread filter were lost.
    s.message("m2", "t", 100, true);
    s.message("m1", "t", 100, true);
    s.message("m0", "t", 200, false);
    s.message("other", "t2", 50, true);
    ASSERT_TRUE(s.c.execute("INSERT INTO message_labels VALUES (?1, 'm1', 'UNREAD'), (?1, 'm1', 'DRAFT'), "
                            "(?1, 'm2', 'STARRED')",
                            kMe));
    auto list = list_thread_messages(s.c, kMe, "t").value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "m1");
    EXPECT_EQ(list[1].id, "m2");
    EXPECT_EQ(list[2].id, "m0");
    EXPECT_TRUE(list[0].is_unread && list[0].is_draft && !list[0].is_starred);
    EXPECT_TRUE(list[1].is_starred && !list[1].is_unread);
    EXPECT_FALSE(list[0].reply_to.has_value());  // never fully fetched through the upsert
    EXPECT_FALSE(list[2].fetched_full);
}

TEST(Messages, FullUpsertKeepsCachedPathsOfAttachmentsSeenAgain) {
    Store s;
    s.message("m1", "t", 100, false);
    // The row was stored with date 100 and the upsert passes 999, so a date taken from the
    // argument would show up below.
    ASSERT_TRUE(upsert_full_message(s.c, kMe, "t", "m1", parsed_with({"A", "B"}), std::nullopt, 999));
    ASSERT_TRUE(set_attachment_path(s.c, kMe, "m1", "A", "/cache/a"));
    ASSERT_TRUE(set_attachment_path(s.c, kMe, "m1", "B", "/cache/b"));
    // Replaces the attachment list: A is dropped, C arrives without a path, and B has to carry its
    // path over from the row stored before.
    ASSERT_TRUE(upsert_full_message(s.c, kMe, "t", "m1", parsed_with({"B", "C"}), "new snippet", 999));

    auto atts = list_attachments(s.c, kMe, "m1").value();
    ASSERT_EQ(atts.size(), 2u);
    EXPECT_EQ(atts[0].attachment_id, "B");
    EXPECT_EQ(atts[0].local_path, "/cache/b");
    EXPECT_EQ(atts[1].attachment_id, "C");
    EXPECT_EQ(atts[1].local_path, std::nullopt);

    auto msgs = list_thread_messages(s.c, kMe, "t").value();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    EXPECT_TRUE(m.fetched_full);
    EXPECT_EQ(m.internal_date, 100);  // the stored date stays
    EXPECT_EQ(m.snippet, "new snippet");
    EXPECT_EQ(m.from.name, "山田 太郎");
    EXPECT_EQ(m.subject, "会議の件");
    ASSERT_TRUE(m.reply_to.has_value());
    EXPECT_EQ(m.reply_to->at(0).email, "desk@example.jp");
    EXPECT_EQ(m.body_text, "本文");
    // The full-text index follows the row.
    auto st = s.c.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"会議の\"'").value();
    // An aggregate query yields one row even when nothing matches, so this step succeeds either
    // way and the count on the next line is the real check. The phrase has three characters, the
    // shortest a trigram index can match.
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.int64(0).value(), 1);
}

TEST(Messages, AbsentSnippetKeepsTheStoredOne) {
    Store s;
    s.message("m1", "t", 100, false);
    ASSERT_TRUE(upsert_full_message(s.c, kMe, "t", "m1", parsed_with({}), std::nullopt, 100));
    EXPECT_EQ(list_thread_messages(s.c, kMe, "t").value()[0].snippet, "stored snippet");
}

TEST(Messages, AttachmentRowDefaultsAndJson) {
    Store s;
    EXPECT_TRUE(list_attachments(s.c, kMe, "none").value().empty());
    // Sets just the key columns, leaving file name, type and size NULL, so the values read back
    // below are the fallbacks for missing data.
    ASSERT_TRUE(s.c.execute("INSERT INTO attachments (account_id, message_id, attachment_id) VALUES (?1, 'm', 'x')",
                            kMe));
    auto a = get_attachment(s.c, kMe, "m", "x").value();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->filename, "attachment");
    EXPECT_EQ(a->mime_type, "application/octet-stream");
    EXPECT_EQ(a->size, 0);
    nlohmann::ordered_json j = *a;
    // The ordered JSON type keeps insertion order, so comparing the dumped text fixes the order of
    // the keys as well as their values. A missing content id is written as null instead of being
    // left out.
    EXPECT_EQ(j.dump(),
              R"({"attachmentId":"x","filename":"attachment","mimeType":"application/octet-stream","size":0,)"
              R"("contentId":null,"isInline":false,"availableOffline":false})");
    // A missing attachment is an empty optional inside a successful result, not an error. Storing
    // a path for one also reports success.
    EXPECT_FALSE(get_attachment(s.c, kMe, "m", "absent").value());
    EXPECT_TRUE(set_attachment_path(s.c, kMe, "m", "absent", "/x"));
}

TEST(Messages, ImagePermissionPerSender) {
    Store s;
    s.message("m1", "t", 1, true, "  News@Example.COM ");
    s.message("blank", "t", 1, true, "   ");
    s.message("wide-blank", "t", 1, true, "\u3000\u00a0");
    s.message("wide", "t", 1, true, "\u3000Wide@Example.org\u3000");
    s.message("null", "t", 1, true, std::nullopt);
    EXPECT_FALSE(images_allowed(s.c, kMe, "news@example.com").value());
    ASSERT_TRUE(allow_images(s.c, kMe, "m1"));
    EXPECT_TRUE(images_allowed(s.c, kMe, "news@example.com").value());
    EXPECT_TRUE(images_allowed(s.c, kMe, " NEWS@example.com").value());
    EXPECT_FALSE(images_allowed(s.c, "other@example.com", "news@example.com").value());
    // The key alone is not enough: with the text "true" stored under it the sender still counts as
    // not allowed.
    ASSERT_TRUE(set_kv(s.c, images_key(kMe, "x@example.com"), "true"));
    EXPECT_FALSE(images_allowed(s.c, kMe, "x@example.com").value());
    ASSERT_TRUE(allow_images(s.c, kMe, "wide"));
    EXPECT_TRUE(images_allowed(s.c, kMe, "wide@example.org").value());
    // Three ways to have no sender: ASCII spaces, a full-width plus a no-break space, and NULL.
    // They end in the same error, while a message that does not exist gives the no-rows error
    // checked after the loop.
    for (const char* id : {"blank", "wide-blank", "null"}) {
        auto r = allow_images(s.c, kMe, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "invariant: 送信元アドレスがありません");
    }
    auto missing = allow_images(s.c, kMe, "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_rows_for_testing());
}

TEST(Messages, ThreadLookups) {
    Store s;
    s.thread("t", 1, true);
    s.message("m1", "t", 1, true);
    EXPECT_EQ(thread_subject(s.c, kMe, "t").value(), "件名");
    auto missing = thread_subject(s.c, kMe, "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "io: thread not found");
    // One message without its full content is enough to make the thread need a fetch, and a thread
    // with no messages needs none.
    EXPECT_FALSE(thread_needs_full(s.c, kMe, "t").value());
    s.message("m2", "t", 2, false);
    EXPECT_TRUE(thread_needs_full(s.c, kMe, "t").value());
    EXPECT_FALSE(thread_needs_full(s.c, kMe, "empty").value());
}

TEST(Messages, RecentInboxThreadsLimitAppliesBeforeTheFilter) {
    Store s;
    for (int i = 0; i < 5; ++i) {
        std::string t = "t" + std::to_string(i);
        s.thread(t, 100 + i, true);
        s.message("m" + std::to_string(i), t, 100 + i, true);
    }
    s.thread("old", 1, true);
    s.message("mold", "old", 1, false);
    s.thread("archived", 500, false);
    s.message("march", "archived", 500, false);
    // The five newest inbox threads, t4 down to t0, are complete, so a limit of 5 finds nothing
    // although "old" is incomplete in sixth place. A limit of 6 reaches it. The archived thread is
    // newest of all but takes up no place.
    EXPECT_TRUE(recent_inbox_threads_needing_full(s.c, kMe, 5).value().empty());
    EXPECT_EQ(recent_inbox_threads_needing_full(s.c, kMe, 6).value(), std::vector<std::string>{"old"});
    // Makes t3 incomplete without moving it: the order comes from the thread's own time, 103, and
    // not from this message's date of 90.
    s.message("m3b", "t3", 90, false);
    EXPECT_EQ(recent_inbox_threads_needing_full(s.c, kMe, 30).value(), (std::vector<std::string>{"t3", "old"}));
}

TEST(Messages, SuggestContacts) {
    Store s;
    // Contacts are grouped by address and sorted by their latest message: new at 30, yamada at 20,
    // old at 10 from its messages dated 10 and 5. The message with an empty address is dated 40
    // and would come first if it were not left out.
    s.message("1", "t", 10, true, "old@example.com", "Old Friend");
    s.message("2", "t", 30, true, "new@example.com", std::nullopt);
    s.message("3", "t", 20, true, "yamada@example.jp", "山田");
    s.message("4", "t", 40, true, "", "Nobody");
    s.message("5", "t", 5, true, "old@example.com", "");
    struct Case {
        std::string query;
        std::vector<std::string> emails;
    };
    const Case cases[] = {
        {"", {"new@example.com", "yamada@example.jp", "old@example.com"}},
        {"   ", {"new@example.com", "yamada@example.jp", "old@example.com"}},
        // An IME's full-width space, a no-break space: white space too.
        {"\u3000", {"new@example.com", "yamada@example.jp", "old@example.com"}},
        {"\u3000山田\u3000", {"yamada@example.jp"}},
        {"\u00a0friend\u2009", {"old@example.com"}},
        {"_", {"new@example.com", "yamada@example.jp", "old@example.com"}},
        {"FRIEND", {"old@example.com"}},
        {"山田", {"yamada@example.jp"}},
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        auto got = suggest_contacts(s.c, kMe, c.query, 20).value();
        std::vector<std::string> emails;
        for (const auto& p : got) emails.push_back(p.email);
        EXPECT_EQ(emails, c.emails) << c.query;
    }
    auto all = suggest_contacts(s.c, kMe, "", 20).value();
    EXPECT_EQ(all[0].name, "new@example.com");  // no name at all: the address
    EXPECT_EQ(all[2].name, "Old Friend");       // MAX over the group
    EXPECT_EQ(suggest_contacts(s.c, kMe, "", 1).value().size(), 1u);
}

TEST(Messages, ParseListIsLenient) {
    // NULL, broken JSON and JSON that is not an array give an empty list instead of an error.
    // Inside an array an entry may be an object or a [name, email] pair, and both forms can be
    // mixed.
    EXPECT_TRUE(parse_list(std::nullopt).empty());
    EXPECT_TRUE(parse_list("not json").empty());
    EXPECT_TRUE(parse_list("{\"name\":\"a\"}").empty());
    auto l = parse_list(R"([{"name":"A","email":"a@x"},["B","b@x"]])");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].email, "b@x");
}

TEST(Messages, WriteAttachmentBytesCommitsAMarkedFile) {
    test::TempDir tmp;
    // Resolves links in the temporary path first, so the cache directory handed to the writer has
    // none above it.
    auto cache = fs::canonical(tmp.path()) / "cache";
    std::vector<unsigned char> bytes(100'000, 0x5a);
    fs::path path;
    {
        auto w = write_attachment_bytes(cache, kMe, "m1", "請求書.pdf", bytes);
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_TRUE(w->committed_for_testing());
        // Copied out because the returned object ends with this block. The checks after it show
        // that a committed file outlives the object.
        path = w->path();
    }
    EXPECT_EQ(fs::file_size(path), bytes.size());
    char buf[256];
    // The call returns the attribute's length, or -1 when there is none, so a positive result
    // means the mark is present and not empty.
    EXPECT_GT(::getxattr(path.c_str(), core::fs::quarantine::kAttributeName, buf, sizeof buf), 0);
    EXPECT_TRUE(path.filename().string().ends_with("-請求書.pdf"));

    // One byte over the limit of 25 * 1024 * 1024 = 26214400. The refusal comes before the
    // message's directory is created, as the last check shows.
    std::vector<unsigned char> too_big(26'214'401);
    auto r = write_attachment_bytes(cache, kMe, "m2", "big.bin", too_big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io: 添付がサイズ上限を超えています（最大25MiB）");
    EXPECT_FALSE(fs::exists(cache / "attachments" / kMe / "m2"));
}

}  // namespace
}  // namespace core::store::messages
