// The search, network-state and notification-target commands: local search
// over a generated store; remote search against the fake Gmail service (the
// query as sent, partial and total metadata failures, a queued change
// winning over Gmail's state, the account lock); the stored network state,
// the queue wake-up and the one-shot notification target.
#include <gtest/gtest.h>

#include <set>

#include "commands/search.h"
#include "core/gmail/client.h"
#include "core/store/mail_db.h"
#include "core/sync/coordinator.h"
#include "core/sync/queue_ops.h"
#include "support/commands_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using test::fake_google::GmailFault;

using test::kAccount;
constexpr const char* kOther = "b@example.com";

// Keeps the order of the list, so callers can compare the ranking as well as the contents.
std::vector<std::string> ids_of(const commands::Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.at("id").get<std::string>());
    return out;
}

// ---- search_local ----

class SearchLocalCommand : public test::CommandsFixture {};

TEST_F(SearchLocalCommand, AnswersTheAccountsNewestMatchesUpToFifty) {
    // The second account is there to be left out: its mail matches the same word, and a search
    // that ignored the account would return its threads too.
    seed_mailbox({.accounts = 2, .threads = 4000, .messages = 8000});
    const std::string account = test::generated_account(0);
    auto reply = call("search_local", {{"account", account}, {"query", test::kShortJapaneseWord}});
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(reply.value.size(), 50u);  // the word is in several per cent of 8000 messages
    std::set<std::string> own;
    {
        // Collects the account's own thread ids straight from the store, so that ownership is
        // checked independently of the search.
        auto st = db()->prepare("SELECT id FROM threads WHERE account_id = ?1");
        ASSERT_TRUE(st && st->bind(1, account));
        while (st->step().value_or(false)) own.insert(st->text(0).value());
    }
    // Starts at the largest value so that the first thread passes. The comparison below allows
    // equal times, so threads of the same moment may come in either order.
    std::int64_t previous = INT64_MAX;
    for (const auto& t : reply.value) {
        EXPECT_TRUE(own.contains(t.at("id").get<std::string>()));
        EXPECT_LE(t.at("lastMessageAt").get<std::int64_t>(), previous);
        previous = t.at("lastMessageAt").get<std::int64_t>();
    }
    // A blank query is a success with no rows, not an error and not the whole mailbox.
    // search_remote differs: it sends an empty query on to Gmail.
    for (const char* blank : {"", "   "})
        EXPECT_EQ(call("search_local", {{"account", account}, {"query", blank}}).envelope(),
                  R"({"ok":true,"value":[]})");
    EXPECT_EQ(call("search_local", {{"account", "nobody@example.com"}, {"query", test::kShortJapaneseWord}}).envelope(),
              R"({"ok":true,"value":[]})");
}

// Off the GTK thread, and a newer search stops the one before it: with the
// store's only connection held, two searches arrive; the first answers the
// store's "interrupted" text, the second its rows, whichever gets the
// connection first.
class SearchLocalInTurn : public test::CommandsFixture {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so these settings are in place by
    // then. One connection lets the test hold up both searches by keeping it; the long timeout
    // keeps a waiting search from failing with a checkout error instead of the one under test.
    SearchLocalInTurn() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::minutes(5);  // released by the test long before
    }
};

TEST_F(SearchLocalInTurn, ANewerSearchStopsTheOneBefore) {
    seed_mailbox({.accounts = 1, .threads = 300, .messages = 900});
    const json args = {{"account", test::generated_account(0)}, {"query", test::kShortJapaneseWord}};
    std::shared_ptr<Pending> older, newer;
    {
        // Takes the only connection until the block ends. Nothing inside the block may use db() or
        // wait for a command that needs the store, since neither could go on.
        auto held = db();
        auto [r1, p1] = responder();
        // dispatch is used because call would wait for the reply. An empty result means that the
        // dispatcher took the command; its answer comes later through the responder.
        ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{"search_local", args, std::move(r1)}));
        auto [r2, p2] = responder();
        ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{"search_local", args, std::move(r2)}));
        // The handles are copied out because the replies are awaited after the block, once the
        // connection is free again.
        older = p1;
        newer = p2;
        // Neither could answer without the connection: the dispatcher did not wait for them.
        EXPECT_FALSE(answered(older));
        EXPECT_FALSE(answered(newer));
    }
    // The older search must fail even if it is the first to get the connection: arriving second is
    // what makes the newer one win, not finishing first.
    const auto late = wait(older);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "sqlite: interrupted");
    const auto shown = wait(newer);
    ASSERT_TRUE(shown.ok) << shown.error;
    // Rules out a newer search that was also cut short but answered an empty list as a success.
    EXPECT_FALSE(shown.value.empty());
    // The next search after them answers as usual.
    EXPECT_EQ(call("search_local", args).envelope(), shown.envelope());
}

