// Scheduled rounds against the fake Gmail: which accounts a round takes,
// what it announces, the stored network state, quota back-offs, and the
// eviction of old bodies.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/quota.h"
#include "rounds_fixture.h"
#include "support/log_capture.h"
#include "core/sync/rounds_internal.h"

namespace {

using namespace rounds_test;

// Neither account exists until a test signs it in and adds its row to the store.
inline constexpr const char* kOther = "other@example.com";
inline constexpr const char* kThird = "third@example.com";

// The thread ids must match in order as well as in content.
bool same(const h::AccountSyncChange& a, const h::AccountSyncChange& b) {
    return a.account == b.account && a.thread_ids == b.thread_ids && a.invalidate_all == b.invalidate_all &&
           a.labels_changed == b.labels_changed;
}
// Flags are printed as 0 or 1, so a labels change for one thread ends in "[t1 ] all=0 labels=1; ".
std::string show(const std::vector<h::AccountSyncChange>& v) {
    std::string out;
    for (const auto& c : v) {
        out += c.account + " [";
        for (const auto& t : c.thread_ids) out += t + " ";
        out += "] all=" + std::to_string(c.invalidate_all) + " labels=" + std::to_string(c.labels_changed) + "; ";
    }
    return out;
}
void expect_changes(const std::vector<h::AccountSyncChange>& got, const std::vector<h::AccountSyncChange>& want) {
    // The sizes are compared first, which keeps want[i] in range, and the loop stops at the first
    // difference. Order counts: the same changes in another order fail.
    bool equal = got.size() == want.size();
    for (std::size_t i = 0; equal && i < got.size(); ++i) equal = same(got[i], want[i]);
    EXPECT_TRUE(equal) << "got " << show(got) << "\nwant " << show(want);
}

// Both rounds run with the same store, locks and session factory, and differ only in the accounts
// they take.
class Rounds : public RoundsFixture {
protected:
    core::store::Result<h::ScheduledSyncResult> active_round() {
        return h::sync_active_account(*pool, *locks, factory(), on_change(), clock);
    }
    core::store::Result<h::ScheduledSyncResult> inactive_round() {
        return h::sync_inactive_accounts(*pool, *locks, factory(), on_change(), clock);
    }
};

TEST_F(Rounds, WithoutAnActiveAccountNothingIsTakenAndTheStoredStateIsReported) {
    synced();
    set_active("nobody@example.com");
    // With no request made, only this stored value can make the result offline; attempted stays
    // false to show that the state was read and not measured.
    put_kv("net:offline", "1");
    auto r = active_round();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->new_mail.empty());
    EXPECT_TRUE(r->changes.empty());
    EXPECT_TRUE(r->offline);
    EXPECT_FALSE(r->attempted);
    EXPECT_FALSE(r->run_again);
    EXPECT_EQ(gmail_requests(), 0u);
    EXPECT_TRUE(recorded.lookups_copy().empty());
}

TEST_F(Rounds, ABusyActiveAccountAsksToRunAgainAndTouchesNothing) {
    synced();
    // The lock is kept for the rest of the test, as if another worker were using the account.
    auto held = locks->try_lock(kAccount);
    ASSERT_TRUE(held);
    auto r = active_round();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->run_again);
    EXPECT_FALSE(r->attempted);
    EXPECT_TRUE(r->changes.empty());
    EXPECT_FALSE(r->offline);
    EXPECT_EQ(gmail_requests(), 0u);
    EXPECT_FALSE(kv("net:offline"));  // nothing attempted, nothing stored
}

TEST_F(Rounds, ABusyInactiveAccountIsSkippedAndTheNextOneSynchronised) {
    synced();  // the active account
    sign_in(kOther);
    sign_in(kThird);
    // Taken before the round, so the account is found busy when its turn comes and the round has
    // to go on to the third.
    auto held = locks->try_lock(kOther);
    ASSERT_TRUE(held);
    {
        auto c = conn();
        must(core::store::accounts::upsert_account(*c, kOther));
        must(core::store::accounts::upsert_account(*c, kThird));
    }
    gmail.add_message(kThird, mail("third-1"));
    auto r = inactive_round();
    ASSERT_TRUE(r) << r.error().text();
    // Only a busy active account asks for another run; a busy inactive one is left for a later
    // round.
    EXPECT_FALSE(r->run_again);
    // The first synchronisation of the third account: one change for the
    // whole account, and its one warm-up step.
    ASSERT_FALSE(r->changes.empty());
    EXPECT_TRUE(same(r->changes[0], h::AccountSyncChange{kThird, {}, true, true}));
    // Neither the busy account nor the active one, which this round leaves out, may appear among
    // the changes.
    for (const auto& c : r->changes) EXPECT_EQ(c.account, kThird);
    expect_changes(recorded.changes_copy(), r->changes);
    // The busy account is missing here because its lock is tried before a session is asked for.
    EXPECT_EQ(recorded.lookups_copy(), std::vector<std::string>{kThird});
    // The key is written by the warm-up step, so its presence shows that the step ran; the expired
    // history test reads its absence the other way.
    EXPECT_EQ(kv(core::store::keys::warmup_after_label(kThird)), "STARRED");
    EXPECT_EQ(kv("net:offline"), "0");
}

