// Unknown sends settled by searching the sent mail for their Message-ID,
// and the clean-up of the drafts of sent mail.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/sentences.h"
#include "outbox_fixture.h"
#include "core/sync/scheduler_internal.h"

namespace outbox_test {
namespace {

// Puts send rows straight into the unknown or sent state and runs outbox cycles against a fake
// Gmail. A found send is announced, its draft cleaned up and its row reconciled; one not found is
// postponed, and one that can't be searched for fails. The clean-up is also called directly, to
// see its result apart from a cycle. The fake's log and faults, the recorded failures, the
// sessions and the clock last for a whole test, so tests that loop over cases reset what they
// check. Time is the fixture's clock, and a row is only taken up once its next_attempt_at has
// come.
class Unknown : public OutboxFixture {
protected:
    // A send row whose outcome became unknown one failure ago, due now.
    std::int64_t unknown_send(const std::string& mid, std::optional<std::string> draft = std::nullopt) {
        // The row is queued as an ordinary send and then overwritten. The error text 'earlier' is
        // a marker: it shows whether a cycle cleared last_error or left it alone.
        const auto id = enqueue(send_op(mid, std::move(draft)));
        set(id, "dispatch_state = 'unknown', attempts = 1, last_error = 'earlier', next_attempt_at = " +
                    std::to_string(now()));
        return id;
    }
    // A message in the sent mail; returns its thread id.
    std::string in_sent(const std::string& mid, const std::string& body = "Hi there.") {
        // The SENT label is what lets a search with in:sent find the message.
        return gmail.add_message(kAccount,
                                 "From: " + std::string(kAccount) +
                                     "\r\nTo: you@example.org\r\nSubject: Hello\r\n"
                                     "Message-ID: " +
                                     mid + "\r\n\r\n" + body + "\r\n",
                                 {"SENT"});
    }
    // The q parameter of each threads.list request in the fake's log, in order; an empty result
    // means that no search was made since the log was last cleared.
    std::vector<std::string> searches() const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests())
            if (r.operation == "threads.list")
                for (const auto& [k, v] : r.query)
                    if (k == "q") out.push_back(v);
        return out;
    }
};

TEST_F(Unknown, AFoundSendIsAnnouncedAndReconciledInTheSameCycle) {
    local_draft("d1", false);
    const auto id = unknown_send("<found@quillory.invalid>", "d1");
    const auto thread = in_sent("<found@quillory.invalid>");
    auto report = run();
    EXPECT_TRUE(report.attempted);
    EXPECT_FALSE(report.offline);
    // The completion is announced in the cycle that found the mail, not in a later one.
    EXPECT_EQ(report.completed, (std::vector<sch::CompletedOp>{{kAccount, id}}));  // attempts was only 1
    const auto r = row(id);
    EXPECT_EQ(r.dispatch_state, "reconciled");
    // The row takes the id of the thread in which the mail was found.
    EXPECT_EQ(r.remote_id.value_or(""), thread);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_FALSE(r.last_error);
    // Once reconciled, the row no longer holds the mail itself, only an empty object.
    EXPECT_EQ(r.payload, "{}");
    EXPECT_FALSE(draft_stored("d1"));
    EXPECT_EQ(searches(), std::vector<std::string>{"in:sent rfc822msgid:<found@quillory.invalid>"});
    for (const auto& q : gmail.requests())
        if (q.operation == "threads.list") {
            // One hit is enough to prove that the mail was sent, so the search asks for a single
            // thread.
            EXPECT_EQ(q.query.front(), (std::pair<std::string, std::string>{"maxResults", "1"}));
        }
    // An unknown send is searched for and not sent again; a second send could deliver the mail
    // twice.
    EXPECT_EQ(gmail.count("messages.send"), 0u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(Unknown, WaitingRowsArePostponedWithoutAnyOtherChange) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool attempted;
        bool offline;
        bool searched;
    };
    // The flags tell the failures apart. Without a session nothing is requested, so the cycle
    // counts as neither attempted nor offline. A dropped connection counts as offline, while an
    // answer of 500 does not, because Gmail was reached.
    const Case cases[] = {
        {"not found", [] {}, true, false, true},
        {"signed out", [this] { sessions.clear(); }, false, false, false},
        {"search broken off", [this] { gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1, "threads.list")); },
         true, true, true},
        {"search answered 500", [this] { gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.list")); }, true,
         false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signed-out case clears the sessions, so each case signs in again.
        sign_in(kAccount);
        gmail.clear_faults();
        gmail.clear_log();
        const auto id = unknown_send("<missing-" + std::to_string(++n) + "@quillory.invalid>");
        const auto before = row(id);
        c.arrange();
        // Read before the cycle, because the new due time is measured from here.
        const auto at = now();
        auto report = run();
        gmail.clear_faults();
        auto after = row(id);
        // The first search of a row without a note starts its schedule.
        EXPECT_EQ(after.next_attempt_at, at + sch::kUnknownFirstCheckMs);
        // With the one expected difference evened out, comparing whole rows shows that nothing
        // else changed: the state is still unknown, attempts still 1 and the error still
        // 'earlier'.
        after.next_attempt_at = before.next_attempt_at;
        EXPECT_EQ(after, before);
        EXPECT_EQ(report.attempted, c.attempted);
        EXPECT_EQ(report.offline, c.offline);
        EXPECT_EQ(!searches().empty(), c.searched);
        EXPECT_TRUE(report.completed.empty());
        EXPECT_TRUE(failures.empty());
        set(id, "dispatch_state = 'reconciled'");  // out of the next case's way
    }
}