// ---- search_remote ----

class SearchRemote : public test::CommandsFixture {
protected:
    // The base set-up comes first because the lines after it use the clock, the session state and
    // the fake service.
    void SetUp() override {
        test::CommandsFixture::SetUp();
        // The account's request limiter paces 25 metadata reads on this clock.
        clock.set_auto_advance(true);
        sign_in(kAccount);
        // Thirty threads are more than the 25 of one page, so a search that followed the next-page
        // token would show up in the counts.
        google.gmail().generate(kAccount, 30, 1);
    }
    test::fake_google::FakeGmail& gmail() { return google.gmail(); }
    commands::Reply search(const std::string& query, const std::string& account = kAccount) {
        return call("search_remote", {{"account", account}, {"query", query}});
    }
    // The ids of Gmail's first page for the query, in its order.
    std::vector<std::string> page(const std::string& query) {
        // Asks the fake service directly and writes nothing to the store, so stored_threads still
        // counts only what the command saved. The request does enter the log, so a test that
        // counts requests clears the log after calling this. The page size of 25 must match the
        // command's, or the two lists would differ.
        core::gmail::client::GmailClient client(state->http, state->session(kAccount).value(),
                                                state->gmail_options());
        auto p = client.search_threads(query, std::nullopt, 25);
        EXPECT_TRUE(p) << p.error().text();
        std::vector<std::string> out;
        // A failed request yields an empty list and a recorded failure; the size checks in the
        // tests then stop them before they index into it.
        if (p)
            for (const auto& t : p->threads) out.push_back(t.id);
        return out;
    }
    // Picks out the listing requests, leaving aside the metadata request made for each thread.
    std::vector<test::fake_google::GmailRequest> lists() {
        std::vector<test::fake_google::GmailRequest> out;
        for (auto& r : gmail().requests())
            if (r.operation == "threads.list") out.push_back(std::move(r));
        return out;
    }
    std::int64_t stored_threads() {
        auto st = db()->prepare("SELECT count(*) FROM threads WHERE account_id = ?1");
        EXPECT_TRUE(st && st->bind(1, kAccount) && st->step().value_or(false));
        // A count that cannot be read becomes -1, which equals none of the expected counts.
        return st->int64(0).value_or(-1);
    }
};

TEST_F(SearchRemote, StoresAndAnswersTheFirstPageInPageOrder) {
    const auto expected = page("Thread");
    ASSERT_EQ(expected.size(), 25u);  // 30 match; the next-page token is left alone
    gmail().clear_log();
    auto reply = search("Thread");
    ASSERT_TRUE(reply.ok) << reply.error;
    // The metadata is fetched two threads at a time and may finish in another order, so equality
    // here means that the reply follows the page and not the order of completion.
    EXPECT_EQ(ids_of(reply.value), expected);
    EXPECT_EQ(stored_threads(), 25);
    const auto sent = lists();
    ASSERT_EQ(sent.size(), 1u);
    // The pairs are compared as a whole, so an added parameter such as a page token would fail the
    // test.
    EXPECT_EQ(sent[0].query, (test::fake_google::QueryPairs{{"maxResults", "25"}, {"q", "Thread"}}));
    EXPECT_EQ(gmail().count("threads.get"), 25u);
    // Each thread's summary as the thread list would show it.
    EXPECT_TRUE(reply.value[0].at("subject").get<std::string>().starts_with("Thread "));
    EXPECT_TRUE(reply.value[0].at("isUnread").get<bool>());
    // Turns each request that the fake service refused into a failure with its path and reason,
    // which the command's own reply might not show.
    for (const auto& r : gmail().refusals()) ADD_FAILURE() << r.raw_path << ": " << r.refusal;
}

