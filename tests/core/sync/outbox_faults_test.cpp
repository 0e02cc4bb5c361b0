// Every fault a queued send, label change or draft creation can meet ends:
// each case runs the outbox (and the draft upload) against the fake over
// HTTP for the simulated hours it needs and checks the end state. Nothing
// the user did is lost or sent twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "commands/sentences.h"
#include "core/compose/outgoing.h"
#include "core/store/mail_db.h"
#include "core/store/staged_attachments.h"
#include "core/sync/draft_recovery.h"
#include "draft_fixture.h"
#include "support/temp_dir.h"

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
        run_while(id, "unknown", 200);
        return searches() - before;
    }
    // Draft cycles every 30 s for `span` of simulated time.
    void draft_cycles_for(std::chrono::milliseconds span) {
        const auto end = now() + span.count();
        while (now() < end) {
            auto r = upload();
            EXPECT_TRUE(r) << (r ? "" : r.error().text());
            clock.advance(std::chrono::seconds(30));
        }
    }
    std::size_t journal_rows() {
        return must(core::sync::draft_recovery::pending(db.conn())).size();
    }
    // Outbox cycles every `step` for `span` of simulated time.
    void outbox_cycles_for(std::chrono::milliseconds span, std::chrono::milliseconds step) {
        const auto end = now() + span.count();
        while (now() < end) {
            run();
            clock.advance(step);
        }
    }
    // Requests of `operation` made while `cycles` runs.
    std::size_t requests_during(std::string_view operation, const std::function<void()>& cycles) {
        const auto before = gmail.count(operation);
        cycles();
        return gmail.count(operation) - before;
    }

    // A draft with one staged attachment, and its send queued as the compose
    // command queues it (the draft kept, clean, beside the send).
    std::int64_t queue_send_with_attachment(const std::string& local) {
        namespace sa = core::store::staged_attachments;
        test::write_file(files.path() / "quote.pdf", "%PDF-1.7 the quote for " + local);
        const auto refs = must(sa::stage_batch(db.conn(), kAccount, local, {files.path() / "quote.pdf"}));
        drafts::DraftRow d;
        d.local_id = local;
        d.mode = "new";
        d.to_json = R"([{"name":"","email":"you@example.org"}])";
        d.cc_json = "[]";
        d.bcc_json = "[]";
        d.attachments_json = nlohmann::ordered_json(refs).dump();
        d.subject = "With the quote";
        d.body_html = "<p>See the quote.</p>";
        d.updated_at = now();
        d.dirty = false;
        EXPECT_TRUE(drafts::upsert(db.conn(), kAccount, d));
        const auto mail = must(core::compose::outgoing_from_draft(db.conn(), kAccount, d));
        const auto raw = core::mime::build::build_draft_raw(mail);
        EXPECT_TRUE(raw);
        return enqueue(q::Op{q::SendMail{{}, raw.value_or(""), local, mail.message_id}});
    }
    // The messages at Gmail carrying the draft's Message-ID, with `label`.
    std::vector<std::string> gmail_messages_of(const std::string& local, const std::string& label) {
        std::vector<std::string> out;
        for (const auto& id : gmail.message_ids(kAccount)) {
            const auto labels = gmail.message_labels(kAccount, id).value_or(std::vector<std::string>{});
            const auto raw = gmail.message_raw(kAccount, id).value_or("");
            if (std::ranges::count(labels, label) && raw.find(mid(local)) != std::string::npos) out.push_back(raw);
        }
        return out;
    }

    test::TempDir files;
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
        // Searched on the growing schedule for half an hour (at 0.5, 1.5,
        // 3.5, 8.5, 18.5 and 30 minutes), then not delivered.
        const auto r = row(id);
        EXPECT_EQ(r.dispatch_state, "failed");
        EXPECT_EQ(r.last_error.value_or(""), commands::sentences::sync::kNotDeliveredText);
        EXPECT_GE(now() - t0, sch::kUnknownSendWindowMs);
        EXPECT_LE(now() - t0, sch::kUnknownSendWindowMs + 60'000);
        EXPECT_EQ(searched, 6u);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back().error, commands::sentences::sync::kNotDeliveredText);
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
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.modify", t, 500));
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

