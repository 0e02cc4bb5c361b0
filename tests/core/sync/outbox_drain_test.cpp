// The outbox cycle against the fake Gmail: back-off, sends by fault (each
// transmitted at most once), label operations, no overtaking, due rules,
// crash recovery, the undo race and a store error mid-cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "commands/sentences.h"
#include "core/sync/full_sync.h"
#include "outbox_fixture.h"
#include "support/log_capture.h"

namespace outbox_test {
namespace {

using Drain = OutboxFixture;

// ---- Back-off ---------------------------------------------------------------

TEST_F(Drain, BackOffDoublesFromOneSecondToTwoHundredFiftySixThenGrowsToHourly) {
    const auto t = gmail_thread();
    const auto id = enqueue(modify_op({t}, {"STARRED"}, {}));
    // 503 through every retry of the client (six requests an attempt).
    gmail.inject(GmailFault(GmailFault::ServerError, 12 * 6, "threads.modify", {}, 503));

    const std::int64_t expected_delay_s[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 600, 1200};
    for (int failure = 1; failure <= 12; ++failure) {
        const auto at = now();
        auto report = run();
        const auto r = row(id);
        EXPECT_EQ(r.attempts, failure);
        EXPECT_EQ(r.dispatch_state, "pending");
        EXPECT_EQ(r.next_attempt_at - at, expected_delay_s[failure - 1] * 1000) << "failure " << failure;
        EXPECT_EQ(failures.size(), static_cast<std::size_t>(std::max(0, failure - 4))) << "failure " << failure;
        EXPECT_TRUE(report.completed.empty());
        clock.set_now_ms(r.next_attempt_at);
    }
    for (const auto& f : failures) EXPECT_EQ(f, (Failure{kAccount, id, failures.front().error}));
    EXPECT_TRUE(failures.front().error.starts_with("http 503")) << failures.front().error;

    auto report = run();  // the thirteenth attempt goes through
    EXPECT_FALSE(exists(id));
    EXPECT_EQ(report.completed, (std::vector<sch::CompletedOp>{{kAccount, id}}));
}

TEST_F(Drain, ADeliveredOperationIsAnnouncedOnlyAfterFiveFailures) {
    for (const int attempts : {0, 4, 5, 9}) {
        const auto id = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
        set(id, "attempts = " + std::to_string(attempts));
        auto report = run();
        EXPECT_FALSE(exists(id));
        EXPECT_EQ(report.completed.size(), attempts >= 5 ? 1u : 0u) << attempts;
        EXPECT_TRUE(report.attempted);
    }
    EXPECT_TRUE(failures.empty());
}

// ---- Sends by fault -----------------------------------------------------------

struct SendCase {
    const char* name;
    std::optional<GmailFault> fault;
    enum Connect { Fake, Refused, ShortTimeout } connect = Fake;
    const char* state;     // right after the first cycle
    std::size_t requests;  // messages.send requests the fake saw in it
    bool offline;
    bool failed_at_once;    // op-failed in that cycle
    std::size_t copies;     // in the fake after the first cycle
    bool reconciled_later;  // over the following cycles
};
// Shown by name in test output, not as raw bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

using F = GmailFault;
const SendCase kSendCases[] = {
    {"commit_then_stall", F(F::StallAfterApply, 1, "messages.send"), SendCase::ShortTimeout, "unknown", 1, true, true,
     1, true},
    {"commit_then_drop", F(F::DropAfterApply, 1, "messages.send"), SendCase::Fake, "unknown", 1, true, true, 1, true},
    {"commit_then_500", F(F::ServerErrorAfterApply, 1, "messages.send"), SendCase::Fake, "unknown", 1, false, true, 1,
     true},
    {"commit_then_unreadable_2xx", F(F::UndecodableBody, 1, "messages.send"), SendCase::Fake, "unknown", 1, false, true,
     1, true},
    {"500_without_commit", F(F::ServerError, 1, "messages.send"), SendCase::Fake, "unknown", 1, false, true, 0, false},
    {"refused_connection", std::nullopt, SendCase::Refused, "pending", 0, true, false, 0, true},
    // Refused for good: not delivered at once, never sent again by itself.
    {"http_400", F(F::BadRequest, 1, "messages.send"), SendCase::Fake, "failed", 1, false, true, 0, false},
    {"http_429", F(F::RateLimited, 1, "messages.send"), SendCase::Fake, "pending", 1, false, false, 0, true},
    // Refused before anything was applied: sent again after one refresh.
    {"http_401_once", F(F::Unauthorized, 1, "messages.send"), SendCase::Fake, "reconciled", 2, false, false, 1, true},
};

class SendByFault : public OutboxFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendByFault, IsTransmittedAtMostOnce) {
    const SendCase& c = GetParam();
    gmail.set_slow_delay(std::chrono::milliseconds(3000));
    core::http::ClientOptions short_timeout;
    short_timeout.timeout = std::chrono::milliseconds(1500);
    auto impatient = core::http::Client::create(short_timeout).value();

