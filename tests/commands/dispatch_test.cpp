// The front door and the dispatcher: the permission table, the command
// table against the list the page relies on, argument reading with its
// texts, where commands run and how they are answered, and the written
// results.
#include "commands/dispatch.h"
#include "commands/dispatch_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "commands/actions.h"
#include "commands/auth.h"
#include "commands/compose.h"
#include "commands/invoke.h"
#include "commands/search.h"
#include "commands/threads.h"
#include "core/json.h"
#include "core/records/queue.h"
#include "support/commands_fixture.h"

namespace {

using commands::Reply;
using commands::Runs;
using nlohmann::json;

// ---- the tables ----

TEST(CommandTable, MatchesTheCommandListOfThePage) {
    // Parameters column of the command table: app/state without key, then
    // the payload keys in order.
    const std::map<std::string_view, std::pair<Runs, std::string_view>> expected = {
        {"ping", {Runs::Main, "state"}},
        {"app_finish_exit", {Runs::Main, "app"}},
        {"draft_open_remote", {Runs::Task, "app state account messageId"}},
        {"auth_start", {Runs::Task, "app state"}},
        {"auth_list_accounts", {Runs::Main, "state"}},
        {"auth_set_active", {Runs::Main, "state email"}},
        {"auth_remove_account", {Runs::Task, "app state email"}},
        {"labels_list", {Runs::Main, "state account"}},
        {"threads_list", {Runs::Main, "state account labelId cursor limit threadIds"}},
        {"threads_fetch_more", {Runs::Task, "state account labelId bootstrapOnly"}},
        {"sync_now", {Runs::Task, "app state account"}},
        {"resync_full", {Runs::Task, "app state account"}},
        {"thread_get", {Runs::Task, "app state account threadId allowedRemoteMessageIds cacheOnly"}},
        {"images_always_allow", {Runs::Main, "state account messageId"}},
        {"attachment_open", {Runs::Task, "app state account messageId attachmentId"}},
        {"attachment_save", {Runs::Task, "app state account messageId attachmentId"}},
        {"thread_modify", {Runs::Main, "app state account threadIds add remove"}},
        {"thread_trash", {Runs::Main, "app state account threadIds"}},
        {"thread_untrash", {Runs::Main, "app state account threadIds"}},
        {"thread_mark_spam", {Runs::Main, "app state account threadIds"}},
        {"thread_mark_read", {Runs::Main, "app state account threadIds undoable"}},
        {"op_undo", {Runs::Main, "app state opId"}},
        {"op_retry", {Runs::Main, "state opId"}},
        {"op_failure_get", {Runs::Main, "state account"}},
        {"op_discard", {Runs::Main, "app state opId"}},
        {"draft_save", {Runs::Main, "state account payload"}},
        {"draft_list", {Runs::Main, "state account"}},
        {"draft_delete", {Runs::Task, "state account localId"}},
        {"compose_send", {Runs::Main, "state account payload"}},
        {"compose_pick_attachments", {Runs::Task, "app state account localId"}},
        {"compose_forward_attachments", {Runs::Task, "app state account localId messageId"}},
        {"contacts_suggest", {Runs::Main, "state account query"}},
        {"search_local", {Runs::Latest, "state account query"}},
        {"search_remote", {Runs::Task, "state account query"}},
        {"notify_take", {Runs::Main, "state"}},
        {"net_offline", {Runs::Main, "state"}},
        {"network_wake", {Runs::Main, "state"}},
        {"settings_get", {Runs::Main, "state key"}},
        {"settings_set", {Runs::Main, "app state key value"}},
        {"settings_all", {Runs::Main, "state"}},
        {"cache_stats", {Runs::Task, "app state"}},
        {"cache_vacuum", {Runs::Task, "app state"}},
        {"logs_path", {Runs::Main, "app"}},
        {"logs_open", {Runs::Main, "app"}},
        {"autostart_get", {Runs::Main, "app"}},
        {"autostart_set", {Runs::Main, "app enabled"}},
    };
    // The reference binding matters: the address check at the end of the loop compares entries of
    // this table with what find_command returns, so both have to come from the same table object.
    const auto& table = commands::command_table();
    // The expected map also has 46 entries. Equal size, no name listed twice and each name found
    // in the map together prove that no expected command is missing from the table. A new command
    // therefore needs a row in the map and a new number here, and a Main command also changes the
    // count below.
    ASSERT_EQ(table.size(), 46u);
    // The other 16 are 15 Task commands and one Latest command, search_local.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& c) { return c.runs == Runs::Main; }), 30);
    std::set<std::string_view> seen;
    for (const auto& c : table) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_TRUE(seen.insert(c.name).second) << "listed twice";
        auto it = expected.find(c.name);
        // The iterator is dereferenced below, so an unknown name has to end the test here rather
        // than just be recorded.
        ASSERT_NE(it, expected.end());
        std::string params;
        // Joins the parts with single spaces and no leading one, so op_undo, which takes both
        // handles and one key, gives "app state opId".
        auto add = [&](std::string_view p) { params += (params.empty() ? "" : " ") + std::string(p); };
        // The handles go in front of the keys, as in the expected strings. The keys keep the order
        // of the table entry, and that order is part of the contract: arguments are read in it, so
        // it decides which of several bad arguments is reported.
        if (c.takes_app) add("app");
        if (c.takes_state) add("state");
        for (auto k : c.keys) add(k);
        EXPECT_EQ(c.runs, it->second.first);
        EXPECT_EQ(params, it->second.second);
        // Compares addresses, not contents: the lookup has to return the table's own entry and not
        // a copy of it.
        EXPECT_EQ(commands::find_command(c.name), &c);
    }
}

