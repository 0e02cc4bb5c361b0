// threads_list through the dispatcher (limits, the next cursor, ties across
// pages, both cursor forms, the answer's JSON, given threads, failures), the quota back-off
// of a failed synchronisation step, the new-mail setting, and set_net (the stored state, the wake-up of retryable
// operations, the event and its failure).
#include <gtest/gtest.h>

#include "commands/threads.h"
#include "commands/threads_internal.h"
#include "core/sync/queue_fixture.h"
#include "support/commands_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
namespace qt = core::sync::queue::testing;
namespace gt = core::records::types;
using core::store::testing::must;

// Tests write rows or kv entries into the fixture's store, make a call and compare what comes back
// with what was left in the store, the events and the log. The list goes through call() with JSON
// arguments, so argument parsing and the envelope are covered too, while set_net,
// persist_quota_backoff and notifications_enabled are called directly on the fixture's app and
// state. ThreadsList is the common base: SetNet adds queue rows, and the one-connection variants
// shrink the pool so that a test holding the connection makes the code under test time out.
// Anything a test wants to read must therefore be read before or after the hold.
const std::string kMe(qt::kAccount);
// Base time in milliseconds. The expected back-off deadlines in the quota test are this plus a
// delay, 1700000060000 being kT + 60'000, so they match only while the state's clock reads this
// same value.
constexpr std::int64_t kT = 1'700'000'000'000;

class ThreadsList : public test::CommandsFixture {
protected:
    // gtest runs constructors before SetUp, so these settings are in place when the base SetUp
    // runs. The derived fixtures change setup.pool in their constructors for the same reason.
    ThreadsList() {
        setup.start_google = false;
        setup.oauth_client = false;
    }
    void SetUp() override {
        CommandsFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the seeding would go on and use a store that may not have been opened.
        if (HasFatalFailure()) return;
        qt::seed(*db(), {});
    }

    // A one-message INBOX thread whose last message is at `at`.
    void add_thread(const std::string& id, std::int64_t at, std::vector<std::string> labels = {"INBOX"}) {
        // The message id is derived from the thread id, so threads added by one test do not share
        // a message. With a single message, its date and labels decide where the thread is listed.
        auto t = qt::thread_record(id, {{id + "-m", std::move(labels)}});
        // The date is kept as decimal text. It replaces the one thread_record chose, which is what
        // lets a test place threads at small times such as 300 or 100.
        t.messages[0].internal_date = std::to_string(at);
        qt::upsert(*db(), t);
    }

    // Takes its arguments by value, because the account is always overwritten and the label filled
    // in when absent. The envelope is parsed again so that tests read the JSON as written out. Use
    // it only for calls that should succeed: it reports a failure but carries on, since a fatal
    // assertion cannot be used in a function that returns a value.
    json list(json args) {
        args["account"] = kMe;
        if (!args.contains("labelId")) args["labelId"] = "INBOX";
        const auto r = call("threads_list", args);
        EXPECT_TRUE(r.ok) << r.error;
        return json::parse(r.envelope())["value"];
    }

    static std::vector<std::string> ids(const json& page) {
        std::vector<std::string> out;
        for (const auto& t : page["items"]) out.push_back(t["id"]);
        return out;
    }
};

// "t00" (newest) … "t49": one minute apart.
std::string nth(int i) { return (i < 10 ? "t0" : "t") + std::to_string(i); }

