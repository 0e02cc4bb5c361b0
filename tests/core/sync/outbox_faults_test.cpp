// Every fault a queued send, label change or draft creation can meet ends:
// each case runs the outbox (and the draft upload) against the fake over
// HTTP for the simulated hours it needs and checks the end state. Nothing
// the user did is lost or sent twice.
#include <gtest/gtest.h>

#include <functional>

#include "core/store/mail_db.h"
#include "core/sync/draft_recovery.h"
#include "draft_fixture.h"

namespace outbox_test {
namespace {

constexpr std::int64_t kHour = 3'600'000;

class FaultEnds : public DraftFixture {
protected:
    std::size_t searches() const { return gmail.count("threads.list"); }
    // Runs outbox cycles at each row's next due time until it leaves
    // "unknown" (bounded); returns the searches made meanwhile.
    std::size_t run_while_unknown(std::int64_t id) {
        const auto before = searches();
        for (int i = 0; i < 200 && row(id).dispatch_state == "unknown"; ++i) {
            const auto due = row(id).next_attempt_at;
            if (due > now()) clock.advance(std::chrono::milliseconds(due - now()));
            run();
        }
        return searches() - before;
    }
    // Draft cycles every 30 s for `span` of simulated time.
    void draft_cycles_for(std::chrono::milliseconds span) {
        const auto end = now() + span.count();
        while (now() < end) {
            auto r = upload();
            EXPECT_TRUE(r) << (r ? "" : r.error());
            clock.advance(std::chrono::seconds(30));
        }
    }
    std::size_t journal_rows() {
        return must(core::sync::draft_recovery::pending(db.conn())).size();
    }
};

TEST_F(FaultEnds, AnUnknownSendEndsFoundOrNotDeliveredWithItsDraftKept) {
    struct Case {
        const char* name;
        GmailFault fault;
        bool reaches_gmail;
    };
    const Case cases[] = {
        {"dropped before apply", GmailFault(GmailFault::DropBeforeApply, 1, "messages.send"), false},
        {"500 without commit", GmailFault(GmailFault::ServerError, -1, "messages.send"), false},
        {"500 after commit", GmailFault(GmailFault::ServerErrorAfterApply, 1, "messages.send"), true},
        {"dropped after apply", GmailFault(GmailFault::DropAfterApply, 1, "messages.send"), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        failures.clear();
        const std::string local = "d" + std::to_string(++n);
        const std::string mid = "<fault-" + std::to_string(n) + "@quillory.invalid>";
        local_draft(local, true);
        const auto id = enqueue(send_op(mid, local));
        gmail.inject(c.fault);
        const auto t0 = now();
        run();
        ASSERT_EQ(row(id).dispatch_state, "unknown");
        gmail.clear_faults();
        const auto searched = run_while_unknown(id);
        EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), c.reaches_gmail ? 1u : 0u);
        if (c.reaches_gmail) {
            EXPECT_EQ(row(id).dispatch_state, "reconciled");
            EXPECT_EQ(searched, 1u);
            EXPECT_FALSE(draft_stored(local));
            continue;
        }
        // Searched on the growing schedule for a day, then not delivered.
        const auto r = row(id);
        EXPECT_EQ(r.dispatch_state, "failed");
        EXPECT_EQ(r.last_error.value_or(""), sch::kNotDeliveredText);
        EXPECT_GE(now() - t0, sch::kSearchWindowMs);
        EXPECT_LE(now() - t0, sch::kSearchWindowMs + kHour);
        EXPECT_GE(searched, 20u);
        EXPECT_LE(searched, 32u);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back().error, sch::kNotDeliveredText);
        EXPECT_TRUE(draft_stored(local));
        // No longer open: a send failed holds nothing back, and the outbox
        // leaves it alone.
        EXPECT_TRUE(must(sq::list_open(db.conn(), kAccount)).empty());
        const auto requests = gmail.requests().size();
        clock.advance(std::chrono::hours(5));
        run();
        EXPECT_EQ(gmail.requests().size(), requests);