// Nothing can search for the send of an account no longer signed in: it
// ends with its window like a send not found, its draft kept.
TEST_F(Unknown, AnUnknownSendOfAnAccountSignedOutEndsWithItsWindow) {
    local_draft("d-out", false);
    const auto id = unknown_send("<signed-out@quillory.invalid>", "d-out");
    sessions.clear();
    const auto t0 = now();
    run_while(id, "unknown", 50);
    EXPECT_EQ(row(id).dispatch_state, "failed");
    EXPECT_EQ(row(id).last_error.value_or(""), commands::sentences::sync::kSignedOutUnknownText);
    // The row must last the whole window and then end within 60,000 ms of it, so neither an early
    // failure nor a long delay would pass.
    EXPECT_GE(now() - t0, sch::kUnknownSendWindowMs);
    EXPECT_LE(now() - t0, sch::kUnknownSendWindowMs + 60'000);
    EXPECT_EQ(failures, (std::vector<Failure>{{kAccount, id, std::string(commands::sentences::sync::kSignedOutUnknownText)}}));
    // Nobody knows whether the mail went out, so the draft is kept as the user's copy of it.
    EXPECT_TRUE(draft_stored("d-out"));
    EXPECT_TRUE(gmail.requests().empty());
}

// The thread's other changes go out while its send is searched for.
TEST_F(Unknown, AThreadsOtherChangesAreNotHeldBehindItsUnknownSend) {
    const auto thread = gmail.add_message(kAccount, "From: a@example.org\r\nSubject: Hi\r\n\r\nBody.\r\n");
    // The send belongs to the same thread as the label change below, and its next check lies 60
    // seconds ahead, so this cycle has no search to make for it.
    const auto send = enqueue(send_op("<held@quillory.invalid>", std::nullopt, {thread}));
    set(send, "dispatch_state = 'unknown', attempts = 1, next_attempt_at = " + std::to_string(now() + 60'000));
    const auto read = enqueue(modify_op({thread}, {}, {"UNREAD"}));
    run();
    // A finished label change leaves no row behind, unlike a send, which stays as reconciled.
    EXPECT_FALSE(exists(read));
    EXPECT_FALSE(std::ranges::count(gmail.message_labels(kAccount, thread).value_or(std::vector<std::string>{}),
                                    "UNREAD"));
    EXPECT_EQ(row(send).dispatch_state, "unknown");
}

TEST_F(Unknown, RowsThatCannotBeSearchedForEndAsFailedAndAreReportedOnce) {
    // The raw mail has a Message-ID header, but the operation's own field is empty. Only that
    // field counts, so the row can't be searched for.
    const auto no_mid = enqueue(q::Op{q::SendMail{{}, raw_mail("<x@y>"), std::nullopt, std::nullopt}});
    const auto label = enqueue(modify_op({"t1"}, {"STARRED"}, {}));
    const auto unreadable = enqueue(send_op("<u@quillory.invalid>"));
    for (auto id : {no_mid, label, unreadable})
        set(id, "dispatch_state = 'unknown', attempts = 2, next_attempt_at = 0");
    set(unreadable, "payload = '{\"kind\":'");
    // Taken from the parser itself, with the same broken text as the row, so that the test does
    // not depend on the parser's wording.
    const std::string parser_message = q::Op::from_json("{\"kind\":").error().message;

    auto report = run();
    EXPECT_FALSE(report.attempted);
    EXPECT_EQ(failures, (std::vector<Failure>{{kAccount, no_mid, std::string(commands::sentences::sync::kNoMessageIdText)},
                                              {kAccount, label, std::string(commands::sentences::sync::kNoMessageIdText)},
                                              {kAccount, unreadable, parser_message}}));
    for (auto id : {no_mid, label, unreadable}) {
        EXPECT_EQ(row(id).dispatch_state, "failed");
        // Ending the row is not another attempt, so the count stays as it was.
        EXPECT_EQ(row(id).attempts, 2);
    }
    EXPECT_EQ(row(no_mid).last_error.value_or(""), commands::sentences::sync::kNoMessageIdText);
    failures.clear();
    // A failed row is final: later cycles, five minutes apart, must neither report it again nor
    // make a request for it.
    for (int round = 0; round < 3; ++round) {
        clock.advance(std::chrono::minutes(5));
        run();
    }
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(gmail.requests().empty());
}

TEST_F(Unknown, OnlyAMessageIdFormIsEverSearchedFor) {
    // Sent mail that a search built from the raw value would match: its
    // Message-ID is the value's first word and its text holds the rest.
    in_sent("<x>", "this or that");
    in_sent("<a>", "write to b@c");
    in_sent("<id@quillory.invalid>");
    struct Case {
        const char* message_id;
        bool searched;
    };
    // Put into a query unchanged, "x OR in:sent" would read as the id x or any sent mail, and the
    // row would be settled by a mail that is not its own.
    const Case cases[] = {{"x OR in:sent", false}, {"a b@c", false}, {"<id@quillory.invalid>", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_id);
        gmail.clear_log();
        failures.clear();
        const std::string draft = std::string("d-") + c.message_id;
        local_draft(draft, false);
        // The raw mail carries a different Message-ID from the operation, so the query checked
        // below can only have come from the operation's field.
        const auto id = enqueue(q::Op{q::SendMail{{}, raw_mail("<other@y>"), draft, std::string(c.message_id)}});
        set(id, "dispatch_state = 'unknown', attempts = 1, next_attempt_at = 0");
        auto report = run();
        if (c.searched) {
            EXPECT_EQ(searches(), std::vector<std::string>{std::string("in:sent rfc822msgid:") + c.message_id});
            EXPECT_EQ(row(id).dispatch_state, "reconciled");
            EXPECT_FALSE(draft_stored(draft));
        } else {
            EXPECT_TRUE(gmail.requests().empty());
            EXPECT_EQ(row(id).dispatch_state, "failed");  // never settled by a false match
            // A send that was never confirmed must not cost the user the draft.
            EXPECT_TRUE(draft_stored(draft));
            EXPECT_EQ(failures, (std::vector<Failure>{{kAccount, id, std::string(commands::sentences::sync::kNoMessageIdText)}}));
            EXPECT_FALSE(report.attempted);
        }
    }
}

TEST_F(Unknown, ABusyAccountIsSkippedWithoutAWrite) {
    const auto id = unknown_send("<busy@quillory.invalid>");
    in_sent("<busy@quillory.invalid>");
    const auto before = row(id);
    {
        // The lock lasts until the block ends. The variable has to stay, since an unnamed result
        // would release the lock at once.
        auto held = locks.try_lock(kAccount);
        auto report = run();
        EXPECT_FALSE(report.attempted);
        // The whole row is compared, so not even the due time may move.
        EXPECT_EQ(row(id), before);
    }
    // The lock is free again and the row was left due, so the next cycle finds the send without
    // any advance of the clock.
    auto report = run();
    EXPECT_EQ(report.completed.size(), 1u);
}

TEST_F(Unknown, PostponingLeavesARowTheUserSettledMeanwhile) {
    const auto id = unknown_send("<settled@quillory.invalid>");
    // The user discards the unknown send (settles it as sent) while its
    // search is on the way; the search finds nothing.
    gmail.on_request("threads.list", [&](const test::fake_google::GmailRequest&) {
        auto conn = must(db.pool().get());
        ASSERT_TRUE(conn->execute(
            "UPDATE op_queue SET dispatch_state = 'sent', last_error = NULL, next_attempt_at = 0 WHERE id = ?1", id));
    });
    auto report = run();
    // The hook refers to this test's local id, so it is removed as soon as the cycle is over.
    gmail.clear_request_hooks();
    // The pass over sent rows comes after the re-check, in the same cycle.
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    // A postponement would have written a later due time; the zero set by the user's write shows
    // that there was none.
    EXPECT_EQ(row(id).next_attempt_at, 0);
    // The user settled this send, so it is not announced as completed.
    EXPECT_TRUE(report.completed.empty());
}

TEST_F(Unknown, ASendSettledByTheUserHasItsDraftsDeleted) {
    const auto remote = local_draft("d2", true);
    const auto id = unknown_send("<never-found@quillory.invalid>", "d2");
    set(id, "dispatch_state = 'sent', last_error = NULL, next_attempt_at = 0");  // settled as sent
    auto report = run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_FALSE(draft_stored("d2"));
    // Both copies of the draft are gone, the one in the store and the one at Gmail.
    EXPECT_EQ(gmail.draft_count(kAccount), 0u);
    EXPECT_TRUE(report.completed.empty());
    // The request that deletes Gmail's copy counts as an attempt, although nothing was sent or
    // searched for.
    EXPECT_TRUE(report.attempted);
}

TEST_F(Unknown, TheFakeMatchesRfc822MsgIdWithOrWithoutAngleBrackets) {
    const auto bracketed = in_sent("<m1@x.example>");
    const auto bare = in_sent("m2@x.example");
    core::gmail::client::GmailClient client(http, sessions.at(kAccount), client_options());
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"rfc822msgid:m1@x.example", {bracketed}},
        {"rfc822msgid:<m1@x.example>", {bracketed}},
        {"rfc822msgid:m1@x.example>", {bracketed}},
        {"in:sent rfc822msgid:<m2@x.example>", {bare}},
        {"rfc822msgid:m1", {}},
        {"rfc822msgid:", {}},
        {"in:inbox rfc822msgid:m1@x.example", {}},
    };
    for (const auto& [query, want] : cases) {
        auto page = client.search_threads(query, std::nullopt, 10);
        ASSERT_TRUE(page) << page.error().text();
        std::vector<std::string> got;
        for (const auto& t : page->threads) got.push_back(t.id);
        EXPECT_EQ(got, want) << query;
    }
    // Even the empty id got an ordinary answer with no threads, not a refusal.
    EXPECT_TRUE(gmail.refusals().empty());
}

// ---- Clean-up ---------------------------------------------------------------

TEST_F(Unknown, CleanUpDeletesTheGmailCopyThenTheLocalDraft) {
    struct Case {
        const char* name;
        std::optional<std::string> draft;  // the send's draft_local_id
        // None has no copy at Gmail, Known has one, Unknown has a stored id that Gmail does not
        // recognise, and Failing has a copy whose deletion is answered with a server error.
        enum Remote { None, Known, Unknown, Failing } remote;
        sch::Cleanup result;
        bool local_left;
        std::size_t deletes;  // drafts.delete requests
        bool offline;
    };
    // Gmail's copy goes first. If its deletion fails, the local draft stays, because it holds the
    // remote id that a later try needs. A copy Gmail no longer has counts as deleted, or the row
    // would never be finished.
    const Case cases[] = {
        {"no draft", std::nullopt, Case::None, sch::Cleanup::Done, false, 0, false},
        {"draft without Gmail copy", "c1", Case::None, sch::Cleanup::Done, false, 0, false},
        {"draft with Gmail copy", "c2", Case::Known, sch::Cleanup::Done, false, 1, false},
        {"Gmail copy already gone", "c3", Case::Unknown, sch::Cleanup::Done, false, 1, false},
        {"Gmail deletion fails", "c4", Case::Failing, sch::Cleanup::NotYet, true, 6, false},  // with the retries
        {"local draft gone", "c5", Case::None, sch::Cleanup::Done, false, 0, false},
    };
    core::gmail::client::GmailClient client(http, sessions.at(kAccount), client_options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_log();
        // The last case names a draft but creates none, so the clean-up has to cope with a draft
        // that is already gone.
        if (c.draft && std::string_view(c.name) != "local draft gone") {
            local_draft(*c.draft, c.remote == Case::Known || c.remote == Case::Failing);
            if (c.remote == Case::Unknown) {
                ASSERT_TRUE(
                    db.conn().execute("UPDATE drafts SET remote_draft_id = 'r-404' WHERE local_id = ?1", *c.draft));
            }
        }
        if (c.remote == Case::Failing) gmail.inject(GmailFault(GmailFault::ServerError, -1, "drafts.delete"));
        // Counted anew for each case, because the copy that could not be deleted in the c4 case is
        // still at Gmail when the c5 case runs: one draft before and one after.
        const auto drafts_before = gmail.draft_count(kAccount);
        sch::DrainReport report;
        auto r = sch::cleanup_sent_draft(db.pool(), kAccount, client, send_op("<c@quillory.invalid>", c.draft), report);
        gmail.clear_faults();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.result);
        if (c.draft) {
            EXPECT_EQ(draft_stored(*c.draft), c.local_left);
        }
        EXPECT_EQ(gmail.count("drafts.delete"), c.deletes);
        // Only a request to Gmail counts as an attempt; deleting just the local draft does not.
        EXPECT_EQ(report.attempted, c.deletes > 0);
        EXPECT_EQ(report.offline, c.offline);
        EXPECT_EQ(gmail.draft_count(kAccount), c.remote == Case::Known ? drafts_before - 1 : drafts_before);
    }
    // A label operation has nothing to clean up.
    sch::DrainReport report;
    EXPECT_EQ(sch::cleanup_sent_draft(db.pool(), kAccount, client, modify_op({"t"}, {"STARRED"}, {}), report),
              sch::Cleanup::Done);
}

