// Random sequences of enqueues, undos and discards over a few threads must
// leave the store as if only the surviving operations had been enqueued, in
// order, on a fresh store: the same label, thread and count tables, and for
// every surviving row the same snapshot, unread delta and verified list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "core/sync/queue_ops.h"
#include "queue_fixture.h"

namespace core::sync::queue {
namespace {

using namespace testing;
using core::store::testing::StoreDb;

// Plays a random history on one store, replays the surviving enqueues on a second, and compares
// the two. Generator makes the choices from a seed that failure messages print, while the list of
// live rows predicts whether each undo or discard succeeds. Tables and row_state() must then match
// exactly; claim() first narrows a delta to the threads it still vouches for. The replay must keep
// the id order and the original times, or snapshots and deadlines would differ.
const std::vector<std::string> kThreads = {"t1", "t2", "t3", "t4", "zz"};  // zz is never stored
// The labels seed() creates rows for, so each has a count that tables() can compare.
const std::vector<std::string> kLabels = {"INBOX", "UNREAD", "STARRED", "TRASH", "SPAM", "Label_1", "Label_2"};

// What the replay needs to enqueue the operation again; the same flag and time give the same
// undo_until.
struct Enqueued {
    Op op;
    bool undoable = true;
    std::int64_t at = 0;
};

// All draws come from one engine in call order, so adding or moving a draw changes everything
// after it for a given seed. The standard does not fix the algorithm of uniform_int_distribution,
// so another standard library may turn the same seed into another sequence.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }

    // Draws 0 to max entries with replacement: pick(kThreads, 3) can return nothing, or t1 twice.
    std::vector<std::string> pick(const std::vector<std::string>& from, int max) {
        std::vector<std::string> out;
        const int n = below(max + 1);
        for (int i = 0; i < n; ++i) out.push_back(from[static_cast<std::size_t>(below(static_cast<int>(from.size())))]);
        return out;
    }