        if (n == 1) {
            // Retry sends it again, once.
            ASSERT_TRUE(sq::retry_now(db.conn(), id));
            run();
            EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), 1u);
            EXPECT_EQ(row(id).dispatch_state, "reconciled");
            EXPECT_FALSE(draft_stored(local));
        } else {
            // Discard removes the row and hands the message back to its
            // draft, which the upload writes to Gmail again.
            ASSERT_TRUE(must(q::discard(db.conn(), id)));
            EXPECT_FALSE(exists(id));
            const auto d = must(core::store::drafts::get(db.conn(), kAccount, local));
            ASSERT_TRUE(d);
            EXPECT_TRUE(d->dirty);
            EXPECT_TRUE(d->remote_draft_id);
        }
    }
}

TEST_F(FaultEnds, DiscardOfAnUnknownSendKeepsTheDraft) {
    local_draft("keep", true);
    const auto id = enqueue(send_op("<unknown-discard@quillory.invalid>", "keep"));
    gmail.inject(GmailFault(GmailFault::DropBeforeApply, 1, "messages.send"));
    run();
    ASSERT_EQ(row(id).dispatch_state, "unknown");
    ASSERT_TRUE(must(q::discard(db.conn(), id)));
    EXPECT_FALSE(exists(id));
    const auto d = must(core::store::drafts::get(db.conn(), kAccount, "keep"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->dirty);
    EXPECT_EQ(gmail.drafts(kAccount).size(), 1u);
    EXPECT_FALSE(must(core::store::get_kv(db.conn(), sq::unknown_since_key(id))));
}

TEST_F(FaultEnds, AStoreErrorAfterGmailsAnswerIsCompletedByTheNextCycle) {
    local_draft("s1", true);
    const auto id = enqueue(send_op("<store-error@quillory.invalid>", "s1"));
    ASSERT_TRUE(db.conn().exec(
        "CREATE TRIGGER no_outcome BEFORE UPDATE OF dispatch_state ON op_queue WHEN NEW.dispatch_state = 'sent' "
        "BEGIN SELECT RAISE(ABORT, 'disk went away'); END;"));
    ASSERT_FALSE(cycle());
    ASSERT_EQ(row(id).dispatch_state, "dispatching");
    ASSERT_TRUE(db.conn().exec("DROP TRIGGER no_outcome"));
    auto report = run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_EQ(report.completed, (std::vector<sch::CompletedOp>{{kAccount, id}}));
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, "<store-error@quillory.invalid>"), 1u);
    EXPECT_FALSE(draft_stored("s1"));
    EXPECT_TRUE(gmail.drafts(kAccount).empty());
}