// A cursor is answered when the page holds as many threads as the limit asked for, whether or not
// more exist: 50 of 50 names t49, while 51 gets 50 threads and null. Limit 0 is the exception, as
// its empty page has no last thread to name.
TEST_F(ThreadsList, AFullPageNamesItsLastThreadAndAShortOneEndsTheList) {
    for (int i = 0; i < 50; ++i) add_thread(nth(i), kT - i * 60'000);
    struct Case {
        json limit;  // null: the key is left out
        std::size_t items;
        int cursor_of;  // index of the thread named, -1 for null
    };
    const Case cases[] = {
        {nullptr, 50, 49},  // the default, 50
        {0, 0, -1},
        {1, 1, 0},
        {49, 49, 48},
        {50, 50, 49},
        {51, 50, -1},
        {4294967295u, 50, -1},  // no upper bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.dump());
        json args = json::object();
        if (!c.limit.is_null()) args["limit"] = c.limit;
        const auto page = list(args);
        ASSERT_EQ(page["items"].size(), c.items);
        for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(page["items"][i]["id"], nth(static_cast<int>(i)));
        if (c.cursor_of < 0) {
            EXPECT_TRUE(page["nextCursor"].is_null()) << page["nextCursor"];
        } else {
            // Comparing the dumped text also catches a time written as a floating-point number,
            // which would compare equal as a JSON value. For cursor_of 49 the time is kT -
            // 2'940'000, that is 1699997060000.
            EXPECT_EQ(page["nextCursor"].dump(), json({{"lastMessageAt", kT - c.cursor_of * 60'000},
                                                       {"threadId", nth(c.cursor_of)}})
                                                     .dump());
        }
    }
    // After the full default page, one more request answers the empty end.
    const auto first = list(json::object());
    const auto r = call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}, {"cursor", first["nextCursor"]}});
    EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"items":[],"nextCursor":null}})");
}

// Five threads share one time and are added out of id order, so neither time nor insertion order
// can explain the result. With two per page, the breaks after b and d fall inside the tie, and a
// cursor holding only the time would lose or repeat threads there.
TEST_F(ThreadsList, EqualTimesAreOrderedByIdAndNeverRepeatAcrossPages) {
    for (const char* id : {"e", "c", "a", "d", "b"}) add_thread(id, kT);
    add_thread("f", kT - 1);
    std::vector<std::string> seen;
    std::vector<json> cursors;
    // Null is sent as the cursor of the first request, so this also shows that an explicit null
    // starts at the top.
    json cursor = nullptr;
    // Four rounds are what the list needs: three full pages and the empty one. The bound also
    // stops the loop if a cursor were answered forever.
    for (int page = 0; page < 4; ++page) {
        const auto got = list({{"limit", 2}, {"cursor", cursor}});
        for (const auto& id : ids(got)) seen.push_back(id);
        cursor = got["nextCursor"];
        if (cursor.is_null()) break;
        cursors.push_back(cursor);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    ASSERT_EQ(cursors.size(), 3u);  // the third page is full: one more, empty, request ends it
    EXPECT_EQ(cursors[0].dump(), R"({"lastMessageAt":1700000000000,"threadId":"b"})");
    EXPECT_EQ(cursors[1].dump(), R"({"lastMessageAt":1700000000000,"threadId":"d"})");
    EXPECT_EQ(cursors[2].dump(), R"({"lastMessageAt":1699999999999,"threadId":"f"})");
}

// An object cursor resumes after the pair of time and id, so 300 with "a" still lists b. A bare
// number N lists times below N: 201 keeps c at 200, while 100 leaves nothing because d is at
// exactly 100. Unknown keys in the object are ignored.
TEST_F(ThreadsList, BothCursorFormsAndTheRefusedOnes) {
    add_thread("a", 300);
    add_thread("b", 300);
    add_thread("c", 200);
    add_thread("d", 100);
    // One text serves each refused form, because a string, an object lacking a key and a
    // fractional number all fit neither shape.
    const std::string refused =
        "invalid args `cursor` for command `threads_list`: data did not match any variant of untagged enum "
        "ThreadListCursor";
    struct Case {
        json cursor;
        std::vector<std::string> want;  // ignored when refused
        bool refused;
    };
    const Case cases[] = {
        {nullptr, {"a", "b", "c", "d"}, false},
        {{{"lastMessageAt", 300}, {"threadId", "a"}}, {"b", "c", "d"}, false},
        {{{"lastMessageAt", 300}, {"threadId", "b"}, {"extra", 1}}, {"c", "d"}, false},
        {300, {"c", "d"}, false},  // a bare time skips every thread of that time
        {201, {"c", "d"}, false},
        {100, {}, false},
        {"300", {}, true},
        {{{"lastMessageAt", 300}}, {}, true},
        {{{"threadId", "a"}}, {}, true},
        {300.5, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.dump());
        // Not sent through list(), which would report the refused cases as failures. The limit of
        // 10 is above the four threads, so a page is never full and the cursor must be null.
        const auto r =
            call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}, {"cursor", c.cursor}, {"limit", 10}});
        if (c.refused) {
            EXPECT_EQ(r.error, refused);
            // A refused call has no value to look into.
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<std::string> got;
        for (const auto& t : r.value["items"]) got.push_back(t["id"]);
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(r.value["nextCursor"].is_null());
    }
}

