// No user action is lost to a synchronisation, checked against a model:
// seeded runs of random local label changes (queued, never delivered),
// random changes at the fake (new mail, label changes, deletions in the same
// threads) and random synchronisations (incremental, or an expired history
// followed by the full re-synchronisation). After every synchronisation each
// stored message carries exactly the fake's labels with the open operations
// laid over them in queue order, and every stored thread still exists at the
// fake; after a full re-synchronisation the stored threads are the fake's
// and each label's unread count is the fake's with the open operations'
// deltas laid over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/sync/full_sync.h"
#include "core/sync/history.h"
#include "core/sync/initial.h"
#include "core/sync/queue_fixture.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_fixture.h"
#include "support/xorshift.h"

namespace {

using namespace sync_test;
namespace history = core::sync::history;
namespace initial = core::sync::initial;
namespace queue = core::sync::queue;

struct LocalOp {
    std::string thread;
    std::vector<std::string> add, remove;
};

class NoLostAction : public SyncFixture, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_.next() % n); }
    bool coin() { return rng_.next() % 2 == 0; }

    std::string deliver(std::optional<std::string> thread) {
        const std::string k = std::to_string(serial_++);
        return gmail.add_message(std::string(kAccount),
                                 "From: S" + k + " <s" + k + "@example.org>\r\nSubject: M" + k +
                                     "\r\nContent-Type: text/plain\r\n\r\nBody\r\n",
                                 {"INBOX", "UNREAD"}, std::move(thread));
    }

    // The labels a stored message must carry: the fake's, with every open
    // operation on its thread applied in queue order.
    std::vector<std::string> expected_labels(const std::string& message, const std::string& thread) const {
        auto fake = gmail.message_labels(std::string(kAccount), message);
        std::set<std::string> labels(fake->begin(), fake->end());
        for (const auto& op : ops_) {
            if (op.thread != thread) continue;
            for (const auto& l : op.add) labels.insert(l);
            for (const auto& l : op.remove) labels.erase(l);
        }
        return {labels.begin(), labels.end()};
    }

    void check(bool after_full) {
        const auto fake_threads = sorted(gmail.thread_ids(std::string(kAccount)));
        const auto local_threads = stored_threads();
        if (after_full) {
            EXPECT_EQ(local_threads, fake_threads);
        }
        for (const auto& t : local_threads)
            EXPECT_TRUE(std::binary_search(fake_threads.begin(), fake_threads.end(), t)) << "stale thread " << t;
        const auto rows = column("SELECT id || ' ' || thread_id FROM messages WHERE account_id = ?1");
        for (const auto& row : rows) {
            const auto sp = row.find(' ');
            const std::string message = row.substr(0, sp), thread = row.substr(sp + 1);
            if (!gmail.message_labels(std::string(kAccount), message)) {
                ADD_FAILURE() << "message " << message << " is gone at the fake";
                continue;
            }
            EXPECT_EQ(column("SELECT label_id FROM message_labels WHERE account_id = ?1 AND message_id = '" +
                             message + "'"),
                      expected_labels(message, thread))
                << "message " << message << " of " << thread;
        }
        if (after_full) check_label_counts();
    }

    // After a full re-synchronisation every message is stored, and every open
    // operation's unread delta was measured anew over the fresh state: each
    // label's shown unread count is the fake's with the deltas laid over it,
    // that is the unread messages carrying the label once the open
    // operations are applied; Gmail's own count stays beside it.
    void check_label_counts() {
        const std::string account(kAccount);
        std::map<std::string, std::string> thread_of;
        for (const auto& row : column("SELECT id || ' ' || thread_id FROM messages WHERE account_id = ?1")) {
            const auto sp = row.find(' ');
            thread_of[row.substr(0, sp)] = row.substr(sp + 1);
        }
        std::map<std::string, std::int64_t> remote, shown;
        for (const auto& message : gmail.message_ids(account)) {
            const auto fake = *gmail.message_labels(account, message);
            if (std::find(fake.begin(), fake.end(), "UNREAD") != fake.end())
                for (const auto& l : fake) ++remote[l];
            ASSERT_TRUE(thread_of.contains(message)) << "message " << message << " is not stored";
            const auto local = expected_labels(message, thread_of[message]);
            if (std::binary_search(local.begin(), local.end(), "UNREAD"))
                for (const auto& l : local) ++shown[l];
        }
        const auto rows =
            column("SELECT id || ' ' || COALESCE(messages_unread, 'null') || ' ' || remote_messages_unread"
                   " FROM labels WHERE account_id = ?1");
        std::set<std::string> stored;
        for (const auto& row : rows) {
            const auto a = row.find(' '), b = row.rfind(' ');
            const std::string label = row.substr(0, a);
            stored.insert(label);
            EXPECT_EQ(std::stoll(row.substr(a + 1, b - a - 1)), shown[label]) << "shown unread of " << label;
            EXPECT_EQ(std::stoll(row.substr(b + 1)), remote[label]) << "Gmail's unread of " << label;
        }
        for (const auto& label : {"UNREAD", "STARRED", "INBOX", "IMPORTANT"})
            EXPECT_TRUE(stored.contains(label)) << "no row for " << label;
    }

    test::Xorshift rng_{1};
    std::vector<LocalOp> ops_;
    std::size_t serial_ = 0;
};