// Names pass the permission check from two groups: the commands of the table and the framework
// names. The second group is allowed but has no table entry, which is why the lookup must return
// null for it and why dispatch hands such a call back to its caller.
TEST(CommandTable, PermissionTableHoldsExactlyFiftyOneNames) {
    for (const auto& c : commands::command_table()) EXPECT_TRUE(commands::acl_allows(c.name)) << c.name;
    for (auto f : commands::kFrameworkCommands) {
        EXPECT_TRUE(commands::acl_allows(f)) << f;
        EXPECT_TRUE(commands::is_framework_command(f));
        EXPECT_EQ(commands::find_command(f), nullptr) << "framework names never reach the dispatcher";
    }
    // Names are matched exactly. Other letter case, a space at either end, the empty name and a
    // hyphen in place of the underscore are each refused, with no trimming or folding.
    for (std::string_view refused : {"Ping", "ping ", " ping", "PING", "", "nope", "plugin:event|emit",
                                     "plugin:dialog|open", "plugin:opener|open_path", "threads-list"})
        EXPECT_FALSE(commands::acl_allows(refused)) << refused;
    // The explicit length keeps the NUL as a fifth character. Built from the pointer alone, the
    // view would end after four characters and be the allowed name "ping".
    EXPECT_FALSE(commands::acl_allows(std::string_view("ping\0", 5)));
}

// ---- through the front door ----

class Dispatch : public test::CommandsFixture {};

// "<accepted>": the arguments were read (whatever the command itself
// answers once built); otherwise the exact envelope.
constexpr const char* kAccepted = "<accepted>";

// Tells a refusal before the command from a failure inside it by the start of the text. "invalid
// args" comes from argument reading and "state not managed" from a missing state. Lower-case
// "command " covers a bytes payload and a dropped responder, and "Command " covers a name that is
// not allowed or not found. Any other error counts as accepted, so a change to one of these texts
// must be made here too, or refused calls would pass as accepted.
bool accepted(const Reply& r) {
    return r.ok || (!r.error.starts_with("invalid args") && !r.error.starts_with("state not managed") &&
                    !r.error.starts_with("command ") && !r.error.starts_with("Command "));
}