    // Kinds 0 to 4 have one chance in ten each; the general label change takes the other half.
    Op op() {
        const int kind = below(10);
        auto threads = pick(kThreads, 3);
        if (kind == 0) return Op{TrashThread{threads}};
        if (kind == 1) return Op{UntrashThread{threads}};
        if (kind == 2) {
            std::optional<std::string> draft;
            // Only three draft ids exist, so sends of the same draft meet and the duplicate path
            // is reached.
            if (chance(50)) draft = "d" + std::to_string(below(3));
            return Op{SendMail{threads, "UkFX", draft, std::nullopt}};
        }
        // Mark read/unread and archives come often; UNREAD drives the hard cases.
        if (kind == 3) return mark_read(threads);
        if (kind == 4) return modify(threads, {}, {"INBOX"});
        // The lists are drawn independently, so a label can be both added and removed.
        return modify(threads, pick(kLabels, 2), pick(kLabels, 2));
    }

private:
    std::mt19937_64 rng_;
};

std::string describe(const Op& op, bool undoable) {
    return op.to_json().value_or("<unwritable>") + (undoable ? "" : " (not undoable)");
}

// The fields of a surviving row that depend on what happened before it.
std::string row_state(core::store::Connection& conn, std::int64_t id) {
    // The id is left out because the fresh store never held the removed rows and may number its
    // own differently.
    const auto q = row(conn, id);
    return "snapshot " + q.undo_payload.value_or("<null>") + "\nundo_until " +
           (q.undo_until ? std::to_string(*q.undo_until) : "null") + " kind " + q.kind;
}

// What a row's unread delta claims: the entries of its verified threads
// (all of them while the flag is set). A row the undo left untrusted
// claims less; what it claims must still be true.
struct Claim {
    bool initialised = false;
    std::set<std::string> verified;
    UnreadDelta entries;
};

// Entries of unverified threads are dropped, as are empty ones. A column that does not read
// records a failure and then counts as empty.
Claim claim(core::store::Connection& conn, std::int64_t id) {
    const auto q = row(conn, id);
    Claim c;
    c.initialised = q.unread_delta_initialized;
    const auto list = read_verified_threads(q.unread_delta_verified_threads);
    if (!list) ADD_FAILURE() << "verified list of #" << id << " does not read";
    if (list) c.verified.insert(list->begin(), list->end());
    auto delta = read_unread_delta(q.unread_delta);
    if (!delta) ADD_FAILURE() << "delta of #" << id << " does not read";
    if (delta)
        for (auto& [t, e] : *delta)
            if (c.verified.contains(t) && !e.empty()) c.entries[t] = e;
    return c;
}

std::string describe(const UnreadDelta& d) { return write_unread_delta(d).value_or("<unwritable>"); }

// Must follow each reseed(), which deletes the account's drafts.
void add_drafts(StoreDb& db) {
    for (const char* d : {"d0", "d1", "d2"})
        ASSERT_TRUE(db.conn().execute(
            "INSERT INTO drafts (account_id, local_id, mode, updated_at, dirty, generation) VALUES (?1, ?2, 'new', 1, 0, 0)",
            kAccount, d));
}

TEST(QueueProperty, SurvivorsAloneGiveTheSameStore) {
    StoreDb db;
    StoreDb fresh;
    // QUILLORY_QUEUE_SEQUENCES runs more sequences by hand.
    const char* more = std::getenv("QUILLORY_QUEUE_SEQUENCES");
    // atoi turns text that is not a number into 0; no sequence would run then, and the minimum
    // counts at the end would fail.
    const int kSequences = more ? std::atoi(more) : 250;
    constexpr int kSteps = 14;
    int undone = 0, discarded = 0, refused = 0, trusted_rows = 0, untrusted_rows = 0;
    for (int seq = 0; seq < kSequences; ++seq) {
        const std::uint64_t seed = 0x5eed0000 + static_cast<std::uint64_t>(seq);
        Generator g(seed);
        reseed(db, default_mailbox());
        add_drafts(db);

        std::vector<std::pair<std::int64_t, Enqueued>> live;  // in id order
        // Keeps removed rows too, so that undo and discard are also tried on rows already gone.
        std::vector<std::int64_t> ever;
        std::ostringstream log;
        std::int64_t now = 1'700'000'000'000;
        for (int step = 0; step < kSteps; ++step) {
            // Steps of 0 to 3 seconds let some undos fall inside the window and others miss it.
            now += g.below(4) * 1000;
            const int action = g.below(10);
            // Six in ten actions enqueue, two undo and two discard. With no row yet to pick, the
            // step enqueues whatever was drawn.
            if (action < 6 || ever.empty()) {
                Enqueued e{g.op(), g.chance(85), now};
                auto r = enqueue(db.conn(), kAccount, e.op, e.undoable, now);
                ASSERT_TRUE(r) << r.error().text();
                log << "enqueue #" << r->op_id << " " << describe(e.op, e.undoable) << (r->deduplicated ? " (dedup)" : "")
                    << "\n";
                // A duplicate adds no row: the first send is already listed with its own time, and
                // one replay stands for both.
                if (!r->deduplicated) {
                    live.emplace_back(r->op_id, e);
                    ever.push_back(r->op_id);
                }
                continue;
            }
            const auto id = ever[static_cast<std::size_t>(g.below(static_cast<int>(ever.size())))];
            auto it = std::find_if(live.begin(), live.end(), [&](const auto& p) { return p.first == id; });
            const bool is_undo = action < 8;
            bool expected = it != live.end();
            // Only undo depends on the flag and the window, and the exact end of the window is
            // already too late. A discard needs nothing but a live row.
            if (is_undo && expected) expected = it->second.undoable && now < it->second.at + kUndoWindowMs;
            auto r = is_undo ? undo(db.conn(), id, now) : discard(db.conn(), id);
            ASSERT_TRUE(r) << r.error().text() << "\n" << log.str();
            log << (is_undo ? "undo #" : "discard #") << id << " at +" << (it != live.end() ? now - it->second.at : -1)
                << " -> " << *r << "\n";
            ASSERT_EQ(*r, expected) << "seed " << seed << "\n" << log.str();
            if (*r) {
                // The result equals the expectation here, so success means the row was found and
                // the iterator is valid.
                live.erase(it);
                (is_undo ? undone : discarded) += 1;
            } else {
                ++refused;
            }
        }

        reseed(fresh, default_mailbox());
        add_drafts(fresh);
        std::vector<std::int64_t> fresh_ids;
        for (const auto& [id, e] : live) {
            auto r = enqueue(fresh.conn(), kAccount, e.op, e.undoable, e.at);
            ASSERT_TRUE(r) << r.error().text();
            fresh_ids.push_back(r->op_id);
        }
        ASSERT_EQ(tables(db.conn()), tables(fresh.conn())) << "seed " << seed << "\n" << log.str();
        for (std::size_t i = 0; i < live.size(); ++i) {
            const auto id = live[i].first;
            const auto where = "seed " + std::to_string(seed) + ", surviving row #" + std::to_string(id) + "\n" + log.str();
            ASSERT_EQ(row_state(db.conn(), id), row_state(fresh.conn(), fresh_ids[i])) << where;
            const auto got = claim(db.conn(), id);
            const auto want = claim(fresh.conn(), fresh_ids[i]);
            // The fresh store saw no undo or discard, so each of its deltas must be trusted.
            ASSERT_TRUE(want.initialised);
            (got.initialised ? trusted_rows : untrusted_rows) += 1;
            // A trusted row must vouch for the full thread list; an untrusted one may list fewer,
            // but none the fresh row lacks.
            if (got.initialised) {
                ASSERT_EQ(got.verified, want.verified) << where;
            }
            UnreadDelta expected;
            for (const auto& t : got.verified) {
                ASSERT_TRUE(want.verified.contains(t)) << where;
                // A verified thread without an entry claims no change, so nothing is expected for
                // it.
                if (auto it = want.entries.find(t); it != want.entries.end()) expected.insert(*it);
            }
            ASSERT_EQ(describe(got.entries), describe(expected)) << where;
        }
    }
    // The sequences exercise every path.
    EXPECT_GT(undone, 50);
    // The default run has 250 * 14 = 3500 steps, about two fifths of them undo or discard. A much
    // shorter run can miss these minimums.
    EXPECT_GT(discarded, 50);
    EXPECT_GT(refused, 50);
    // Most survivors keep a trusted delta; the others wait for the next rebase.
    EXPECT_GT(trusted_rows, 4 * untrusted_rows) << trusted_rows << " trusted, " << untrusted_rows << " untrusted";
    // Puts the number into the test report, where a rise shows before the four-to-one limit is
    // reached.
    RecordProperty("untrusted_rows", untrusted_rows);
    std::printf("%d undone, %d discarded, %d refused; survivors: %d trusted, %d untrusted\n", undone, discarded,
                refused, trusted_rows, untrusted_rows);
}

}  // namespace
}  // namespace core::sync::queue