    const std::string mid = "<case@quillory.invalid>";
    const auto id = enqueue(send_op(mid));
    if (c.fault) gmail.inject(*c.fault);

    const auto started = now();
    auto first = c.connect == SendCase::Refused        ? cycle(factory(nullptr, "http://127.0.0.1:9"))
                 : c.connect == SendCase::ShortTimeout ? cycle(factory(impatient))
                                                       : cycle();
    ASSERT_TRUE(first);
    const auto r = row(id);
    EXPECT_EQ(r.dispatch_state, c.state);
    EXPECT_EQ(first->offline, c.offline);
    EXPECT_TRUE(first->attempted);
    EXPECT_TRUE(first->completed.empty());
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), c.copies);
    EXPECT_EQ(gmail.count("messages.send"), c.requests);
    EXPECT_EQ(failures.size(), c.failed_at_once ? 1u : 0u);
    if (std::string_view(c.state) == "unknown") {
        EXPECT_EQ(r.attempts, 1);
        EXPECT_EQ(r.next_attempt_at, started + 30'000);
        ASSERT_TRUE(r.last_error);
        EXPECT_TRUE(r.last_error->starts_with("送信結果を確認できません。")) << *r.last_error;
        EXPECT_EQ(failures, (std::vector<Failure>{{kAccount, id, *r.last_error}}));
    }
    if (std::string_view(c.state) == "pending") {
        // Nothing reached Gmail for want of a connection: not counted, and
        // tried again at the offline pace.
        const bool unsent = c.connect == SendCase::Refused;
        EXPECT_EQ(r.attempts, unsent ? 0 : 1);
        EXPECT_EQ(r.next_attempt_at, started + (unsent ? sch::kOfflineRetryMs : 1000));
    }
    if (std::string_view(c.state) == "reconciled") {
        EXPECT_EQ(r.remote_id.value_or(""), gmail.message_ids(kAccount).back());
    }

    // Many later cycles, a minute apart: never a second copy; a send found
    // in the sent mail is announced exactly once.
    gmail.clear_faults();
    std::size_t announced = 0;
    for (int i = 0; i < 12; ++i) {
        clock.advance(std::chrono::seconds(61));
        auto later = run();
        for (const auto& e : later.completed) announced += e.op_id == id;
    }
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), c.reconciled_later ? 1u : 0u);
    const std::string_view ends_in = c.reconciled_later                       ? "reconciled"
                                     : std::string_view(c.state) == "failed" ? "failed"
                                                                             : "unknown";
    EXPECT_EQ(row(id).dispatch_state, ends_in);
    const bool found_unknown = std::string_view(c.state) == "unknown" && c.reconciled_later;
    EXPECT_EQ(announced, found_unknown ? 1u : 0u);
    if (std::string_view(c.state) == "unknown" || std::string_view(c.state) == "failed") {
        EXPECT_EQ(gmail.count("messages.send"), 1u) << "an unknown send was posted again";
        EXPECT_EQ(failures.size(), 1u) << "op-failed comes once, when the outcome became unknown";
    }
}