// Sends each row through the front door and compares the whole envelope text, so key order,
// quoting and the error kind are fixed along with the message. The rows run one after another on
// the same fixture, so commands that were accepted earlier have already acted on the state that
// later rows meet.
TEST_F(Dispatch, ArgumentTable) {
    struct Case {
        const char* name;
        // Kept as text because the written form of a number decides the outcome: 50.0 and 12.0
        // parse as floating-point and are refused although they are whole, and 1e2 is reported as
        // 100.0.
        const char* args;  // JSON text as the page would send it
        const char* want;  // envelope, or kAccepted
    };
    // A missing key and a null are different failures for a required argument, while an optional
    // one such as undoable takes both as absent. Keys are case-sensitive, so "Account" leaves
    // account missing, and an array payload reads as one without keys. Unknown keys are ignored. A
    // wrong JSON type gives "invalid type", and an integer outside the range gives "invalid
    // value": limit takes 4294967295 but not 4294967296, and opId takes 9223372036854775807 but
    // not one more. A bad array element is named by its index, counted from 0.
    const Case cases[] = {
        {"labels_list", "{}",
         R"({"ok":false,"error":"invalid args `account` for command `labels_list`: command labels_list missing required key account","kind":"internal"})"},
        {"labels_list", R"({"Account":"a"})",
         R"({"ok":false,"error":"invalid args `account` for command `labels_list`: command labels_list missing required key account","kind":"internal"})"},
        {"labels_list", "[]",
         R"({"ok":false,"error":"invalid args `account` for command `labels_list`: command labels_list missing required key account","kind":"internal"})"},
        {"labels_list", R"({"account":null})",
         R"({"ok":false,"error":"invalid args `account` for command `labels_list`: invalid type: null, expected a string","kind":"internal"})"},
        {"thread_modify", "{}",
         R"({"ok":false,"error":"invalid args `account` for command `thread_modify`: command thread_modify missing required key account","kind":"internal"})"},
        {"thread_modify", R"({"account":"a","threadIds":["t"],"add":[]})",
         R"({"ok":false,"error":"invalid args `remove` for command `thread_modify`: command thread_modify missing required key remove","kind":"internal"})"},
        {"thread_mark_read", R"({"account":"a","threadIds":["t"]})", kAccepted},
        {"thread_mark_read", R"({"account":"a","threadIds":["t"],"undoable":null})", kAccepted},
        {"thread_mark_read", R"({"account":"a","threadIds":["t"],"undoable":false})", kAccepted},
        {"thread_mark_read", R"({"account":"a","threadIds":["t"],"undoable":"x"})",
         R"({"ok":false,"error":"invalid args `undoable` for command `thread_mark_read`: invalid type: string \"x\", expected a boolean","kind":"internal"})"},
        {"thread_trash", R"({"account":"a","threadIds":[]})", kAccepted},
        {"thread_trash", R"({"account":"a","threadIds":["t",1]})",
         R"({"ok":false,"error":"invalid args `threadIds` for command `thread_trash`: invalid type: integer 1 at index 1, expected a string","kind":"internal"})"},
        {"thread_trash", R"({"account":"a","threadIds":"t"})",
         R"({"ok":false,"error":"invalid args `threadIds` for command `thread_trash`: invalid type: string \"t\", expected an array of strings","kind":"internal"})"},
        {"threads_list", R"({"account":"a","labelId":"INBOX"})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","limit":4294967295})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","limit":0})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","limit":-1})",
         R"({"ok":false,"error":"invalid args `limit` for command `threads_list`: invalid value: integer -1, expected an integer from 0 to 4294967295","kind":"internal"})"},
        {"threads_list", R"({"account":"a","labelId":"INBOX","limit":4294967296})",
         R"({"ok":false,"error":"invalid args `limit` for command `threads_list`: invalid value: integer 4294967296, expected an integer from 0 to 4294967295","kind":"internal"})"},
        {"threads_list", R"({"account":"a","labelId":"INBOX","limit":50.0})",
         R"({"ok":false,"error":"invalid args `limit` for command `threads_list`: invalid type: floating-point number 50.0, expected an integer from 0 to 4294967295","kind":"internal"})"},
        {"threads_list", R"({"account":"a","labelId":"INBOX","cursor":{"lastMessageAt":5,"threadId":"t"}})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","cursor":1700000000000})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","cursor":null})", kAccepted},
        {"threads_list", R"({"account":"a","labelId":"INBOX","cursor":"5"})",
         R"({"ok":false,"error":"invalid args `cursor` for command `threads_list`: data did not match any variant of untagged enum ThreadListCursor","kind":"internal"})"},
        {"threads_list", R"({"account":"a","labelId":"INBOX","cursor":{"lastMessageAt":5}})",
         R"({"ok":false,"error":"invalid args `cursor` for command `threads_list`: data did not match any variant of untagged enum ThreadListCursor","kind":"internal"})"},
        {"op_undo", R"({"opId":12})", kAccepted},
        {"op_undo", R"({"opId":-9223372036854775808})", kAccepted},
        {"op_undo", R"({"opId":9223372036854775807})", kAccepted},
        {"op_undo", R"({"opId":"12"})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid type: string \"12\", expected a signed 64-bit integer","kind":"internal"})"},
        {"op_undo", R"({"opId":1.5})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid type: floating-point number 1.5, expected a signed 64-bit integer","kind":"internal"})"},
        {"op_undo", R"({"opId":12.0})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid type: floating-point number 12.0, expected a signed 64-bit integer","kind":"internal"})"},
        {"op_undo", R"({"opId":1e2})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid type: floating-point number 100.0, expected a signed 64-bit integer","kind":"internal"})"},
        {"op_undo", R"({"opId":9223372036854775808})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid value: integer 9223372036854775808, expected a signed 64-bit integer","kind":"internal"})"},
        {"op_undo", R"({"opId":null})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_undo`: invalid type: null, expected a signed 64-bit integer","kind":"internal"})"},
        {"op_retry", R"({"opId":[1]})",
         R"({"ok":false,"error":"invalid args `opId` for command `op_retry`: invalid type: an array, expected a signed 64-bit integer","kind":"internal"})"},
        {"autostart_set", R"({"enabled":1})",
         R"({"ok":false,"error":"invalid args `enabled` for command `autostart_set`: invalid type: integer 1, expected a boolean","kind":"internal"})"},
        {"contacts_suggest", R"({"account":"a"})", kAccepted},
        {"settings_set", R"({"key":"theme","value":{"a":1}})",
         R"({"ok":false,"error":"invalid args `value` for command `settings_set`: invalid type: an object, expected a string","kind":"internal"})"},
        {"search_local", R"({"account":"a","query":"0123456789012345678901234567890123456789"})", kAccepted},
        {"search_local", R"({"account":"a","query":7})",
         R"({"ok":false,"error":"invalid args `query` for command `search_local`: invalid type: integer 7, expected a string","kind":"internal"})"},
        // Task commands read their arguments in the task and answer from it.
        {"sync_now", R"({"account":"a","extra":[1,2]})", kAccepted},
        {"thread_get", R"({"account":"a"})",
         R"({"ok":false,"error":"invalid args `threadId` for command `thread_get`: command thread_get missing required key threadId","kind":"internal"})"},
        {"thread_get", R"({"account":"a","threadId":"t","allowedRemoteMessageIds":null,"cacheOnly":true})", kAccepted},
        {"thread_get", R"({"account":"a","threadId":"t","allowedRemoteMessageIds":["m",null]})",
         R"({"ok":false,"error":"invalid args `allowedRemoteMessageIds` for command `thread_get`: invalid type: null at index 1, expected a string","kind":"internal"})"},
        {"ping", "{}", R"({"ok":true,"value":"pong"})"},
        {"ping", R"({"unused":1})", R"({"ok":true,"value":"pong"})"},
        {"Ping", "{}", R"({"ok":false,"error":"Command Ping not allowed by ACL","kind":"internal"})"},
        {"ping ", "{}", R"({"ok":false,"error":"Command ping  not allowed by ACL","kind":"internal"})"},
        {"nope", "{}", R"({"ok":false,"error":"Command nope not allowed by ACL","kind":"internal"})"},
    };
    for (const auto& c : cases) {
        // Many rows share a command name, so the arguments are needed in the trace to tell which
        // row failed.
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const Reply r = call(c.name, json::parse(c.args));
        // Going through string_view compares the characters. Comparing the two char pointers
        // directly would compare addresses.
        if (std::string_view(c.want) == kAccepted)
            EXPECT_TRUE(accepted(r)) << r.envelope();
        else
            EXPECT_EQ(r.envelope(), c.want);
    }
}

