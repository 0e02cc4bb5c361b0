// From a message arriving at the fake Gmail to the click on its
// notification, through the shell's handle and its desktop side on a
// private session bus (its own dbus-run-session): one pass of the active
// account's sync worker on a thread of its own, the launcher badge, the
// notification at the fake server, and the click back to the window and
// the page. The test's thread plays the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "commands/tray.h"
#include "core/sync/workers.h"
#include "core/sync/workers_internal.h"
#include "fake_notifications.h"
#include "platform/autostart.h"
#include "platform/launcher_badge.h"
#include "shell/app.h"
#include "shell/desktop_alerts.h"
#include "shell/gtk_app_handle.h"
#include "shell/workers.h"
#include "shell/workers_internal.h"
#include "support/commands_fixture.h"

namespace {

struct Delivered {
    std::string event;
    std::string payload;
    bool operator==(const Delivered&) const = default;
};

class NewMailOnTheDesktop : public test::CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        if (HasFatalFailure()) return;
        // Held for the whole test, as the application's loop holds it: work
        // posted from the worker waits for this thread instead of running
        // on the worker.
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        acquired_ = true;
        clock.set_auto_advance(true);  // the Gmail client's pacing takes no real time
        sign_in(kAccount);
        const auto on_main = [main = std::this_thread::get_id()] {
            EXPECT_EQ(std::this_thread::get_id(), main) << "a hook ran off the main thread";
        };
        desktop = std::make_shared<shell::GtkAppHandle>(
            commands::AppDirectories(bases),
            shell::GtkAppHooks{
                [this, on_main](std::string event, std::string payload) {
                    on_main();
                    delivered.push_back({std::move(event), std::move(payload)});
                },
                [this, on_main] {
                    on_main();
                    ++show_main_calls;
                    shown_with_token = shell::desktop_alerts::take_activation_token();
                },
                [](int) {},
                [this, on_main](std::optional<std::int64_t> count) {
                    on_main();
                    shell::desktop_alerts::set_badge(shell::kApplicationId, window_exists, count);
                },
                [this, on_main](commands::NotificationRequest request) {
                    on_main();
                    shell::desktop_alerts::notify(
                        *desktop, state, std::move(request), std::chrono::hours(1),
                        shell::desktop_alerts::AppIdentity{std::string(shell::kApplicationId),
                                                           std::string(shell::kApplicationId)});
                },
                {},
                {},
                {}},
            platform::autostart::XdgAutostart(platform::autostart::Options{
                root / "config/autostart", std::string(platform::autostart::kDemoEntryName),
                std::string(platform::autostart::kDemoDisplayName),
                [] { return std::expected<std::filesystem::path, std::string>("/nonexistent/quillory"); }}));
    }

    void TearDown() override {
        // Posted work still queued runs before the handle goes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        desktop.reset();
        if (acquired_) g_main_context_release(nullptr);
        CommandsFixture::TearDown();
    }

    // What the active account's sync worker does once: the scheduled
    // synchronisation, then its result published; the main loop turns
    // meanwhile and until the work it posted has run.
    void sync_pass() {
        const auto ctx = shell::worker_context(desktop, state);
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            auto result = core::sync::workers::run_active_scheduled_sync(ctx);
            EXPECT_TRUE(result) << result.error().text();
            if (result) (void)core::sync::workers::publish_scheduled_sync_result(ctx, std::move(*result));
            done = true;
        });
        ASSERT_TRUE(test::pump_until([&] { return done.load(); }));
        worker.join();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // The badge updates seen so far: a marker sent now on the same
    // connection arrives after every earlier one.
    std::vector<test::LauncherUpdate> badges_so_far() {
        const std::string marker = platform::launcher_badge::app_uri("marker");
        const auto markers = [&] {
            const auto& all = listener->updates();
            return std::count_if(all.begin(), all.end(), [&](const auto& u) { return u.uri == marker; });
        };
        const auto sent = markers() + 1;
        platform::launcher_badge::set_count(marker, std::nullopt);
        EXPECT_TRUE(test::pump_until([&] { return markers() == sent; }));
        std::vector<test::LauncherUpdate> badges;
        for (const auto& u : listener->updates())
            if (u.uri != marker) badges.push_back(u);
        return badges;
    }

    std::string deliver(const std::string& from, const std::string& subject) {
        return google.gmail().add_message(kAccount, "From: " + from + "\r\nTo: " + kAccount + "\r\nSubject: " +
                                                        subject + "\r\nMessage-ID: <" + std::to_string(++sent_) +
                                                        "@example.org>\r\nContent-Type: text/plain\r\n\r\nHi\r\n");
    }

    const std::string kAccount = "a@example.com";
    const std::string kUri = platform::launcher_badge::app_uri(shell::kApplicationId);
    std::unique_ptr<test::LauncherEntryListener> listener = std::make_unique<test::LauncherEntryListener>();
    std::shared_ptr<shell::GtkAppHandle> desktop;
    std::vector<Delivered> delivered;
    int show_main_calls = 0;
    std::string shown_with_token;
    bool window_exists = true;

