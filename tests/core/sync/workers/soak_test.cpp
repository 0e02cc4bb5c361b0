// A simulated hour of two accounts with all seven workers: seeded user
// actions (label operations, undos, sends, draft edits and discards) and
// remote changes, with one request in ten meeting a random fault and two
// spells in which every request is lost; then faults off for a day and a
// bit, so every uncertain send and draft creation has come to its end. The
// store must then mirror the fake, and no action may be lost or applied
// twice: every send reached Gmail once or is shown as not delivered with its
// draft kept, and every live draft's latest text is in Gmail. The seed is
// printed on failure; QUILLORY_SOAK_SEED picks another.
// The harder run adds every fault whose outcome is uncertain and, after the
// hour, three hours in which the hosts refuse every connection while the
// user goes on, then a burst of 429s and 503s on reconnection: still nothing
// is lost, no label change ends failed, and a send ends not delivered only
// when its request reached Gmail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "commands/sentences.h"
#include "core/store/draft_discard.h"
#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/sync/outbox_fixture.h"
#include "support/xorshift.h"
#include "workers_fixture.h"

namespace {

using namespace rounds_test;
namespace q = core::sync::queue;
namespace drafts = core::store::drafts;

inline constexpr const char* kSecond = "second@example.com";
inline constexpr int kSoakLabels = 40;  // one user label per label action, at most

std::uint64_t soak_seed() {
    if (const char* s = std::getenv("QUILLORY_SOAK_SEED")) return std::strtoull(s, nullptr, 10);
    return 20261216;
}

class Soak : public WorkersTiming {
protected:
    struct LabelAction {
        std::string account, thread, label;
        bool undone = false;
    };
    struct Send {
        std::string account, mid, local_id;
    };
    struct Draft {
        std::string account, local_id, subject;
        bool discarded = false;
    };

    std::vector<std::string> accounts() const { return {std::string(kAccount), kSecond}; }

    // Stored inbox threads (a draft's thread is left out: updating a draft
    // replaces its message, and a label on it with it).
    std::vector<std::string> stored_threads_of(const std::string& account) const {
        auto c = conn();
        auto st = must(c->prepare("SELECT thread_id FROM thread_labels WHERE account_id = ?1 AND label_id = 'INBOX' "
                                  "ORDER BY thread_id"));
        must(st.bind(1, account));
        std::vector<std::string> out;
        while (must(st.step())) out.push_back(st.text_or(0));
        return out;
    }
    std::map<std::string, std::string> label_ids(const std::string& account) const {
        auto c = conn();
        auto st = must(c->prepare("SELECT name, id FROM labels WHERE account_id = ?1"));
        must(st.bind(1, account));
        std::map<std::string, std::string> out;
        while (must(st.step())) out[st.text_or(0)] = st.text_or(1);
        return out;
    }