TEST_F(ThreadsList, TheAnswerIsWrittenInThePagesKeyOrder) {
    // The two messages differ so that the source of each field shows: unread comes from m1 and
    // starred from m2, the snippet from the last message, and the labels are the sorted union of
    // both. The sender of both messages appears once among the participants.
    auto t = qt::thread_record("t1", {{"m1", {"INBOX", "UNREAD"}}, {"m2", {"INBOX", "STARRED", "Label_1"}}});
    qt::upsert(*db(), t);
    add_thread("t0", 1);  // older: the second page
    EXPECT_EQ(call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}, {"limit", 1}}).envelope(),
              R"({"ok":true,"value":{"items":[{"id":"t1","snippet":"snippet of m2","subject":"Subject of t1",)"
              R"("lastMessageAt":1700000120000,"messageCount":2,"isUnread":true,"isStarred":true,)"
              R"("hasAttachment":false,"participants":[{"name":"Sender","email":"sender@example.com"}],)"
              R"("labels":["INBOX","Label_1","STARRED","UNREAD"]}],)"
              R"("nextCursor":{"lastMessageAt":1700000120000,"threadId":"t1"}}})");
}

// The second account gets a thread with the same INBOX label, which would show up if the query
// left out the account. "ALL" also returns the thread without INBOX, and a label nobody has gives
// an empty list instead of an error.
TEST_F(ThreadsList, OtherLabelsAndAccountsAreNotListed) {
    add_thread("inbox", 300);
    add_thread("archived", 200, {"Label_1"});
    qt::seed(*db(), {}, qt::kOther);
    auto other = qt::thread_record("theirs", {{"theirs-m", {"INBOX"}}});
    qt::upsert(*db(), other, qt::kOther);
    EXPECT_EQ(ids(list(json::object())), (std::vector<std::string>{"inbox"}));
    EXPECT_EQ(ids(list({{"labelId", "Label_1"}})), (std::vector<std::string>{"archived"}));
    EXPECT_EQ(ids(list({{"labelId", "ALL"}})), (std::vector<std::string>{"inbox", "archived"}));
    EXPECT_EQ(ids(list({{"labelId", "NOPE"}})), (std::vector<std::string>{}));
}