TEST_F(FaultEnds, ALabelChangeRefusedForGoodEndsAndHoldsNothingBack) {
    const auto t = gmail_thread();
    const auto first = enqueue(modify_op({t}, {"STARRED"}, {}));
    const auto later = enqueue(modify_op({t}, {}, {"UNREAD"}));
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.modify", t, 503));
    run();
    EXPECT_EQ(row(first).dispatch_state, "pending");
    EXPECT_TRUE(row(first).may_have_remote_effect);
    EXPECT_TRUE(exists(later));  // held back by the older row
    gmail.clear_faults();
    gmail.inject(GmailFault(GmailFault::BadRequest, 1, "threads.modify", t));
    clock.advance(std::chrono::seconds(2));
    failures.clear();
    run();
    EXPECT_EQ(row(first).dispatch_state, "failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].op_id, first);
    // The later change went out in the same cycle.
    EXPECT_FALSE(exists(later));
    EXPECT_EQ(must(sq::newest_reported_failure(db.conn(), kAccount))->id, first);
    // It may have reached Gmail, and still it can be discarded: the next
    // sync fetches its thread again.
    ASSERT_TRUE(must(q::discard(db.conn(), first)));
    EXPECT_FALSE(exists(first));
    auto st = must(db.conn().prepare(
        "SELECT COUNT(*) FROM sync_retry_threads WHERE account_id = ?1 AND scope = 'history' AND thread_id = ?2"));
    ASSERT_TRUE(st.bind_all(kAccount, t));
    ASSERT_TRUE(must(st.step()));
    EXPECT_EQ(st.int_or(0, 0), 1);
}

TEST_F(FaultEnds, RetriesBackOffToHourlyAndEnd) {
    const auto t = gmail_thread();
    const auto id = enqueue(modify_op({t}, {"STARRED"}, {}));
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.modify", t, 503));
    const auto start = now();
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 40 && row(id).dispatch_state == "pending"; ++i) {
        const auto due = row(id).next_attempt_at;
        if (due > now()) clock.advance(std::chrono::milliseconds(due - now()));
        const auto at = now();
        run();
        if (row(id).dispatch_state == "pending") delays.push_back(row(id).next_attempt_at - at);
    }
    EXPECT_EQ(row(id).dispatch_state, "failed");
    EXPECT_EQ(row(id).attempts, sch::kMaxAttempts);
    ASSERT_GE(delays.size(), 14u);
    EXPECT_EQ(delays[0], 1000);
    EXPECT_EQ(delays[9], 300'000);
    EXPECT_EQ(delays[13], kHour);
    // Once stuck for an hour, at most two attempts an hour.
    std::size_t late = 0;
    std::int64_t elapsed = 0;
    for (const auto d : delays) {
        elapsed += d;
        if (elapsed > kHour) ++late;
    }
    EXPECT_LE(late * kHour, 2 * (now() - start));
}

TEST_F(FaultEnds, AnUncertainDraftCreationReachesGmail) {
    struct Case {
        const char* name;
        GmailFault fault;
        bool created;
    };
    const Case cases[] = {
        {"with a Gmail copy", GmailFault(GmailFault::ServerErrorAfterApply, 1, "drafts.create"), true},
        {"without a Gmail copy", GmailFault(GmailFault::ServerError, 1, "drafts.create"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "uncertain-" + std::to_string(++n);
        save(local, "First text " + std::to_string(n));
        gmail.inject(c.fault);
        ASSERT_TRUE(upload());
        ASSERT_EQ(journal_rows(), 1u);
        // Later edits wait for the creation to be settled.
        save(local, "Latest text " + std::to_string(n));
        const auto lists_before = gmail.count("drafts.list");
        draft_cycles_for(std::chrono::hours(c.created ? 1 : 26));
        EXPECT_EQ(journal_rows(), 0u);
        const auto d = must(core::store::drafts::get(db.conn(), kAccount, local));
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->dirty);
        ASSERT_TRUE(d->remote_draft_id);
        std::size_t copies = 0;
        for (const auto& [draft, message] : gmail.drafts(kAccount)) {
            if (draft != *d->remote_draft_id) continue;
            ++copies;
            EXPECT_NE(gmail.message_raw(kAccount, message).value_or("").find("Subject: Latest text " + std::to_string(n)),
                      std::string::npos);
        }
        EXPECT_EQ(copies, 1u);
        // A bounded, growing search: a few dozen lists over the day at most.
        EXPECT_LE(gmail.count("drafts.list") - lists_before, 32u);
        EXPECT_EQ(gmail_copies(local).size(), 1u);
    }
}

TEST_F(FaultEnds, OfflineWithAJournalRowIsReportedOffline) {
    save("offline", "Text");
    gmail.inject(GmailFault(GmailFault::ServerError, 1, "drafts.create"));
    ASSERT_TRUE(upload());
    ASSERT_EQ(journal_rows(), 1u);
    gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1, "drafts.list"));
    clock.advance(std::chrono::minutes(1));
    const auto report = upload();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->attempted);
    EXPECT_TRUE(report->offline);
    EXPECT_EQ(journal_rows(), 1u);
}

}  // namespace
}  // namespace outbox_test