    void user_action(test::Xorshift& rng, int step) {
        const std::string account = rng.pick(accounts());
        auto c = conn();
        const std::int64_t now = clock.now_ms();
        const auto roll = rng.below(100);
        if (roll < 45 && next_label[account] < kSoakLabels) {
            const auto threads = stored_threads_of(account);
            if (threads.empty()) return;
            const std::string label = label_ids(account).at("Soak" + std::to_string(next_label[account]++));
            const std::string thread = rng.pick(threads);
            auto r = q::enqueue(*c, account, outbox_test::modify_op({thread}, {label}, {}), true, now);
            ASSERT_TRUE(r) << r.error().text();
            LabelAction a{account, thread, label};
            if (rng.chance(0.3)) {
                auto undone = q::undo(*c, r->op_id, now);
                ASSERT_TRUE(undone) << undone.error().text();
                a.undone = *undone;
            }
            label_actions.push_back(std::move(a));
        } else if (roll < 65) {
            // Sent from a draft of its own, which must survive a send that
            // never reaches Gmail.
            const std::string mid = "<soak-" + std::to_string(step) + "@example.com>";
            const std::string local_id = "soak-send-" + std::to_string(step);
            drafts::DraftRow row;
            row.local_id = local_id;
            row.mode = "new";
            row.to_json = R"([{"name":"","email":"you@example.org"}])";
            row.cc_json = "[]";
            row.bcc_json = "[]";
            row.attachments_json = "[]";
            row.subject = "Send " + std::to_string(step);
            row.updated_at = now;
            row.dirty = false;
            ASSERT_TRUE(drafts::upsert(*c, account, row));
            auto r = q::enqueue(*c, account, outbox_test::send_op(mid, local_id), false, now);
            ASSERT_TRUE(r) << r.error().text();
            sends.push_back({account, mid, local_id});
        } else if (roll < 90 || live_drafts() == 0) {
            // A new draft, or an edit of a live one.
            std::size_t index = draft_list.size();
            if (live_drafts() > 0 && rng.chance(0.5)) {
                do index = static_cast<std::size_t>(rng.below(draft_list.size()));
                while (draft_list[index].discarded);
            } else {
                draft_list.push_back({account, "soak-draft-" + std::to_string(step), ""});
            }
            Draft& d = draft_list[index];
            d.subject = "Draft " + std::to_string(step);
            drafts::DraftRow row;
            row.local_id = d.local_id;
            row.mode = "new";
            row.to_json = R"([{"name":"","email":"you@example.org"}])";
            row.cc_json = "[]";
            row.bcc_json = "[]";
            row.attachments_json = "[]";
            row.subject = d.subject;
            row.body_html = "<p>" + d.subject + "</p>";
            row.updated_at = now;
            row.dirty = true;
            {
                auto existing = must(drafts::get(*c, d.account, d.local_id));
                if (existing) row.remote_draft_id = existing->remote_draft_id;
            }
            auto saved = drafts::upsert(*c, d.account, row);
            ASSERT_TRUE(saved) << saved.error().text();
        } else {
            std::size_t index = 0;
            do index = static_cast<std::size_t>(rng.below(draft_list.size()));
            while (draft_list[index].discarded);
            auto gone = core::store::draft_discard::discard(*c, draft_list[index].account, draft_list[index].local_id);
            ASSERT_TRUE(gone) << gone.error().text();
            draft_list[index].discarded = true;
        }
    }

    void remote_change(test::Xorshift& rng, int step) {
        const std::string account = rng.pick(accounts());
        if (rng.chance(0.6)) {
            gmail.add_message(account, mail("remote-" + std::to_string(step)));
        } else {
            const auto ids = gmail.message_ids(account);
            if (ids.empty()) return;
            const auto& id = rng.pick(ids);
            const auto labels = gmail.message_labels(account, id);
            if (!labels || std::count(labels->begin(), labels->end(), "DRAFT")) return;
            gmail.relabel_message(account, id, {}, {"UNREAD"});
        }
    }

    std::size_t live_drafts() const {
        return static_cast<std::size_t>(
            std::count_if(draft_list.begin(), draft_list.end(), [](const Draft& d) { return !d.discarded; }));
    }

    // Message id -> labels, drafts left out, as the store holds them.
    std::map<std::string, std::set<std::string>> stored_messages(const std::string& account) const {
        auto c = conn();
        auto st = must(c->prepare(
            "SELECT m.id, IFNULL(ml.label_id, '') FROM messages m LEFT JOIN message_labels ml ON ml.account_id = "
            "m.account_id AND ml.message_id = m.id WHERE m.account_id = ?1"));
        must(st.bind(1, account));
        std::map<std::string, std::set<std::string>> out;
        while (must(st.step())) {
            auto& labels = out[st.text_or(0)];
            if (!st.text_or(1).empty()) labels.insert(st.text_or(1));
        }
        std::erase_if(out, [](const auto& kv) { return kv.second.contains("DRAFT"); });
        return out;
    }
    std::map<std::string, std::set<std::string>> fake_messages(const std::string& account) const {
        std::map<std::string, std::set<std::string>> out;
        for (const auto& id : gmail.message_ids(account)) {
            const auto labels = gmail.message_labels(account, id);
            if (!labels) continue;
            std::set<std::string> set(labels->begin(), labels->end());
            if (!set.contains("DRAFT")) out[id] = std::move(set);
        }
        return out;
    }