INSTANTIATE_TEST_SUITE_P(Drain, SendByFault, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mail Gmail itself refuses (its answers, no injected fault): the row fails
// at once with Gmail's text, the user hears of it once, and later cycles
// never send it again.
TEST_F(Drain, MailGmailRefusesFailsAtOnceAndIsNeverSentAgain) {
    struct Case {
        const char* name;
        std::string headers;
        std::vector<std::string> threads;
        std::string error;
    };
    const Case cases[] = {
        {"no recipients", "From: me@example.com\r\nSubject: s\r\n", {}, "http 400: Recipient address required"},
        {"a To that is no address", "From: me@example.com\r\nTo: not an address\r\n", {},
         "http 400: Invalid To header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        gmail.clear_log();
        const std::string mid = "<refused-" + std::to_string(&c - cases) + "@quillory.invalid>";
        const std::string raw =
            core::mime::build::base64url(c.headers + "Message-ID: " + mid + "\r\n\r\nHi there.\r\n");
        const auto id = enqueue(q::Op{q::SendMail{c.threads, raw, std::nullopt, mid}});
        (void)run();
        EXPECT_EQ(row(id).dispatch_state, "failed");
        EXPECT_EQ(row(id).last_error.value_or(""), c.error);
        EXPECT_EQ(failures, (std::vector<Failure>{{kAccount, id, c.error}}));
        ASSERT_EQ(gmail.refusals().size(), 1u);
        EXPECT_EQ(gmail.refusals()[0].status, 400);
        for (int i = 0; i < 5; ++i) {
            clock.advance(std::chrono::seconds(61));
            (void)run();
        }
        EXPECT_EQ(gmail.count("messages.send"), 1u) << "a refused send was posted again";
        EXPECT_EQ(row(id).dispatch_state, "failed");
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(gmail.sent_count(kAccount), 0u);
    }
}

// The outbox only tries an account's lock: while one account runs a long
// step (a full re-sync, which hands its lock over only to commands waiting
// for it) another account's send goes out in the very cycle that finds it,
// and the busy account's row is left untouched for a later cycle, which
// sends it once the run is over.
TEST_F(Drain, ALongStepOfOneAccountNeverHoldsUpAnotherAccountsSend) {
    const std::string other = "b@example.com";
    sign_in(other);
    ASSERT_TRUE(db.conn().execute("INSERT INTO accounts (id, is_active) VALUES (?1, 0)", other));
    for (int i = 0; i < 3; ++i) (void)gmail_thread("Thread " + std::to_string(i));
    const std::string mine = "<during-resync@quillory.invalid>", theirs = "<other-account@quillory.invalid>";
    const auto busy_row = enqueue(send_op(mine));
    const auto other_row = enqueue(send_op(theirs), false, other.c_str());

    // At the re-sync's listing, with the lock held, a whole outbox cycle
    // runs (the listing's answer waits for it).
    std::optional<sch::DrainResult> during;
    gmail.on_request("threads.list", [&](const test::fake_google::GmailRequest&) {
        if (!during) during = std::async(std::launch::async, [&] { return cycle(); }).get();
    });
    {
        auto options = client_options();
        options.batch_host = google.base_url();  // no batch host here: the labels are read one by one
        const core::gmail::client::GmailClient client(http, sessions.at(kAccount), options);
        auto guard = locks.lock(kAccount);
        ASSERT_TRUE(guard);
        const auto r =
            core::sync::initial::sync_full_authoritative(client, db.pool(), kAccount, clock, guard->yielder());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, 3u);
    }
    gmail.clear_request_hooks();
    ASSERT_TRUE(during && *during) << (during ? during->error().text() : "no cycle ran");
    EXPECT_EQ(gmail.sends_with_message_id(other, theirs), 1u) << "the other account's send waited";
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mine), 0u);
    const auto left = row(busy_row);
    EXPECT_EQ(left.dispatch_state, "pending");
    EXPECT_EQ(left.attempts, 0);
    EXPECT_EQ(left.last_error, std::nullopt);
    EXPECT_EQ(row(other_row).dispatch_state, "reconciled");

    (void)run();  // the run is over: the account's own send goes now, once
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, mine), 1u);
    EXPECT_EQ(row(busy_row).dispatch_state, "reconciled");
}

