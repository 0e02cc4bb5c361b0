// The outbox's overlap test: which older open operations hold a row back.
#include <gtest/gtest.h>

#include "core/store/queue.h"
#include "core/store/store_db.h"
#include "core/records/queue.h"
#include "core/sync/scheduler.h"
#include "core/sync/scheduler_internal.h"

namespace {

namespace sch = core::sync::scheduler;
namespace sq = core::store::queue;
namespace q = core::sync::queue;
using core::store::testing::must;

// Builds pairs of rows in a store database and asks has_older_overlap whether the earlier row
// holds the later one back; no cycle runs and nothing is sent. In the table test the older
// operation goes in through add, then held_back inserts the newer one, asks the question and
// deletes it again. Insertion order is what makes a row older, so the two steps can't be swapped.
// All cases share one op_queue table, so each must leave it empty for the next.
constexpr const char* kAccount = "me@example.com";

class Overlap : public core::store::testing::StoreTest {
protected:
    // The state is written by a direct UPDATE after the insert, so a case can start from a state
    // such as dispatching or unknown without a cycle that leads there.
    std::int64_t add(const q::Op& op, const char* state = "pending", const char* account = kAccount) {
        const auto id = must(sq::insert(conn(), sq::NewRow{account, std::string(op.kind_name()), must_json(op), 0,
                                                           std::nullopt, std::nullopt, std::nullopt}))
                            .id;
        EXPECT_TRUE(conn().execute("UPDATE op_queue SET dispatch_state = ?2 WHERE id = ?1", id, state));
        return id;
    }
    // A failed serialization fails the test but still returns a string, so the insert goes on with
    // an empty payload instead of reading an absent value.
    static std::string must_json(const q::Op& op) {
        auto j = op.to_json();
        EXPECT_TRUE(j);
        return j ? *j : "";
    }
    // The operation is stored and read back first, because the check takes the stored row as well
    // as the operation. An error also returns false, but the expectation on r has then already
    // failed the test, so it can't pass for "not held".
    bool held_back(const q::Op& op) {
        const auto id = add(op);
        const auto row = must(sq::get(conn(), id));
        auto r = sch::has_older_overlap(conn(), *row, op);
        EXPECT_TRUE(r) << r.error().text();
        // Left in place, this pending row would be an older row for the next case.
        EXPECT_TRUE(conn().execute("DELETE FROM op_queue WHERE id = ?1", id));
        return r && *r;
    }
};

// The order is threads, labels added, labels removed: modify({"t1"}, {}, {"UNREAD"}) marks t1
// read.
q::Op modify(std::vector<std::string> t, std::vector<std::string> add, std::vector<std::string> remove) {
    return q::Op{q::ModifyThread{std::move(t), std::move(add), std::move(remove)}};
}
q::Op star(std::vector<std::string> t) { return modify(std::move(t), {"STARRED"}, {}); }

TEST_F(Overlap, AnOlderOpenOperationOnTheSameThreadAndLabelOrUnreadHoldsARowBack) {
    struct Case {
        const char* name;
        q::Op older;
        const char* state;
        const char* account;
        q::Op newer;
        bool held;
    };
    // Sharing a thread is not enough for two label changes: a star on t1 does not hold back adding
    // Label_1 to t1. UNREAD is the exception: an older mark-read holds back a star although no
    // label is common to both.
    const Case cases[] = {
        {"same thread and label", star({"t1"}), "pending", kAccount, modify({"t1"}, {}, {"STARRED"}), true},
        {"same thread, other label", star({"t1"}), "pending", kAccount, modify({"t1"}, {"Label_1"}, {}), false},
        {"older mark-read, newer star", modify({"t1"}, {}, {"UNREAD"}), "pending", kAccount, star({"t1"}), true},
        {"older star, newer mark-unread", star({"t1"}), "pending", kAccount, modify({"t1"}, {"UNREAD"}, {}), true},
        {"other thread", modify({"t2"}, {}, {"UNREAD"}), "pending", kAccount, star({"t1"}), false},
        {"one of several threads", star({"t9", "t1"}), "pending", kAccount, star({"t3", "t1"}), true},
        {"trash and archive", q::Op{q::TrashThread{{"t1"}}}, "pending", kAccount, modify({"t1"}, {}, {"INBOX"}), true},
        {"older dispatching", star({"t1"}), "dispatching", kAccount, star({"t1"}), true},
        {"older pending send, newer mark-unread", q::Op{q::SendMail{{"t1"}, "cmF3", std::nullopt, "<a@b>"}}, "pending",
         kAccount, modify({"t1"}, {"UNREAD"}, {}), true},
        // An unknown send is only searched for: nothing waits for it.
        {"older unknown send, newer mark-unread", q::Op{q::SendMail{{"t1"}, "cmF3", std::nullopt, "<a@b>"}}, "unknown",
         kAccount, modify({"t1"}, {"UNREAD"}, {}), false},
        {"older unknown send, newer reply", q::Op{q::SendMail{{"t1"}, "cmF3", std::nullopt, "<a@b>"}}, "unknown",
         kAccount, q::Op{q::SendMail{{"t1"}, "cmF3", std::nullopt, "<c@d>"}}, false},
        {"older sent send", q::Op{q::SendMail{{"t1"}, "cmF3", std::nullopt, "<a@b>"}}, "sent", kAccount,
         modify({"t1"}, {"UNREAD"}, {}), false},
        {"older reconciled", star({"t1"}), "reconciled", kAccount, star({"t1"}), false},
        {"other account", star({"t1"}), "pending", "other@example.com", star({"t1"}), false},
        // The id appears quoted in the older payload, but as a label.
        {"id only as a label", modify({"t2"}, {"t1"}, {}), "pending", kAccount, modify({"t1"}, {"UNREAD"}, {}), false},
        {"ids JSON escapes", star({"a\"b", "\xc3\xa4\\"}), "pending", kAccount, star({"\xc3\xa4\\"}), true},
        {"escaped id, other thread", star({"a\"b"}), "pending", kAccount, star({"a"}), false},
        {"no threads", star({"t1"}), "pending", kAccount, star({}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto older = add(c.older, c.state, c.account);
        EXPECT_EQ(held_back(c.newer), c.held);
        // An assertion, because a leftover row on t1 could hold back the newer rows of later cases
        // and make their results meaningless.
        ASSERT_TRUE(conn().execute("DELETE FROM op_queue WHERE id = ?1", older));
    }
}

TEST_F(Overlap, OnlyOlderRowsCountAndUnreadablePayloadsArePassedOver) {
    const auto broken = add(star({"t1"}));
    // The closing brace is missing, so the text still contains the quoted t1 but does not parse as
    // JSON.
    ASSERT_TRUE(conn().execute("UPDATE op_queue SET payload = '{\"thread_ids\":[\"t1\"]' WHERE id = ?1", broken));
    const auto mine = add(star({"t1"}));
    const auto newer = add(star({"t1"}));  // newer than the row: never holds it back
    (void)newer;
    const auto row = must(sq::get(conn(), mine));
    auto r = sch::has_older_overlap(conn(), *row, star({"t1"}));
    ASSERT_TRUE(r);
    // Of the two other rows on t1, one is older but unreadable and one is readable but newer, so
    // neither counts. The unreadable one must not turn the answer into an error either.
    EXPECT_FALSE(*r);
}

}  // namespace