    // One run over `seed`; `harder` adds the uncertain faults, the outage
    // and the burst after it.
    void soak(std::uint64_t seed, bool harder) {
        SCOPED_TRACE("soak seed " + std::to_string(seed));
        RecordProperty("seed", std::to_string(seed));
        test::Xorshift rng{seed};

        sign_in(kSecond);
        for (const auto& account : accounts()) {
            for (int i = 0; i < kSoakLabels; ++i) gmail.add_label(account, "Soak" + std::to_string(i));
            for (int i = 0; i < 12; ++i) gmail.add_message(account, mail(account + "-seed-" + std::to_string(i)));
            synced(account);
        }
        set_active(std::string(kAccount));

        std::vector<GmailFault> faults = {
            GmailFault(GmailFault::RateLimited, 1, {}, {}, 0, "1"),
            GmailFault(GmailFault::ServerError, 1, {}, {}, 503),
            GmailFault(GmailFault::DropBeforeApply),
            GmailFault(GmailFault::DropAfterApply),
        };
        if (harder)
            for (const auto kind : {GmailFault::ServerError, GmailFault::DropMidBody, GmailFault::UndecodableBody,
                                    GmailFault::ServerErrorAfterApply})
                faults.emplace_back(kind);
        const std::vector<GmailFault> lost = {GmailFault(GmailFault::DropBeforeApply)};
        // Faulted requests, over every setting (a new setting counts afresh).
        std::uint64_t met = 0;
        auto set_faults = [&](double p, const std::vector<GmailFault>& kinds) {
            for (const auto& a : accounts()) {
                met += gmail.random_faults_met(a);
                gmail.set_random_faults(a, seed + a.size(), p, kinds);
            }
        };

        set_faults(0.1, faults);
        start();
        // The harder run: hosts down from the hour's end for three hours, the
        // user still at work (less often), then five minutes of Gmail asking to
        // slow down.
        constexpr int kOutageStart = 3600, kOutageEnd = kOutageStart + 3 * 3600, kBurstEnd = kOutageEnd + 300;
        const int last = harder ? kBurstEnd : 3600;
        const std::vector<GmailFault> slow_down = {GmailFault(GmailFault::RateLimited, 1),
                                                   GmailFault(GmailFault::ServerError, 1, {}, {}, 503)};
        for (int second = 1; second <= last; ++second) {
            if (second == 1200 || second == 2400) set_faults(1.0, lost);  // the fake unreachable
            if (second == 1260 || second == 2430) set_faults(0.1, faults);
            const bool down = harder && second > kOutageStart && second <= kOutageEnd;
            if (harder && second == kOutageStart + 1) {
                google.set_reachable(false);
                apis.set_reachable(false);
            }
            if (harder && second == kOutageEnd + 1) {
                google.set_reachable(true);
                apis.set_reachable(true);
                set_faults(0.5, slow_down);
            }
            if (rng.chance(down ? 0.01 : 0.08)) {
                user_action(rng, second);
                if (HasFatalFailure()) return;
            }
            if (rng.chance(down ? 0.005 : 0.03)) remote_change(rng, second);
            run_until(std::chrono::seconds(second));
            if (HasFatalFailure()) return;
        }
        for (const auto& a : accounts()) {
            met += gmail.random_faults_met(a);
            gmail.clear_random_faults(a);
        }
        // Faults off: the unknown sends' first searches, the draft passes and
        // two rounds of each worker.
        run_until(std::chrono::seconds(last + 600));
        workers->stop();
        // The rest of the search window in half-hour steps, the outbox and the
        // draft upload run directly: every uncertain send and draft creation
        // comes to its end. The workers are gone, so the clock moves by itself
        // again whenever a step waits on it.
        clock.set_auto_advance(true);
        {
            namespace sch = core::sync::scheduler;
            const auto ctx = context();
            const auto factory = w::session_factory(ctx, {});
            const sch::OnFailed quiet = [](std::string_view, std::int64_t, std::string_view) {};
            const int steps = static_cast<int>(sch::kSearchWindowMs / 1'800'000) + 4;
            for (int i = 0; i < steps; ++i) {
                clock.advance(std::chrono::minutes(30));
                for (int pass = 0; pass < 2; ++pass) {
                    auto drained = sch::drain_due(ctx.pool, *ctx.locks, clock.now_ms(), factory, quiet);
                    ASSERT_TRUE(drained) << drained.error().text();
                    auto uploaded = sch::sync_dirty_drafts(ctx.pool, *ctx.locks, factory, clock);
                    ASSERT_TRUE(uploaded) << uploaded.error().text();
                }
            }
        }

        std::cout << "soak seed " << seed << ": " << label_actions.size() << " label actions, " << sends.size()
                  << " sends, " << draft_list.size() << " drafts, " << met << " faulted requests, "
                  << gmail.requests().size() << " requests\n";

        auto c = conn();
        // Every send reached Gmail once, or ended not delivered with no copy at
        // Gmail and its draft kept; no row is left open.
        std::size_t delivered = 0, not_delivered = 0, not_delivered_unsent = 0, sends_lost = 0, duplicated = 0;
        for (const auto& s : sends) {
            const auto copies = gmail.sends_with_message_id(s.account, s.mid);
            if (copies > 1) ++duplicated;
            auto st = must(c->prepare(
                "SELECT dispatch_state, last_error FROM op_queue WHERE account_id = ?1 AND dedupe_key = ?2"));
            must(st.bind_all(s.account, "send:" + s.local_id));
            const std::string state = must(st.step()) ? st.text_or(0) : "";
            const bool draft_kept = must(drafts::get(*c, s.account, s.local_id)).has_value();
            if (copies == 1 && state == "reconciled" && !draft_kept) {
                ++delivered;
            } else if (copies == 0 && state == "failed" && draft_kept &&
                       st.text_or(1) == commands::sentences::sync::kNotDeliveredText) {
                ++not_delivered;
                // Only a send whose request reached Gmail can end so: one that
                // never left is sent once the network is back.
                const auto raw = outbox_test::raw_mail(s.mid);
                const bool reached = std::ranges::any_of(gmail.requests(), [&](const GmailRequest& r) {
                    return r.account == s.account && r.operation == "messages.send" &&
                           r.body.find(raw) != std::string::npos;
                });
                if (!reached) {
                    ++not_delivered_unsent;
                    ADD_FAILURE() << s.mid << ": not delivered, yet no request of it reached Gmail";
                }
            } else {
                ++sends_lost;
                ADD_FAILURE() << s.mid << ": " << copies << " copies, state '" << state << "', draft "
                              << (draft_kept ? "kept" : "gone");
            }
        }
        std::size_t label_rows_failed = 0;
        {
            auto st = must(c->prepare("SELECT kind, dispatch_state FROM op_queue WHERE dispatch_state <> 'reconciled'"));
            while (must(st.step())) {
                if (st.text_or(0) != "send_mail") ++label_rows_failed;
                EXPECT_EQ(st.text_or(0), "send_mail") << st.text_or(1);
                EXPECT_EQ(st.text_or(1), "failed");
            }
        }
        std::cout << "soak seed " << seed << ": " << delivered << " sends delivered, " << not_delivered
                  << " not delivered (draft kept), " << not_delivered_unsent << " of them never reached Gmail, "
                  << sends_lost << " lost, " << duplicated << " duplicated, " << label_rows_failed
                  << " label rows failed\n";
        EXPECT_EQ(sends_lost, 0u);
        EXPECT_EQ(duplicated, 0u);
        // Label actions: applied once unless undone.
        std::size_t label_actions_lost = 0;
        for (const auto& a : label_actions) {
            bool on_gmail = false;
            for (const auto& id : gmail.message_ids(a.account)) {
                const auto labels = gmail.message_labels(a.account, id);
                if (labels && std::count(labels->begin(), labels->end(), a.label)) on_gmail = true;
            }
            EXPECT_EQ(on_gmail, !a.undone) << a.account << " " << a.label;
            if (on_gmail == a.undone) ++label_actions_lost;
        }
        std::cout << "soak seed " << seed << ": " << label_actions_lost << " label actions lost\n";
        // Drafts: each live one once in Gmail with its content, none of the discarded.
        for (const auto& account : accounts()) {
            std::map<std::string, std::string> remote;  // draft id -> its message's text
            for (const auto& [draft, message] : gmail.drafts(account))
                remote[draft] = gmail.message_raw(account, message).value_or("");
            std::size_t live = 0;
            for (const auto& d : draft_list) {
                if (d.account != account) continue;
                const auto row = must(drafts::get(*c, account, d.local_id));
                if (d.discarded) {
                    EXPECT_FALSE(row);
                    continue;
                }
                ASSERT_TRUE(row) << d.local_id;
                // Every creation has come to its end, also one left uncertain.
                {
                    auto st = must(c->prepare("SELECT COUNT(*) FROM draft_creates WHERE account_id = ?1 AND local_id = ?2"));
                    must(st.bind_all(account, d.local_id));
                    ASSERT_TRUE(must(st.step()));
                    EXPECT_EQ(st.int_or(0, 0), 0) << d.local_id;
                }
                const bool at_gmail = !row->dirty && row->remote_draft_id && remote.contains(*row->remote_draft_id) &&
                                      remote.at(*row->remote_draft_id).find("Subject: " + d.subject + "\r\n") !=
                                          std::string::npos;
                if (!at_gmail) ++drafts_missing;
                ++live;
                EXPECT_FALSE(row->dirty) << d.local_id;
                ASSERT_TRUE(row->remote_draft_id) << d.local_id;
                ASSERT_TRUE(remote.contains(*row->remote_draft_id)) << d.local_id;
                EXPECT_NE(remote.at(*row->remote_draft_id).find("Subject: " + d.subject + "\r\n"), std::string::npos)
                    << d.local_id;
            }
            EXPECT_EQ(remote.size(), live) << account;
        }
        std::cout << "soak seed " << seed << ": " << live_drafts() << " live drafts, " << drafts_missing
                  << " missing at Gmail\n";
        EXPECT_EQ(drafts_missing, 0u);
        // The store mirrors the fake: messages with their labels, and the counts.
        for (const auto& account : accounts()) {
            SCOPED_TRACE(account);
            EXPECT_EQ(stored_messages(account), fake_messages(account));
            auto gc = core::gmail::client::GmailClient(http, sessions.at(account), options());
            const auto remote = gc.list_labels_with_counts();
            ASSERT_TRUE(remote) << remote.error().text();
            auto st = must(c->prepare("SELECT messages_unread FROM labels WHERE account_id = ?1 AND id = ?2"));
            for (const auto& l : *remote) {
                st.reset();
                must(st.bind_all(account, l.id));
                ASSERT_TRUE(must(st.step())) << l.id;
                EXPECT_EQ(st.int_or(0, -1), static_cast<std::int64_t>(l.messages_unread.value_or(0))) << l.id;
            }
        }
    }

    std::map<std::string, int> next_label;
    std::size_t drafts_missing = 0;
    std::vector<LabelAction> label_actions;
    std::vector<Send> sends;
    std::vector<Draft> draft_list;
};

TEST_F(Soak, AnHourOfActionsRemoteChangesAndFaultsEndsInAFaithfulMirror) { soak(soak_seed(), false); }

class HarderSoak : public Soak, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(HarderSoak, AnOutageOnTopOfEveryUncertainFaultLosesNothing) { soak(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Seeds, HarderSoak, ::testing::Values(31337u, 8675309u, 271828u));

}  // namespace