// threadIds narrows the label's list and cannot add to it. An id that is unknown or not listed
// under the label is dropped silently, a repeated id is answered once, and the order stays newest
// first whatever order was asked.
TEST_F(ThreadsList, GivenThreadsAreAnsweredOnlyWhileTheLabelListsThem) {
    add_thread("new", 500);
    add_thread("binned", 400, {"INBOX", "TRASH"});  // its only message is in the trash
    add_thread("archived", 350, {"Label_1"});
    add_thread("mid", 300, {"INBOX", "CATEGORY_SOCIAL"});
    add_thread("cat_only", 250, {"CATEGORY_SOCIAL"});
    add_thread("old", 100);
    const json all_three = {"old", "new", "mid"};
    struct Case {
        const char* label;
        json ids;
        json cursor;  // null: left out
        json limit;   // null: left out
        std::vector<std::string> want;
        json next;  // the "nextCursor" answered
    };
    // "binned" carries INBOX but is answered only under TRASH, and "cat_only" is missing from its
    // category because it lacks INBOX. An empty array means no threads, unlike null, which means
    // no restriction. In the last row the limit of 2 fills the page, so the cursor names "mid" at
    // 300.
    const Case cases[] = {
        {"INBOX", all_three, nullptr, nullptr, {"new", "mid", "old"}, nullptr},  // in list order
        {"INBOX", {"archived", "binned", "gone", "new"}, nullptr, nullptr, {"new"}, nullptr},
        {"INBOX", {"new", "new"}, nullptr, nullptr, {"new"}, nullptr},
        {"INBOX", json::array(), nullptr, nullptr, {}, nullptr},
        {"CATEGORY_SOCIAL", {"mid", "cat_only", "new"}, nullptr, nullptr, {"mid"}, nullptr},
        {"TRASH", {"binned", "new"}, nullptr, nullptr, {"binned"}, nullptr},
        {"ALL", {"archived", "binned", "old"}, nullptr, nullptr, {"archived", "old"}, nullptr},
        {"INBOX", all_three, {{"lastMessageAt", 500}, {"threadId", "new"}}, nullptr, {"mid", "old"}, nullptr},
        {"INBOX", all_three, nullptr, 2, {"new", "mid"}, {{"lastMessageAt", 300}, {"threadId", "mid"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.ids.dump() + " " + c.cursor.dump() + " " + c.limit.dump());
        json args = {{"labelId", c.label}, {"threadIds", c.ids}};
        // Leaving the key out, not sending null, is what these rows are about; null is tried
        // separately further down.
        if (!c.cursor.is_null()) args["cursor"] = c.cursor;
        if (!c.limit.is_null()) args["limit"] = c.limit;
        const auto page = list(args);
        EXPECT_EQ(ids(page), c.want);
        EXPECT_EQ(page["nextCursor"], c.next);
    }
    // A row answered for its id is the row the whole list answers.
    const auto whole = list(json::object());
    // The INBOX holds new (500), mid (300) and old (100), so index 1 of the whole list is "mid".
    EXPECT_EQ(list({{"threadIds", {"mid"}}})["items"][0], whole["items"][1]);
    // Null is no limit on the threads; anything but an array of texts is refused.
    EXPECT_EQ(ids(list({{"threadIds", nullptr}})), (std::vector<std::string>{"new", "mid", "old"}));
    for (const json& bad : {json("new"), json({1, 2})}) {
        const auto r = call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}, {"threadIds", bad}});
        EXPECT_FALSE(r.ok);
        // Only the start is compared, as the remainder of the text differs between a string and an
        // array of numbers.
        EXPECT_TRUE(r.error.starts_with("invalid args `threadIds` for command `threads_list`")) << r.error;
    }
}

TEST_F(ThreadsList, AStoreFailureAnswersItsText) {
    // Dropping a table the list query reads makes SQLite itself fail, and the answer must carry
    // that error's text.
    exec("DROP TABLE thread_labels");
    const auto r = call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("sqlite: no such table: thread_labels")) << r.error;
}

class ThreadsListOneConnection : public ThreadsList {
protected:
    // With one connection, a test that holds it starves the code under test. The checkout gives up
    // after 150 ms, which keeps these tests short.
    ThreadsListOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::milliseconds(150);
    }
};

TEST_F(ThreadsListOneConnection, ABusyPoolAnswersItsText) {
    // The guard keeps the only connection until the test ends, so the command's own checkout must
    // time out.
    auto held = db();
    EXPECT_EQ(call("threads_list", {{"account", kMe}, {"labelId", "INBOX"}}).envelope(),
              R"({"ok":false,"error":"timed out waiting for connection","kind":"store"})");
}

// ---- set_net ----