// A day without network costs a row nothing: no attempt counted, nothing
// told to the page. Gmail then asking to slow down, as the backlog sent on
// reconnection makes it do, is waited out: every action reaches Gmail once
// and none ends.
TEST_F(FaultEnds, ADayOfflineThenABurstOfSlowDownsEndsNothing) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<GmailFault> burst;
    };
    const Case cases[] = {
        {"429", {GmailFault(GmailFault::RateLimited, 12)}},
        {"429 naming a wait", {GmailFault(GmailFault::RateLimited, 12, {}, {}, 0, "120")}},
        {"403 for the quota", {GmailFault(GmailFault::QuotaForbidden, 12)}},
        {"503 on label changes",
         {GmailFault(GmailFault::ServerError, 40, "threads.modify", {}, 503),
          GmailFault(GmailFault::ServerError, 40, "threads.trash", {}, 503)}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        ++n;
        const auto archived = gmail_thread("Archived");
        const auto starred = gmail_thread("Starred");
        const auto trashed = gmail_thread("Trashed");
        const auto labelled = gmail_thread("Labelled");
        const auto label = gmail.add_label(kAccount, "Kept " + std::to_string(n));
        const std::string mid = "<offline-" + std::to_string(n) + "@quillory.invalid>";
        const std::vector<std::int64_t> ids = {
            enqueue(modify_op({archived}, {}, {"INBOX"})), enqueue(modify_op({starred}, {"STARRED"}, {})),
            enqueue(q::Op{q::TrashThread{{trashed}}}), enqueue(modify_op({labelled}, {label}, {})),
            enqueue(send_op(mid))};
        failures.clear();

        google.set_reachable(false);
        outbox_cycles_for(24h, 5min);
        for (const auto id : ids) {
            EXPECT_EQ(row(id).dispatch_state, "pending") << id;
            EXPECT_EQ(row(id).attempts, 0) << id;
        }
        EXPECT_TRUE(failures.empty());

        google.set_reachable(true);
        for (const auto& f : c.burst) gmail.inject(f);
        const auto open = [&] {
            return std::ranges::any_of(ids, [&](std::int64_t id) {
                return exists(id) && row(id).dispatch_state != "reconciled";
            });
        };
        for (int i = 0; i < 400 && open(); ++i) {
            std::int64_t due = INT64_MAX;
            for (const auto id : ids)
                if (exists(id) && row(id).dispatch_state != "reconciled") due = std::min(due, row(id).next_attempt_at);
            if (due > now()) clock.advance(std::chrono::milliseconds(due - now()));
            run();
            for (const auto id : ids) {
                if (exists(id)) {
                    ASSERT_NE(row(id).dispatch_state, "failed") << id << ": " << row(id).last_error.value_or("");
                }
            }
        }
        EXPECT_FALSE(open());
        const auto labels_of = [&](const std::string& t) {
            return gmail.message_labels(kAccount, t).value_or(std::vector<std::string>{});
        };
        EXPECT_FALSE(std::ranges::count(labels_of(archived), "INBOX"));
        EXPECT_TRUE(std::ranges::count(labels_of(starred), "STARRED"));
        EXPECT_TRUE(std::ranges::count(labels_of(trashed), "TRASH"));
        EXPECT_TRUE(std::ranges::count(labels_of(labelled), label));
        EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), 1u);
    }
}

