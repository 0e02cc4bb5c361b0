// The basic commands: ping on migrated and unmigrated stores and with the
// pool exhausted, app_finish_exit and the exit flag, labels_list order.
#include <gtest/gtest.h>

#include "commands/mod.h"
#include "support/commands_fixture.h"

namespace {

using nlohmann::json;

class Basic : public test::CommandsFixture {};

TEST_F(Basic, PingChecksOnlyThatTheStoreIsMigrated) {
    struct Case {
        const char* version;
        const char* want;
    };
    const Case cases[] = {
        {nullptr, R"({"ok":true,"value":"pong"})"},  // as migrated (11)
        {"1", R"({"ok":true,"value":"pong"})"},
        {"99", R"({"ok":true,"value":"pong"})"},
        {"0", R"({"ok":false,"error":"unexpected schema version 0","kind":"unexpected"})"},
        {"-3", R"({"ok":false,"error":"unexpected schema version -3","kind":"unexpected"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "migrated");
        if (c.version) exec(std::string("PRAGMA user_version = ") + c.version);
        EXPECT_EQ(call("ping").envelope(), c.want);
    }
}

class BasicOneConnection : public test::CommandsFixture {
protected:
    BasicOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::milliseconds(150);
    }
};

TEST_F(BasicOneConnection, BusyPoolAnswersThePoolsOwnText) {
    auto held = db();  // the only connection, held elsewhere
    EXPECT_EQ(call("ping").envelope(), R"({"ok":false,"error":"timed out waiting for connection","kind":"store"})");
    EXPECT_EQ(call("labels_list", {{"account", "a@example.com"}}).error, "timed out waiting for connection");
    // A missing argument is answered before any store access.
    EXPECT_EQ(call("labels_list").error,
              "invalid args `account` for command `labels_list`: command labels_list missing required key account");
}

TEST_F(Basic, FinishExitSetsTheFlagAndAsksForCodeZeroEachTime) {
    commands::EXIT_READY.store(false);  // the process-wide flag; other tests may have set it
    EXPECT_EQ(call("app_finish_exit").envelope(), R"({"ok":true,"value":null})");
    EXPECT_TRUE(commands::EXIT_READY.load(std::memory_order_acquire));
    EXPECT_EQ(call("app_finish_exit").envelope(), R"({"ok":true,"value":null})");
    EXPECT_TRUE(commands::EXIT_READY.load(std::memory_order_acquire));
    EXPECT_EQ(app->exit_requests(), (std::vector<int>{0, 0}));
}

TEST_F(Basic, LabelsListVisibleLabelsBySortOrderThenName) {
    add_account("a@example.com", true);
    add_account("b@example.com");
    add_label("a@example.com", "Label_2", "zeta", "user", 1, 5);
    add_label("a@example.com", "Label_1", "alpha", "user", 0, 5);  // same order: by name
    add_label("a@example.com", "INBOX", "INBOX", "system", 7, 1);
    add_label("a@example.com", "Label_3", "hidden", "user", 2, 0, /*visible=*/false);
    add_label("b@example.com", "INBOX", "INBOX", "system", 9, 0);
    EXPECT_EQ(call("labels_list", {{"account", "a@example.com"}}).envelope(),
              R"({"ok":true,"value":[)"
              R"({"id":"INBOX","name":"INBOX","type":"system","messagesUnread":7},)"
              R"({"id":"Label_1","name":"alpha","type":"user","messagesUnread":0},)"
              R"({"id":"Label_2","name":"zeta","type":"user","messagesUnread":1}]})");
}

TEST_F(Basic, LabelsListIsEmptyForAnAccountWithoutVisibleLabelsOrNoAccount) {
    add_account("a@example.com");
    add_label("a@example.com", "Label_3", "hidden", "user", 2, 0, /*visible=*/false);
    for (const char* account : {"a@example.com", "nobody@example.com", ""})
        EXPECT_EQ(call("labels_list", {{"account", account}}).envelope(), R"({"ok":true,"value":[]})") << account;
}

TEST_F(Basic, LabelsListAnswersTheStoreErrorText) {
    exec("DROP TABLE labels");
    const auto r = call("labels_list", {{"account", "a@example.com"}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with("sqlite: no such table: labels")) << r.error;
}

}  // namespace