TEST_F(Drain, ASendCarriesItsThreadAndItsIdBecomesTheRemoteId) {
    const auto t = gmail_thread("Hello");
    const auto id = enqueue(send_op("<reply@quillory.invalid>", std::nullopt, {t, "ignored"}));
    auto report = run();
    EXPECT_TRUE(report.attempted);
    const auto sends = gmail.requests();
    ASSERT_EQ(gmail.count("messages.send"), 1u);
    for (const auto& r : sends)
        if (r.operation == "messages.send") {
            const auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(body.value("threadId", ""), t);
            EXPECT_EQ(body.size(), 2u);
        }
    const auto r = row(id);
    EXPECT_EQ(r.dispatch_state, "reconciled");
    EXPECT_EQ(r.remote_id.value_or(""), gmail.message_ids(kAccount).back());
    EXPECT_EQ(r.payload, "{}");
    EXPECT_FALSE(r.undo_payload);
    EXPECT_FALSE(r.undo_until);
    EXPECT_FALSE(r.last_error);
    EXPECT_EQ(r.dedupe_key, std::nullopt);  // no draft: no key; a send from a draft keeps "send:…"
}

TEST_F(Drain, AReconciledSendFromADraftKeepsItsDedupeKeyAndItsDraftsAreGone) {
    const auto remote = local_draft("d1", true);
    ASSERT_TRUE(remote);
    const auto id = enqueue(send_op("<d1@quillory.invalid>", "d1"));
    run();
    const auto r = row(id);
    EXPECT_EQ(r.dispatch_state, "reconciled");
    EXPECT_EQ(r.dedupe_key.value_or(""), "send:d1");
    EXPECT_FALSE(draft_stored("d1"));
    EXPECT_EQ(gmail.draft_count(kAccount), 0u);
    // The same draft cannot be queued again.
    EXPECT_TRUE(
        must(q::enqueue(db.conn(), kAccount, send_op("<d1@quillory.invalid>", "d1"), false, now())).deduplicated);
}

// ---- Label operations -------------------------------------------------------