// A request that never reached Gmail (the host refused the connection)
// leaves a send pending, never unknown, and uncounted: it goes once the
// host takes connections again.
TEST_F(FaultEnds, ASendThatNeverReachedGmailIsSentOnceLater) {
    const std::string mid = "<refused@quillory.invalid>";
    const auto id = enqueue(send_op(mid));
    // A token in hand: the send itself is refused.
    ASSERT_TRUE(sessions.at(kAccount)->get_token());
    google.set_reachable(false);
    for (int i = 0; i < 3; ++i) {
        const auto at = now();
        run();
        EXPECT_EQ(row(id).dispatch_state, "pending");
        EXPECT_EQ(row(id).attempts, 0);
        EXPECT_FALSE(row(id).may_have_remote_effect);
        EXPECT_EQ(row(id).next_attempt_at - at, sch::kOfflineRetryMs);
        if (row(id).next_attempt_at > now()) clock.advance(std::chrono::milliseconds(row(id).next_attempt_at - now()));
    }
    EXPECT_TRUE(failures.empty());
    google.set_reachable(true);
    run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), 1u);
    EXPECT_EQ(gmail.count("threads.list"), 0u);  // never searched for
}

// How a failure weighs on a row at its last counted attempt: the wait
// Gmail asks for never ends it, a refusal or a failure that keeps coming
// does.
TEST_F(FaultEnds, AtTheLastAttemptOnlyWhatGmailRefusesEndsTheRow) {
    struct Case {
        const char* name;
        GmailFault fault;
        std::string_view state;
    };
    const Case cases[] = {
        {"429", GmailFault(GmailFault::RateLimited, 1), "pending"},
        {"503", GmailFault(GmailFault::ServerError, -1, "threads.modify", {}, 503), "pending"},
        {"403 for the quota", GmailFault(GmailFault::QuotaForbidden, 1), "pending"},
        {"500", GmailFault(GmailFault::ServerError, -1, "threads.modify", {}, 500), "failed"},
        {"400", GmailFault(GmailFault::BadRequest, 1, "threads.modify"), "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        const auto t = gmail_thread();
        const auto id = enqueue(modify_op({t}, {"STARRED"}, {}));
        set(id, "attempts = " + std::to_string(sch::kMaxAttempts - 1));
        gmail.inject(c.fault);
        run();
        EXPECT_EQ(row(id).dispatch_state, c.state);
        // The limiter's cool-down is not carried into the next case.
        clock.advance(std::chrono::hours(1));
    }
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

// "Not delivered" loses nothing: the draft stays with its attachment, a
// retry transmits the stored message once more, a discard hands it back to
// the draft, whose upload carries the attachment to Gmail.
TEST_F(FaultEnds, ANotDeliveredSendKeepsItsDraftWithEveryAttachment) {
    // Both sends lost on the way, searched for over the same day.
    const auto retried = queue_send_with_attachment("attached-retry");
    const auto discarded = queue_send_with_attachment("attached-discard");
    const auto before = must(drafts::get(db.conn(), kAccount, "attached-discard"));
    gmail.inject(GmailFault(GmailFault::DropBeforeApply, 2, "messages.send"));
    run();
    ASSERT_EQ(row(retried).dispatch_state, "unknown");
    ASSERT_EQ(row(discarded).dispatch_state, "unknown");
    run_while_unknown(retried);
    for (const auto& [id, local] : {std::pair{retried, "attached-retry"}, std::pair{discarded, "attached-discard"}}) {
        SCOPED_TRACE(local);
        ASSERT_EQ(row(id).dispatch_state, "failed");
        EXPECT_EQ(row(id).last_error.value_or(""), commands::sentences::sync::kNotDeliveredText);
        ASSERT_TRUE(must(drafts::get(db.conn(), kAccount, local)));
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM staged_attachments WHERE draft_id = '" + std::string(local) + "'"),
                  1);
        EXPECT_TRUE(gmail_messages_of(local, "SENT").empty());
    }
    EXPECT_EQ(must(drafts::get(db.conn(), kAccount, "attached-discard")), before);

    ASSERT_TRUE(sq::retry_now(db.conn(), retried));
    run();
    EXPECT_EQ(row(retried).dispatch_state, "reconciled");
    const auto sent = gmail_messages_of("attached-retry", "SENT");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("quote.pdf"), std::string::npos);

    ASSERT_TRUE(must(q::discard(db.conn(), discarded)));
    draft_cycles_for(std::chrono::seconds(30));
    const auto d = must(drafts::get(db.conn(), kAccount, "attached-discard"));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->dirty);
    EXPECT_EQ(d->attachments_json, before->attachments_json);
    const auto at_gmail = gmail_messages_of("attached-discard", "DRAFT");
    ASSERT_EQ(at_gmail.size(), 1u);
    EXPECT_NE(at_gmail[0].find("quote.pdf"), std::string::npos);
    EXPECT_TRUE(gmail_messages_of("attached-discard", "SENT").empty());
}