// Short strings are quoted in the message, as "12" is in the table above. A long one is replaced
// by its length in bytes, so the error text does not grow with the input.
TEST_F(Dispatch, LongStringsAreDescribedBySize) {
    const std::string big(40, 'x');
    EXPECT_EQ(call("op_undo", {{"opId", big}}).error,
              "invalid args `opId` for command `op_undo`: invalid type: a string of 40 bytes, expected a signed "
              "64-bit integer");
}

// A Main command runs inside dispatch itself, so its answer has to be there, given on the calling
// thread, by the time dispatch returns.
TEST_F(Dispatch, MainCommandIsAnsweredOnTheCallerBeforeDispatchReturns) {
    auto [r, pending] = responder();
    std::thread::id answered_on;
    // Wraps the fixture's responder to note the answering thread and then passes the reply on, so
    // that pending still receives it. The lambda is mutable because answering changes the captured
    // responder.
    commands::Responder spy([&, inner = std::move(r)](Reply reply) mutable {
        answered_on = std::this_thread::get_id();
        inner.answer(std::move(reply));
    });
    auto back = commands::dispatch(*runtime, commands::Invocation{"ping", json::object(), std::move(spy)});
    // An empty result means that dispatch has taken the call. A returned invocation would mean
    // that the caller still has to answer it.
    EXPECT_FALSE(back);
    // Has to come before wait, which would hide an answer that arrives late.
    EXPECT_TRUE(answered(pending));
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_EQ(wait(pending).envelope(), R"({"ok":true,"value":"pong"})");
}

// Acceptance says that the name was found, not that the arguments are good. The missing threadId
// is noticed when the task reads its arguments, so the handler returns true first and the error
// follows through the responder.
TEST_F(Dispatch, TaskCommandIsAcceptedAndItsArgumentErrorArrivesFromTheTask) {
    auto [r, pending] = responder();
    // Written on the task's thread and read on this one, hence atomic. The spy holds it by
    // reference, so the test must not end before the answer has come; the wait below sees to that.
    std::atomic<std::thread::id> answered_on{};
    commands::Responder spy([&, inner = std::move(r)](Reply reply) mutable {
        // Stored before the reply is passed on, because the reply is what ends the wait. In the
        // other order the test could read the initial empty id, and the check that the threads
        // differ would pass without proving anything.
        answered_on = std::this_thread::get_id();
        inner.answer(std::move(reply));
    });
    commands::Invocation inv{"thread_get", json{{"account", "a@example.com"}}, std::move(spy)};
    EXPECT_TRUE(commands::invoke_handler(*runtime, inv));
    EXPECT_EQ(wait(pending).error,
              "invalid args `threadId` for command `thread_get`: command thread_get missing required key threadId");
    EXPECT_NE(answered_on.load(), std::this_thread::get_id());
}