TEST_F(SearchRemote, TheQueryReachesGmailExactlyEvenEmpty) {
    // The first query holds characters with a meaning in a URL. Sent unescaped, "&" would start a
    // new parameter, "+" could be read as a space and "%" as the start of an escape. The two
    // spaces before "c" must also survive, so the text may not be trimmed or collapsed. The empty
    // query must still be sent, as an empty "q".
    for (const std::string& q : {std::string(R"(from:"Sender 3" & subject:東京 "a b"  c=d+e%)"), std::string("")}) {
        SCOPED_TRACE(q);
        gmail().clear_log();
        auto reply = search(q);
        ASSERT_TRUE(reply.ok) << reply.error;
        const auto sent = lists();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query, (test::fake_google::QueryPairs{{"maxResults", "25"}, {"q", q}}));
    }
    EXPECT_EQ(search("nomatchanywhere").envelope(), R"({"ok":true,"value":[]})");
    // The lock was released on every path: it can be taken at once.
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

TEST_F(SearchRemote, FailedMetadataFetchesAreLeftOutUnlessAllFail) {
    auto expected = page("Thread");
    ASSERT_EQ(expected.size(), 25u);
    test::LogCapture log;
    // The first, a middle and the last thread fail, which covers both ends of the page: 25 threads
    // less 3 leave 22.
    for (std::size_t i : {0u, 7u, 24u}) gmail().inject(GmailFault(GmailFault::NotFound, -1, "threads.get", expected[i]));
    auto reply = search("Thread");
    ASSERT_TRUE(reply.ok) << reply.error;
    // The remaining ids close up without changing order: expected[1] comes first and expected[8]
    // follows expected[6].
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (i != 0 && i != 7 && i != 24) rest.push_back(expected[i]);
    EXPECT_EQ(ids_of(reply.value), rest);
    EXPECT_EQ(log.count("skipping thread metadata"), 3u);
    EXPECT_EQ(stored_threads(), 22);

    // All fail: the text of the last one (the page's last thread), nothing new stored.
    gmail().clear_faults();
    // The narrower fault goes in first. The last thread fits both faults, and the "http 400"
    // expected below depends on it meeting this one; the other 24 threads meet the general fault.
    gmail().inject(GmailFault(GmailFault::BadRequest, -1, "threads.get", expected.back()));
    gmail().inject(GmailFault(GmailFault::NotFound, -1, "threads.get"));
    auto failed = search("Thread");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error.starts_with("http 400: ")) << failed.error;
    // Still the 22 threads of the first search: a search that fails altogether neither adds nor
    // removes any.
    EXPECT_EQ(stored_threads(), 22);
}

TEST_F(SearchRemote, FailuresBeforeTheStoreAnswerTheirTexts) {
    // This account is not signed in here, so the search is refused with its name.
    EXPECT_EQ(search("Thread", kOther).error, std::string("not signed in: ") + kOther);
    // Makes the listing itself fail. No thread ids are known at that point, so nothing can be
    // stored and the count below stays 0.
    gmail().inject(GmailFault(GmailFault::BadRequest, 1, "threads.list"));
    auto reply = search("Thread");
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_EQ(stored_threads(), 0);
}

TEST_F(SearchRemote, AQueuedMarkReadWinsOverGmailsUnreadState) {
    auto first = search("Thread");
    ASSERT_TRUE(first.ok) << first.error;
    const std::string id = first.value[3].at("id");
    ASSERT_TRUE(first.value[3].at("isUnread").get<bool>());
    // The label stands in the list of those to take off, and the list before it is empty: the
    // operation marks the thread as read.
    core::records::queue::Op op{core::records::queue::ModifyThread{{id}, {}, {"UNREAD"}}};
    // The change is only queued and not sent, so the fake service goes on reporting the thread as
    // unread, which creates the conflict.
    auto queued = core::sync::queue::enqueue(*db(), kAccount, op, false, clock.now_ms());
    ASSERT_TRUE(queued) << queued.error().text();
    // Gmail still says unread; the search stores that and re-applies the queue.
    auto again = search("Thread");
    ASSERT_TRUE(again.ok) << again.error;
    // Stops here if the order has changed, because the next check would otherwise look at a
    // different thread.
    ASSERT_EQ(again.value[3].at("id"), id);
    EXPECT_FALSE(again.value[3].at("isUnread").get<bool>());
    // The neighbour has no queued change and stays unread, which shows that the queue is applied
    // to its own thread and not to the whole page.
    EXPECT_TRUE(again.value[4].at("isUnread").get<bool>());
}

