// The authoritative full re-synchronisation against the fake: stale threads
// and messages deleted with what hangs off them, spam and trash kept, threads
// that vanish during the fetch, page-token faults, an empty mailbox, labels
// gone on Gmail, cursors of look-alike accounts, the attachment flags of
// threads known from metadata alone, and open operations over the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/store/accounts.h"
#include "core/sync/full_sync.h"
#include "core/sync/full_sync_internal.h"
#include "core/sync/initial.h"
#include "core/sync/queue_fixture.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_fixture.h"

namespace {

using namespace sync_test;
using test::fake_google::ListingToken;
namespace initial = core::sync::initial;

class FullResync : public SyncFixture {
protected:
    initial::Result<std::size_t> resync() {
        return initial::sync_full_authoritative(client(), *pool, kAccount, clock);
    }
    void first_sync() {
        const auto r = initial::sync_initial(client(), *pool, kAccount, clock);
        ASSERT_TRUE(r) << r.error().text();
    }
    std::string reply_in(const std::string& thread) {
        return gmail.add_message(std::string(kAccount),
                                 "From: R <r@example.org>\r\nSubject: Re\r\nContent-Type: text/plain\r\n\r\nRe\r\n",
                                 {"INBOX"}, thread);
    }
    void add_attachment_row(const std::string& message, bool is_inline = false) const {
        auto c = conn();
        ASSERT_TRUE(c->execute("INSERT INTO attachments (account_id, message_id, attachment_id, filename, mime_type,"
                               " size, is_inline) VALUES (?1, ?2, 'att-1', 'a.pdf', 'application/pdf', 10, ?3)",
                               kAccount, message, is_inline));
    }
    std::int64_t count(const std::string& sql) const { return scalar(sql); }
    // The store's rows that hang off the account's messages and threads.
    std::vector<std::string> hanging_rows() const {
        auto rows = column("SELECT 'a|' || message_id FROM attachments WHERE account_id = ?1");
        for (auto& r : column("SELECT 'm|' || message_id || '|' || label_id FROM message_labels WHERE account_id = ?1"))
            rows.push_back(r);
        for (auto& r : column("SELECT 't|' || thread_id || '|' || label_id FROM thread_labels WHERE account_id = ?1"))
            rows.push_back(r);
        return rows;
    }
};

TEST_F(FullResync, StaleRecordsGoWithTheirRowsWhileSpamAndTrashAreKept) {
    const auto kept = add_threads(1)[0];
    const auto shrinking = add_threads(1)[0];
    const auto gone_reply = reply_in(shrinking);
    const auto gone = add_threads(1)[0];
    first_sync();
    add_attachment_row(gone);
    add_attachment_row(gone_reply);
    const auto spam = add_threads(1, {"SPAM"})[0];
    const auto trash = add_threads(1, {"TRASH", "UNREAD"})[0];
    gmail.delete_message(std::string(kAccount), gone);
    gmail.delete_message(std::string(kAccount), gone_reply);
    gmail.clear_log();

    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(stored_threads(), sorted({kept, shrinking, spam, trash}));
    EXPECT_EQ(column("SELECT id FROM messages WHERE account_id = ?1"), sorted({kept, shrinking, spam, trash}));
    for (const auto& row : hanging_rows()) {
        EXPECT_EQ(row.find(gone), std::string::npos) << row;
        EXPECT_EQ(row.find(gone_reply), std::string::npos) << row;
    }
    EXPECT_EQ(threads_labelled("SPAM"), std::vector<std::string>{spam});
    EXPECT_EQ(threads_labelled("TRASH"), std::vector<std::string>{trash});
    EXPECT_EQ(scalar("SELECT message_count FROM threads WHERE account_id = ?1 AND id = '" + shrinking + "'"), 1);
    // One complete listing with spam and trash, 500 a page.
    for (const auto& req : gmail.requests())
        if (req.operation == "threads.list") {
            EXPECT_EQ(req.query, (test::fake_google::QueryPairs{{"maxResults", "500"}, {"includeSpamTrash", "true"}}));
        }
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    EXPECT_EQ(history_id(), static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))));
}