TEST_F(Rounds, NewMailIsAnnouncedWithItsThreadAndTheLabelsAreRefreshed) {
    synced();
    const auto id = gmail.add_message(std::string(kAccount), mail("fresh"));
    auto r = active_round();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->new_mail.size(), 1u);
    const auto thread = r->new_mail[0].thread_id;
    ASSERT_FALSE(r->changes.empty());
    // Only the first change is compared, since a labels change for the moved inbox counters may
    // follow it.
    EXPECT_TRUE(same(r->changes[0], h::AccountSyncChange{std::string(kAccount), {thread}, false, false}));
    EXPECT_EQ(gmail.count("labels.list"), 1u);
    // A quiet round sends nothing but still refreshes the labels.
    recorded.changes.clear();
    gmail.clear_log();
    r = active_round();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->changes.empty());
    EXPECT_EQ(gmail.count("labels.list"), 1u);
    EXPECT_EQ(gmail.count("threads.list"), 0u);  // no warm-up in the active round
    (void)id;
}

TEST_F(Rounds, ExpiredHistoryGivesOneFullResyncChangeAndNothingElse) {
    synced();
    set_active("nobody@example.com");  // the inactive round, whose warm-up is on
    gmail.add_message(std::string(kAccount), mail("later"));
    // Moves the oldest retained entry past the newest one: with the mailbox at 100, history starts
    // at 101, and the position stored by the first synchronisation can no longer be served.
    gmail.set_history_retained_from(std::string(kAccount), gmail.history_id(std::string(kAccount)) + 1);
    auto r = inactive_round();
    ASSERT_TRUE(r) << r.error().text();
    // The new message gets no change of its own, because invalidate_all already covers its thread.
    expect_changes(r->changes, {h::AccountSyncChange{std::string(kAccount), {}, true, true}});
    EXPECT_FALSE(kv(core::store::keys::warmup_after_label(kAccount)));  // no warm-up
}

TEST_F(Rounds, ATransportFailureStoresOfflineAndTheNextGoodRoundWakesTheQueue) {
    synced();
    {
        // Two operations due far in the future, one pending and one whose outcome is unknown. If
        // next_attempt_at becomes 0, the round has made them due at once.
        auto c = conn();
        must(c->execute("INSERT INTO op_queue (account_id, kind, payload, created_at, next_attempt_at, dispatch_state) "
                        "VALUES (?1, 'modify_thread', '{}', 0, 9000000000000, 'pending'), "
                        "(?1, 'send_mail', '{}', 0, 9000000000000, 'unknown')",
                        kAccount));
    }
    test::LogCapture logs;
    // Stays in force until clear_faults, so repeated attempts within the round fail too.
    gmail.inject(GmailFault(GmailFault::DropBeforeApply, -1, "history.list"));
    auto r = active_round();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->offline);
    EXPECT_TRUE(r->attempted);
    EXPECT_EQ(kv("net:offline"), "1");
    // Losing the connection shows in the offline state and is not logged as a failed sync.
    EXPECT_EQ(logs.count("account sync failed"), 0u);
    // The queue is not woken while offline, when its requests would fail as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE account_id = ?1 AND next_attempt_at = 0"), 0);

    gmail.clear_faults();
    r = active_round();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->offline);
    EXPECT_EQ(kv("net:offline"), "0");
    // Both rows are woken by the change from offline to online, whatever their dispatch state.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE account_id = ?1 AND next_attempt_at = 0"), 2);
}

