// Label rows and unread counts: the overlay of open queued operations, label
// refresh with its frozen counts, and local moves of the shown counts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/store/labels.h"
#include "core/store/labels_internal.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::labels {
namespace {

using records::types::Label;
using records::types::LabelColor;

class LabelStore : public testing::StoreTest {
protected:
    LabelStore() : StoreTest({"a@x", "b@x"}) {}

    // One stored message of a thread with its labels.
    void message(std::string_view thread, std::string_view id, std::vector<std::string> labels,
                 std::string_view account = "a@x") {
        ASSERT_TRUE(conn().execute(
            "INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES (?1, ?2, ?3, 1)", account, id,
            thread));
        for (const auto& l : labels)
            ASSERT_TRUE(conn().execute(
                "INSERT INTO message_labels (account_id, message_id, label_id) VALUES (?1, ?2, ?3)", account, id,
                l));
    }
    void label(std::string_view id, std::int64_t shown, std::int64_t remote, std::string_view account = "a@x") {
        ASSERT_TRUE(conn().execute(
            "INSERT INTO labels (account_id, id, name, type, messages_unread, remote_messages_unread, sort_order) "
            "VALUES (?1, ?2, ?2, 'system', ?3, ?4, 0)",
            account, id, shown, remote));
    }
    struct Op {
        std::string kind;
        std::string payload;
        std::string delta = "{}";
        std::string verified = "[]";
        bool initialized = true;
        std::string_view state = queue::kPending;
    };
    std::int64_t enqueue(const Op& op) {
        auto r = queue::insert(conn(), {"a@x", op.kind, op.payload, 1, {}, {}, {}});
        EXPECT_TRUE(r);
        EXPECT_TRUE(conn().execute(
            "UPDATE op_queue SET unread_delta = ?2, unread_delta_verified_threads = ?3, "
            "unread_delta_initialized = ?4, dispatch_state = ?5 WHERE id = ?1",
            r->id, op.delta, op.verified, op.initialized, op.state));
        return r->id;
    }
    std::map<std::string, UnreadPair> pairs() {
        auto r = existing_unread_counts(conn(), "a@x");
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::map<std::string, UnreadPair>{};
    }
};

Label gmail_label(std::string id, std::optional<std::uint64_t> unread) {
    return Label{id, id, "system", unread, std::nullopt};
}

constexpr const char* kMarkReadT1 = R"({"kind":"modify_thread","thread_ids":["t1"],"add":[],"remove":["UNREAD"]})";

TEST_F(LabelStore, OverlayTable) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::map<std::string, std::int64_t> deltas;
        std::set<std::string> uncertain;
    };
    const std::vector<Case> cases = {
        {"verified mark read", {{"modify_thread", kMarkReadT1, R"({"t1":{"UNREAD":-2,"INBOX":-2}})", R"(["t1"])"}},
         {{"UNREAD", -2}, {"INBOX", -2}}, {}},
        {"unverified thread", {{"modify_thread", kMarkReadT1, R"({"t1":{"UNREAD":-2,"INBOX":-2}})", "[]"}},
         {}, {"UNREAD", "INBOX"}},
        {"uncomputed mark read widens to the thread's labels",
         {{"modify_thread", kMarkReadT1, "{}", "[]", false}}, {}, {"UNREAD", "INBOX", "Label_1"}},
        {"uncomputed star touches only its labels",
         {{"modify_thread", R"({"kind":"modify_thread","thread_ids":["t1"],"add":["STARRED"],"remove":[]})",
           "{}", "[]", false}},
         {}, {"STARRED"}},
        {"uncomputed trash", {{"trash_thread", R"({"kind":"trash_thread","thread_ids":["t1"]})", "{}", "[]", false}},
         {}, {"INBOX", "TRASH"}},
        {"uncomputed untrash",
         {{"untrash_thread", R"({"kind":"untrash_thread","thread_ids":["t1"]})", "{}", "[]", false}},
         {}, {"INBOX", "TRASH"}},
        {"uncomputed send", {{"send_mail", R"({"kind":"send_mail","thread_ids":["t1"],"raw":"x"})", "{}", "[]", false}},
         {}, {}},
        {"unreadable payload freezes every stored label", {{"modify_thread", "garbage", "{}", "[]", false}},
         {}, {"INBOX", "TRASH", "Label_9"}},
        {"uncomputed row still adds its verified entries",
         {{"modify_thread", kMarkReadT1, R"({"t1":{"INBOX":-1}})", R"(["t1"])", false}},
         {{"INBOX", -1}}, {"UNREAD", "INBOX", "Label_1"}},
        {"deltas sum across rows and threads",
         {{"modify_thread", kMarkReadT1, R"({"t1":{"INBOX":-1},"t2":{"INBOX":-3,"UNREAD":-3}})", R"(["t1","t2"])"},
          {"modify_thread", kMarkReadT1, R"({"t3":{"INBOX":1,"Label_2":1}})", R"(["t3"])"},
          {"modify_thread", kMarkReadT1, R"({"t4":{"Label_3":5}})", R"(["t1"])"}},
         {{"INBOX", -3}, {"UNREAD", -3}, {"Label_2", 1}}, {"Label_3"}},
        {"finished rows do not count",
         {{"modify_thread", kMarkReadT1, R"({"t1":{"INBOX":-1}})", R"(["t1"])", true, queue::kSent},
          {"modify_thread", "garbage", "{}", "[]", false, queue::kReconciled},
          {"modify_thread", kMarkReadT1, R"({"t1":{"INBOX":-7}})", R"(["t1"])", true, queue::kUnknown}},
         {{"INBOX", -7}}, {}},
        {"unreadable delta columns count as empty",
         {{"modify_thread", kMarkReadT1, "{oops", R"(["t1"])"}, {"modify_thread", kMarkReadT1, R"({"t1":{"INBOX":-1}})", "nope"}},
         {}, {"INBOX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(conn().exec("DELETE FROM op_queue; DELETE FROM messages; DELETE FROM message_labels; "
                                "DELETE FROM labels"));
        message("t1", "m1", {"INBOX", "UNREAD", "Label_1"});
        message("t1", "m2", {"INBOX"});
        message("t2", "m3", {"UNREAD", "Label_5"});
        message("t1", "m4", {"Label_6"}, "b@x");  // another account's thread of the same id
        for (const char* l : {"INBOX", "TRASH", "Label_9"}) label(l, 0, 0);
        for (const auto& op : c.ops) enqueue(op);
        auto s = unread_overlay_state(conn(), "a@x");
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->deltas, c.deltas);
        EXPECT_EQ(s->uncertain_labels, c.uncertain);
    }
}

TEST(RefreshedUnreadCounts, Table) {
    UnreadOverlayState overlay;
    overlay.deltas = {{"INBOX", -2}, {"Label_1", 3}};
    overlay.uncertain_labels = {"STARRED"};
    struct Case {
        Label label;
        std::optional<UnreadPair> stored;
        UnreadPair expected;
    };
    const Case cases[] = {
        {gmail_label("INBOX", 10), UnreadPair{4, 4}, {8, 10}},
        {gmail_label("INBOX", 1), std::nullopt, {-1, 1}},  // not clamped
        {gmail_label("Label_2", 5), UnreadPair{1, 1}, {5, 5}},
        {gmail_label("STARRED", 9), UnreadPair{2, 3}, {2, 3}},
        {gmail_label("STARRED", 9), std::nullopt, {9, 9}},
        {gmail_label("Label_1", std::nullopt), UnreadPair{7, 6}, {7, 6}},
        {gmail_label("Label_1", std::nullopt), std::nullopt, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refreshed_unread_counts(c.label, c.stored, overlay), c.expected) << c.label.id;
}

TEST_F(LabelStore, RefreshStoresGmailLabelsInOrder) {
    label("OLD", 3, 3);
    label("Label_1", 7, 6);
    std::vector<Label> gmail = {
        gmail_label("INBOX", 5),
        Label{"Label_1", "Work", std::nullopt, std::nullopt, LabelColor{"#fff", "#000"}},
        Label{"Label_2", "Home", "user", std::nullopt, LabelColor{std::nullopt, "#111"}},
    };
    auto changed = refresh_label_definitions(conn(), "a@x", gmail);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(*changed);
    auto defs = label_definitions(conn(), "a@x");
    ASSERT_TRUE(defs);
    const std::vector<LabelDefinition> expected = {
        {"INBOX", "INBOX", "system", std::nullopt, std::nullopt, 5, 5, 1, 0},
        {"Label_1", "Work", "user", "#000", "#fff", 7, 6, 1, 1},
        {"Label_2", "Home", "user", "#111", std::nullopt, 0, 0, 1, 2},
    };
    EXPECT_EQ(*defs, expected);

    // The same list again changes nothing; only a count changing is a change.
    EXPECT_EQ(refresh_label_definitions(conn(), "a@x", gmail), false);
    gmail[0].messages_unread = 4;
    EXPECT_EQ(refresh_label_definitions(conn(), "a@x", gmail), true);
}

TEST_F(LabelStore, RefreshAddsVerifiedDeltasOfOpenOperations) {
    label("INBOX", 9, 9);
    label("UNREAD", 9, 9);
    enqueue({"modify_thread", kMarkReadT1, R"({"t1":{"UNREAD":-2,"INBOX":-2}})", R"(["t1"])"});
    ASSERT_TRUE(refresh_label_definitions(conn(), "a@x", {gmail_label("INBOX", 12), gmail_label("UNREAD", 20)}));
    EXPECT_EQ(pairs(), (std::map<std::string, UnreadPair>{{"INBOX", {10, 12}}, {"UNREAD", {18, 20}}}));
}

TEST_F(LabelStore, RefreshFreezesCountsWhileADeltaIsUncomputed) {
    message("t1", "m1", {"INBOX", "UNREAD", "Label_1"});
    label("INBOX", 4, 5);
    label("UNREAD", 6, 7);
    label("Label_1", 1, 1);
    label("Label_2", 2, 2);
    const auto id = enqueue({"modify_thread", kMarkReadT1, "{}", "[]", false});
    const std::vector<Label> gmail = {gmail_label("INBOX", 50), gmail_label("UNREAD", 60),
                                      gmail_label("Label_1", 10), gmail_label("Label_2", 20)};
    ASSERT_TRUE(refresh_label_definitions(conn(), "a@x", gmail));
    EXPECT_EQ(pairs(), (std::map<std::string, UnreadPair>{
                           {"INBOX", {4, 5}}, {"UNREAD", {6, 7}}, {"Label_1", {1, 1}}, {"Label_2", {20, 20}}}));

    // Once the delta is known and verified, the next refresh applies it.
    ASSERT_TRUE(queue::update_unread_delta_state(conn(), id, R"({"t1":{"UNREAD":-1,"INBOX":-1,"Label_1":-1}})",
                                                 {"t1"}, true));
    ASSERT_TRUE(refresh_label_definitions(conn(), "a@x", gmail));
    EXPECT_EQ(pairs(), (std::map<std::string, UnreadPair>{
                           {"INBOX", {49, 50}}, {"UNREAD", {59, 60}}, {"Label_1", {9, 10}}, {"Label_2", {20, 20}}}));

    // Delivered: shown meets remote again.
    ASSERT_TRUE(conn().execute("DELETE FROM op_queue WHERE id = ?1", id));
    ASSERT_TRUE(refresh_label_definitions(conn(), "a@x", gmail));
    EXPECT_EQ(pairs()["INBOX"], (UnreadPair{50, 50}));
}

TEST_F(LabelStore, FailedRefreshKeepsPreviousRows) {
    label("INBOX", 4, 4);
    auto r = refresh_label_definitions(conn(), "a@x", {gmail_label("X", 1), gmail_label("X", 2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(pairs(), (std::map<std::string, UnreadPair>{{"INBOX", {4, 4}}}));
}

TEST_F(LabelStore, ListAndInboxTotalCountNegativeAsZero) {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO labels (account_id, id, name, type, messages_unread, sort_order, visible) VALUES "
        "('a@x', 'INBOX', 'Inbox', 'system', 3, 1, 1), ('a@x', 'Label_b', 'b', 'user', -4, 0, 1), "
        "('a@x', 'Label_a', 'a', 'user', NULL, 0, 1), ('a@x', 'HIDDEN', 'h', 'user', 1, 0, 0), "
        "('b@x', 'INBOX', 'Inbox', 'system', -2, 0, 1)"));
    auto rows = list_labels(conn(), "a@x");
    ASSERT_TRUE(rows) << rows.error().text();
    const std::vector<LabelRow> expected = {
        {"Label_a", "a", "user", 0}, {"Label_b", "b", "user", 0}, {"INBOX", "Inbox", "system", 3}};
    EXPECT_EQ(*rows, expected);
    EXPECT_EQ(nlohmann::ordered_json(expected[2]).dump(),
              R"({"id":"INBOX","name":"Inbox","type":"system","messagesUnread":3})");
    EXPECT_EQ(inbox_unread_total(conn()), 3);
    ASSERT_TRUE(conn().execute("UPDATE labels SET messages_unread = 5 WHERE account_id = 'b@x'"));
    EXPECT_EQ(inbox_unread_total(conn()), 8);
    ASSERT_TRUE(conn().exec("DELETE FROM labels"));
    EXPECT_EQ(inbox_unread_total(conn()), 0);
}

TEST_F(LabelStore, UnreadContributionsMoveShownCounts) {
    message("t1", "m1", {"INBOX", "UNREAD", "Label_1"});
    message("t1", "m2", {"INBOX", "UNREAD"});
    message("t1", "m3", {"INBOX", "Label_1"});
    message("t2", "m4", {"UNREAD", "Label_1"});
    label("INBOX", 10, 10);
    label("UNREAD", 10, 10);
    label("Label_1", 10, 10);

    auto before = unread_contributions(conn(), "a@x", std::vector<std::string>{"t1", "t2", "t1"});
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(*before, (UnreadContributions{{"INBOX", 2}, {"UNREAD", 3}, {"Label_1", 2}}));
    EXPECT_EQ(unread_contributions(conn(), "a@x", "t2"), (UnreadContributions{{"UNREAD", 1}, {"Label_1", 1}}));

    // Mark t1 read locally.
    ASSERT_TRUE(conn().exec("DELETE FROM message_labels WHERE label_id = 'UNREAD' AND message_id IN ('m1', 'm2')"));
    auto after = unread_contributions(conn(), "a@x", std::vector<std::string>{"t1", "t2"});
    ASSERT_TRUE(after);
    before->emplace("Label_gone", 1);  // no row: skipped
    ASSERT_TRUE(apply_unread_contribution_delta(conn(), "a@x", *before, *after));
    EXPECT_EQ(pairs(), (std::map<std::string, UnreadPair>{
                           {"INBOX", {8, 10}}, {"UNREAD", {8, 10}}, {"Label_1", {9, 10}}}));

    const auto changes = sqlite3_total_changes64(conn().raw());
    ASSERT_TRUE(apply_unread_contribution_delta(conn(), "a@x", *after, *after));
    EXPECT_EQ(sqlite3_total_changes64(conn().raw()), changes);
}

int record_statement(unsigned, void* ctx, void* p, void*) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
    return 0;
}

// The read indexes every open adds (a thread's senders, the senders' threads
// among them) leave the count of a thread's unread messages on a seek of the
// thread's messages: no statement reads every message.
TEST_F(LabelStore, UnreadContributionsSeekTheThreadsMessages) {
    message("t1", "m1", {"INBOX", "UNREAD"});
    std::vector<std::string> seen;
    sqlite3_trace_v2(conn().raw(), SQLITE_TRACE_STMT, record_statement, &seen);
    ASSERT_TRUE(unread_contributions(conn(), "a@x", "t1"));
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    ASSERT_FALSE(seen.empty());
    bool sought = false;
    for (const auto& sql : seen) {
        auto st = conn().prepare("EXPLAIN QUERY PLAN " + sql).value();
        while (st.step().value()) {
            const std::string line = st.text_or(3);
            EXPECT_FALSE(line.starts_with("SCAN")) << line << "\nin: " << sql;
            sought |= line.starts_with("SEARCH m USING") && line.ends_with("(account_id=? AND thread_id=?)");
        }
    }
    EXPECT_TRUE(sought);
}

}  // namespace
}  // namespace core::store::labels
