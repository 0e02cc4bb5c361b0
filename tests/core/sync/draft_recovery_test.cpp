// Draft-creation reconciliation against the fake Gmail: a journal row is
// settled only by exactly one Gmail draft carrying the draft's Message-ID,
// bound under the generation guard or deleted when no local draft wants it.
#include <gtest/gtest.h>

#include "draft_fixture.h"

namespace outbox_test {
namespace {

namespace rec = core::sync::draft_recovery;
using Recovery = DraftFixture;

// The second account is inserted with is_active 0, so the test also shows that pending() doesn't
// filter its rows by active account. The rows are sorted by local id before the comparison because
// the order pending() returns them in is not part of what is checked.
TEST_F(Recovery, PendingListsTheRowsOfEveryAccount) {
    EXPECT_TRUE(must(rec::pending(db.conn())).empty());
    ASSERT_TRUE(db.conn().execute("INSERT INTO accounts (id, is_active) VALUES ('other@example.com', 0)"));
    journal_row("d1", 3);
    journal_row("d2", 7, "other@example.com");
    auto rows = must(rec::pending(db.conn()));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.local_id < b.local_id; });
    EXPECT_EQ(rows, (std::vector<rec::JournalRow>{{kAccount, "d1", 3}, {"other@example.com", "d2", 7}}));
}

TEST_F(Recovery, ReconcilesOnlyExactlyOneMatchingDraft) {
    // State of the local draft when reconcile runs. Absent is never saved, Unbound is saved
    // without a Gmail id, BoundElsewhere is saved with "r-other", and Edited is saved a second
    // time after its generation was read, so the journal row holds an older generation than the
    // draft.
    enum Local { Absent, Unbound, BoundElsewhere, Edited };
    struct Case {
        const char* name;
        int planted;                   // Gmail drafts carrying the Message-ID
        std::size_t page_size = 0;     // drafts per search page (0: no cap)
        std::string header;            // Message-ID header value ("" = "<M>")
        Local local = Unbound;
        std::optional<GmailFault> fault;
        bool journal_kept;
        bool bound;                    // the planted draft is now the local draft's copy
        bool deleted_in_gmail;         // the planted draft was deleted
        std::int64_t dirty_after = 0;  // when bound
        bool error = false;
    };
    // The next-page case plants two drafts with a page size of 1. The page then shows a single
    // draft plus a token, and that must count as ambiguous, not as exactly one match.
    const Case cases[] = {
        {"none found", 0, 0, "", Unbound, std::nullopt, true, false, false},
        {"two found", 2, 0, "", Unbound, std::nullopt, true, false, false},
        {"a next-page token", 2, 1, "", Unbound, std::nullopt, true, false, false},
        {"one found, clean", 1, 0, "", Unbound, std::nullopt, false, true, false, 0},
        {"header with spaces and brackets", 1, 0, "  <M>  ", Unbound, std::nullopt, false, true, false, 0},
        {"edited since the creation", 1, 0, "", Edited, std::nullopt, false, true, false, 1},
        {"local draft gone", 1, 0, "", Absent, std::nullopt, false, false, true},
        {"local draft bound to another", 1, 0, "", BoundElsewhere, std::nullopt, false, false, true},
        // Answered 404 as if deleted meanwhile (the fake keeps its copy).
        {"already gone on the delete", 1, 0, "", Absent, GmailFault(GmailFault::NotFound, 1, "drafts.delete"), false,
         false, false},
        {"delete refused", 1, 0, "", Absent, GmailFault(GmailFault::BadRequest, 1, "drafts.delete"), true, false,
         false, 0, true},
        {"search refused", 1, 0, "", Unbound, GmailFault(GmailFault::BadRequest, 1, "drafts.list"), true, false, false,
         0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "d" + std::to_string(++n);
        gmail.set_drafts_page_size(c.page_size);
        std::string header = c.header;
        // Puts the real id in place of the M, so "  <M>  " becomes the bracketed id with its outer
        // spaces kept. An empty header has no M and stays empty, and plant() then writes the plain
        // bracketed form.
        if (auto at = header.find('M'); at != std::string::npos) header.replace(at, 1, mid(local));
        std::vector<std::string> planted;
        for (int i = 0; i < c.planted; ++i) planted.push_back(plant(local, header));
        if (c.local != Absent) save(local, "Hello", "you@example.org", nullptr,
                                    c.local == BoundElsewhere ? std::optional<std::string>("r-other") : std::nullopt);
        // Read before the second save, so in the Edited case the journal gets the generation of
        // "Hello" while the row has moved on to "Hello again". Binding then still happens, but
        // dirty stays 1. An absent draft has no row to read, so 1 stands in.
        const std::int64_t g = c.local == Absent ? 1 : generation(local);
        if (c.local == Edited) save(local, "Hello again");
        journal_row(local, g);
        if (c.fault) gmail.inject(*c.fault);
        // Starts the log at reconcile itself, which is what lets log[0] below be read as its
        // search.
        gmail.clear_log();

        const auto r = rec::reconcile(client(), db.pool(), kAccount, local, g);
        // Faults and the page cap are lifted before the checks because gmail_copies() searches the
        // same fake, and so that nothing leaks into the next case.
        gmail.clear_faults();
        gmail.set_drafts_page_size(0);
        EXPECT_EQ(!r, c.error) << (r ? "" : r.error().text());
        EXPECT_EQ(journal(local) != -1, c.journal_kept);
        // The search is the draft's Message-ID, first page only.
        const auto log = gmail.requests();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].operation, "drafts.list");
        EXPECT_EQ(log[0].query, (test::fake_google::QueryPairs{
                                    {"maxResults", "100"}, {"includeSpamTrash", "true"}, {"q", "rfc822msgid:" + mid(local)}}));
        EXPECT_EQ(gmail.count("drafts.list"), 1u);
        // With no match, two matches or a capped page, reconcile must stop after the search:
        // neither a bind nor a delete may follow an ambiguous answer.
        if (c.planted != 1 || c.page_size) {
            EXPECT_EQ(log.size(), 1u) << "nothing but the search";
        }
        if (c.local != Absent) {
            const auto row = stored(local);
            ASSERT_TRUE(row);
            if (c.bound) {
                EXPECT_EQ(row->remote_draft_id, planted.at(0));
                EXPECT_EQ(dirty(local), c.dirty_after);
            } else {
                // An unbound outcome must leave the row as it was: its previous Gmail id, or none,
                // and the dirty flag that save() set.
                EXPECT_EQ(row->remote_draft_id,
                          c.local == BoundElsewhere ? std::optional<std::string>("r-other") : std::nullopt);
                EXPECT_EQ(dirty(local), 1);
            }
        }
        if (c.planted == 1) {
            // Comes after the log checks because this search would add a second drafts.list to the
            // count.
            const auto copies = gmail_copies(local);
            EXPECT_EQ(copies.empty(), c.deleted_in_gmail);
        }
    }
}

// White space is trimmed once, before the brackets. " \t<a@b>\r\n" first becomes "<a@b>" and then
// "a@b"; the reverse order would find no bracket at either end to strip.
TEST(BareMessageId, TrimsWhiteSpaceThenEveryBracket) {
    EXPECT_EQ(rec::bare_message_id(" \t<a@b>\r\n"), "a@b");
    EXPECT_EQ(rec::bare_message_id("<<a@b>>"), "a@b");
    EXPECT_EQ(rec::bare_message_id("< a@b >"), " a@b ");  // white space inside the brackets stays
    EXPECT_EQ(rec::bare_message_id("a@b"), "a@b");
}

}  // namespace
}  // namespace outbox_test