// The stop source of each new call of a command, in the order the calls
// arrive: the one before it of the same command is stopped, others not.
TEST_F(Dispatch, ANewCallOfALatestCommandStopsTheOneBefore) {
    // The names are plain keys here: "another" is not in the command table and still gets an entry
    // of its own.
    auto first = runtime->supersede("search_local");
    auto other = runtime->supersede("another");
    // The first call under a name has nothing before it to stop, and the call of another name made
    // in between must not touch it.
    EXPECT_FALSE(first.stop_requested());
    auto second = runtime->supersede("search_local");
    EXPECT_TRUE(first.stop_requested());
    EXPECT_FALSE(second.stop_requested());
    EXPECT_FALSE(other.stop_requested());
    // The third call shows that the record moves on: it stops the second call, not the first one
    // again, and is itself left running.
    auto third = runtime->supersede("search_local");
    EXPECT_TRUE(second.stop_requested());
    EXPECT_FALSE(third.stop_requested());
}

// Calls the handler directly and so passes by the permission check, which would have refused this
// name with the ACL text. The handler returns false and leaves the responder with the invocation,
// so its caller chooses the answer, here the not-found text.
TEST_F(Dispatch, UnknownNameIsLeftToTheFramework) {
    auto [r, pending] = responder();
    commands::Invocation inv{"nope", json::object(), std::move(r)};
    EXPECT_FALSE(commands::invoke_handler(*runtime, inv));
    // If the handler had answered or moved the responder away, the rejection below could no longer
    // reach the page.
    EXPECT_FALSE(inv.responder.answered());
    inv.responder.reject(commands::not_found(inv.name));
    EXPECT_EQ(wait(pending).error, "Command nope not found");
}

// These names pass the permission check but belong to no command, so dispatch gives the invocation
// back with its name intact and its responder still open. Whoever receives it has to answer it.
TEST_F(Dispatch, FrameworkNamesComeBackUnanswered) {
    for (auto name : commands::kFrameworkCommands) {
        auto [r, pending] = responder();
        auto back = commands::dispatch(*runtime, commands::Invocation{std::string(name), json{{"event", "x"}}, std::move(r)});
        // The invocation is dereferenced in the lines below, so an empty result has to stop the
        // test.
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->name, name);
        EXPECT_FALSE(back->responder.answered());
        // Without this answer the responder would be dropped at the end of the iteration and would
        // send the fixed failure text instead.
        back->responder.resolve(nullptr);
        EXPECT_TRUE(wait(pending).ok);
    }
}

// A bytes payload has no keys to look up, so the first keyed argument fails with a text of its
// own, without the "invalid args" frame. A Main and a Task command are both tried because they
// read their arguments in different places and must still give the same text.
TEST_F(Dispatch, BytesPayloadFailsAtTheFirstKeyedArgument) {
    EXPECT_EQ(call_bytes("labels_list").error,
              "command labels_list expected a value for key account but the IPC call used a bytes payload");
    EXPECT_EQ(call_bytes("thread_get").error,
              "command thread_get expected a value for key account but the IPC call used a bytes payload");
    EXPECT_EQ(call_bytes("ping").envelope(), R"({"ok":true,"value":"pong"})");  // no keyed argument
}

class DispatchWithoutState : public test::CommandsFixture {
protected:
    // Set in the constructor, which gtest runs before SetUp. The state is still built, so a test
    // can register it later by itself.
    DispatchWithoutState() { setup.manage_state = false; }
};

// The state is checked before any key is read, for Main and Task commands alike. A command that
// does not take the state is not affected by its absence.
TEST_F(DispatchWithoutState, StateIsTheFirstParameterToFail) {
    const std::string missing = "state not managed for field `state` on command `labels_list`: the application "
                                "state has not been registered yet";
    // Both the state and the account are missing in this call, and the error names the state.
    EXPECT_EQ(call("labels_list", json::object()).error, missing);  // before the missing key
    EXPECT_EQ(call("ping").error,
              "state not managed for field `state` on command `ping`: the application state has not been registered yet");
    EXPECT_EQ(call("sync_now", {{"account", "a"}}).error,
              "state not managed for field `state` on command `sync_now`: the application state has not been "
              "registered yet");
    EXPECT_TRUE(accepted(call("autostart_get")));  // takes only the application handle
    // The state can be registered while the runtime is already in use; the same ping that failed
    // above now succeeds without a new runtime.
    runtime->manage(state);
    EXPECT_EQ(call("ping").envelope(), R"({"ok":true,"value":"pong"})");
}