private:
    bool acquired_ = false;
    int sent_ = 0;
};

TEST_F(NewMailOnTheDesktop, ANewMessageIsNotifiedCountedAndItsClickOpensItsThread) {
    test::FakeNotificationServer server({"body", "body-markup", "actions"});
    (void)deliver("Old <old@example.org>", "old");
    sync_pass();  // the first synchronisation announces nothing
    EXPECT_TRUE(server.notify_calls().empty());
    const auto first = badges_so_far();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().count, 1);

    const auto old_threads = google.gmail().thread_ids(kAccount);
    (void)deliver("Friend <friend@example.org>", "Lunch & a <b>walk</b>?");
    sync_pass();
    const auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Quillory");
    EXPECT_EQ(calls[0].summary, "Friend <friend@example.org>");
    EXPECT_EQ(calls[0].body, "Lunch &amp; a &lt;b&gt;walk&lt;/b&gt;?");
    EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "開く"}));
    EXPECT_EQ(calls[0].app_icon, "app.quillory.Quillory");
    EXPECT_EQ(calls[0].desktop_entry, std::optional<std::string>("app.quillory.Quillory"));

    // The pass refreshes the badge after each change it reports and after
    // the new mail; the counts are reloaded within the pass, so the last
    // refresh shows both messages unread.
    const auto all = badges_so_far();
    ASSERT_GT(all.size(), first.size());
    for (auto u = all.begin() + static_cast<std::ptrdiff_t>(first.size()); u != all.end(); ++u) {
        EXPECT_EQ(u->uri, kUri);
        EXPECT_TRUE(u->visible);
    }
    EXPECT_EQ(all.back().count, 2);

    std::string thread;
    for (const auto& t : google.gmail().thread_ids(kAccount))
        if (std::find(old_threads.begin(), old_threads.end(), t) == old_threads.end()) thread = t;
    ASSERT_FALSE(thread.empty());
    const auto before_click = delivered.size();
    EXPECT_EQ(show_main_calls, 0);
    server.invoke_action(calls[0].id, "default", "xdg-token-7");
    ASSERT_TRUE(test::pump_until([&] { return delivered.size() > before_click; }));
    EXPECT_EQ(show_main_calls, 1);
    // The window is presented with the click's token, and only once.
    EXPECT_EQ(shown_with_token, "xdg-token-7");
    EXPECT_EQ(shell::desktop_alerts::take_activation_token(), "");
    EXPECT_EQ(std::vector<Delivered>(delivered.begin() + static_cast<std::ptrdiff_t>(before_click), delivered.end()),
              (std::vector<Delivered>{{"notification-activated",
                                       R"({"account":"a@example.com","threadId":")" + thread + R"("})"}}));
}

TEST_F(NewMailOnTheDesktop, WithoutTheWindowTheBadgeIsLeftAsItWas) {
    add_label(kAccount, "INBOX", "INBOX", "system", 3);
    window_exists = false;
    commands::tray::refresh_unread(*desktop, state->pool);
    EXPECT_TRUE(badges_so_far().empty());
    window_exists = true;
    commands::tray::refresh_unread(*desktop, state->pool);
    const auto seen = badges_so_far();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].uri, kUri);
    EXPECT_EQ(seen[0].count, 3);
    EXPECT_TRUE(seen[0].visible);
}

}  // namespace