TEST_F(FullResync, AThreadThatVanishesDuringTheFetchIsStaleAndNotCounted) {
    const auto ids = add_threads(3);
    first_sync();
    // Changed, so fetched again; gone by the time it is asked for.
    gmail.relabel_message(std::string(kAccount), ids[1], {"STARRED"}, {});
    gmail.inject(GmailFault(GmailFault::NotFound, -1, "threads.get", ids[1]));
    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(stored_threads(), sorted({ids[0], ids[2]}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND id = '" + ids[1] + "'"), 0);
}

TEST_F(FullResync, AThreadRefusedForGoodHoldsNoRunAndIsFetchedAgainLater) {
    const auto ids = add_threads(3);
    first_sync();
    gmail.add_message(std::string(kAccount), "From: n@example.org\r\nSubject: New\r\n\r\nNew\r\n", {"INBOX"});
    // Changed, so every full fetch asks for it again.
    gmail.relabel_message(std::string(kAccount), ids[1], {"STARRED"}, {});
    gmail.inject(GmailFault(GmailFault::BadRequest, -1, "threads.get", ids[1]));
    // Each run commits with the rest stored; Gmail still lists the thread,
    // so it stays as stored rather than being deleted as stale. Its count
    // survives each run (owed to the history scope in between), so the
    // give-up count's run leaves only the memory of the give-up.
    for (int run = 1; run <= static_cast<int>(initial::kGiveUpAttempts); ++run) {
        SCOPED_TRACE(run);
        const auto r = resync();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, 4u);
        EXPECT_EQ(stored_threads().size(), 4u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND thread_id = '" + ids[1] + "'"), 1);
        EXPECT_EQ(count("SELECT is_starred FROM threads WHERE account_id = ?1 AND id = '" + ids[1] + "'"), 0);
        const std::string owed = run < static_cast<int>(initial::kGiveUpAttempts)
                                     ? "history|" + ids[1] + "|" + std::to_string(run)
                                     : "given-up|" + ids[1] + "|1";
        EXPECT_EQ(retry_rows(), std::vector<std::string>{owed});
    }
    // Refused again: given up at once.
    auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"given-up|" + ids[1] + "|2"});
    // Served again: the next full re-synchronisation stores it, and the
    // memory goes.
    gmail.clear_faults();
    r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 4u);
    EXPECT_EQ(count("SELECT is_starred FROM threads WHERE account_id = ?1 AND id = '" + ids[1] + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_retry_threads WHERE account_id = ?1"), 0);
}

TEST_F(FullResync, BadPageTokensStoreNothing) {
    for (const auto token : {ListingToken::Empty, ListingToken::Repeated}) {
        SCOPED_TRACE(static_cast<int>(token));
        add_threads(2);
        gmail.set_listing_token(std::string(kAccount), token);
        const auto r = resync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Gmail returned an invalid full-sync page token");
        EXPECT_EQ(stored_threads(), std::vector<std::string>{});
        EXPECT_EQ(history_id(), std::nullopt);
        EXPECT_EQ(retry_rows(), std::vector<std::string>{});
        EXPECT_EQ(gmail.count("threads.get"), 0u);
    }
}

TEST_F(FullResync, AnEmptyMailboxEndsEmpty) {
    const auto ids = add_threads(2);
    first_sync();
    for (const auto& id : ids) gmail.delete_message(std::string(kAccount), id);
    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = ?1"), 0);
    EXPECT_EQ(hanging_rows(), std::vector<std::string>{});
}

TEST_F(FullResync, EveryLabelEndsFullyPagedAndAGoneLabelLosesRowAndCursor) {
    const auto work = gmail.add_label(std::string(kAccount), "Work");
    add_threads(60);
    add_threads(2, {work});
    first_sync();
    {
        auto c = conn();
        ASSERT_TRUE(c->execute("INSERT INTO labels (account_id, id, name, type) VALUES (?1, 'Label_old', 'Old', 'user')",
                               kAccount));
        ASSERT_TRUE(core::store::set_kv(*c, initial::cursor_key(kAccount, "Label_old"), "tok"));
        ASSERT_TRUE(core::store::set_kv(*c, initial::cursor_key(kAccount, work), "tok"));
    }
    ASSERT_TRUE(cursor("INBOX") && !cursor("INBOX")->empty());
    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 62u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM labels WHERE account_id = ?1 AND id = 'Label_old'"), 0);
    EXPECT_EQ(cursor("Label_old"), std::nullopt);

    gmail.clear_log();
    for (const auto& label : column("SELECT id FROM labels WHERE account_id = ?1")) {
        EXPECT_EQ(cursor(label), "") << label;
        const auto more = initial::fetch_more(client(), *pool, kAccount, label, false, clock);
        ASSERT_TRUE(more) << more.error().text();
        EXPECT_EQ(*more, 0u) << label;
    }
    for (const char* label : {"ALL", "INBOX"}) {
        const auto more = initial::fetch_more(client(), *pool, kAccount, label, false, clock);
        ASSERT_TRUE(more) << more.error().text();
        EXPECT_EQ(*more, 0u) << label;
    }
    EXPECT_EQ(gmail_requests(), 0u);
}

// "_" would be a wildcard in LIKE, and the two accounts differ there alone.
TEST_F(FullResync, CursorsOfALookAlikeAccountStay) {
    auto c = conn();
    for (const char* account : {"a_b@x.test", "aXb@x.test"}) {
        ASSERT_TRUE(core::store::accounts::upsert_account(*c, account));
        ASSERT_TRUE(core::store::set_kv(*c, initial::cursor_key(account, "Label_1"), "tok"));
        ASSERT_TRUE(core::store::set_kv(*c, initial::cursor_key(account, "INBOX"), "tok"));
    }
    ASSERT_TRUE(core::store::set_kv(*c, "cursor:a_b@x.test.au:INBOX", "other"));
    {
        auto tx = must(core::store::Transaction::immediate(*c));
        ASSERT_TRUE(initial::reset_account_cursors(tx, "a_b@x.test", {"Label_2"}));
        ASSERT_TRUE(tx.commit());
    }
    auto st = must(c->prepare("SELECT key || '=' || value FROM kv WHERE key LIKE 'cursor:%' ORDER BY key"));
    std::vector<std::string> kv;
    while (must(st.step())) kv.push_back(st.text_or(0));
    EXPECT_EQ(kv, (std::vector<std::string>{"cursor:aXb@x.test:INBOX=tok", "cursor:aXb@x.test:Label_1=tok",
                                            "cursor:a_b@x.test.au:INBOX=other", "cursor:a_b@x.test:ALL=",
                                            "cursor:a_b@x.test:INBOX=", "cursor:a_b@x.test:Label_2="}));
}

// Attachment rows exist only for fully fetched messages: a thread whose
// paperclip came from Gmail's metadata keeps it while some message is known
// from its metadata alone, and loses it once every message is fetched and
// none has an attachment row.
TEST_F(FullResync, AttachmentFlagsOfThreadsKnownFromMetadataStay) {
    const auto ids = add_threads(5);
    first_sync();
    auto c = conn();
    auto set = [&](const std::string& thread, int flag, int full) {
        ASSERT_TRUE(c->execute("UPDATE threads SET has_attachment = ?3 WHERE account_id = ?1 AND id = ?2", kAccount,
                               thread, flag));
        ASSERT_TRUE(c->execute("UPDATE messages SET fetched_full = ?3 WHERE account_id = ?1 AND thread_id = ?2",
                               kAccount, thread, full));
    };
    set(ids[0], 1, 0);  // metadata only: the flag stays
    set(ids[1], 1, 1);  // fetched, no attachment row: cleared
    set(ids[2], 0, 1);  // fetched with an attachment row: set
    add_attachment_row(ids[2]);
    set(ids[3], 0, 0);  // nothing says attachment
    set(ids[4], 1, 1);  // fetched, its only row an inline image: cleared
    add_attachment_row(ids[4], true);
    {
        auto tx = must(core::store::Transaction::immediate(*c));
        ASSERT_TRUE(initial::refresh_attachment_flags(tx, kAccount));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(column("SELECT id || '=' || has_attachment FROM threads WHERE account_id = ?1"),
              sorted({ids[0] + "=1", ids[1] + "=0", ids[2] + "=1", ids[3] + "=0", ids[4] + "=0"}));
}

// An open operation on a thread that Gmail no longer has loses that thread
// from its unread delta, and still holds over the kept threads.
TEST_F(FullResync, OpenOperationsArePrunedAndReapplied) {
    const auto ids = add_threads(2);
    first_sync();
    {
        auto c = conn();
        ASSERT_TRUE(core::sync::queue::enqueue(*c, kAccount, core::sync::queue::testing::mark_read(ids), true,
                                               clock.now_ms()));
    }
    gmail.delete_message(std::string(kAccount), ids[0]);
    ASSERT_TRUE(resync());
    EXPECT_EQ(stored_threads(), std::vector<std::string>{ids[1]});
    EXPECT_EQ(scalar("SELECT is_unread FROM threads WHERE account_id = ?1"), 0);
    const auto row = column("SELECT unread_delta || '|' || unread_delta_verified_threads"
                            " FROM op_queue WHERE account_id = ?1");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].find(ids[0]), std::string::npos) << row[0];
    EXPECT_NE(row[0].find(ids[1]), std::string::npos) << row[0];
}

}  // namespace