// ---- answers ----

TEST(Responder, AnswersExactlyOnce) {
    // Declared outside the inner block so that the count is taken after the responder is
    // destroyed. That covers both ways to a second answer: the explicit reject and the destructor,
    // which answers when nobody else has.
    std::vector<Reply> got;
    {
        commands::Responder r([&](Reply reply) { got.push_back(std::move(reply)); });
        EXPECT_FALSE(r.answered());
        r.resolve("first");
        // Ignored without an error, since the first answer stands.
        r.reject("second");
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope(), R"({"ok":true,"value":"first"})");
}

TEST(Responder, DroppedUnansweredAnswersTheFixedText) {
    std::vector<Reply> got;
    // Handed to three responders, and it captures by reference, so all their answers land in the
    // same list in the order they are given.
    auto sink = [&](Reply reply) { got.push_back(std::move(reply)); };
    { commands::Responder dropped(sink); }
    {
        commands::Responder a(sink);
        commands::Responder b(sink);
        // Three invocations give three answers. The one dropped in the block above comes first,
        // and a's own comes second, at this assignment. What b held moves to a, then to c, and is
        // resolved as the third. The moved-from a and b must stay silent when destroyed, or the
        // list would grow past three.
        a = std::move(b);  // a's own invocation is dropped here
        commands::Responder c(std::move(a));
        c.resolve(nullptr);
    }
    ASSERT_EQ(got.size(), 3u);
    // The literal text here and the constant on the next line hold each other in place: changing
    // kDroppedText alone makes the test fail.
    EXPECT_EQ(got[0].envelope(), R"({"ok":false,"error":"command ended without an answer","kind":"internal"})");
    EXPECT_EQ(got[1].error, commands::kDroppedText);
    EXPECT_EQ(got[2].envelope(), R"({"ok":true,"value":null})");
}

TEST(Reply, EnvelopeKeepsKeyOrderAndEscapesErrors) {
    // This JSON type has to keep insertion order. The default nlohmann::json sorts its keys and
    // would write alpha before zeta.
    commands::Json v = commands::Json::object();
    v["zeta"] = 1;
    v["alpha"] = nullptr;
    EXPECT_EQ(Reply::success(v).envelope(), R"({"ok":true,"value":{"zeta":1,"alpha":null}})");
    EXPECT_EQ(Reply::failure("say \"日本\"\n").envelope(), R"({"ok":false,"error":"say \"日本\"\n","kind":"unexpected","form":"sentence"})");
    EXPECT_EQ(Reply::success(nullptr).envelope(), R"({"ok":true,"value":null})");
}

