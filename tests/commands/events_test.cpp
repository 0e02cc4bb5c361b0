// The page's unrequested events, the menu and tray routing, the badge's
// unread total and the notification requests, on the recording handle and
// a real store.
#include <gtest/gtest.h>

#include "commands/events.h"
#include "commands/events_internal.h"
#include "commands/notifications.h"
#include "commands/notifications_internal.h"
#include "commands/tray.h"
#include "core/gmail/client.h"
#include "core/store/labels.h"
#include "core/store/mail_db.h"
#include "core/sync/history.h"
#include "support/commands_fixture.h"
#include "support/log_capture.h"

namespace {

using commands::EmitTarget;
using core::sync::history::NewMail;

struct Sent {
    std::string event;
    std::string payload;
    bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(const test::RecordingAppHandle& app) {
    std::vector<Sent> out;
    for (const auto& e : app.events()) out.push_back({e.event, e.payload});
    return out;
}

class Events : public test::CommandsFixture {
protected:
    Events() {
        setup.start_google = false;
        setup.oauth_client = false;
    }

    // A store with only one connection, held by the test: "exhausted".
    void use_one_connection_pool() { setup.pool = core::store::PoolOptions{.max_size = 1, .checkout_timeout = {}}; }

    std::int64_t next_attempt(std::int64_t id) {
        auto c = db();
        auto st = c->prepare("SELECT next_attempt_at FROM op_queue WHERE id = ?1");
        EXPECT_TRUE(st && st->bind(1, id) && st->one());
        return st->int_or(0, -1);
    }
    std::optional<std::string> stored_net_flag() {
        auto c = db();
        auto v = core::store::get_kv(*c, core::store::keys::kNetOffline);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
};

TEST_F(Events, MenuAndTrayRoutingTable) {
    struct Case {
        std::string id;
        std::vector<std::string> menu_commands;  // payloads of "menu-command", in order
        int shown;
        std::vector<int> exits;
    };
    const Case cases[] = {
        {"compose", {"\"compose\"", "\"compose\""}, 1, {}},
        {"sync", {"\"sync\"", "\"sync\""}, 0, {}},
        {"show", {"\"show\""}, 1, {}},
        {"quit", {}, 0, {0}},
        {"settings", {"\"settings\""}, 0, {}},
        {"replyAll", {"\"replyAll\""}, 0, {}},
        {"", {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        test::RecordingAppHandle handle(bases);
        commands::tray::on_menu_event(handle, c.id);
        std::vector<std::string> payloads;
        for (const auto& e : handle.events()) {
            EXPECT_EQ(e.event, "menu-command");
            EXPECT_EQ(e.target, EmitTarget::All);
            payloads.push_back(e.payload);
        }
        EXPECT_EQ(payloads, c.menu_commands);
        EXPECT_EQ(handle.show_main_calls(), c.shown);
        EXPECT_EQ(handle.exit_requests(), c.exits);
    }
}

TEST_F(Events, BadgeIsTheInboxUnreadTotalOverAllAccounts) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> inbox_unread;  // one account each
        std::optional<std::int64_t> badge;
    };
    const Case cases[] = {
        {"no accounts", {}, std::nullopt},
        {"zero", {0}, std::nullopt},
        {"negative", {-2}, std::nullopt},
        {"three", {3}, 3},
        {"two accounts", {2, 5}, 7},
        {"a negative count is zero", {-4, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM labels; DELETE FROM accounts;");
        for (std::size_t i = 0; i < c.inbox_unread.size(); ++i) {
            const std::string account = "a" + std::to_string(i) + "@example.com";
            add_account(account);
            add_label(account, "INBOX", "INBOX", "system", c.inbox_unread[i]);
            add_label(account, "Label_1", "other", "user", 40);  // only the inbox counts
        }
        test::RecordingAppHandle handle(bases);
        commands::tray::refresh_unread(handle, state->pool);
        EXPECT_EQ(handle.badges(), std::vector<std::optional<std::int64_t>>{c.badge});
    }
}

class EventsOnePool : public Events {
protected:
    EventsOnePool() { use_one_connection_pool(); }
};

TEST_F(EventsOnePool, ExhaustedPoolChangesNoBadgeButStillSendsTheNetworkEvent) {
    add_account("a@example.com");
    add_label("a@example.com", "INBOX", "INBOX", "system", 3);
    {
        auto held = db();
        commands::tray::refresh_unread(*app, state->pool);
        commands::events::publish_network_state(*app, *state, true);
    }
    EXPECT_TRUE(app->badges().empty());
    EXPECT_EQ(sent(*app), (std::vector<Sent>{{"net-offline", "true"}}));
    EXPECT_EQ(stored_net_flag(), std::nullopt) << "nothing stored without a connection";
}

TEST_F(Events, NetworkReportsWakeTheQueueOnlyWhenTheNetworkComesBack) {
    struct Case {
        std::optional<std::string> stored;
        bool offline;
        bool wakes;
    };
    const Case cases[] = {
        {"1", false, true},  {"1", true, false},  {"0", false, false},        {"0", true, false},
        {std::nullopt, false, false}, {std::nullopt, true, false}, {"true", false, false}, {"true", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stored " + c.stored.value_or("(none)") + ", offline " + (c.offline ? "true" : "false"));
        exec("DELETE FROM op_queue; DELETE FROM kv;");
        if (c.stored) {
            auto conn = db();
            ASSERT_TRUE(core::store::set_kv(*conn, core::store::keys::kNetOffline, *c.stored));
        }
        // One pending, one unknown, one dispatching row, all due far ahead.
        exec("INSERT INTO op_queue (id, account_id, kind, payload, created_at, dispatch_state, next_attempt_at) VALUES "
             "(1, 'a@example.com', 'trash_thread', '{}', 1, 'pending', 9000000000000),"
             "(2, 'a@example.com', 'send_mail', '{}', 1, 'unknown', 9000000000000),"
             "(3, 'a@example.com', 'trash_thread', '{}', 1, 'dispatching', 9000000000000)");
        test::RecordingAppHandle handle(bases);
        commands::events::publish_network_state(handle, *state, c.offline);

        const std::int64_t far = 9000000000000;
        EXPECT_EQ(next_attempt(1), c.wakes ? 0 : far);
        EXPECT_EQ(next_attempt(2), c.wakes ? 0 : far);
        EXPECT_EQ(next_attempt(3), far) << "a row being sent is never woken";
        EXPECT_EQ(stored_net_flag(), std::optional<std::string>(c.offline ? "1" : "0"));
        EXPECT_EQ(sent(handle), (std::vector<Sent>{{"net-offline", c.offline ? "true" : "false"}}));
        EXPECT_EQ(handle.events().at(0).target, EmitTarget::Main);
    }
}

TEST_F(Events, ThreadsChangedRefreshesTheBadgeFirstAndSendsThePeriodicRecord) {
    add_account("a@example.com");
    add_label("a@example.com", "INBOX", "INBOX", "system", 2);
    commands::events::emit_threads_changed(*app, *state, {"a@example.com", {"t1", "t\"2"}, true, false});
    commands::events::emit_threads_changed(*app, *state, {"a@example.com", {}, false, true});
    EXPECT_EQ(app->badges(), (std::vector<std::optional<std::int64_t>>{2, 2}));
    EXPECT_EQ(sent(*app),
              (std::vector<Sent>{
                  {"threads:changed",
                   R"({"account":"a@example.com","threadIds":["t1","t\"2"],"invalidateAll":true,"labelsChanged":false,"source":"periodic"})"},
                  {"threads:changed",
                   R"({"account":"a@example.com","threadIds":[],"invalidateAll":false,"labelsChanged":true,"source":"periodic"})"},
              }));
    EXPECT_EQ(app->events().at(0).target, EmitTarget::Main);
}

TEST_F(Events, OperationEventsCarryTheIdAsANumber) {
    commands::events::emit_op_completed(*app, {"a@example.com", 42});
    commands::events::emit_op_failed(*app, {"a@example.com", 9007199254740993, "送信できませんでした"});
    EXPECT_EQ(sent(*app), (std::vector<Sent>{
                              {"op-completed", R"({"account":"a@example.com","opId":42})"},
                              {"op-failed",
                               R"({"account":"a@example.com","opId":9007199254740993,"error":"送信できませんでした"})"},
                          }));
}

TEST_F(Events, FailedSendsOfWorkerEventsAreWarnedAndMenuCommandsAreNot) {
    app->fail_emit("the page is gone");
    test::LogCapture log;
    commands::events::emit_threads_changed(*app, *state, {"a@example.com", {}, false, false});
    commands::events::publish_network_state(*app, *state, false);
    commands::events::emit_op_completed(*app, {"a@example.com", 1});
    commands::events::emit_op_failed(*app, {"a@example.com", 1, "x"});
    commands::tray::on_menu_event(*app, "compose");
    commands::notifications::activated(*app, *state, {"nobody@example.com", "t", "", ""});
    // The command's variant of the network report: its own target and field.
    commands::events::publish_network_state(*app, *state, true, "larkspur_lib::commands::threads", "err");

    std::vector<std::tuple<std::string, std::string, std::string>> warned;
    for (const auto& e : log.events())
        if (e.level == logging::Level::Warn) warned.emplace_back(e.target, e.message, e.fields.at(0));
    using W = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(warned, (std::vector<W>{
                          W{"larkspur_lib", "threads:changed event", "emit_error"},
                          W{"larkspur_lib", "net-offline event", "emit_error"},
                          W{"larkspur_lib", "op-completed event", "emit_error"},
                          W{"larkspur_lib", "op-failed event", "emit_error"},
                          W{"larkspur_lib::commands::threads", "net-offline event", "err"},
                      }));
    EXPECT_EQ(app->show_main_calls(), 1) << "the tray's compose still shows the window";
}

TEST(NotificationRequests, OneEachUpToThreeThenOneSummary) {
    std::vector<NewMail> mail;
    for (int i = 0; i < 5; ++i)
        mail.push_back({i % 2 ? "b@example.com" : "a@example.com", "t" + std::to_string(i), "送信者 " + std::to_string(i),
                        "件名 " + std::to_string(i)});
    using R = commands::NotificationRequest;
    auto first = [&](std::size_t n) { return std::vector<NewMail>(mail.begin(), mail.begin() + static_cast<long>(n)); };

    EXPECT_TRUE(commands::notifications::requests_for({}).empty());
    EXPECT_EQ(commands::notifications::requests_for(first(1)),
              (std::vector<R>{{"a@example.com", "t0", "送信者 0", "件名 0"}}));
    EXPECT_EQ(commands::notifications::requests_for(first(3)),
              (std::vector<R>{{"a@example.com", "t0", "送信者 0", "件名 0"},
                              {"b@example.com", "t1", "送信者 1", "件名 1"},
                              {"a@example.com", "t2", "送信者 2", "件名 2"}}));
    EXPECT_EQ(commands::notifications::requests_for(first(4)),
              (std::vector<R>{{"a@example.com", "", "Quillory", "4 件の新着メール"}}));
    auto summary = first(5);
    std::swap(summary[0], summary[1]);  // the first mail's account, whichever it is
    EXPECT_EQ(commands::notifications::requests_for(summary),
              (std::vector<R>{{"b@example.com", "", "Quillory", "5 件の新着メール"}}));
}

TEST_F(Events, ShowHandsEachRequestToTheDesktop) {
    commands::notifications::show(*app, {});
    EXPECT_TRUE(app->notifications().empty());
    commands::notifications::show(*app, {{"a@example.com", "t1", "Ann", "<b>Hi</b>"}, {"b@example.com", "t2", "Bo", ""}});
    EXPECT_EQ(app->notifications(), (std::vector<commands::NotificationRequest>{
                                        {"a@example.com", "t1", "Ann", "<b>Hi</b>"}, {"b@example.com", "t2", "Bo", ""}}));
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Events, AClickOpensItsAccountAndThreadOnlyWhileTheAccountExists) {
    add_account("a@example.com");
    commands::notifications::activated(*app, *state, {"a@example.com", "t\"1", "Ann", "Hi"});
    commands::notifications::activated(*app, *state, {"a@example.com", "", "Quillory", "4 件の新着メール"});
    commands::notifications::activated(*app, *state, {"gone@example.com", "t2", "Bo", "Hi"});
    EXPECT_EQ(app->show_main_calls(), 2);
    EXPECT_EQ(sent(*app), (std::vector<Sent>{
                              {"notification-activated", R"({"account":"a@example.com","threadId":"t\"1"})"},
                              {"notification-activated", R"({"account":"a@example.com","threadId":""})"},
                          }));
    for (const auto& e : app->events()) EXPECT_EQ(e.target, EmitTarget::Main);
}

TEST_F(EventsOnePool, AClickWithoutAConnectionDoesNothing) {
    add_account("a@example.com");
    {
        auto held = db();
        commands::notifications::activated(*app, *state, {"a@example.com", "t1", "Ann", "Hi"});
    }
    EXPECT_EQ(app->show_main_calls(), 0);
    EXPECT_TRUE(app->events().empty());
}

// ---- from new mail at Gmail to the page opening its thread ----

class NewMailFlow : public test::CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        if (HasFatalFailure()) return;
        clock.set_auto_advance(true);  // limiter waits take no real time
        sign_in(kAccount);
    }
    core::gmail::client::GmailClient client() {
        auto session = state->session(kAccount);
        EXPECT_TRUE(session) << session.error().text();
        return core::gmail::client::GmailClient(state->http, std::move(*session), state->gmail_options());
    }
    core::sync::history::Result<core::sync::history::AccountSyncOutcome> sync() {
        return core::sync::history::sync_account(client(), state->pool, kAccount, state->clock);
    }
    // The label definitions and counts reloaded, as the workers do after a
    // synchronisation (the incremental step stores no counts); whether
    // anything changed.
    bool refresh_labels() {
        auto labels = client().list_labels_with_counts();
        EXPECT_TRUE(labels) << labels.error().text();
        if (!labels) return false;
        auto changed = core::store::labels::refresh_label_definitions(*db(), kAccount, *labels);
        EXPECT_TRUE(changed) << changed.error().text();
        return changed && *changed;
    }
    std::string deliver(const std::string& from, const std::string& subject) {
        return google.gmail().add_message(kAccount, "From: " + from + "\r\nTo: " + kAccount + "\r\nSubject: " +
                                                        subject + "\r\nMessage-ID: <" + subject +
                                                        "@example.org>\r\nContent-Type: text/plain\r\n\r\nHi\r\n");
    }
    const std::string kAccount = "a@example.com";
};

TEST_F(NewMailFlow, AnIncrementalSyncAnnouncesTheMailAndTheClickOpensItsThread) {
    (void)deliver("Old <old@example.org>", "old");
    auto first = sync();  // the first synchronisation announces nothing
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(std::holds_alternative<core::sync::history::Changes>(*first));
    EXPECT_TRUE(std::get<core::sync::history::Changes>(*first).new_mail.empty());

    (void)deliver("Friend <friend@example.org>", "Lunch?");
    auto step = sync();
    ASSERT_TRUE(step) << step.error().text();
    ASSERT_TRUE(std::holds_alternative<core::sync::history::Changes>(*step));
    auto& changes = std::get<core::sync::history::Changes>(*step);
    ASSERT_EQ(changes.new_mail.size(), 1u);
    const std::string thread = changes.new_mail[0].thread_id;
    EXPECT_EQ(changes.thread_ids, std::vector<std::string>{thread});

    // What a worker does with the outcome: the labels reloaded, the change
    // to the page (badge first), then the announcement.
    EXPECT_TRUE(refresh_labels());  // the inbox's counts moved
    commands::events::emit_threads_changed(*app, *state, {kAccount, changes.thread_ids, changes.invalidate_all, true});
    commands::notifications::show(*app, changes.new_mail);
    EXPECT_EQ(app->badges(), (std::vector<std::optional<std::int64_t>>{2}));
    const auto shown = app->notifications();
    ASSERT_EQ(shown, (std::vector<commands::NotificationRequest>{
                         {kAccount, thread, "Friend <friend@example.org>", "Lunch?"}}));

    commands::notifications::activated(*app, *state, shown[0]);
    EXPECT_EQ(app->show_main_calls(), 1);
    EXPECT_EQ(sent(*app), (std::vector<Sent>{
                              {"threads:changed", R"({"account":"a@example.com","threadIds":[")" + thread +
                                                      R"("],"invalidateAll":false,"labelsChanged":true,"source":"periodic"})"},
                              {"notification-activated", R"({"account":"a@example.com","threadId":")" + thread + R"("})"},
                          }));
}

}  // namespace