TEST_F(Rounds, AQuotaErrorInTheLabelRefreshDefersTheWarmupSilently) {
    synced();
    set_active("nobody@example.com");
    test::LogCapture logs;
    // No retry-after is given, so the back-off takes the first step of the ladder, 60 s.
    gmail.inject(GmailFault(GmailFault::RateLimited, 1, "labels.list"));
    const std::int64_t now = clock.now_ms();
    auto r = inactive_round();
    // The refusal is met after the history was read and leaves the round a success; what remains
    // of it is the stored back-off.
    ASSERT_TRUE(r) << r.error().text();
    auto c = conn();
    const auto b = must(core::store::quota::read(*c, kAccount));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->failures, 1u);
    EXPECT_GE(b->until_ms, now + 60'000);
    EXPECT_EQ(gmail.count("threads.list"), 0u);  // the warm-up found the back-off
    EXPECT_TRUE(logs.warnings().empty());
}

TEST_F(Rounds, ARoundFailsOnlyWhenItsStoreReadsFail) {
    synced();
    {
        auto c = conn();
        // Without this table the round cannot tell which account to take. That is an error of the
        // round itself, unlike a failed request, which comes back inside a successful result.
        must(c->execute("DROP TABLE accounts"));
    }
    auto r = active_round();
    ASSERT_FALSE(r);
    EXPECT_EQ(gmail_requests(), 0u);
}

// The causes of the changes a round reports, one fresh mailbox each.
enum class Cause { Nothing, FirstSync, NewMail, ExpiredHistory, NewLabel, WarmupPage };

// The expected change without its thread id, which is known only once the fake has stored the
// mail; the test fills it in.
struct Announced {
    bool new_thread;  // the thread of the mail that arrived, else no ids
    bool invalidate_all;
    bool labels_changed;
};

struct CauseCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    Cause cause;
    bool inactive;  // the inactive round, whose warm-up step is on
    std::vector<Announced> changes;
    std::size_t new_mail;
};

// The last two rows have the same cause and differ only in the round, which shows that the warm-up
// step belongs to the inactive round alone.
const CauseCase kCauses[] = {
    {"QuietRound", Cause::Nothing, false, {}, 0},
    {"FirstSync", Cause::FirstSync, false, {{false, true, true}}, 0},
    // The arrival also moves the inbox's counters: a labels change follows.
    {"NewMail", Cause::NewMail, false, {{true, false, false}, {false, false, true}}, 1},
    {"ExpiredHistory", Cause::ExpiredHistory, true, {{false, true, true}}, 0},
    {"NewLabel", Cause::NewLabel, false, {{false, false, true}}, 0},
    {"WarmupPage", Cause::WarmupPage, true, {{false, true, false}}, 0},
    {"WarmupPageInTheActiveRound", Cause::WarmupPage, false, {}, 0},
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class Causes : public RoundsFixture, public ::testing::WithParamInterface<CauseCase> {
protected:
    // Sets the cause up; answers the thread of the mail that arrived.
    std::string arrange(Cause cause) {
        // Returns before synced(), so the round under test is the one that makes the first
        // synchronisation.
        if (cause == Cause::FirstSync) {
            add_account();
            gmail.add_message(std::string(kAccount), mail("first"));
            return {};
        }
        if (cause == Cause::WarmupPage) add_threads(2, {"STARRED"});  // beyond the first sync's pages
        // Threads added above this line are part of the mailbox the first synchronisation sees;
        // what is added below is news to the round.
        synced();
        // Taken after the synchronisation, so the comparison at the end finds only a thread that
        // arrived since. A cause that brings no mail gives an empty string.
        const auto before = gmail.thread_ids(std::string(kAccount));
        if (cause == Cause::NewMail || cause == Cause::ExpiredHistory)
            gmail.add_message(std::string(kAccount), mail("fresh"));
        if (cause == Cause::ExpiredHistory)
            gmail.set_history_retained_from(std::string(kAccount), gmail.history_id(std::string(kAccount)) + 1);
        if (cause == Cause::NewLabel) gmail.add_label(std::string(kAccount), "Projects");
        for (const auto& t : gmail.thread_ids(std::string(kAccount)))
            if (std::find(before.begin(), before.end(), t) == before.end()) return t;
        return {};
    }
};

TEST_P(Causes, EachCauseAnnouncesItsChangeWhileTheAccountIsHeld) {
    const auto& k = GetParam();
    const auto fresh = arrange(k.cause);
    // Comes after arrange, which works with the account in either state; with no account active,
    // the inactive round takes kAccount.
    if (k.inactive) set_active("nobody@example.com");
    int sent_unheld = 0;
    const h::ChangeCallback on_change = [&](const h::AccountSyncChange& c) {
        // Getting the lock here would mean that the round had let go of the account before
        // announcing. A lock obtained this way is released again at the end of the condition.
        if (locks->try_lock(c.account)) ++sent_unheld;
        std::lock_guard l(recorded.mutex);
        recorded.changes.push_back(c);
    };
    auto r = k.inactive ? h::sync_inactive_accounts(*pool, *locks, factory(), on_change, clock)
                        : h::sync_active_account(*pool, *locks, factory(), on_change, clock);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<h::AccountSyncChange> want;
    for (const auto& a : k.changes) {
        std::vector<std::string> ids;
        // The expired history case has a fresh thread too, but does not expect its id, since the
        // whole account is invalidated.
        if (a.new_thread) ids.push_back(fresh);
        want.push_back({std::string(kAccount), std::move(ids), a.invalidate_all, a.labels_changed});
    }
    expect_changes(r->changes, want);
    // What went out through the callback must equal what the result lists, in the same order.
    expect_changes(recorded.changes_copy(), r->changes);
    EXPECT_EQ(sent_unheld, 0);
    EXPECT_EQ(r->new_mail.size(), k.new_mail);
    EXPECT_FALSE(r->offline);
    EXPECT_FALSE(r->run_again);
}

INSTANTIATE_TEST_SUITE_P(Rounds, Causes, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<CauseCase>& i) { return std::string(i.param.name); });

class Eviction : public RoundsFixture {};

TEST_F(Eviction, OldBodiesGoUnlessTheirThreadIsInTheInboxOrStarred) {
    add_account();
    const std::int64_t now = clock.now_ms();
    // One millisecond beyond the retention time, the youngest age at which a body goes.
    const std::int64_t old = now - h::kBodyRetentionMs - 1;
    struct Case {
        const char* thread;
        std::vector<std::string> labels;
        std::int64_t date;
        bool full;
        bool evicted;
    };
    // Only the old sent and the old unlabelled thread lose their bodies. A message exactly at the
    // cut-off stays, STARRED protects a thread that also has SENT, and a row not fetched in full
    // is passed over although it is old.
    const Case cases[] = {
        {"t-sent-old", {"SENT"}, old, true, true},
        {"t-starred-old", {"STARRED", "SENT"}, old, true, false},
        {"t-inbox-old", {"INBOX"}, old, true, false},
        {"t-sent-recent", {"SENT"}, now - h::kBodyRetentionMs + 1000, true, false},
        {"t-sent-at-cutoff", {"SENT"}, now - h::kBodyRetentionMs, true, false},
        {"t-unlabelled-old", {}, old, true, true},
        {"t-metadata-only", {"SENT"}, old, false, false},
    };
    {
        auto c = conn();
        for (const auto& k : cases) {
            // Parameter 2 serves as both message and thread id, so each thread has one message and
            // can be looked up by its own name below.
            must(c->execute("INSERT INTO messages (account_id, id, thread_id, internal_date, body_text, body_html, "
                            "fetched_full) VALUES (?1, ?2, ?2, ?3, 'text', '<p>html</p>', ?4)",
                            kAccount, std::string(k.thread), k.date, k.full ? 1 : 0));
            for (const auto& l : k.labels)
                must(c->execute("INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)",
                                kAccount, std::string(k.thread), l));
        }
        // The count covers changed rows only: two of the seven.
        EXPECT_EQ(must(h::evict_old_bodies(*c, now)), 2);
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.thread);
        auto c = conn();
        auto st = must(c->prepare("SELECT body_text IS NULL, body_html IS NULL, fetched_full FROM messages WHERE id = ?1"));
        must(st.bind(1, std::string(k.thread)));
        ASSERT_TRUE(must(st.step()));
        // The default of -1 matches neither expected value, so a missing number cannot pass for 0.
        EXPECT_EQ(st.int_or(0, -1), k.evicted ? 1 : 0);
        EXPECT_EQ(st.int_or(1, -1), k.evicted ? 1 : 0);
        // The flag falls to 0 together with the bodies, so an evicted message no longer counts as
        // fetched in full.
        EXPECT_EQ(st.int_or(2, -1), k.evicted ? 0 : (k.full ? 1 : 0));
    }
}

}  // namespace