// An unknown send the user discards while its search is in flight: Gmail
// had it after all, but the draft handed back stays the user's.
TEST_F(FaultEnds, AnUnknownSendDiscardedDuringItsSearchKeepsTheDraftHandedBack) {
    local_draft("raced", false);
    const auto id = enqueue(send_op("<raced@quillory.invalid>", "raced"));
    gmail.inject(GmailFault(GmailFault::DropAfterApply, 1, "messages.send"));
    run();
    ASSERT_EQ(row(id).dispatch_state, "unknown");
    bool discarded = false;
    gmail.on_request("threads.list", [&](const auto&) {
        auto conn = must(db.pool().get());
        discarded = must(q::discard(*conn, id));
    });
    clock.advance(std::chrono::milliseconds(row(id).next_attempt_at - now()));
    const auto report = run();
    gmail.clear_request_hooks();
    EXPECT_TRUE(discarded);
    EXPECT_FALSE(exists(id));
    EXPECT_TRUE(report.completed.empty());
    const auto d = must(drafts::get(db.conn(), kAccount, "raced"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->dirty);
}

// The draft cycle tells the network state only from requests it made, in
// whichever phase: a journal row that blocks a creation makes none.
TEST_F(FaultEnds, TheDraftCycleReportsTheNetworkFromTheRequestsItMade) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool attempted;
        bool offline;
    };
    const Case cases[] = {
        {"a creation held by its journal row, edited",
         [&] {
             save("held", "First");
             gmail.inject(GmailFault(GmailFault::ServerError, 1, "drafts.create"));
             ASSERT_TRUE(upload());
             save("held", "Second");
             clock.advance(std::chrono::seconds(10));  // its search is not due yet
             gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1));
         },
         false, false},
        {"its search without network",
         [&] { clock.advance(std::chrono::minutes(1)); }, true, true},
        {"a discarded draft's Gmail copy without network",
         [&] {
             gmail.clear_faults();
             const auto remote = plant("gone");
             save("gone", "Gone", "you@example.org", nullptr, remote);
             ASSERT_TRUE(core::store::draft_discard::discard(db.conn(), kAccount, "gone"));
             ASSERT_TRUE(core::store::draft_discard::discard(db.conn(), kAccount, "held"));
             gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1, "drafts.delete"));
         },
         true, true},
        {"an update without network",
         [&] {
             gmail.clear_faults();
             clock.advance(std::chrono::minutes(5));
             ASSERT_TRUE(upload());  // the Gmail copy deleted
             save("kept", "Kept");
             ASSERT_TRUE(upload());
             save("kept", "Kept, edited");
             gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1, "drafts.update"));
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        if (HasFatalFailure()) return;
        const auto report = upload();
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->attempted, c.attempted);
        EXPECT_EQ(report->offline, c.offline);
    }
}

