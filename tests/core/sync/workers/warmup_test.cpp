// The label refresh and the warm-up step against the fake Gmail: the label
// rotation, the quota back-off ladder and its deferral, and the steps a
// warm-up takes on a freshly synchronised account.
#include <gtest/gtest.h>

#include "core/store/quota.h"
#include "core/sync/warmup.h"
#include "core/sync/warmup_internal.h"
#include "core/sync/sync_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace sync_test;
namespace h = core::sync::history;

// Runs the label rotation, the back-off and the single warm-up step against a real store and the
// fake Gmail. The key-value table carries the state between calls: the label paged last, one
// cursor per label and one back-off entry. A step first asks whether a back-off is still running,
// then takes the next label after the remembered one that still has something to fetch, pages it
// and remembers it. The tests write those entries directly to set up a situation, or run an
// initial synchronisation first, and read them back after each call.
class Warmup : public SyncFixture {
protected:
    void put_kv(const std::string& key, const std::string& value) const {
        auto c = conn();
        must(core::store::set_kv(*c, key, value));
    }
    // The id also serves as the label's name, so a test needs to give only what decides the order:
    // type, unread count and visibility.
    void label_row(const std::string& id, const std::string& type, int unread, bool visible = true) const {
        auto c = conn();
        must(c->execute("INSERT INTO labels (account_id, id, name, type, messages_unread, visible) "
                        "VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
                        kAccount, id, type, unread, visible ? 1 : 0));
    }
    // Empty when no back-off entry is stored, which is how the tests see that one was cleared or
    // never written.
    std::optional<core::store::quota::Backoff> backoff() const {
        auto c = conn();
        return must(core::store::quota::read(*c, kAccount));
    }
    std::optional<std::string> remembered() const {
        auto c = conn();
        return must(core::store::get_kv(*c, core::store::keys::warmup_after_label(kAccount)));
    }
    // Clears the request log afterwards, so later counts leave out the requests of the
    // synchronisation itself.
    void synced() {
        auto s = core::sync::initial::sync_initial(client(), *pool, kAccount, clock);
        ASSERT_TRUE(s) << s.error().text();
        gmail.clear_log();
    }
};

TEST_F(Warmup, CandidatesAreTheFourSystemLabelsThenVisibleUserLabelsMostUnreadFirst) {
    add_account();
    label_row("INBOX", "system", 9);
    label_row("SPAM", "system", 4);
    label_row("CATEGORY_SOCIAL", "system", 2);
    label_row("Label_3", "user", 0);
    label_row("Label_10", "user", 0);
    label_row("Label_7", "user", 3);
    label_row("Label_9", "user", 8, /*visible=*/false);
    auto c = conn();
    // INBOX leads by its fixed place, not its 9 unread; SPAM and CATEGORY_SOCIAL are left out
    // although they have rows, while STARRED, SENT and DRAFT appear without one being added here.
    // Label_7 comes first of the user labels with 3 unread. Label_10 and Label_3 tie at 0 and
    // compare as bytes, '1' before '3'. Label_9 has the most unread but is hidden.
    EXPECT_EQ(must(h::warmup_candidates(*c, kAccount)),
              (std::vector<std::string>{"INBOX", "STARRED", "SENT", "DRAFT", "Label_7", "Label_10", "Label_3"}));
}

TEST_F(Warmup, RotationStartsAfterTheRememberedLabelAndPassesOverFullyPagedOnes) {
    struct Case {
        const char* name;
        std::optional<std::string> remembered;
        std::vector<std::string> fully_paged;
        std::vector<std::string> with_token;
        std::optional<std::string> expected;
    };
    // With the labels added below, the full order is INBOX, STARRED, SENT, DRAFT, Label_7,
    // Label_10, Label_3. In the case that goes round the list, the search starts after Label_10,
    // skips Label_3, wraps, skips INBOX and STARRED, and stops at SENT.
    const std::vector<Case> cases = {
        {"nothing remembered", std::nullopt, {}, {}, "INBOX"},
        {"after the inbox", "INBOX", {}, {}, "STARRED"},
        {"after DRAFT the user label with most unread", "DRAFT", {}, {}, "Label_7"},
        {"ties by id bytewise", "Label_7", {}, {}, "Label_10"},
        {"the last wraps to the first", "Label_3", {}, {}, "INBOX"},
        {"a deleted label starts at the first", "Label_99", {}, {}, "INBOX"},
        {"a hidden label is no candidate", "Label_9", {}, {}, "INBOX"},
        {"a fully paged inbox is passed over", std::nullopt, {"INBOX"}, {}, "STARRED"},
        {"a page token is more to fetch", "SENT", {"DRAFT"}, {"Label_7"}, "Label_7"},
        {"round the list past the paged ones", "Label_10", {"Label_3", "INBOX", "STARRED"}, {}, "SENT"},
        {"every candidate fully paged",
         "SENT",
         {"INBOX", "STARRED", "SENT", "DRAFT", "Label_7", "Label_10", "Label_3"},
         {},
         std::nullopt},
    };
    add_account();
    label_row("Label_3", "user", 0);
    label_row("Label_10", "user", 0);
    label_row("Label_7", "user", 3);
    label_row("Label_9", "user", 8, false);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            // The label rows stay, but the remembered label and the cursors of the previous case
            // must go, or they would steer this one.
            auto c = conn();
            must(c->execute("DELETE FROM kv"));
        }
        if (k.remembered) put_kv(core::store::keys::warmup_after_label(kAccount), *k.remembered);
        // A cursor has three states: no entry means never paged, an empty string means paged to
        // the end, and a token means more pages follow. Only the empty string takes a label out of
        // the rotation.
        for (const auto& l : k.fully_paged) put_kv(core::store::keys::cursor(kAccount, l), "");
        for (const auto& l : k.with_token) put_kv(core::store::keys::cursor(kAccount, l), "tok");
        EXPECT_EQ(must(h::next_warmup_label(*pool, kAccount)), k.expected);
    }
}