TEST_F(Drain, LabelOperationsAreDeliveredThreadByThread) {
    struct Case {
        const char* name;
        std::function<q::Op(const std::vector<std::string>&)> op;  // given threads A, B, C
        std::vector<GmailFault> faults;                            // B and C are named by the case
        bool deleted;
        bool remote_effect;                  // after the cycle, when still queued
        std::vector<std::string> requested;  // "A", "B", "C" in order
        const char* operation = "threads.modify";
    };
    using F = GmailFault;
    const std::string missing = "18cfffffffffffff";  // no such thread in Gmail
    const Case cases[] = {
        {"A ok, B 404, C ok",
         [&](auto& t) {
             return modify_op({t[0], missing, t[2]}, {"STARRED"}, {});
         },
         {},
         true,
         false,
         {"A", "missing", "C"}},
        {"A ok, B 400",
         [](auto& t) {
             return modify_op({t[0], t[1], t[2]}, {"STARRED"}, {});
         },
         {F(F::BadRequest, 1, "threads.modify", "B")},
         false,
         true,
         {"A", "B"}},
        {"A 400",
         [](auto& t) {
             return modify_op({t[0], t[1]}, {"STARRED"}, {});
         },
         {F(F::BadRequest, 1, "threads.modify", "A")},
         false,
         false,
         {"A"}},
        {"trash 503",
         [](auto& t) { return q::Op{q::TrashThread{{t[0]}}}; },
         {F(F::ServerError, -1, "threads.trash", "A", 503)},
         false,
         true,
         {"A", "A", "A", "A", "A", "A"},
         "threads.trash"},
        {"untrash",
         [](auto& t) {
             return q::Op{q::UntrashThread{{t[0], t[1]}}};
         },
         {},
         true,
         false,
         {"A", "B"},
         "threads.untrash"},
        {"no threads", [](auto&) { return modify_op({}, {"STARRED"}, {}); }, {}, true, false, {}},
        {"no label change", [](auto& t) { return modify_op({t[0]}, {}, {}); }, {}, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> t = {gmail_thread("A"), gmail_thread("B"), gmail_thread("C")};
        std::map<std::string, std::string> name_of = {{t[0], "A"}, {t[1], "B"}, {t[2], "C"}, {missing, "missing"}};
        for (auto f : c.faults) {
            f.target = f.target == "A" ? t[0] : f.target == "B" ? t[1] : t[2];
            gmail.inject(f);
        }
        gmail.clear_log();
        const auto id = enqueue(c.op(t));
        const auto at = now();
        auto report = run();
        gmail.clear_faults();

        std::vector<std::string> asked;
        for (const auto& r : requested(c.operation)) asked.push_back(name_of[r]);
        EXPECT_EQ(asked, c.requested);
        EXPECT_EQ(exists(id), !c.deleted);
        EXPECT_EQ(report.attempted, !c.requested.empty());
        // Only the thread Gmail does not have is refused (404).
        EXPECT_EQ(gmail.refusals().size(), static_cast<std::size_t>(std::count(asked.begin(), asked.end(), "missing")));
        if (!c.deleted) {
            // Refused for good (400): the row ends as failed at once.
            const auto r = row(id);
            EXPECT_EQ(r.dispatch_state, std::string_view(c.name).find("400") != std::string_view::npos ? "failed" : "pending");
            EXPECT_EQ(r.attempts, 1);
            EXPECT_EQ(r.next_attempt_at, at + 1000);
            EXPECT_EQ(r.may_have_remote_effect, c.remote_effect);
            // A delta that Gmail may have overtaken is no longer verified.
            EXPECT_EQ(r.unread_delta_verified_threads,
                      c.remote_effect ? "[]" : core::json::dump(core::json::Json(c.op(t).thread_ids())));
        }
    }
    // Each row that ended failed is reported once.
    for (const auto& f : failures) EXPECT_TRUE(f.error.starts_with("http 400: ")) << f.error;
}

TEST_F(Drain, APartlyDeliveredOperationStartsAgainWithItsFirstThread) {
    const std::vector<std::string> t = {gmail_thread("A"), gmail_thread("B"), gmail_thread("C")};
    gmail.inject(GmailFault(GmailFault::BadRequest, 1, "threads.modify", t[1]));
    const auto id = enqueue(modify_op(t, {"STARRED"}, {}));
    run();
    ASSERT_TRUE(sq::retry_now(db.conn(), id));  // failed for good: the user retries
    run();
    EXPECT_FALSE(exists(id));
    EXPECT_EQ(requested("threads.modify"), (std::vector<std::string>{t[0], t[1], t[0], t[1], t[2]}));
}

TEST_F(Drain, ANoRequestOperationIsDoneWithoutBeingClaimed) {
    ASSERT_TRUE(
        db.conn().exec("CREATE TABLE state_log (id INTEGER, state TEXT);"
                       "CREATE TRIGGER log_state AFTER UPDATE OF dispatch_state ON op_queue "
                       "BEGIN INSERT INTO state_log VALUES (NEW.id, NEW.dispatch_state); END;"));
    const auto empty_change = enqueue(modify_op({gmail_thread()}, {}, {}));
    const auto no_threads = enqueue(q::Op{q::TrashThread{}});
    set(empty_change, "attempts = 6");  // failed before, when such a change was still sent
    sessions.clear();                   // no session needed either
    auto report = run();
    EXPECT_FALSE(exists(empty_change));
    EXPECT_FALSE(exists(no_threads));
    EXPECT_EQ(report.completed, (std::vector<sch::CompletedOp>{{kAccount, empty_change}}));
    EXPECT_FALSE(report.attempted);
    EXPECT_TRUE(gmail.requests().empty());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM state_log"), 0);
}

TEST_F(Drain, AMalformedPayloadIsClaimedFailedAndNeverSent) {
    const auto id = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    set(id, "payload = '{\"kind\":\"modify_thread\"}'");
    run();
    const auto r = row(id);
    EXPECT_EQ(r.dispatch_state, "failed");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.last_error && !r.last_error->empty());
    EXPECT_TRUE(gmail.requests().empty());
}