// A creation is made again at the window's end only when a completed search
// found nothing: a failing search keeps the journal row (no second copy).
TEST_F(FaultEnds, AnUncertainCreationIsMadeAgainOnlyAfterASearchFoundNothing) {
    save("searching", "Text");
    gmail.inject(GmailFault(GmailFault::ServerError, 1, "drafts.create"));
    ASSERT_TRUE(upload());
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "drafts.list", {}, 500));
    draft_cycles_for(std::chrono::hours(26));
    EXPECT_EQ(journal_rows(), 1u);
    EXPECT_EQ(creates("searching"), 1u);
    gmail.clear_faults();
    draft_cycles_for(std::chrono::hours(2));  // hourly past the window's end
    EXPECT_EQ(journal_rows(), 0u);
    EXPECT_EQ(creates("searching"), 2u);
    EXPECT_EQ(gmail_copies("searching").size(), 1u);
    EXPECT_FALSE(stored("searching")->dirty);
}

// A reply whose thread is gone at Gmail: Gmail refuses the thread (400), so
// the draft goes up without it (its reply headers stay) and no longer names
// it; a send of such a reply goes out once, without the thread.
TEST_F(FaultEnds, AReplyWhoseThreadIsGoneAtGmailReachesGmailWithoutIt) {
    for (const bool uploaded_before : {false, true}) {  // a Gmail copy made while the thread was there
        SCOPED_TRACE(uploaded_before ? "updated" : "created");
        const std::string local = uploaded_before ? "reply-updated" : "reply-created";
        const auto thread = gmail_thread("Gone soon");
        drafts::DraftRow d;
        d.local_id = local;
        d.mode = "reply";
        d.thread_id = thread;
        d.to_json = R"([{"name":"","email":"a@example.org"}])";
        d.cc_json = d.bcc_json = d.attachments_json = "[]";
        d.subject = "Re: Gone soon";
        d.in_reply_to_message_id = "<elsewhere@example.org>";
        d.updated_at = now();
        if (uploaded_before) {
            ASSERT_TRUE(drafts::upsert(db.conn(), kAccount, d));
            ASSERT_TRUE(upload());
            ASSERT_TRUE(stored(local)->remote_draft_id);
            d.remote_draft_id = stored(local)->remote_draft_id;
        }
        gmail.delete_message(kAccount, thread);  // the thread's one message
        d.subject = "Re: Gone soon (latest)";
        ASSERT_TRUE(drafts::upsert(db.conn(), kAccount, d));
        gmail.clear_log();
        ASSERT_TRUE(upload());
        ASSERT_EQ(gmail.refusals().size(), 1u);
        EXPECT_EQ(gmail.refusals()[0].refusal, "Invalid thread_id value");
        EXPECT_EQ(gmail.count(uploaded_before ? "drafts.update" : "drafts.create"), 2u);
        const auto after = stored(local);
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->dirty);
        EXPECT_FALSE(after->thread_id);
        ASSERT_TRUE(after->remote_draft_id);
        EXPECT_EQ(gmail_subject(*after->remote_draft_id), "Re: Gone soon (latest)");
        EXPECT_EQ(gmail_copies(local).size(), 1u);
        // Nothing is left to do.
        gmail.clear_log();
        draft_cycles_for(std::chrono::minutes(5));
        EXPECT_TRUE(gmail.requests().empty());
    }

    const auto thread = gmail_thread("Gone before the send");
    gmail.delete_message(kAccount, thread);
    const std::string mid = "<reply-send@quillory.invalid>";
    const auto id = enqueue(send_op(mid, std::nullopt, {thread}));
    gmail.clear_log();
    run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_EQ(gmail.count("messages.send"), 2u);  // refused with the thread, then sent
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), 1u);
}