class SetNet : public ThreadsList {
protected:
    // Rows due later in each state; their next attempt after set_net.
    void add_rows() {
        // Clears rows left by an earlier round, so that each round starts with exactly three,
        // inserted in the order next_attempts() reads them.
        exec("DELETE FROM op_queue");
        for (const char* state : {"pending", "unknown", "dispatching"}) {
            auto r = db()->execute(
                "INSERT INTO op_queue (account_id, kind, payload, created_at, dispatch_state, next_attempt_at) "
                "VALUES (?1, 'modify_thread', '{}', 1, ?2, ?3)",
                kMe, state, kT + 60'000);
            ASSERT_TRUE(r) << r.error().text();
        }
    }
    // Joins the rows in id order, each followed by a space, as in "pending=0 unknown=0
    // dispatching=1700000060000 ". Expected strings need that trailing space too.
    std::string next_attempts() {
        auto c = db();
        auto st = must(c->prepare("SELECT dispatch_state || '=' || next_attempt_at FROM op_queue ORDER BY id"));
        std::string out;
        while (must(st.step())) out += st.text_or(0) + " ";
        return out;
    }
    std::optional<std::string> stored() { return must(core::store::get_kv(*db(), "net:offline")); }
};

// Rows are woken only when the stored value is exactly "1" and the new state is online. An absent
// key, "true" and empty text do not count as having been offline. The state is stored and the
// event sent in each case, even when nothing changed.
TEST_F(SetNet, StoresTheStateWakesOnlyWhenComingBackAndAlwaysAnnounces) {
    const std::string later = std::to_string(kT + 60'000);
    const std::string asleep = "pending=" + later + " unknown=" + later + " dispatching=" + later + " ";
    // Waking sets the next attempt to 0, which lies before any current time. The dispatching row
    // keeps its later time.
    const std::string woken = "pending=0 unknown=0 dispatching=" + later + " ";
    struct Case {
        std::optional<std::string> before;
        bool offline;
        bool wakes;
    };
    const Case cases[] = {
        {std::nullopt, false, false}, {std::nullopt, true, false}, {"0", false, false}, {"0", true, false},
        {"1", false, true},           {"1", true, false},          {"true", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("<absent>") + (c.offline ? " -> offline" : " -> online"));
        add_rows();
        // The previous round left a value behind; without this the absent case would read it.
        exec("DELETE FROM kv WHERE key = 'net:offline'");
        if (c.before) {
            ASSERT_TRUE(core::store::set_kv(*db(), "net:offline", *c.before));
        }
        // Events pile up over the rounds, so the test checks for exactly one more than before.
        const auto sent = app->events_named("net-offline").size();
        commands::threads::set_net(*app, *state, c.offline);
        EXPECT_EQ(next_attempts(), c.wakes ? woken : asleep);
        EXPECT_EQ(stored(), c.offline ? "1" : "0");
        const auto events = app->events_named("net-offline");
        ASSERT_EQ(events.size(), sent + 1);
        EXPECT_EQ(events.back().payload, c.offline ? "true" : "false");
        EXPECT_EQ(events.back().target, commands::EmitTarget::Main);
    }
}

// The failed send does not undo the stored state: "1" is already there and stays, and the failure
// shows up as one warning with the error as its only field.
TEST_F(SetNet, AFailedSendIsLoggedUnderTheCommandsTarget) {
    test::LogCapture log;
    app->fail_emit("no window");
    commands::threads::set_net(*app, *state, true);
    EXPECT_EQ(stored(), "1");
    const auto warned = log.with_message("net-offline event");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::Warn);
    EXPECT_EQ(warned[0].target, "larkspur_lib::commands::threads");
    EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"err"}));
}

// ---- the quota back-off ----