TEST_F(Drain, AnAccountWithoutSessionBacksOffWithTheSessionText) {
    const auto id = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    sessions.clear();
    auto report = run();
    const auto r = row(id);
    EXPECT_EQ(r.last_error.value_or(""), std::string("not signed in: ") + kAccount);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_FALSE(report.attempted);
    EXPECT_FALSE(r.may_have_remote_effect);
}

TEST_F(Drain, ABusyAccountDefersItsRowsUntouchedWithADebugLine) {
    test::LogCapture log;
    const auto id = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    const auto before = row(id);
    {
        auto held = locks.try_lock(kAccount);
        ASSERT_TRUE(held);
        auto report = run();
        EXPECT_FALSE(report.attempted);
    }
    EXPECT_EQ(row(id), before);
    const auto lines = log.with_message("deferring queued operation while sync is in progress");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Debug);
    EXPECT_EQ(lines[0].fields, (std::vector<std::string>{"account", "op_id"}));
    run();
    EXPECT_FALSE(exists(id));
}

TEST_F(Drain, ARowIsDueAtTheEndOfItsUndoWindowNotBefore) {
    const auto id = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}), true);
    const auto until = *row(id).undo_until;
    clock.set_now_ms(until - 1);
    run();
    EXPECT_TRUE(exists(id));
    EXPECT_TRUE(gmail.requests().empty());
    clock.set_now_ms(until);
    run();
    EXPECT_FALSE(exists(id));
}

// ---- No overtaking ----------------------------------------------------------

TEST_F(Drain, AnOlderFailingMarkReadHoldsANewerStarOfItsThreadOnly) {
    const auto t1 = gmail_thread("one"), t2 = gmail_thread("two");
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.modify", t1));
    const auto read = enqueue(modify_op({t1}, {}, {"UNREAD"}));
    const auto star1 = enqueue(modify_op({t1}, {"STARRED"}, {}));
    const auto star2 = enqueue(modify_op({t2}, {"STARRED"}, {}));
    const auto star1_before = row(star1);
    run();
    EXPECT_EQ(row(read).attempts, 1);
    EXPECT_EQ(row(star1), star1_before);
    EXPECT_FALSE(exists(star2));
    const auto asked = requested("threads.modify");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), t2), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), t1), 6);  // the mark-read, with the client's five retries
    // Later cycles while the mark-read is in back-off: the star still waits.
    clock.advance(std::chrono::milliseconds(500));
    run();
    EXPECT_TRUE(exists(star1));

    gmail.clear_faults();
    gmail.clear_log();
    clock.advance(std::chrono::seconds(5));
    run();  // the mark-read goes through, then the star in the same cycle
    EXPECT_FALSE(exists(read));
    EXPECT_FALSE(exists(star1));
    std::vector<std::string> bodies;
    for (const auto& r : gmail.requests()) bodies.push_back(r.segments.at(1) + " " + r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{t1 + R"( {"addLabelIds":[],"removeLabelIds":["UNREAD"]})",
                                                t1 + R"( {"addLabelIds":["STARRED"],"removeLabelIds":[]})"}));
}