// Whatever keeps failing backs off: once an item has been stuck for an hour
// it costs at most two attempts an hour, and it goes on (a saved draft at
// once) as soon as Gmail takes it.
TEST_F(FaultEnds, EveryStuckItemBacksOffToAFewRequestsAnHour) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        GmailFault fault;
        std::string operation;
        bool draft_cycle;  // else the outbox's
        std::function<bool()> done;
        std::string saved_again = {};  // a draft the user saves once Gmail takes it again
    };
    const Case cases[] = {
        {"a creation refused for good",
         [&] { save("refused", "Refused"); },
         GmailFault(GmailFault::BadRequest, -1, "drafts.create"), "drafts.create", true,
         [&] { return !stored("refused")->dirty; }, "refused"},
        {"an update failing for now",
         [&] {
             save("failing", "First");
             ASSERT_TRUE(upload());
             save("failing", "Second");
         },
         GmailFault(GmailFault::ServerError, -1, "drafts.update", {}, 503), "drafts.update", true,
         [&] { return !stored("failing")->dirty; }, "failing"},
        {"a discarded draft's Gmail copy",
         [&] {
             const auto remote = plant("thrown");
             save("thrown", "Thrown", "you@example.org", nullptr, remote);
             ASSERT_TRUE(core::store::draft_discard::discard(db.conn(), kAccount, "thrown"));
         },
         GmailFault(GmailFault::ServerError, -1, "drafts.delete", {}, 503), "drafts.delete", true,
         [&] { return tombstone("thrown") == std::optional<std::string>(""); }},
        {"a sent mail's Gmail draft",
         [&] {
             local_draft("posted", true);
             enqueue(send_op("<posted@quillory.invalid>", "posted"));
         },
         GmailFault(GmailFault::ServerError, -1, "drafts.delete", {}, 503), "drafts.delete", false,
         [&] { return !draft_stored("posted"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        c.setup();
        if (HasFatalFailure()) return;
        gmail.inject(c.fault);
        const auto cycles = [&](std::chrono::hours span) {
            if (c.draft_cycle) draft_cycles_for(span);
            else outbox_cycles_for(span, std::chrono::seconds(10));
        };
        // One attempt may be several requests (the client's own retries).
        const auto per_attempt = requests_during(c.operation, [&] {
            if (c.draft_cycle) EXPECT_TRUE(upload());
            else run();
        });
        ASSERT_GE(per_attempt, 1u);
        const auto first_hour = requests_during(c.operation, [&] { cycles(std::chrono::hours(1)); });
        EXPECT_LE(first_hour, 7 * per_attempt);
        const auto later = requests_during(c.operation, [&] { cycles(std::chrono::hours(3)); });
        EXPECT_GE(later, per_attempt);
        EXPECT_LE(later, 2 * 3 * per_attempt);
        EXPECT_FALSE(c.done());
        gmail.clear_faults();
        if (c.saved_again.empty()) {
            cycles(std::chrono::hours(2));
        } else {
            // Saved again: tried at the next cycle.
            save(c.saved_again, "Saved again");
            draft_cycles_for(std::chrono::seconds(30));
        }
        EXPECT_TRUE(c.done());
    }
}

// A sent mail whose Gmail draft Gmail will not delete for good still ends:
// the row is reconciled and the local draft goes.
TEST_F(FaultEnds, ASentMailsDraftCopyRefusedForGoodEndsTheRow) {
    local_draft("stuck-copy", true);
    const auto id = enqueue(send_op("<stuck-copy@quillory.invalid>", "stuck-copy"));
    gmail.inject(GmailFault(GmailFault::BadRequest, -1, "drafts.delete"));
    run();
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
    EXPECT_FALSE(draft_stored("stuck-copy"));
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, "<stuck-copy@quillory.invalid>"), 1u);
}

// A row queued for an account that is no longer signed in makes no request
// and ends as failed within hours; its local change can still be discarded.
TEST_F(FaultEnds, ARowOfAnAccountSignedOutEnds) {
    const auto t = gmail_thread();
    const auto id = enqueue(modify_op({t}, {"STARRED"}, {}));
    sessions.erase(kAccount);
    gmail.clear_log();
    const auto start = now();
    run_while(id, "pending", 40);
    EXPECT_EQ(row(id).dispatch_state, "failed");
    EXPECT_LE(now() - start, 6 * kHour);
    EXPECT_TRUE(gmail.requests().empty());
    EXPECT_FALSE(row(id).may_have_remote_effect);
    EXPECT_TRUE(must(q::discard(db.conn(), id)));
}

}  // namespace
}  // namespace outbox_test