TEST_F(SearchRemote, WaitsForTheAccountsLockButNotForAnotherAccounts) {
    sign_in(kOther);
    gmail().generate(kOther, 3, 1);
    // Holds the lock as a running synchronisation would. The first search is dispatched without
    // waiting, since its reply cannot come before the release below.
    auto held = state->sync_coordinator->lock(kAccount);
    ASSERT_TRUE(held);
    auto [responder, pending] = this->responder();
    auto back = commands::dispatch(*runtime, commands::Invocation{"search_remote",
                                                                  json{{"account", kAccount}, {"query", "Thread"}},
                                                                  std::move(responder)});
    ASSERT_FALSE(back);
    // Another account's search runs to its end meanwhile.
    auto other = search("Thread", kOther);
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.value.size(), 3u);
    EXPECT_FALSE(answered(pending));
    // The blocked search has sent nothing at all, so the lock is taken before the first request
    // and not just before the store is written.
    for (const auto& r : gmail().requests()) EXPECT_NE(r.account, kAccount) << r.operation;
    // Releases the lock; the waiting search then goes on by itself and answers its full page.
    held.reset();
    auto reply = wait(pending);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.size(), 25u);
}

TEST_F(SearchRemote, TwoSearchesOfOneAccountNeverOverlap) {
    std::vector<std::shared_ptr<Pending>> waiting;
    for (int i = 0; i < 3; ++i) {
        auto [responder, pending] = this->responder();
        (void)commands::dispatch(*runtime, commands::Invocation{"search_remote",
                                                                json{{"account", kAccount}, {"query", "Thread"}},
                                                                std::move(responder)});
        waiting.push_back(pending);
    }
    // All three must succeed: a search that finds the lock taken waits its turn and is neither
    // refused nor cancelled by a later one, unlike search_local.
    for (auto& p : waiting) EXPECT_TRUE(wait(p).ok);
    // One search fetches two threads at a time; two searches at once would show more.
    EXPECT_LE(gmail().max_in_flight(kAccount), 2);
}

// ---- net_offline and network_wake ----

class NetworkState : public test::CommandsFixture {};

