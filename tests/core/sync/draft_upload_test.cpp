// The draft-upload cycle against the fake Gmail: each Gmail draft created at
// most once (the journal row stands before the creation and blocks another
// while its outcome is open), saves during an upload kept dirty, discarded
// drafts gone from Gmail, queued sends left alone, and the store errors
// that end a cycle.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>

#include "draft_fixture.h"
#include "support/log_capture.h"

namespace outbox_test {
namespace {

using Upload = DraftFixture;
using F = GmailFault;

// Follows one draft through creation, an idle cycle and an edit. The Gmail id recorded by the
// creation is what turns the later edit into an update of the same draft.
TEST_F(Upload, AFirstUploadJournalsTheCreationWhileInFlightThenEditsGoOutAsUpdates) {
    save("d1", "First");
    const auto g = generation("d1");
    // Starts at -2 so that a hook that never ran can be told from one that ran and found no
    // journal row, which stores -1.
    std::atomic<std::int64_t> journal_in_flight{-2};
    gmail.on_request("drafts.create", [&](const auto&) {
        // Reads through a connection of its own from the pool. It sees committed data, so finding
        // the row here shows that the journal entry was committed before the request was answered,
        // not merely written in an open transaction.
        auto c = must(db.pool().get());
        auto st = must(c->prepare("SELECT generation FROM draft_creates WHERE local_id = 'd1'"));
        journal_in_flight = must(st.step()) ? st.int_or(0, -1) : -1;
    });
    const auto report = uploaded();
    EXPECT_EQ(journal_in_flight, g);
    EXPECT_TRUE(report.attempted);
    EXPECT_FALSE(report.offline);
    EXPECT_TRUE(report.completed.empty());
    EXPECT_EQ(creates("d1"), 1u);
    // Once the creation is recorded on the draft, its journal row is gone; a row left behind would
    // mark the outcome as still open.
    EXPECT_EQ(journal("d1"), -1);
    const auto copies = gmail_copies("d1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(stored("d1")->remote_draft_id, copies[0]);
    EXPECT_EQ(dirty("d1"), 0);

    gmail.clear_request_hooks();
    gmail.clear_log();
    EXPECT_FALSE(uploaded().attempted);  // clean: nothing to do
    save("d1", "Second");
    uploaded();
    EXPECT_EQ(creates("d1"), 0u);
    const auto puts = sent_for("drafts.update", "d1");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(test::header(puts[0], "Subject").value_or(""), "Second");
    // The update must address the id stored by the creation; the unchanged copies at the end
    // confirm that no second Gmail draft appeared.
    EXPECT_EQ(requested("drafts.update"), std::vector<std::string>{copies[0]});
    EXPECT_EQ(dirty("d1"), 0);
    EXPECT_EQ(gmail_copies("d1"), copies);
}

// One way for a creation to end without a usable answer. The flag `created` says whether the fake
// kept the draft, which the uploader can't know from the reply, and `offline` is what the first
// cycle's report must say.
struct Uncertain {
    const char* name;
    GmailFault fault;
    bool created;  // Gmail holds the draft
    bool offline;
};

// Each case runs three stages on one draft: the uncertain creation, two cycles whose search fails,
// and two whose search answers. The uploader must behave alike in the first two stages whether or
// not Gmail holds the draft, since only the search can tell the cases apart.
TEST_F(Upload, ACreationOfUncertainOutcomeIsNeverSentAgain) {
    const Uncertain cases[] = {
        {"commit then drop", F(F::DropAfterApply, 1, "drafts.create"), true, true},
        {"commit then 503", F(F::ServerErrorAfterApply, 1, "drafts.create", "", 503), true, false},
        {"commit then unreadable", F(F::UndecodableBody, 1, "drafts.create"), true, false},
        // Never reached Gmail: the journal row stays for good, and so does
        // the local content.
        {"503 without commit", F(F::ServerError, 1, "drafts.create", "", 503), false, false},
    };
    test::LogCapture log;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "u" + std::to_string(++n);
        save(local, "Draft " + local);
        const auto g = generation(local);
        gmail.inject(c.fault);
        gmail.clear_log();
        auto first = uploaded();
        EXPECT_EQ(first.offline, c.offline);
        EXPECT_EQ(creates(local), 1u);
        // The row left at g is what blocks another creation in later cycles, while the draft
        // itself stays unbound and dirty.
        EXPECT_EQ(journal(local), g);
        EXPECT_EQ(stored(local)->remote_draft_id, std::nullopt);
        EXPECT_EQ(dirty(local), 1);

        // The search fails for two cycles: the row stays and no creation
        // goes out, edits or not. Each cycle comes when a search is due.
        gmail.inject(F(F::BadRequest, 2, "drafts.list"));
        // The edit gives the draft a newer generation but must not touch the journal, which still
        // describes the creation sent at g. That is why journal(local) is compared with g again
        // after the two failed searches.
        save(local, "Edited " + local);
        const auto next_search = [&] {
            clock.advance(std::chrono::hours(1));
            return uploaded();
        };
        next_search();
        next_search();
        EXPECT_EQ(creates(local), 1u);
        EXPECT_EQ(journal(local), g);
        // One deferral is logged per failed search, so two cycles give two. The capture is then
        // cleared for the next case.
        EXPECT_EQ(log.count("draft create reconciliation deferred"), 2u);
        EXPECT_EQ(log.with_message("draft create reconciliation deferred")[0].fields,
                  std::vector<std::string>{"err"});
        log.clear();

        // Now the search answers.
        next_search();
        next_search();
        // The request log has not been cleared since before the first cycle, so this 1 covers the
        // case's five cycles together.
        EXPECT_EQ(creates(local), 1u) << "a second creation";
        const auto copies = gmail_copies(local);
        if (c.created) {
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(journal(local), -1);
            EXPECT_EQ(stored(local)->remote_draft_id, copies[0]);
            EXPECT_EQ(dirty(local), 0);
            // Bound while dirty from the edit: the edit went out as an update.
            EXPECT_EQ(gmail_subject(copies[0]), "Edited " + local);
        } else {
            // A search that finds nothing doesn't prove that the creation failed, so the row stays
            // and the draft is not created again. The edited text survives locally and remains
            // dirty.
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(journal(local), g);
            EXPECT_EQ(stored(local)->subject.value_or(""), "Edited " + local);
            EXPECT_EQ(dirty(local), 1);
        }
    }
}

// The counterpart of the uncertain outcomes: a clear refusal, or a connection that was never made,
// proves that no Gmail draft exists. The journal row can then be dropped and the creation sent
// again without risking a duplicate.
TEST_F(Upload, ACreationThatSurelyFailedLeavesTheJournalAndIsSentOnceMore) {
    struct Case {
        const char* name;
        std::optional<GmailFault> fault;
        bool refused_connection = false;
        // Counts requests that reached the fake. A refused connection gives 0 because nothing
        // arrives there, and the lasting 401 gives 2 because the request is repeated after the
        // token refresh.
        std::size_t posts;  // in the failing cycle
        bool offline = false;
    };
    const Case cases[] = {
        {"400", F(F::BadRequest, 1, "drafts.create"), false, 1},
        {"401 always", F(F::Unauthorized, -1, "drafts.create"), false, 2},  // once more after the refresh
        {"429", F(F::RateLimited, 1, "drafts.create"), false, 1},
        {"refused connection", std::nullopt, true, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "f" + std::to_string(++n);
        save(local, "Draft " + local);
        if (c.fault) gmail.inject(*c.fault);
        gmail.clear_log();
        // The refused case uses a session factory pointing at a local port where no server is
        // expected, so the connection fails before any request is sent.
        auto first = c.refused_connection ? upload(factory(nullptr, "http://127.0.0.1:9")) : upload();
        // A failed creation is not a failed cycle: the result still holds a report, and the
        // failure shows in the draft staying dirty.
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(first->offline, c.offline);
        EXPECT_EQ(creates(local), c.posts);
        // No row may remain here; one left behind would block the creation expected in the next
        // cycle.
        EXPECT_EQ(journal(local), -1);
        EXPECT_EQ(dirty(local), 1);
        // Needed for the 401 case above all, whose count of -1 keeps the fault in force until it
        // is cleared.
        gmail.clear_faults();
        clock.advance(std::chrono::minutes(10));  // past any cool-down
        gmail.clear_log();
        uploaded();
        EXPECT_EQ(creates(local), 1u);
        const auto copies = gmail_copies(local);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(stored(local)->remote_draft_id, copies[0]);
        EXPECT_EQ(dirty(local), 0);
    }
}

// A save can land between the moment a message is built and the moment Gmail answers. The upload
// must then record the Gmail id without clearing dirty, or the newer text would never go out. The
// test does this once during a creation and once during an update.
TEST_F(Upload, ASaveDuringAnUploadKeepsTheDraftDirtyForTheNextUpdate) {
    save("d1", "One");
    auto resave = [&](const std::string& subject) {
        return [this, subject](const auto&) {
            auto c = must(db.pool().get());
            // Saves on a pooled connection instead of the test's own, as a page would while the
            // upload is under way.
            save("d1", subject, "you@example.org", &*c);
        };
    };
    // The creation carries "One" while "Two" is saved during it. Afterwards the draft is bound and
    // its journal row is gone, but dirty is still 1 because the stored generation is no longer the
    // one that was sent.
    gmail.on_request("drafts.create", resave("Two"));
    uploaded();
    const auto copies = gmail_copies("d1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(stored("d1")->remote_draft_id, copies[0]);
    EXPECT_EQ(dirty("d1"), 1);
    EXPECT_EQ(journal("d1"), -1);

    gmail.clear_request_hooks();
    gmail.on_request("drafts.update", resave("Three"));
    gmail.clear_log();
    uploaded();  // sends "Two"; "Three" is saved meanwhile
    EXPECT_EQ(dirty("d1"), 1);
    gmail.clear_request_hooks();
    // With the hook removed no save interferes, so this cycle sends "Three" and can at last clear
    // dirty.
    uploaded();
    const auto puts = sent_for("drafts.update", "d1");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(test::header(puts[0], "Subject").value_or(""), "Two");
    EXPECT_EQ(test::header(puts[1], "Subject").value_or(""), "Three");
    EXPECT_EQ(dirty("d1"), 0);
    // The log was cleared after the creation, so both later versions must appear as updates and
    // none as a new draft.
    EXPECT_EQ(creates("d1"), 0u);
    EXPECT_EQ(gmail_copies("d1"), copies);
}

// The draft is discarded while its creation is in flight, so the discard can't know the Gmail id
// yet. The upload learns it from the reply, finds the local draft gone and has to delete the new
// copy itself, or leave its id for a later cycle.
TEST_F(Upload, ADraftDiscardedDuringItsCreationIsGoneFromGmail) {
    for (const bool delete_fails : {false, true}) {
        SCOPED_TRACE(delete_fails ? "the deletion fails" : "deleted at once");
        const std::string local = delete_fails ? "x2" : "x1";
        save(local, "Doomed");
        gmail.on_request("drafts.create", [&](const auto&) {
            auto c = must(db.pool().get());
            EXPECT_TRUE(core::store::draft_discard::discard(*c, kAccount, local));
        });
        if (delete_fails) gmail.inject(F(F::BadRequest, 1, "drafts.delete"));
        test::LogCapture log;
        gmail.clear_log();
        uploaded();
        gmail.clear_request_hooks();
        EXPECT_FALSE(stored(local));
        // The journal row goes even when the deletion fails. From then on the tombstone, which
        // holds the Gmail id, carries the remaining work.
        EXPECT_EQ(journal(local), -1);
        EXPECT_EQ(gmail.count("drafts.delete"), 1u);
        const auto warned = log.with_message("failed to clean up a superseded remote draft");
        if (!delete_fails) {
            EXPECT_TRUE(gmail_copies(local).empty());
            EXPECT_EQ(tombstone(local), "");
            EXPECT_TRUE(warned.empty());
            continue;
        }
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"account", "local_draft_id", "remote_draft_id", "err"}));
        const auto copies = gmail_copies(local);
        ASSERT_EQ(copies.size(), 1u);
        // The failed deletion leaves the new Gmail id in the tombstone, which is the only local
        // trace of that draft and what the next cycle works from.
        EXPECT_EQ(tombstone(local), copies[0]);
        gmail.clear_log();
        uploaded();  // phase 1 deletes it
        EXPECT_EQ(requested("drafts.delete"), copies);
        EXPECT_TRUE(gmail_copies(local).empty());
        EXPECT_EQ(tombstone(local), "");
        EXPECT_EQ(gmail.count("drafts.create"), 0u);
    }
}

// A discarded draft's tombstone holds its Gmail id until the deletion is settled. A 404 settles it
// as well as a success does, while a refusal or a missing session keeps the id for another try.
TEST_F(Upload, PhaseOneEmptiesATombstoneOnceItsGmailDraftIsGone) {
    struct Case {
        const char* name;
        std::optional<GmailFault> fault;
        bool signed_in = true;
        bool emptied;
        bool attempted = true;
    };
    const Case cases[] = {
        {"deleted", std::nullopt, true, true},
        {"already gone", F(F::NotFound, 1, "drafts.delete"), true, true},
        {"refused", F(F::BadRequest, 1, "drafts.delete"), true, false},
        {"signed out", std::nullopt, false, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "t" + std::to_string(++n);
        const auto remote = plant(local);
        // Saving with the planted id and then discarding produces the tombstone by the normal
        // route; the assertion on it makes sure that the cycle has an id to delete.
        save(local, "Bound", "you@example.org", nullptr, remote);
        ASSERT_TRUE(core::store::draft_discard::discard(db.conn(), kAccount, local));
        ASSERT_EQ(tombstone(local), remote);
        if (c.fault) gmail.inject(*c.fault);
        // Stands for an account without a session: the factory returns not_signed_in instead of a
        // client. The cycle must still succeed, with no request made and attempted false.
        auto f = c.signed_in ? factory() : sch::SessionFactory([](std::string_view a) {
            return std::expected<core::gmail::client::GmailClient, core::auth::AuthError>(
                std::unexpect, core::auth::AuthError::not_signed_in(std::string(a)));
        });
        gmail.clear_log();
        auto r = upload(f);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->attempted, c.attempted);
        EXPECT_EQ(requested("drafts.delete"), c.signed_in ? std::vector<std::string>{remote} : std::vector<std::string>{});
        EXPECT_EQ(tombstone(local), c.emptied ? "" : remote);
        gmail.clear_faults();
        if (!c.emptied) {  // the next cycle, 30 s on, finishes it
            clock.advance(std::chrono::seconds(30));
            // Uses the fixture's default factory, so the signed-out case has a session again here
            // and its deletion can go through.
            uploaded();
            EXPECT_EQ(tombstone(local), "");
        }
        EXPECT_FALSE(stored(local));
    }
}

// Once a send of the draft is queued, uploading it too would compete with the outbox. The first
// half queues the send before the cycle, the second while the creation is already under way and
// can't be taken back.
TEST_F(Upload, AQueuedSendOfTheDraftIsLeftToTheOutbox) {
    // Queued before the cycle: skipped, no request.
    save("s1", "Sending");
    enqueue(send_op("<" + mid("s1") + ">", "s1"));
    gmail.clear_log();
    EXPECT_FALSE(uploaded().attempted);
    EXPECT_TRUE(gmail.requests().empty());

    // Queued while the draft's creation is in flight, as the send command
    // does: the send and the clean rewrite in one transaction.
    save("s2", "Sending too");
    gmail.on_request("drafts.create", [&](const auto&) {
        auto c = must(db.pool().get());
        auto tx = must(core::store::Transaction::immediate(*c));
        // The upsert below runs on the same connection while this transaction is open, so the
        // queued send and the clean row become visible together at the commit. An upload can't see
        // one without the other.
        EXPECT_TRUE(q::enqueue_in_transaction(tx, kAccount, send_op("<" + mid("s2") + ">", "s2"), false, now()));
        auto row = must(drafts::get(*c, kAccount, "s2"));
        ASSERT_TRUE(row);
        row->dirty = false;
        EXPECT_TRUE(drafts::upsert(*c, kAccount, *row));
        EXPECT_TRUE(tx.commit());
    });
    uploaded();
    gmail.clear_request_hooks();
    const auto copies = gmail_copies("s2");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(stored("s2")->remote_draft_id, copies[0]);  // recorded, still dirty by generation
    EXPECT_EQ(dirty("s2"), 0);
    // The draft must be absent from the dirty list as well as have its flag at 0, since that list
    // is asked separately here. The last cycle then makes no request for it.
    for (const auto& d : must(drafts::list_dirty(db.conn()))) EXPECT_NE(d.draft.local_id, "s2");
    EXPECT_EQ(journal("s2"), -1);
    gmail.clear_log();
    uploaded();
    EXPECT_TRUE(gmail.requests().empty());
}

// The fake holds no draft with this id, so the update gets a 404. The cycle only forgets the id
// and keeps the draft dirty; the creation waits for the next cycle, where the draft is treated
// like one never uploaded.
TEST_F(Upload, AnUpdateAnswered404ForgetsTheGmailCopySoTheNextCycleCreates) {
    save("d1", "Lost", "you@example.org", nullptr, "r-4040404040");
    uploaded();
    EXPECT_EQ(requested("drafts.update"), std::vector<std::string>{"r-4040404040"});
    EXPECT_EQ(stored("d1")->remote_draft_id, std::nullopt);
    EXPECT_EQ(dirty("d1"), 1);
    EXPECT_EQ(creates("d1"), 0u);
    uploaded();
    EXPECT_EQ(creates("d1"), 1u);
    const auto copies = gmail_copies("d1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(stored("d1")->remote_draft_id, copies[0]);
}

// Reasons to pass over a draft quietly: no request, no log entry, no journal row, and the draft
// still dirty so that it can go later. Each case runs two cycles to show that the first leaves
// nothing behind that changes the second.
TEST_F(Upload, SkippedDraftsMakeNoRequest) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Declared outside the cases so that the lock taken in "account busy" outlives its arrange
    // function and is held through both cycles.
    std::optional<core::sync::coordinator::Guard> held;
    const Case cases[] = {
        // Not a message the builder writes: a header with a line break.
        {"cannot be built", [&] { save("k1", "Broken\r\nBcc: someone@example.org"); }},
        {"account busy", [&] { save("k2", "Waiting"); held = locks.try_lock(kAccount); }},
        {"tombstone", [&] {
             save("k3", "Gone");
             ASSERT_TRUE(db.conn().execute("INSERT INTO kv (key, value) VALUES (?1, '')",
                                           core::store::draft_discard::key(kAccount, "k3")));
         }},
        {"signed out", [&] { save("k4", "Later"); sessions.clear(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter must stay in step with the ids k1 to k4 written out in the arrange
        // functions; inserting or reordering a case means renumbering them.
        const std::string local = "k" + std::to_string(++n);
        c.arrange();
        test::LogCapture log;
        gmail.clear_log();
        for (int i = 0; i < 2; ++i) {
            const auto r = uploaded();
            EXPECT_FALSE(r.attempted);
        }
        EXPECT_TRUE(gmail.requests().empty());
        EXPECT_TRUE(log.events().empty());
        EXPECT_EQ(dirty(local), 1);
        EXPECT_EQ(journal(local), -1);
        // Out of the way for the next case.
        held.reset();
        // Undoes the sessions.clear() of the signed-out case. The lock is released just before,
        // and the draft row is deleted just after, because a leftover dirty draft could be
        // uploaded in a later case and break its check for no requests.
        sign_in(kAccount);
        ASSERT_TRUE(db.conn().execute("DELETE FROM drafts WHERE local_id = ?1", local));
    }
}

// An empty `to` makes save() store an empty recipient list, which is a normal state for a draft
// and must not be mistaken for a message that can't be built.
TEST_F(Upload, ADraftWithoutRecipientsIsUploadedToo) {
    save("n1", "Ideas", "");
    uploaded();
    const auto copies = gmail_copies("n1");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(stored("n1")->remote_draft_id, copies[0]);
    EXPECT_EQ(dirty("n1"), 0);
}

// A draft whose staged attachment the store cannot give back: the failure is
// logged and the draft waits on the growing schedule (a save lifts it),
// while the other drafts of the cycle go on.
TEST_F(Upload, ADraftTheStoreCannotReadIsLoggedAndBacksOffWhileTheOthersGoOn) {
    save("s1", "With a file");
    // Written straight into the row because save() stores an empty attachment list. No file was
    // staged under this handle, so reading the message from the store fails.
    ASSERT_TRUE(db.conn().execute(
        "UPDATE drafts SET attachments_json = ?1 WHERE local_id = 's1'",
        R"([{"handle":"0a1b2c3d-0000-4000-8000-000000000001","filename":"a.pdf","mime":"application/pdf"}])"));
    save("s2", "Plain");
    constexpr std::string_view kUnreadable = "draft not uploaded: its message could not be read from the store";
    test::LogCapture log;
    uploaded();
    EXPECT_EQ(creates("s1"), 0u);
    EXPECT_EQ(creates("s2"), 1u);
    const auto warned = log.with_message(kUnreadable);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::Warn);
    EXPECT_TRUE(warned[0].has_field("err"));
    EXPECT_TRUE(warned[0].has_field("local_draft_id"));
    const auto backoff = must(sch::read_backoff(db.conn(), sch::upload_backoff_key(kAccount, "s1")));
    ASSERT_TRUE(backoff);
    // The back-off is tied to the generation that failed. A later save gives the draft a new
    // generation, so the old entry no longer holds it back, as the end of the test shows without
    // moving the clock.
    EXPECT_EQ(backoff->generation, generation("s1"));
    EXPECT_GT(backoff->next, now());

    // Within its back-off the draft is left alone.
    uploaded();
    // The capture still runs from the first cycle, so a count of 1 means that the second cycle did
    // not even try to read the draft.
    EXPECT_EQ(log.count(kUnreadable), 1u);
    EXPECT_EQ(dirty("s1"), 1);
    EXPECT_EQ(journal("s1"), -1);

    // Saved again without the file, it goes at the next cycle.
    save("s1", "Without the file");
    uploaded();
    EXPECT_EQ(creates("s1"), 1u);
    EXPECT_EQ(dirty("s1"), 0);
}

// Guards the cost of a cycle with nothing to do. A query added to the idle path, or one run per
// account or per draft, changes the count.
TEST_F(Upload, AnIdleCycleRunsThreeQueriesAndNoRequest) {
    // Trace every connection of the pool: tombstones, journal, dirty drafts.
    static std::atomic<int> statements{0};
    auto trace = [](core::store::Connection& c, bool on) {
        if (on)
            sqlite3_trace_v2(
                c.raw(), SQLITE_TRACE_STMT,
                [](unsigned, void*, void*, void* sql) {
                    // The pool's own check of a connection it lends is not the cycle's.
                    if (std::string_view(static_cast<const char*>(sql)) != "SELECT 1") ++statements;
                    return 0;
                },
                nullptr);
        else
            sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    };
    auto on_every_connection = [&](bool on) {
        // Holds on to each connection until the pool has no idle one left. Giving one back sooner
        // could get the same connection lent again and leave others untraced. They return to the
        // pool when the vector goes out of scope.
        std::vector<core::store::PooledConnection> all;
        while (db.pool().idle_count_for_testing() > 0) all.push_back(must(db.pool().get()));
        for (auto& c : all) trace(*c, on);
    };
    on_every_connection(true);
    statements = 0;
    const auto r = uploaded();
    // Copied before tracing is switched off, because borrowing the connections again may run
    // statements of its own.
    const int counted = statements;
    on_every_connection(false);
    EXPECT_EQ(counted, 3);
    EXPECT_FALSE(r.attempted);
    EXPECT_FALSE(r.offline);
    EXPECT_TRUE(gmail.requests().empty());
}

// Both later phases have work waiting, a dirty draft and a journal row, so an empty request log
// shows that they were stopped and not merely idle. Renaming kv makes the tombstone query fail,
// and the error text must name that table.
TEST_F(Upload, AStoreErrorInPhaseOneStopsTheLaterPhases) {
    save("d1", "Waiting");
    journal_row("j1", 1);
    ASSERT_TRUE(db.conn().exec("ALTER TABLE kv RENAME TO kv_away"));
    gmail.clear_log();
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("kv"), std::string::npos) << r.error().text();
    EXPECT_TRUE(gmail.requests().empty());
    ASSERT_TRUE(db.conn().exec("ALTER TABLE kv_away RENAME TO kv"));
    EXPECT_EQ(dirty("d1"), 1);
    EXPECT_EQ(journal("j1"), 1);
}

TEST_F(Upload, AStoreErrorOnTheSecondDraftEndsTheCycleAfterTheFirstWasUploaded) {
    save("d1", "First");
    save("d2", "Second");
    // The trigger fails the journal insert for d2 alone. Since that insert comes before the
    // creation, d2 must never reach Gmail, while the upload of d1 is already stored and is not
    // undone by the error.
    ASSERT_TRUE(db.conn().exec(
        "CREATE TRIGGER boom BEFORE INSERT ON draft_creates WHEN NEW.local_id = 'd2' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END;"));
    auto r = upload();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sqlite: boom");
    EXPECT_EQ(creates("d1"), 1u);
    EXPECT_EQ(creates("d2"), 0u);
    EXPECT_EQ(dirty("d1"), 0);
    EXPECT_EQ(dirty("d2"), 1);
}

// Saved, created under a commit-then-drop, edited meanwhile: the cycles end
// with exactly one Gmail draft, holding the latest content, bound locally.
TEST_F(Upload, EndToEndOneGmailDraftWithTheLatestContent) {
    save("e1", "Version 1");
    gmail.inject(F(F::DropAfterApply, 1, "drafts.create"));
    uploaded();
    save("e1", "Version 2");
    // Version 2 is saved before the first of these cycles and Version 3 before the second, so
    // edits arrive around the time the lost creation is being settled. Four cycles, 30 seconds
    // apart, leave room for the search, the binding and the last update.
    for (int i = 0; i < 4; ++i) {
        clock.advance(std::chrono::seconds(30));
        if (i == 1) save("e1", "Version 3");
        uploaded();
    }
    EXPECT_EQ(creates("e1"), 1u);
    const auto copies = gmail_copies("e1");
    ASSERT_EQ(copies.size(), 1u);
    // Counts the account's Gmail drafts without looking at Message-ID, so a stray copy that the
    // search above would miss is caught too.
    EXPECT_EQ(gmail.draft_count(kAccount), 1u);
    EXPECT_EQ(stored("e1")->remote_draft_id, copies[0]);
    EXPECT_EQ(dirty("e1"), 0);
    EXPECT_EQ(journal("e1"), -1);
    EXPECT_EQ(gmail_subject(copies[0]), "Version 3");
}

}  // namespace
}  // namespace outbox_test