// A send whose outcome became unknown is only searched for: the newer
// changes of its thread go out in the same cycle, in their order.
TEST_F(Drain, AnUnknownSendHoldsNoNewerChangeOfItsThread) {
    const auto t1 = gmail_thread("one"), t2 = gmail_thread("two");
    gmail.inject(GmailFault(GmailFault::ServerError, 1, "messages.send"));
    const auto send = enqueue(send_op("<held@quillory.invalid>", std::nullopt, {t1}));
    const auto unread = enqueue(modify_op({t1}, {"UNREAD"}, {}));
    const auto star = enqueue(modify_op({t2}, {"STARRED"}, {}));
    run();
    EXPECT_EQ(row(send).dispatch_state, "unknown");
    EXPECT_FALSE(exists(unread));
    EXPECT_FALSE(exists(star));
    EXPECT_EQ(requested("threads.modify"), (std::vector<std::string>{t1, t2}));

    set(send, "dispatch_state = 'sent', last_error = NULL, next_attempt_at = 0");  // the user settles it
    run();
    EXPECT_EQ(row(send).dispatch_state, "reconciled");
}

// ---- Crash recovery and a store error mid-cycle -----------------------------

TEST_F(Drain, RowsLeftDispatchingAreRecoveredWithoutASecondSend) {
    // A store that refuses to record the outcomes: the cycle ends with the
    // error and the row stays "dispatching", as after a crash.
    const auto t = gmail_thread();
    const auto send = enqueue(send_op("<crash@quillory.invalid>"));
    const auto label = enqueue(modify_op({t}, {"STARRED"}, {}));
    ASSERT_TRUE(db.conn().exec(
        "CREATE TRIGGER no_outcome BEFORE UPDATE OF dispatch_state ON op_queue WHEN NEW.dispatch_state = 'sent' "
        "BEGIN SELECT RAISE(ABORT, 'disk went away'); END;"
        "CREATE TRIGGER no_delete BEFORE DELETE ON op_queue BEGIN SELECT RAISE(ABORT, 'disk went away'); END;"));
    auto broken = cycle();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "sqlite: disk went away");
    EXPECT_EQ(row(send).dispatch_state, "dispatching");
    EXPECT_EQ(row(label).dispatch_state, "pending");  // never reached
    ASSERT_TRUE(db.conn().exec("DROP TRIGGER no_outcome"));
    // The next cycle completes the send from the search, then breaks on
    // the label change's delete.
    broken = cycle();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().before.completed, (std::vector<sch::CompletedOp>{{kAccount, send}}));
    EXPECT_EQ(row(send).dispatch_state, "reconciled");
    EXPECT_EQ(row(label).dispatch_state, "dispatching");
    ASSERT_TRUE(db.conn().exec("DROP TRIGGER no_delete"));
    EXPECT_EQ(gmail.count("messages.send"), 1u);
    EXPECT_EQ(gmail.count("threads.modify"), 1u);

    // Restart.
    const auto start = now();
    EXPECT_EQ(must(sq::recover_dispatching(db.conn(), start)), 1);
    EXPECT_EQ(row(label).dispatch_state, "pending");
    EXPECT_EQ(row(label).last_error.value_or(""), commands::sentences::store::kRecoveredOtherText);

    auto report = run();
    EXPECT_FALSE(exists(label));
    EXPECT_TRUE(report.completed.empty());
    EXPECT_EQ(gmail.count("messages.send"), 1u);
    EXPECT_EQ(gmail.count("threads.modify"), 2u);
    EXPECT_EQ(gmail.sends_with_message_id(kAccount, "<crash@quillory.invalid>"), 1u);
    const auto searches = gmail.requests();
    bool searched = false;
    for (const auto& r : searches)
        if (r.operation == "threads.list")
            searched =
                searched || r.query == test::fake_google::QueryPairs{
                                           {"maxResults", "1"}, {"q", "in:sent rfc822msgid:<crash@quillory.invalid>"}};
    EXPECT_TRUE(searched);
}

