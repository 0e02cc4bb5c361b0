// New-mail notifications through libnotify against a fake notification
// server on a private session bus (each test runs in its own
// dbus-run-session): what the server is sent, with and without its
// "body-markup" and "actions" capabilities, what a click does, and the
// withdrawal at the time limit.
#include <gtest/gtest.h>

#include "commands/notifications.h"
#include "commands/notifications_internal.h"
#include "fake_notifications.h"
#include "platform/notifier.h"
#include "support/commands_fixture.h"

namespace {

using core::sync::history::NewMail;
using std::chrono::milliseconds;

class Notifications : public test::CommandsFixture {
protected:
    Notifications() {
        setup.start_google = false;
        setup.oauth_client = false;
    }

    // What the shell does with each request: the notifier, with the click
    // going to the commands' handler.
    std::vector<std::string> show(const std::vector<NewMail>& mail, milliseconds close_after = std::chrono::hours(1)) {
        std::vector<std::string> failures;
        for (const auto& r : commands::notifications::requests_for(mail)) {
            auto shown = platform::notifier::show(platform::notifier::Notification{
                r.title, r.body,
                [this, r](std::string_view token) {
                    tokens.emplace_back(token);
                    commands::notifications::activated(*app, *state, r);
                },
                close_after, icon, entry});
            if (!shown) failures.push_back(shown.error());
        }
        return failures;
    }

    // What the shell sends as the application's icon and desktop entry.
    std::string icon = "app.quillory.Quillory";
    std::string entry = "app.quillory.Quillory";
    // The activation token of each click, in order.
    std::vector<std::string> tokens;

    const std::vector<NewMail> three_in_two_accounts{
        {"a@example.com", "t1", "Ann <ann@example.com>", "Lunch <a href=\"https://evil.example/\">here</a>"},
        {"b@example.com", "t2", "Bo & Co", "<img src=\"https://tracker.example/p.gif\"> 請求書"},
        {"a@example.com", "t3", "Cy", "plain"},
    };
};

TEST_F(Notifications, ThreeMailsGiveThreeNotificationsWithEscapedBodiesForAMarkupServer) {
    test::FakeNotificationServer server({"body", "body-markup", "actions"});
    EXPECT_TRUE(show(three_in_two_accounts).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].app_name, "Quillory");
    EXPECT_EQ(calls[0].summary, "Ann <ann@example.com>") << "the title is plain text, never escaped";
    EXPECT_EQ(calls[0].body, "Lunch &lt;a href=&quot;https://evil.example/&quot;&gt;here&lt;/a&gt;");
    EXPECT_EQ(calls[1].summary, "Bo & Co");
    EXPECT_EQ(calls[1].body, "&lt;img src=&quot;https://tracker.example/p.gif&quot;&gt; 請求書");
    EXPECT_EQ(calls[2].body, "plain");
    for (const auto& c : calls) EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "開く"}));
    // The server can match each to the application and show its icon.
    for (const auto& c : calls) {
        EXPECT_EQ(c.app_icon, "app.quillory.Quillory");
        EXPECT_EQ(c.desktop_entry, std::optional<std::string>("app.quillory.Quillory"));
    }
}

TEST_F(Notifications, AClickHandsOverTheServersActivationToken) {
    add_account("a@example.com");
    test::FakeNotificationServer server({"body", "actions"});
    EXPECT_TRUE(show({three_in_two_accounts[0], three_in_two_accounts[2]}).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 2u);
    // A server of version 1.2 sends the token first; an older one none.
    server.invoke_action(calls[0].id, "default", "xdg-token-1_TIME4242");
    ASSERT_TRUE(test::pump_until([&] { return tokens.size() == 1; }));
    server.invoke_action(calls[1].id, "default");
    ASSERT_TRUE(test::pump_until([&] { return tokens.size() == 2; }));
    EXPECT_EQ(tokens, (std::vector<std::string>{"xdg-token-1_TIME4242", ""}));
    EXPECT_EQ(app->show_main_calls(), 2);
}