TEST_F(Unknown, ASentRowWhoseDraftCannotBeDeletedIsReconciledByALaterCycleAnnouncedOnce) {
    local_draft("d3", true);
    const auto id = enqueue(send_op("<late@quillory.invalid>", "d3"));
    set(id, "attempts = 5");
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "drafts.delete"));
    auto first = run();
    EXPECT_EQ(row(id).dispatch_state, "sent");
    // The send is announced as soon as it has succeeded, although its clean-up is still open; the
    // later cycle must not announce it again.
    EXPECT_EQ(first.completed, (std::vector<sch::CompletedOp>{{kAccount, id}}));
    EXPECT_TRUE(draft_stored("d3"));

    // Not while the account is busy or signed out.
    {
        auto held = locks.try_lock(kAccount);
        run();
    }
    // With the fault gone, the missing session is all that holds back the clean-up in the next
    // run.
    gmail.clear_faults();
    auto saved = sessions;
    sessions.clear();
    run();
    // Covers both runs above: had the busy one reconciled the row, it would not be back at sent.
    EXPECT_EQ(row(id).dispatch_state, "sent");
    sessions = saved;

    // The clean-up's next turn (the back-offs of the first cycle's retries
    // may or may not have carried the clock there).
    if (const auto due = row(id).next_attempt_at; due > now()) clock.advance(std::chrono::milliseconds(due - now()));
    auto later = run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_TRUE(later.completed.empty());
    EXPECT_FALSE(draft_stored("d3"));
    EXPECT_EQ(gmail.draft_count(kAccount), 0u);
    // The fake's count covers all the cycles: only the clean-up was repeated, never the send.
    EXPECT_EQ(gmail.count("messages.send"), 1u);
}

TEST_F(Unknown, ASentRowWithAnUnreadablePayloadWaitsSilently) {
    // The payload is not JSON, so the draft to delete can't be read from it. An unknown row in
    // this condition ends as failed, but here the mail has already gone out, so the row stays sent
    // and no failure is reported.
    const auto id = enqueue(send_op("<p@quillory.invalid>"));
    set(id, "dispatch_state = 'sent', payload = 'nope'");
    auto report = run();
    EXPECT_EQ(row(id).dispatch_state, "sent");
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(report.attempted);
}

}  // namespace
}  // namespace outbox_test