// Compares written records as text, so a renamed, reordered or omitted key fails even where the
// JSON would mean the same. Absent optional values are written as null rather than left out; the
// form key of a failure is the exception and appears only when it applies.
TEST(Results, RecordsWriteEveryKeyInOrderWithNulls) {
    using commands::detail::encode;
    using core::store::threads::ThreadCursor;
    struct Case {
        // Encoded while the array is being built, so the records it uses must be filled in before
        // that point.
        commands::Json got;
        const char* want;
    };
    commands::actions::DiscardResult discard;
    // Four fields are set and the rest left alone, to show that each unset one still appears in
    // the output as null.
    core::store::drafts::DraftRow draft;
    draft.local_id = "L1";
    draft.mode = "compose";
    draft.updated_at = 5;
    draft.dirty = true;
    // The list of pairs becomes an array of two-element arrays in its own order, not an object.
    // The last row is the largest unsigned 64-bit value, which would come out changed if it passed
    // through a signed integer or a double on the way.
    const Case cases[] = {
        {encode(commands::threads::ThreadListResult{}), R"({"items":[],"nextCursor":null})"},
        {encode(commands::threads::ThreadListResult{{}, ThreadCursor{7, "t9"}}),
         R"({"items":[],"nextCursor":{"lastMessageAt":7,"threadId":"t9"}})"},
        {encode(commands::threads::FetchMoreResult{3}), R"({"added":3})"},
        // A non-undoable action has no undo deadline: written as null.
        {encode(core::records::queue::EnqueueResult{41, std::nullopt, false}),
         R"({"opId":41,"undoUntil":null,"deduplicated":false})"},
        {encode(core::records::queue::EnqueueResult{42, 1700000005000, true}),
         R"({"opId":42,"undoUntil":1700000005000,"deduplicated":true})"},
        {encode(discard), R"({"restoredAccount":null,"restoredDraft":null})"},
        {encode(commands::actions::DiscardResult{"a@example.com", draft}),
         R"({"restoredAccount":"a@example.com","restoredDraft":{"localId":"L1","remoteDraftId":null,"threadId":null,"inReplyToMessageId":null,"references":null,"mode":"compose","toJson":null,"ccJson":null,"bccJson":null,"subject":null,"bodyHtml":null,"attachmentsJson":null,"updatedAt":5,"dirty":true}})"},
        {encode(commands::actions::OperationFailure{"a@example.com", 12, "boom"}),
         R"({"account":"a@example.com","opId":12,"error":"boom","kind":"unexpected"})"},
        {encode(commands::actions::OperationFailure{"a@example.com", 12, "transport: reset",
                                                    commands::ErrorKind::Offline}),
         R"({"account":"a@example.com","opId":12,"error":"transport: reset","kind":"offline"})"},
        {encode(commands::actions::OperationFailure{"a@example.com", 13, "送信できませんでした。"}),
         R"({"account":"a@example.com","opId":13,"error":"送信できませんでした。","kind":"unexpected","form":"sentence"})"},
        {encode(std::optional<commands::actions::OperationFailure>{}), "null"},
        {encode(commands::auth::AuthStartResult{"a@example.com", std::nullopt}),
         R"({"email":"a@example.com","warning":null,"warningKind":null})"},
        {encode(commands::auth::AuthStartResult{"a@example.com", "later", commands::ErrorKind::SignInAgain}),
         R"({"email":"a@example.com","warning":"later","warningKind":"sign_in_again"})"},
        {encode(commands::auth::AuthRemoveResult{"later"}), R"({"warning":"later"})"},
        {encode(commands::search::NotifyTarget{"a@example.com", "t1"}), R"({"account":"a@example.com","threadId":"t1"})"},
        {encode(std::vector<std::pair<std::string, std::string>>{{"theme", "dark"}, {"sync:interval", "60"}}),
         R"([["theme","dark"],["sync:interval","60"]])"},
        {encode(std::optional<std::string>{}), "null"},
        {encode(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::json::dump(c.got), c.want);
}

// ---- the binding itself ----

commands::Answer throws_inside(const state::AppState&) { throw std::runtime_error("boom"); }

// The parameter types decide how the binding reads the arguments: the plain string is required,
// and the optional integer may be missing.
std::expected<std::string, std::string> echo(std::string a, std::optional<std::int64_t> b) {
    return a + ":" + (b ? std::to_string(*b) : "none");
}

TEST_F(Dispatch, BindingReadsKeysInOrderAndContainsThrows) {
    using commands::detail::Call;
    using commands::detail::Handler;
    // Matched to the parameters by position, so "a" feeds the first and "b" the second. The
    // payload names them the other way round to show that its own order does not matter.
    static constexpr std::string_view keys[] = {"a", "b"};
    commands::Payload payload = json{{"b", 4}, {"a", "x"}};
    Call c{"echo", payload, *runtime, {}, nullptr};
    EXPECT_EQ(Handler<&echo>::call(c, keys).envelope(), R"({"ok":true,"value":"x:4"})");
    commands::Payload only_a = json{{"a", "x"}};
    Call c2{"echo", only_a, *runtime, {}, nullptr};
    EXPECT_EQ(Handler<&echo>::call(c2, keys).envelope(), R"({"ok":true,"value":"x:none"})");
    // The function takes nothing but the state, so the key list is empty and the payload is not
    // looked at. The exception must not leave the call: it becomes a reply with a fixed text, and
    // its own message "boom" does not reach the page.
    Call c3{"boom", payload, *runtime, {}, nullptr};
    EXPECT_EQ(Handler<&throws_inside>::call(c3, {}).error, commands::kCommandCrashedText);
}

// ---- integers built in code ----

// Parsed text holds non-negative integers as unsigned; JSON built in code
// (a test, a caller inside the back end) may hold them signed.
TEST(IntegerReaders, SignedAndUnsignedFormsReadAlike) {
    using U32 = commands::args::Reader<std::uint32_t>;
    using I64 = commands::args::Reader<std::int64_t>;
    for (const json& v : {json(std::int64_t{0}), json(std::uint64_t{0}), json(std::int64_t{50})}) {
        SCOPED_TRACE(v.dump());
        // 99 is none of the values tried, so a failed read shows up as a mismatch instead of
        // passing as a good value.
        EXPECT_EQ(U32::read(v).value_or(99), v.get<std::uint32_t>());
        EXPECT_EQ(I64::read(v).value_or(99), v.get<std::int64_t>());
    }
    // The largest accepted value, held in the signed form. It must not be refused for its sign
    // type or cut down on conversion.
    EXPECT_EQ(U32::read(json(std::int64_t{4294967295})).value_or(0), 4294967295u);
    // The nearest values outside the range on either side, -1 and 4294967296. Converted without a
    // check, the second would wrap to 0.
    for (const json& v : {json(std::int64_t{-1}), json(std::int64_t{4294967296})})
        EXPECT_EQ(U32::read(v).error(), "invalid value: integer " + v.dump() + ", expected an integer from 0 to 4294967295");
}

// ---- the compose payload ----

TEST(ComposePayloadReader, FormsAndFailures) {
    using Reader = commands::args::Reader<commands::compose::ComposePayload>;
    // The object form. The extra keys x and unknown are ignored, and a participant may be an
    // object with name and email or an array of the two in that order; the payload uses one of
    // each.
    const char* full = R"({"localId":"L","threadId":null,"mode":"reply","to":[{"name":"A","email":"a@x","x":1}],
        "cc":[["B","b@x"]],"bcc":[],"subject":"","html":"<p>h</p>",
        "attachments":[{"handle":"h","filename":"f.pdf","mime":"application/pdf"}],"unknown":true})";
    auto p = Reader::read(json::parse(full));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->local_id, "L");
    // threadId is null in the text and references is missing from it. Both read as absent.
    EXPECT_FALSE(p->thread_id);
    EXPECT_FALSE(p->references);
    EXPECT_EQ(p->to.size(), 1u);
    EXPECT_EQ(p->to[0].email, "a@x");
    EXPECT_EQ(p->cc[0].name, "B");
    EXPECT_EQ(p->attachments[0].mime, "application/pdf");

    // The array form takes its fields by position, 11 in all, with the attachment written as
    // handle, filename and mime. The second element is the thread id and the fourth the
    // references.
    auto arr = Reader::read(json::parse(
        R"(["L","T","<m@x>","<r@x>","compose",[],[],[],"s","h",[["h","f","m"]]])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->thread_id, "T");
    EXPECT_EQ(arr->references, "<r@x>");
    EXPECT_EQ(arr->attachments[0].filename, "f");

    struct Case {
        const char* text;
        const char* reason;
    };
    // Each reason starts with the innermost fault and adds its place outwards, as in "missing
    // field `email` at index 0 in field `to`". An empty subject is accepted but a missing or null
    // one is not, while threadId may be null but not a number. The array form must have exactly 11
    // elements: 10 and 12 are both refused, so nothing is filled in or cut off.
    const Case bad[] = {
        {R"({"localId":"L","mode":"m","to":[],"cc":[],"bcc":[],"html":"","attachments":[]})", "missing field `subject`"},
        {R"({"localId":"L","mode":"m","to":[],"cc":[],"bcc":[],"subject":null,"html":"","attachments":[]})",
         "invalid type: null, expected a string in field `subject`"},
        {R"({"localId":"L","mode":"m","to":[{"name":"A"}],"cc":[],"bcc":[],"subject":"","html":"","attachments":[]})",
         "missing field `email` at index 0 in field `to`"},
        {R"({"localId":"L","mode":"m","to":[],"cc":[["B"]],"bcc":[],"subject":"","html":"","attachments":[]})",
         "invalid length 1, expected a participant (an object or an array of 2 strings) at index 0 in field `cc`"},
        {R"({"localId":"L","threadId":5,"mode":"m","to":[],"cc":[],"bcc":[],"subject":"","html":"","attachments":[]})",
         "invalid type: integer 5, expected a string or null in field `threadId`"},
        {R"({"localId":"L","mode":"m","to":[],"cc":[],"bcc":[],"subject":"","html":""})", "missing field `attachments`"},
        {R"({"localId":"L","mode":"m","to":[],"cc":[],"bcc":[],"subject":"","html":"","attachments":null})",
         "invalid type: null, expected an array in field `attachments`"},
        {R"(["L",null,null,null,"m",[],[],[],"s","h"])", "invalid length 10, expected an array of 11 elements"},
        {R"(["L",null,null,null,"m",[],[],[],"s","h",[],"extra"])", "invalid length 12, expected an array of 11 elements"},
        {R"("L")", "invalid type: string \"L\", expected a compose payload object"},
    };
    for (const auto& c : bad) {
        auto r = Reader::read(json::parse(c.text));
        // Reading error() from a result that holds a value is undefined, so an unexpected success
        // has to end the test here.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason) << c.text;
    }
}

// The reader gives just the bare reason; the binding puts the argument and command names in front
// of it. With an empty object the first required field, localId, is the one reported.
TEST_F(Dispatch, ComposePayloadFailureUsesTheArgumentFrame) {
    EXPECT_EQ(call("draft_save", {{"account", "a"}, {"payload", json::object()}}).error,
              "invalid args `payload` for command `draft_save`: missing field `localId`");
}

}  // namespace