TEST_F(ThreadsList, OnlyAQuotaRefusalDefersTheWarmup) {
    using core::gmail::error::GmailError;
    using core::sync::initial::SyncError;
    const std::string key = "sync:warmup-backoff:" + kMe;
    struct Case {
        const char* name;
        std::vector<SyncError> errors;  // handed over in turn
        std::optional<std::string> entry;
        int deferred_lines;
    };
    // The first failure defers by 60 s (kT + 60'000) and the second by 120 s, while a retry-after
    // of 7 gives kT + 7'000. The failure count is carried in the stored entry, which is why two
    // errors in turn answer 2. Other errors leave neither an entry nor a warning.
    const Case cases[] = {
        {"quota without a retry-after", {GmailError::rate_limited()},
         R"({"until_ms":1700000060000,"failures":1})", 1},
        {"quota with a retry-after", {GmailError::rate_limited(7)}, R"({"until_ms":1700000007000,"failures":1})", 1},
        {"quota twice", {GmailError::rate_limited(), GmailError::rate_limited()},
         R"({"until_ms":1700000120000,"failures":2})", 2},
        {"transport", {GmailError::transport("connection refused")}, std::nullopt, 0},
        {"not found", {GmailError::not_found()}, std::nullopt, 0},
        {"unauthorized", {GmailError::unauthorized()}, std::nullopt, 0},
        {"store", {core::store::StoreError::invariant("x")}, std::nullopt, 0},
        {"history id", {SyncError::invalid_history_id("0")}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry from the previous case would raise the failure count and so lengthen the delay.
        exec("DELETE FROM kv");
        test::LogCapture log;
        for (const auto& e : c.errors) commands::threads::persist_quota_backoff(*state, kMe, e);
        EXPECT_EQ(must(core::store::get_kv(*db(), key)), c.entry);
        const auto lines = log.with_message("Gmail quota reached; background warmup deferred");
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.deferred_lines));
        for (const auto& l : lines) {
            EXPECT_EQ(l.level, logging::Level::Warn);
            EXPECT_EQ(l.fields, (std::vector<std::string>{"account"}));
        }
        // The total must equal the deferral lines, so no other warning was logged.
        EXPECT_EQ(log.warnings().size(), static_cast<std::size_t>(c.deferred_lines));
    }
}

// The previous entry has to be read to count failures, so unreadable text there makes the update
// fail. The old text is kept, and the caller learns nothing beyond the warning.
TEST_F(ThreadsList, AFailureToStoreTheBackoffIsOnlyLogged) {
    const std::string key = "sync:warmup-backoff:" + kMe;
    ASSERT_TRUE(core::store::set_kv(*db(), key, "not json"));
    test::LogCapture log;
    commands::threads::persist_quota_backoff(*state, kMe, core::gmail::error::GmailError::rate_limited());
    EXPECT_EQ(must(core::store::get_kv(*db(), key)), "not json");
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"failed to persist Gmail quota backoff"}));
    EXPECT_EQ(log.events().back().fields, (std::vector<std::string>{"account", "err"}));
}

// ---- the new-mail setting ----

TEST_F(ThreadsList, OnlyExactlyZeroMutesNewMail) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The comparison is with the exact text "0": no trimming, no number parsing ("00" is on) and
    // no words such as "false" or "off".
    const Case cases[] = {
        {std::nullopt, true}, {"0", false}, {"1", true},  {"false", true}, {"off", true},
        {"", true},           {" 0", true}, {"00", true}, {"0 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        exec("DELETE FROM kv WHERE key = 'notify:enabled'");
        if (c.value) {
            ASSERT_TRUE(core::store::set_kv(*db(), "notify:enabled", *c.value));
        }
        EXPECT_EQ(commands::threads::notifications_enabled(*state), c.on);
    }
    // Comes last, because the loop above needs the table.
    exec("DROP TABLE kv");  // a store failure counts as on
    EXPECT_TRUE(commands::threads::notifications_enabled(*state));
}

TEST_F(ThreadsListOneConnection, WithoutAConnectionNewMailIsAnnounced) {
    // Stored before the connection is held, since db() needs it too. The value would mute if it
    // could be read, so the expected true can only come from the fallback.
    ASSERT_TRUE(core::store::set_kv(*db(), "notify:enabled", "0"));
    auto held = db();
    EXPECT_TRUE(commands::threads::notifications_enabled(*state));
}

class SetNetOneConnection : public SetNet {
protected:
    SetNetOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::milliseconds(150);
    }
};

// Going from "1" to online would normally wake the rows. Without a connection the stored value and
// the rows stay as they were, yet the event still carries the new state.
TEST_F(SetNetOneConnection, WithoutAConnectionItOnlyAnnounces) {
    add_rows();
    ASSERT_TRUE(core::store::set_kv(*db(), "net:offline", "1"));
    const std::string before = next_attempts();
    {
        // The inner scope gives the connection back before stored() and next_attempts() ask for
        // it; otherwise they would time out themselves.
        auto held = db();
        commands::threads::set_net(*app, *state, false);
    }
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(next_attempts(), before);
    const auto events = app->events_named("net-offline");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "false");
}

}  // namespace