TEST_F(Warmup, QuotaFailuresClimbTheLadderAndARetryAfterWins) {
    add_account();
    const std::int64_t now = clock.now_ms();
    // Without retry-after: 60 s doubled per failure, at most an hour.
    const std::int64_t ladder[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
    // The time stays the same for all eight failures, so each end is counted from now and not
    // added to the previous one. The seventh doubling would give 60 * 64 = 3840 s and is cut to
    // 3600; the eighth shows that the cap holds.
    for (std::size_t i = 0; i < std::size(ladder); ++i) {
        SCOPED_TRACE(i);
        must(h::record_warmup_backoff(*pool, kAccount, now, std::nullopt));
        const auto b = backoff();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->failures, i + 1);
        EXPECT_EQ(b->until_ms, now + ladder[i] * 1000);
    }

    struct Case {
        const char* name;
        std::uint32_t failures_before;
        std::optional<std::uint64_t> retry_after;
        std::int64_t expected_delay_ms;
    };
    const Case hints[] = {
        {"a retry-after of 0 waits one second", 0, 0, 1'000},
        {"a retry-after of 120 on a fresh account", 0, 120, 120'000},
        {"a retry-after of 120 after many failures", 9, 120, 120'000},
    };
    for (const auto& k : hints) {
        SCOPED_TRACE(k.name);
        {
            auto c = conn();
            must(c->execute("DELETE FROM kv"));
            // With no earlier failures no entry is written, so that case covers an absent row.
            // Otherwise the entry has already expired by a millisecond, yet its failure count must
            // still be carried on.
            if (k.failures_before)
                must(core::store::set_kv(*c, core::store::keys::warmup_backoff(kAccount),
                                         core::store::quota::to_json({now - 1, k.failures_before})));
        }
        must(h::record_warmup_backoff(*pool, kAccount, now, k.retry_after));
        // After nine failures the ladder alone would ask for an hour; the hint of 120 gives 120 s
        // instead. The count still rises, here to 10.
        EXPECT_EQ(backoff()->until_ms, now + k.expected_delay_ms);
        EXPECT_EQ(backoff()->failures, k.failures_before + 1);
    }
}

TEST_F(Warmup, ABackoffDefersOnlyWhileItsEndLiesAhead) {
    add_account();
    const std::int64_t now = clock.now_ms();
    EXPECT_FALSE(must(h::warmup_is_deferred(*pool, kAccount, now)));
    // The end lies one millisecond ahead, the smallest distance that still defers.
    put_kv(core::store::keys::warmup_backoff(kAccount), core::store::quota::to_json({now + 1, 1}));
    EXPECT_TRUE(must(h::warmup_is_deferred(*pool, kAccount, now)));
    EXPECT_FALSE(must(h::warmup_is_deferred(*pool, kAccount, now + 1)));  // equal to now: over

    // A running back-off makes the step answer at once, without a request.
    auto step = h::warmup_account_once(client(), *pool, kAccount, clock);
    ASSERT_TRUE(step) << step.error().text();
    // The first flag says that quota deferred the step, the second that the page brought threads.
    EXPECT_EQ(*step, (h::WarmupOutcome{true, false}));
    EXPECT_EQ(gmail_requests(), 0u);
    // A deferred step does not use up a label's turn.
    EXPECT_FALSE(remembered());

    // An unreadable entry fails the step and stays.
    put_kv(core::store::keys::warmup_backoff(kAccount), "{not json");
    EXPECT_FALSE(h::warmup_account_once(client(), *pool, kAccount, clock));
    // Clearing has to read the entry too, so it reports the same failure instead of deleting what
    // it cannot parse.
    EXPECT_FALSE(h::clear_warmup_backoff(*pool, kAccount, clock));
}

TEST_F(Warmup, AFreshAccountPagesTheNextLabelAndRemembersIt) {
    add_threads(3);
    add_threads(2, {"STARRED"});
    synced();
    // The rest depends on this: with INBOX paged to the end, the rotation starts at STARRED
    // although nothing is remembered yet.
    ASSERT_EQ(cursor("INBOX"), "");  // the inbox fitted into the first page

    auto step = h::warmup_account_once(client(), *pool, kAccount, clock);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, (h::WarmupOutcome{false, true}));
    EXPECT_EQ(remembered(), "STARRED");
    EXPECT_EQ(threads_labelled("STARRED").size(), 2u);
    EXPECT_EQ(cursor("STARRED"), "");

    // SENT is next; the fake has none, so the page counts 0.
    step = h::warmup_account_once(client(), *pool, kAccount, clock);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (h::WarmupOutcome{false, false}));
    EXPECT_EQ(remembered(), "SENT");
}

TEST_F(Warmup, AQuotaRefusalOfThePageRecordsTheBackoffAndMovesTheRotationOn) {
    add_threads(2);
    synced();
    test::LogCapture logs;
    // The fault is limited to one threads.list request, so it hits the page of STARRED, the first
    // label with anything left.
    gmail.inject(GmailFault(GmailFault::RateLimited, 1, "threads.list"));
    const std::int64_t now = clock.now_ms();
    auto step = h::warmup_account_once(client(), *pool, kAccount, clock);
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, (h::WarmupOutcome{true, false}));
    EXPECT_EQ(backoff(), (core::store::quota::Backoff{now + 60'000, 1}));
    // The label is remembered even though its page failed, so one that keeps failing cannot hold
    // up the others.
    EXPECT_EQ(remembered(), "STARRED");
    EXPECT_FALSE(cursor("STARRED"));  // the failed page left its cursor alone
    ASSERT_EQ(logs.count("mailbox warmup deferred by Gmail quota"), 1u);
    EXPECT_TRUE(logs.with_message("mailbox warmup deferred by Gmail quota")[0].has_field("label"));

    // Any other failure is returned; the rotation still moved on.
    clock.advance(std::chrono::minutes(2));
    gmail.inject(GmailFault(GmailFault::BadRequest, 1, "threads.list"));
    EXPECT_FALSE(h::warmup_account_once(client(), *pool, kAccount, clock));
    EXPECT_EQ(remembered(), "SENT");
    // The next success clears the expired back-off.
    ASSERT_TRUE(h::warmup_account_once(client(), *pool, kAccount, clock));
    EXPECT_FALSE(backoff());
}

TEST_F(Warmup, NothingLeftToPageClearsAnExpiredBackoffWithoutARequest) {
    add_account();
    // Without user labels these four are all the candidates, so empty cursors on them leave
    // nothing to fetch.
    for (const char* l : {"INBOX", "STARRED", "SENT", "DRAFT"}) put_kv(core::store::keys::cursor(kAccount, l), "");
    // The end must lie in the past, or the step would stop at the deferral and leave the entry in
    // place.
    put_kv(core::store::keys::warmup_backoff(kAccount), core::store::quota::to_json({clock.now_ms() - 1, 3}));
    auto step = h::warmup_account_once(client(), *pool, kAccount, clock);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (h::WarmupOutcome{false, false}));
    EXPECT_FALSE(backoff());
    EXPECT_EQ(gmail_requests(), 0u);
}

TEST_F(Warmup, QuotaErrorsOfOtherStepsDeferTheWarmupAndOthersLeaveItAlone) {
    add_account();
    const std::int64_t now = clock.now_ms();
    using core::gmail::error::GmailError;
    // The result tells whether a back-off was recorded; an error that has nothing to do with quota
    // writes none.
    EXPECT_EQ(h::persist_warmup_backoff_for_error(*pool, kAccount, GmailError::not_found(), now), false);
    EXPECT_FALSE(backoff());
    EXPECT_EQ(h::persist_warmup_backoff_for_error(*pool, kAccount, GmailError::rate_limited(30), now), true);
    // The 30 s from the error replace the 60 s that a first failure would otherwise get.
    EXPECT_EQ(backoff(), (core::store::quota::Backoff{now + 30'000, 1}));
}

TEST_F(Warmup, TheLabelRefreshReportsWhetherAnythingChanged) {
    add_threads(1);
    synced();
    auto first = h::refresh_label_definitions(client(), *pool, kAccount);
    ASSERT_TRUE(first) << first.error().text();
    // The synchronisation has already stored the same definitions, so the refresh finds no
    // difference.
    EXPECT_FALSE(*first);
    gmail.add_label(std::string(kAccount), "Projects");
    EXPECT_TRUE(h::refresh_label_definitions(client(), *pool, kAccount).value());
    // The call before stored the new label, so repeating it reports no change.
    EXPECT_FALSE(h::refresh_label_definitions(client(), *pool, kAccount).value());

    gmail.inject(GmailFault(GmailFault::RateLimited, 1, "labels.list"));
    auto refused = h::refresh_label_definitions(client(), *pool, kAccount);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_rate_limited());
}

}  // namespace