TEST_F(Notifications, WithoutAnIdentityNoHintIsSent) {
    icon.clear();
    entry.clear();
    test::FakeNotificationServer server({"body", "actions"});
    EXPECT_TRUE(show({three_in_two_accounts[0]}).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_icon, "");
}

TEST_F(Notifications, APlainServerGetsTheTextAsItIsAndNoActionItCannotShow) {
    test::FakeNotificationServer server({"body"});
    EXPECT_TRUE(show(three_in_two_accounts).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].body, "<img src=\"https://tracker.example/p.gif\"> 請求書");
    for (const auto& c : calls) EXPECT_TRUE(c.actions.empty());
}

TEST_F(Notifications, FourMailsGiveOneSummaryWhoseClickOpensTheFirstAccount) {
    add_account("a@example.com");
    test::FakeNotificationServer server({"body", "actions"});
    auto mail = three_in_two_accounts;
    mail.push_back({"b@example.com", "t4", "Di", "four"});
    EXPECT_TRUE(show(mail).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Quillory");
    EXPECT_EQ(calls[0].body, "4 件の新着メール");
    server.invoke_action(calls[0].id, "default");
    ASSERT_TRUE(test::pump_until([&] { return !app->events().empty(); }));
    EXPECT_EQ(app->show_main_calls(), 1);
    EXPECT_EQ(app->events().at(0).event, "notification-activated");
    EXPECT_EQ(app->events().at(0).payload, R"({"account":"a@example.com","threadId":""})");
}

TEST_F(Notifications, EachClickOpensItsOwnThreadAndAGoneAccountNothing) {
    add_account("a@example.com");
    add_account("b@example.com");
    test::FakeNotificationServer server({"body", "actions"});
    EXPECT_TRUE(show(three_in_two_accounts).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 3u);

    server.invoke_action(calls[2].id, "default");
    ASSERT_TRUE(test::pump_until([&] { return app->events().size() == 1; }));
    server.invoke_action(calls[1].id, "default");
    ASSERT_TRUE(test::pump_until([&] { return app->events().size() == 2; }));
    EXPECT_EQ(app->events().at(0).payload, R"({"account":"a@example.com","threadId":"t3"})");
    EXPECT_EQ(app->events().at(1).payload, R"({"account":"b@example.com","threadId":"t2"})");
    EXPECT_EQ(app->show_main_calls(), 2);

    // Another action than the click itself does nothing; so does a click
    // after the account was removed. The server's signals arrive in order,
    // so once a later click is seen the ones before it were handled.
    server.invoke_action(calls[0].id, "snooze");
    exec("DELETE FROM accounts WHERE id = 'a@example.com'");
    server.invoke_action(calls[0].id, "default");
    server.invoke_action(calls[1].id, "default");
    ASSERT_TRUE(test::pump_until([&] { return app->events().size() == 3; }));
    EXPECT_EQ(app->events().at(2).payload, R"({"account":"b@example.com","threadId":"t2"})");
    EXPECT_EQ(app->show_main_calls(), 3);
}

TEST_F(Notifications, AnUnansweredNotificationIsWithdrawnAtTheTimeLimit) {
    test::FakeNotificationServer server({"body", "actions"});
    EXPECT_TRUE(show({three_in_two_accounts[0], three_in_two_accounts[1]}, milliseconds(300)).empty());
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The second went away by itself first: only the first is withdrawn.
    server.close(calls[1].id, 1);
    ASSERT_TRUE(test::pump_until([&] { return !server.close_calls().empty(); }));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(server.close_calls(), std::vector<std::uint32_t>{calls[0].id});
}

TEST_F(Notifications, WithoutAServerEachNotificationFails) {
    const auto failures = show({three_in_two_accounts[0], three_in_two_accounts[1]});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "no notification server answers");
}

}  // namespace