TEST_F(NetworkState, OfflineOnlyForTheSingleCharacterOne) {
    struct Case {
        std::optional<std::string> stored;
        bool offline;
    };
    // The stored text is compared as a whole: it is not trimmed, so " 1" is online, and not
    // matched by its beginning, so "11" is too. A missing key also means online.
    const Case cases[] = {{std::nullopt, false}, {"0", false}, {"1", true},     {" 1", false},
                          {"1 ", false},         {"", false},  {"true", false}, {"11", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        // Removes the value of the previous case; without this the absent case would read what was
        // stored before it.
        exec("DELETE FROM kv WHERE key = 'net:offline'");
        if (c.stored) {
            ASSERT_TRUE(core::store::set_kv(*db(), "net:offline", *c.stored));
        }
        // The dumped value is compared, so a string "true" or a number 1 would not pass for the
        // boolean.
        EXPECT_EQ(call("net_offline").value.dump(), c.offline ? "true" : "false");
    }
}

TEST_F(NetworkState, WakeMakesPendingAndUnknownDueAndLeavesDispatchingAlone) {
    // An empty queue is a success with the count 0.
    EXPECT_EQ(call("network_wake").envelope(), R"({"ok":true,"value":0})");
    add_account(kAccount);
    // The two pending rows and the unknown one make the expected count of 3. The dispatching row
    // must keep its far-off attempt time and is not counted.
    for (const char* s : {"pending", "pending", "unknown", "dispatching"}) {
        auto r = db()->execute(
            "INSERT INTO op_queue (account_id, kind, payload, created_at, dispatch_state, next_attempt_at) "
            "VALUES (?1, 'modify_thread', '{}', 1, ?2, 99999999999999)",
            kAccount, s);
        ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(call("network_wake").envelope(), R"({"ok":true,"value":3})");
    // Joins state and time into one text, so a single comparison checks both: waking sets the time
    // to 0 but leaves the state as it was, and an unknown row does not become pending. Ordering by
    // id gives the order of insertion.
    auto st = db()->prepare("SELECT dispatch_state || '=' || next_attempt_at FROM op_queue ORDER BY id");
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    while (st->step().value_or(false)) rows.push_back(st->text(0).value());
    EXPECT_EQ(rows, (std::vector<std::string>{"pending=0", "pending=0", "unknown=0", "dispatching=99999999999999"}));
}

// ---- notify_take ----

class NotifyTake : public test::CommandsFixture {
protected:
    std::optional<std::string> stored() {
        auto v = core::store::get_kv(*db(), "notify:last");
        EXPECT_TRUE(v);
        // A failed read and a missing key both come back as no value; the expectation above tells
        // them apart by failing the test on the first.
        return v.value_or(std::nullopt);
    }
};

TEST_F(NotifyTake, ReadsTheTargetOnceAndFallsBackToTheWholeText) {
    const std::string object = R"({"account":"a@example.com","threadId":"t1"})";
    const std::string target = R"({"account":"a@example.com","threadId":"t1"})";
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string answer;  // the value's compact JSON
    };
    // What cannot be read as a target is passed on whole as the thread id with an empty account,
    // so the bare id 18c2f0a1b2 gives {"account":"","threadId":"18c2f0a1b2"}. The plain json type
    // sorts its keys, which here gives the same order as the command's answer.
    auto fallback = [](const std::string& text) { return json{{"account", ""}, {"threadId", text}}.dump(); };
    const std::string dup = R"({"account":"a@example.com","threadId":"t1","threadId":"t2"})";
    const std::string no_thread = R"({"account":"a@example.com"})";
    const std::string trailing = object + " x";
    const std::string number = R"({"account":"a@example.com","threadId":7})";
    const std::string three = R"(["a@example.com","t1","t2"])";
    // Two forms are accepted: an object in which both names hold strings, where other keys are
    // ignored, and an array of exactly two strings. White space around or inside either is
    // allowed. A repeated key, a missing or non-string field, a third element or text after the
    // end sends the whole stored text to the fallback, and no part of it is used.
    const Case cases[] = {
        {"missing", std::nullopt, "null"},
        {"empty", "", "null"},
        {"object", object, target},
        {"object with other keys, spaced", " \n{\"x\":[1,{}],\"threadId\":\"t1\",\"account\":\"a@example.com\"}\t ",
         target},
        {"array", R"(["a@example.com","t1"])", target},
        {"array, spaced", " [ \"a@example.com\" , \"t1\" ] ", target},
        {"duplicated key", dup, fallback(dup)},
        {"no threadId", no_thread, fallback(no_thread)},
        {"trailing text", trailing, fallback(trailing)},
        {"not a string", number, fallback(number)},
        {"three strings", three, fallback(three)},
        {"bare thread id", "18c2f0a1b2", fallback("18c2f0a1b2")},
        {"not JSON", "{\"account\":", fallback("{\"account\":")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the first case start without the key and keeps the emptied value of one case from
        // reaching the next.
        exec("DELETE FROM kv WHERE key = 'notify:last'");
        if (c.stored) {
            ASSERT_TRUE(core::store::set_kv(*db(), "notify:last", *c.stored));
        }
        auto reply = call("notify_take");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.dump(), c.answer);
        // Missing stays missing; anything stored is cleared, and the second call has nothing.
        EXPECT_EQ(stored(), c.stored ? std::optional<std::string>("") : std::nullopt);
        // This holds for the fallback cases as well: text that could not be read as a target is
        // also handed out once, so it cannot come back on a later call.
        EXPECT_EQ(call("notify_take").envelope(), R"({"ok":true,"value":null})");
    }
}

}  // namespace