TEST_P(NoLostAction, OpenOperationsSurviveEverySynchronisation) {
    rng_ = test::Xorshift{GetParam() * 0x9E3779B97F4A7C15ull};
    std::vector<std::string> messages;
    for (int i = 0; i < 6; ++i) messages.push_back(deliver(std::nullopt));
    ASSERT_TRUE(initial::sync_initial(client(), *pool, kAccount, clock));
    check(false);

    const std::vector<std::string> labels = {"UNREAD", "STARRED", "INBOX", "IMPORTANT"};
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + " step " + std::to_string(step));
        const auto fake_messages = gmail.message_ids(std::string(kAccount));
        switch (pick(6)) {
            case 0: {  // a local label change on a stored thread, undoable or not
                const auto local = stored_threads();
                if (local.empty()) break;
                LocalOp op{local[pick(local.size())], {}, {}};
                const auto& label = labels[pick(labels.size())];
                (coin() ? op.add : op.remove).push_back(label);
                auto c = conn();
                const auto r = queue::enqueue(*c, kAccount, queue::testing::modify({op.thread}, op.add, op.remove),
                                              coin(), clock.now_ms());
                ASSERT_TRUE(r) << r.error().text();
                ops_.push_back(std::move(op));
                break;
            }
            case 1: {  // new mail, often in a thread that exists
                const auto threads = gmail.thread_ids(std::string(kAccount));
                if (!threads.empty() && coin()) deliver(threads[pick(threads.size())]);
                else deliver(std::nullopt);
                break;
            }
            case 2: {  // a label change at the fake
                if (fake_messages.empty()) break;
                const auto& m = fake_messages[pick(fake_messages.size())];
                const auto& label = labels[pick(labels.size())];
                if (coin()) gmail.relabel_message(std::string(kAccount), m, {label}, {});
                else gmail.relabel_message(std::string(kAccount), m, {}, {label});
                break;
            }
            case 3: {  // a deletion at the fake
                if (fake_messages.size() < 3) break;
                gmail.delete_message(std::string(kAccount), fake_messages[pick(fake_messages.size())]);
                break;
            }
            case 4: {  // an incremental synchronisation
                const auto r = history::sync_account(client(), *pool, kAccount, clock);
                ASSERT_TRUE(r) << r.error().text();
                ASSERT_TRUE(std::holds_alternative<history::Changes>(*r));
                check(false);
                break;
            }
            case 5: {  // the history expires: the full re-synchronisation
                gmail.set_history_retained_from(std::string(kAccount), gmail.history_id(std::string(kAccount)) + 1);
                const auto r = history::sync_account(client(), *pool, kAccount, clock);
                ASSERT_TRUE(r) << r.error().text();
                ASSERT_TRUE(std::holds_alternative<history::HistoryExpired>(*r));
                const auto full = initial::sync_full_authoritative(client(), *pool, kAccount, clock);
                ASSERT_TRUE(full) << full.error().text();
                gmail.set_history_retained_from(std::string(kAccount), 0);  // the new id is good again
                check(true);
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoLostAction, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace
