// End to end against the fake Google service: a user signs in through the
// browser, the first synchronisation runs under the account's lock, and the
// inbox is paged to its end; every inbox thread is then stored exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/auth/pkce.h"
#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/store/mail_db.h"
#include "core/store/store_db.h"
#include "core/store/threads.h"
#include "core/sync/coordinator.h"
#include "core/sync/history.h"
#include "core/sync/initial.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/test_mail.h"

namespace {

using namespace std::chrono_literals;
using core::store::testing::must;
namespace initial = core::sync::initial;

// The fake Google service with an account signed in through the browser,
// and a Gmail client over its session on a store of its own.
struct SignedIn {
    std::string account;
    test::FakeClock clock;
    test::fake_google::FakeGoogle google;
    test::fake_google::FakeApisHost apis{google};
    test::TempDir dir;
    std::optional<core::store::ConnectionPool> pool;
    std::optional<core::gmail::client::GmailClient> client;
    std::string email;  // as the sign-in answered it

    explicit SignedIn(std::string who) : account(std::move(who)) {
        clock.set_auto_advance(true);
        google.set_signin_account(account);
    }

    // Starts the fake and signs in (call under ASSERT_NO_FATAL_FAILURE).
    void sign_in() {
        ASSERT_TRUE(google.start());
        ASSERT_TRUE(apis.start());
        auto http = core::http::Client::create(core::http::ClientOptions{.timeout = 90s, .connect_timeout = 90s}).value();
        test::TestBrowser browser;
        const auto tokens = core::auth::login(google.auth_config(), *http, browser.opener());
        ASSERT_TRUE(tokens) << tokens.error().text();
        email = tokens->email;
        pool.emplace(must(core::store::open_pool(dir / "mail.db")));
        auto session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::with_quota_store(
            core::auth::AccountSession::from_tokens(*tokens, http, google.auth_config(), clock), *pool));
        core::gmail::client::ClientOptions options;
        options.clock = &clock;
        options.gmail_host = google.base_url();
        options.batch_host = apis.base_url();
        client.emplace(http, session, options);
    }
};

TEST(SignInAndSync, EveryInboxThreadIsStoredOnce) {
    SignedIn s("alice@example.com");
    const std::string& account = s.account;
    auto& gmail = s.google.gmail();
    gmail.generate(account, 137, 2);
    std::set<std::string> inbox;
    for (const auto& id : gmail.thread_ids(account)) inbox.insert(id);
    const auto archived = gmail.add_message(account, "From: a@example.org\r\nSubject: old\r\n\r\nold\r\n", {"Label_1"});
    ASSERT_NO_FATAL_FAILURE(s.sign_in());
    ASSERT_EQ(s.email, account);
    const auto& client = *s.client;
    auto& pool = *s.pool;
    auto& clock = s.clock;

    core::sync::coordinator::AccountSyncCoordinator coordinator;
    {
        auto guard = coordinator.lock(s.email);
        ASSERT_TRUE(guard);
        const auto first = initial::sync_initial(client, pool, account, clock);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(*first, 50u);
    }
    std::size_t pages = 0;
    while (true) {
        auto guard = coordinator.lock(account);
        const auto added = initial::fetch_more(client, pool, account, "INBOX", false, clock);
        ASSERT_TRUE(added) << added.error().text();
        if (*added == 0) break;
        ASSERT_LT(++pages, 10u) << "the inbox never ends";
    }
    EXPECT_EQ(pages, 2u);  // 50 + 50 + 37

    auto conn = must(pool.get());
    auto st = must(conn->prepare("SELECT thread_id FROM thread_labels WHERE account_id = ?1 AND label_id = 'INBOX'"));
    must(st.bind(1, account));
    std::vector<std::string> stored;
    while (must(st.step())) stored.push_back(st.text_or(0));
    EXPECT_EQ(stored.size(), inbox.size());
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), inbox);
    auto count = [&](std::string_view sql) {
        auto q = must(conn->prepare(sql));
        must(q.bind(1, account));
        EXPECT_TRUE(must(q.step()));
        return q.int_or(0, -1);
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE account_id = ?1"), 137);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = ?1"), 274);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_retry_threads WHERE account_id = ?1"), 0);
    EXPECT_EQ(count("SELECT history_id FROM accounts WHERE id = ?1"), static_cast<std::int64_t>(gmail.history_id(account)));

    // Each inbox thread was asked for once; the archived one never.
    std::map<std::string, int> asked;
    for (const auto& r : gmail.requests())
        if (r.operation == "threads.get") ++asked[r.segments.at(1)];
    EXPECT_EQ(asked.size(), inbox.size());
    for (const auto& [id, n] : asked) EXPECT_EQ(n, 1) << id;
    EXPECT_FALSE(asked.contains(archived));
    for (const auto& r : gmail.refusals())
        ADD_FAILURE() << "Gmail would refuse " << r.method << " " << r.raw_path << ": " << r.refusal;
}

// A thread trashed at Gmail is moved out of the inbox (untrash moves it
// back); after the next synchronisation the inbox no longer lists it, and
// the trash does, even where Gmail keeps INBOX beside TRASH.
TEST(SignInAndSync, ATrashedThreadStaysOutOfTheInbox) {
    SignedIn s("alice@example.com");
    const std::string& account = s.account;
    auto& gmail = s.google.gmail();
    gmail.generate(account, 3, 2);
    const auto threads = gmail.thread_ids(account);
    ASSERT_EQ(threads.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(s.sign_in());
    const auto& client = *s.client;
    auto& pool = *s.pool;
    auto& clock = s.clock;
    ASSERT_TRUE(core::sync::history::sync_account(client, pool, account, clock));

    auto listed = [&](std::string_view label) {
        auto conn = must(pool.get());
        std::set<std::string> ids;
        for (const auto& t : must(core::store::threads::list_threads(*conn, account, label, std::nullopt, 50)))
            ids.insert(t.id);
        return ids;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(listed("INBOX"), S(threads.begin(), threads.end()));

    ASSERT_TRUE(client.trash_thread(threads[0]));
    for (const auto& id : gmail.message_ids(account)) {
        const auto labels = *gmail.message_labels(account, id);
        const bool trashed = std::find(labels.begin(), labels.end(), "TRASH") != labels.end();
        EXPECT_EQ(std::find(labels.begin(), labels.end(), "INBOX") == labels.end(), trashed) << id;
    }
    // Gmail's labels may also keep INBOX beside TRASH: the second thread's
    // messages are given both.
    for (const auto& id : gmail.message_ids(account))
        if (client.get_message(id, core::gmail::client::MessageFormat::Minimal)->thread_id == threads[1])
            gmail.relabel_message(account, id, {"TRASH"}, {});
    ASSERT_TRUE(core::sync::history::sync_account(client, pool, account, clock));
    EXPECT_EQ(listed("INBOX"), (S{threads[2]}));
    EXPECT_EQ(listed("TRASH"), (S{threads[0], threads[1]}));

    ASSERT_TRUE(client.untrash_thread(threads[0]));
    ASSERT_TRUE(core::sync::history::sync_account(client, pool, account, clock));
    EXPECT_EQ(listed("INBOX"), (S{threads[0], threads[2]}));
    EXPECT_EQ(listed("TRASH"), (S{threads[1]}));
}

// The fake's state written by one run and read by the next: the same
// messages, labels, attachment ids and history, and the refresh token
// issued by the first still signs in at the second.
TEST(SignInAndSync, TheFakesStateCarriesOverToTheNextRun) {
    const std::string account = "alice@example.com";
    test::fake_google::FakeGoogle first;
    first.set_signin_account(account);
    first.gmail().generate(account, 4, 2);
    const auto label = first.gmail().add_label(account, "仕事");
    first.gmail().add_message(account, test::html_mail("<p>地図</p><img src=\"cid:map@x\">",
                                                        {{"map.png", "image/png", test::pixel_png(), "map@x"},
                                                         {"報告書.pdf", "application/pdf", "%PDF-1.4", ""}}), {"INBOX", label});
    const std::string token = first.issue_refresh_token(account);
    const auto saved = first.gmail().state(account);

    test::fake_google::FakeGoogle second;
    ASSERT_TRUE(second.gmail().restore(account, nlohmann::json::parse(saved.dump())));
    second.accept_refresh_token(token, account);
    EXPECT_EQ(second.gmail().state(account), saved);
    EXPECT_EQ(second.gmail().message_ids(account), first.gmail().message_ids(account));
    EXPECT_EQ(second.gmail().history_id(account), first.gmail().history_id(account));
    for (const auto& id : first.gmail().message_ids(account)) {
        EXPECT_EQ(second.gmail().message_labels(account, id), first.gmail().message_labels(account, id));
        EXPECT_EQ(second.gmail().message_raw(account, id), first.gmail().message_raw(account, id));
    }
    EXPECT_EQ(second.refresh_tokens_of(account), (std::vector<std::string>{token}));
    EXPECT_NE(second.issue_refresh_token(account), token);
    EXPECT_FALSE(second.gmail().restore(account, nlohmann::json::object()));
}

}  // namespace