namespace {

class ChangedOnly : public FullResync {
protected:
    // The mailbox as stored, every column that comes from Gmail.
    std::vector<std::string> mailbox() const {
        std::vector<std::string> rows;
        auto add = [&](const std::string& tag, const std::string& sql) {
            for (auto& r : column(sql)) rows.push_back(tag + r);
        };
        add("t|", "SELECT id || '|' || IFNULL(snippet, '') || '|' || IFNULL(subject, '') || '|' || last_message_at"
                  " || '|' || message_count || '|' || is_unread || '|' || is_starred || '|' || has_attachment"
                  " || '|' || IFNULL(participants, '') FROM threads WHERE account_id = ?1");
        add("m|", "SELECT id || '|' || thread_id || '|' || IFNULL(history_id, '') || '|' || internal_date || '|'"
                  " || IFNULL(subject, '') || '|' || IFNULL(snippet, '') || '|' || IFNULL(from_email, '')"
                  " FROM messages WHERE account_id = ?1");
        add("tl|", "SELECT thread_id || '|' || label_id FROM thread_labels WHERE account_id = ?1");
        add("ml|", "SELECT message_id || '|' || label_id FROM message_labels WHERE account_id = ?1");
        add("l|", "SELECT id || '|' || name || '|' || IFNULL(messages_unread, '') FROM labels WHERE account_id = ?1");
        add("c|", "SELECT key || '=' || value FROM kv WHERE key LIKE 'cursor:%' AND ?1 = ?1");
        return rows;
    }
    void forget_the_mailbox() const {
        auto c = conn();
        for (const char* table : {"threads", "messages", "thread_labels", "message_labels", "labels"})
            ASSERT_TRUE(c->execute("DELETE FROM " + std::string(table) + " WHERE account_id = ?1", kAccount));
    }
};

// Changed, added, deleted, relabelled, spammed and trashed threads beside
// unchanged ones: only the changed and new ones are fetched, and the store
// ends as a fetch of everything leaves it.
TEST_F(ChangedOnly, FetchesOnlyChangedThreadsAndEndsAsAFullFetch) {
    const auto ids = add_threads(8);
    const auto second = reply_in(ids[6]);
    ASSERT_TRUE(resync());
    gmail.relabel_message(std::string(kAccount), ids[0], {"STARRED"}, {"UNREAD"});  // relabelled
    const auto reply = reply_in(ids[1]);                                            // changed
    gmail.delete_message(std::string(kAccount), ids[2]);                            // deleted
    gmail.relabel_message(std::string(kAccount), ids[3], {"SPAM"}, {"INBOX"});      // to spam
    gmail.relabel_message(std::string(kAccount), ids[4], {"TRASH"}, {"INBOX"});     // to trash
    gmail.delete_message(std::string(kAccount), second);                            // a message of a thread gone
    const auto added = add_threads(1)[0];                                           // added
    gmail.clear_log();

    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 8u);
    EXPECT_EQ(sorted(fetched()), sorted({ids[0], ids[1], ids[3], ids[4], ids[6], added}));
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    EXPECT_EQ(history_id(), static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))));
    const auto changed_only = mailbox();
    EXPECT_EQ(std::count_if(changed_only.begin(), changed_only.end(), [&](const auto& row) {
                  return row.find(reply) != std::string::npos;
              }),
              2);  // the reply's message row and its label row

    forget_the_mailbox();
    gmail.clear_log();
    ASSERT_TRUE(resync());
    EXPECT_EQ(fetched().size(), 8u);  // everything
    EXPECT_EQ(mailbox(), changed_only);
}

// A run with nothing changed at Gmail fetches no thread and changes nothing.
TEST_F(ChangedOnly, AnUnchangedMailboxFetchesNoThread) {
    add_threads(5);
    ASSERT_TRUE(resync());
    const auto before = mailbox();
    gmail.clear_log();
    const auto r = resync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 5u);
    EXPECT_EQ(fetched(), std::vector<std::string>{});
    EXPECT_EQ(mailbox(), before);
}

}  // namespace