TEST_F(Drain, AStoreErrorMidCycleKeepsTheEntriesRecordedBeforeIt) {
    const auto delivered = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    const auto breaks = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    const auto not_reached = enqueue(modify_op({gmail_thread()}, {"STARRED"}, {}));
    set(delivered, "attempts = 5");
    ASSERT_TRUE(db.conn().execute("CREATE TRIGGER boom BEFORE DELETE ON op_queue WHEN OLD.id = " +
                                  std::to_string(breaks) + " BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    auto r = cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sqlite: boom");
    EXPECT_EQ(r.error().before.completed, (std::vector<sch::CompletedOp>{{kAccount, delivered}}));
    EXPECT_FALSE(exists(delivered));
    EXPECT_EQ(row(breaks).dispatch_state, "dispatching");  // until the next cycle
    EXPECT_EQ(row(not_reached).dispatch_state, "pending");
    EXPECT_EQ(requested("threads.modify").size(), 2u);
}

TEST_F(Drain, AStoreErrorWhileReCheckingKeepsTheFoundSend) {
    // The re-check finds the send, then the clean-up's store step fails.
    gmail.inject(GmailFault(GmailFault::DropAfterApply, 1, "messages.send"));
    const auto id = enqueue(send_op("<found@quillory.invalid>", "d9"));
    local_draft("d9", false);
    run();
    ASSERT_EQ(row(id).dispatch_state, "unknown");
    ASSERT_TRUE(db.conn().exec("CREATE TRIGGER boom BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT, 'boom'); END;"));
    clock.advance(std::chrono::seconds(31));
    auto r = cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().before.completed, (std::vector<sch::CompletedOp>{{kAccount, id}}));
    EXPECT_EQ(row(id).dispatch_state, "sent");
    ASSERT_TRUE(db.conn().exec("DROP TRIGGER boom"));
    auto next = run();
    EXPECT_TRUE(next.completed.empty());  // announced once, by the cycle that found it
    EXPECT_EQ(row(id).dispatch_state, "reconciled");
}

// ---- The undo race ----------------------------------------------------------

TEST_F(Drain, UndoAndDispatchNeverBothWin) {
    std::vector<std::string> threads;
    for (int i = 0; i < 200; ++i) threads.push_back(gmail_thread("race"));
    auto undo_conn = must(db.pool().get());
    auto f = factory();
    int undone_rounds = 0;
    for (const auto& t : threads) {
        const auto id = enqueue(modify_op({t}, {"STARRED"}, {}), true);
        const auto until = *row(id).undo_until;
        std::latch go(2);
        std::atomic<bool> undone{false}, undo_said_false{false};
        std::jthread undoer([&] {
            go.arrive_and_wait();
            while (true) {
                auto r = q::undo(*undo_conn, id, until - 1);
                ASSERT_TRUE(r) << r.error().text();
                if (*r) {
                    undone = true;
                    return;
                }
                undo_said_false = true;
                auto still = sq::get(*undo_conn, id);
                ASSERT_TRUE(still);
                if (!*still || (*still)->dispatch_state != "pending") return;
            }
        });
        go.arrive_and_wait();
        while (true) {
            auto r = sch::drain_due(db.pool(), locks, until, f, recorder());
            ASSERT_TRUE(r) << r.error().text();
            if (!exists(id)) break;
        }
        undoer.join();
        const auto asked = requested("threads.modify");
        const bool requested_t = std::find(asked.begin(), asked.end(), t) != asked.end();
        if (undone) {
            ++undone_rounds;
            EXPECT_FALSE(requested_t) << "round of " << t << ": undone and sent";
        } else {
            EXPECT_TRUE(requested_t) << "round of " << t << ": neither undone nor sent";
            EXPECT_TRUE(undo_said_false);
        }
    }
    // Both outcomes happen; which one wins each round is up to the scheduler.
    RecordProperty("undone_rounds", undone_rounds);
}

}  // namespace
}  // namespace outbox_test
