// The account commands against the fake Google service and the real
// keyring: sign-in through the recording handle's browser (success, every
// way it can fail, the time-out on the fake clock, registration and task
// failures, a failing first synchronisation), removal with its warning table
// and the active account moving on, choosing the active account and the
// account list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <chrono>
#include <thread>

#include "commands/auth.h"
#include "commands/sentences.h"
#include "core/auth/account_lifecycle.h"
#include "core/auth/error.h"
#include "core/auth/keychain.h"
#include "core/gmail/client.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/storage.h"
#include "core/sync/coordinator.h"
#include "core/sync/initial.h"
#include "support/commands_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_browser.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace auth_texts = commands::sentences::auth;
namespace texts = commands::auth::texts;
using core::auth::AuthError;

// Addresses of this process only: the keyring is shared by the tests that
// run side by side.
std::string address(std::string_view name) {
    return std::string(name) + "-" + std::to_string(::getpid()) + "@example.com";
}

// The real keyring, with switchable failures and a hook that sees each
// deletion before it runs.
class FaultyKeyring final : public core::auth::keychain::TokenStore {
public:
    std::atomic<bool> fail_save{false};
    std::atomic<bool> fail_remove{false};
    std::function<void()> before_remove;

    std::expected<void, AuthError> save(std::string_view account, std::string_view secret) override {
        if (fail_save) return std::unexpected(AuthError::keychain_unavailable());
        return real_.save(account, secret);
    }
    std::expected<std::optional<std::string>, AuthError> load(std::string_view account) override {
        return real_.load(account);
    }
    std::expected<void, AuthError> remove(std::string_view account) override {
        if (before_remove) before_remove();
        if (fail_remove) return std::unexpected(AuthError::keychain_unavailable());
        return real_.remove(account);
    }
    // What the keyring itself holds.
    std::optional<std::string> item(std::string_view account) { return real_.load(account).value_or(std::nullopt); }
    void forget(std::string_view account) { (void)real_.remove(account); }

private:
    core::auth::keychain::KeychainStore real_;
};

class AccountCommands : public test::CommandsFixture {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0')
            GTEST_SKIP() << "no Secret Service reachable: DBUS_SESSION_BUS_ADDRESS is unset (scripts/test.sh starts one)";
        test::CommandsFixture::SetUp();
        if (HasFatalFailure()) return;
        // The same state, on the real keyring.
        runtime.reset();
        state.reset();
        auto built = build_state([this](state::InitOptions& o) { o.token_store = keyring; });
        ASSERT_TRUE(built) << built.error();
        state = std::move(*built);
        runtime = std::make_unique<commands::Runtime>(*app);
        if (setup.manage_state) runtime->manage(state);
        // Request pacing and back-off of the synchronisations take no real time.
        clock.set_auto_advance(true);
        app->set_browser([this](const std::string& url) {
            if (on_browser) on_browser();
            (void)browser.opener()(url);
        });
    }
    void TearDown() override {
        test::CommandsFixture::TearDown();
        for (const auto& a : used) keyring->forget(a);
    }
    // The address the fake signs in next; its keyring item goes at the end.
    std::string signing_in(std::string_view name) {
        std::string a = address(name);
        google.set_signin_account(a);
        used.push_back(a);
        return a;
    }
    std::optional<std::string> marker(const std::string& account) {
        return core::store::get_kv(*db(), core::store::keys::auth_delete_pending(account)).value_or(std::nullopt);
    }
    std::optional<std::string> reclaim_marker() {
        return core::store::get_kv(*db(), core::store::keys::kReclaimPending).value_or(std::nullopt);
    }
    std::int64_t count(const std::string& sql, const std::string& account) {
        auto st = db()->prepare(sql);
        EXPECT_TRUE(st && st->bind(1, account) && st->step().value_or(false));
        return st->int64(0).value_or(-1);
    }
    std::string accounts() { return call("auth_list_accounts").envelope(); }

    std::shared_ptr<FaultyKeyring> keyring = std::make_shared<FaultyKeyring>();
    test::TestBrowser browser;
    std::function<void()> on_browser;
    std::vector<std::string> used;
};

// ---- auth_start ----

TEST_F(AccountCommands, SignInRegistersStoresTheTokenMakesASessionAndSyncs) {
    add_account("0-first@example.com", true);
    const std::string a = signing_in("alice");
    google.gmail().generate(a, 3, 1);
    test::LogCapture log;
    auto reply = call("auth_start");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.dump(), json({{"email", a}, {"warning", nullptr}, {"warningKind", nullptr}}).dump());
    // The row is the only active one, the keyring holds the fake's refresh token.
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1 AND is_active = 1", a), 1);
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id <> ?1 AND is_active = 1", a), 0);
    EXPECT_EQ(keyring->item(a), google.refresh_tokens_of(a).at(0));
    auto session = state->session(a);
    ASSERT_TRUE(session) << session.error().text();
    // The first synchronisation ran: the inbox is in the store.
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 3);
    EXPECT_EQ(app->opened_urls().size(), 1u);
    EXPECT_TRUE(app->opened_urls()[0].starts_with(google.auth_config().auth_url));
    EXPECT_EQ(log.count("opening system browser for google oauth"), 1u);
    EXPECT_EQ(log.count("oauth tokens received"), 1u);
    for (const auto& r : google.refusals()) ADD_FAILURE() << r.path << ": " << r.refusal;
}

TEST_F(AccountCommands, SignInFailuresAnswerTheirTextsAndStoreNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"browser refuses", [&] { app->fail_open("no handler for https"); }, std::string(auth_texts::kBrowserOpen)},
        {"user denies", [&] { google.set_deny_consent(true); }, std::string(auth_texts::kCancelled)},
        {"wrong state", [&] { browser.tamper = [](std::string& l) { l.insert(l.find("state=") + 6, "X"); }; },
         std::string(core::auth::texts::kCsrf)},
        {"no refresh token", [&] { google.set_issue_refresh_token(false); },
         std::string(auth_texts::kMissingRefreshToken)},
        {"sign-in task fails", [&] { runtime->blocking().fail_tasks_for_testing("join error: cancelled"); },
         "oauth: join error: cancelled"},
        {"keyring refuses the token", [&] { keyring->fail_save = true; },
         std::string(commands::sentences::lifecycle::kAuth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = signing_in("bob");
        c.arrange();
        EXPECT_EQ(call("auth_start").error, c.error);
        EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1", a), 0);
        EXPECT_EQ(keyring->item(a), std::nullopt);
        EXPECT_FALSE(state->session(a));
        // Back to normal for the next case.
        app->fail_open(std::nullopt);
        google.set_deny_consent(false);
        google.set_issue_refresh_token(true);
        browser.tamper = [](std::string&) {};
        runtime->blocking().fail_tasks_for_testing(std::nullopt);
        keyring->fail_save = false;
    }
}

TEST_F(AccountCommands, RegistrationTaskFailingAnswersItsText) {
    const std::string a = signing_in("carol");
    // The sign-in task is already running when the browser opens: only the
    // registration after it fails.
    on_browser = [&] { runtime->blocking().fail_tasks_for_testing("join error: panicked"); };
    EXPECT_EQ(call("auth_start").error, texts::kRegisterTaskFailed);
    EXPECT_FALSE(state->session(a));
}

TEST_F(AccountCommands, SignInLeftUnansweredTimesOutAfterFiveMinutes) {
    signing_in("dave");
    browser.follow = false;
    auto [responder, pending] = this->responder();
    ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{"auth_start", json::object(), std::move(responder)}));
    // The receiver reads the fake clock between short polls; move it on
    // until the wait gives up (a real bound keeps a fault from hanging).
    (void)test::eventually([&] { return answered(pending); }, {.between = [&] {
                               clock.advance(20s);
                               std::this_thread::sleep_for(2ms);
                           }});
    EXPECT_EQ(wait(pending, 0ms).error, auth_texts::kTimeout);  // answered, or the bound passed
}

class AccountCommandsNoClient : public AccountCommands {
protected:
    AccountCommandsNoClient() { setup.oauth_client = false; }
};

TEST_F(AccountCommandsNoClient, WithoutAnOAuthClientNothingOpens) {
    EXPECT_EQ(call("auth_start").error, auth_texts::kMissingClientId);
    EXPECT_TRUE(app->opened_urls().empty());
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(AccountCommands, AFailingFirstSyncStillSignsInWithAWarning) {
    const std::string a = signing_in("erin");
    // Offline as far as Gmail goes: every request loses its connection.
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::DropBeforeApply, -1));
    test::LogCapture log;
    auto reply = call("auth_start");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.at("email"), a);
    const std::string warning = reply.value.at("warning").get<std::string>();
    EXPECT_TRUE(warning.starts_with(std::string(texts::kFirstSyncFailedPrefix) + "transport: ")) << warning;
    // Its kind beside it, after the keys the answer always had.
    EXPECT_EQ(reply.value.at("warningKind"), "offline");
    std::vector<std::string> keys;
    for (const auto& [key, _] : reply.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "warning", "warningKind"}));
    EXPECT_EQ(log.count("initial sync after login failed"), 1u);
    EXPECT_TRUE(state->session(a));
    EXPECT_TRUE(keyring->item(a));
}

// ---- signing in again ----

// An account signed in before keeps its history id: signing in again applies
// what changed on Gmail meanwhile, also to threads beyond the inbox's first
// page (a new first page would have stored the current id over the old one
// and lost those changes), and an expired history brings the full
// re-synchronisation.
class SignInAgain : public AccountCommands {
protected:
    std::string text(const std::string& sql, const std::string& account) {
        auto st = db()->prepare(sql);
        EXPECT_TRUE(st && st->bind(1, account) && st->step().value_or(false)) << sql;
        return st ? st->text(0).value_or("") : "";
    }
    // The stored thread of the fake's generated "Thread n".
    std::string thread_of(const std::string& account, int n) {
        return text("SELECT id FROM threads WHERE account_id = ?1 AND subject = 'Thread " + std::to_string(n) + "'",
                    account);
    }
    std::vector<std::string> messages_of(const std::string& account, const std::string& thread) {
        auto st = db()->prepare("SELECT id FROM messages WHERE account_id = ?1 AND thread_id = ?2 ORDER BY id");
        EXPECT_TRUE(st && st->bind(1, account) && st->bind(2, thread));
        std::vector<std::string> out;
        while (st && st->step().value_or(false)) out.push_back(st->text(0).value());
        return out;
    }
    bool labelled(const std::string& account, const std::string& thread, const std::string& label) {
        return count("SELECT count(*) FROM thread_labels WHERE account_id = ?1 AND thread_id = '" + thread +
                         "' AND label_id = '" + label + "'",
                     account) == 1;
    }
    // The rest of the inbox, page by page, as the page asks for it.
    void page_in(const std::string& account) {
        auto session = state->session(account);
        ASSERT_TRUE(session) << session.error().text();
        const core::gmail::client::GmailClient client(state->http, *session, state->gmail_options());
        for (int pages = 0; pages < 10; ++pages) {
            auto guard = state->sync_coordinator->lock(account);
            ASSERT_TRUE(guard);
            auto added = core::sync::initial::fetch_more(client, state->pool, account, "INBOX", false, clock);
            ASSERT_TRUE(added) << added.error().text();
            if (*added == 0) return;
        }
        FAIL() << "the inbox never ends";
    }
    std::int64_t history(const std::string& account) {
        return count("SELECT history_id FROM accounts WHERE id = ?1", account);
    }
};

TEST_F(SignInAgain, AppliesWhatChangedOnGmailBeyondTheFirstPage) {
    const std::string a = signing_in("lena");
    auto& gmail = google.gmail();
    gmail.generate(a, 120, 2);  // newest first: the first page holds threads 119 to 70
    ASSERT_TRUE(call("auth_start").ok);
    page_in(a);
    ASSERT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 120);
    const std::string t10 = thread_of(a, 10), t30 = thread_of(a, 30), t50 = thread_of(a, 50);
    const auto m30 = messages_of(a, t30);
    ASSERT_EQ(m30.size(), 2u);
    ASSERT_TRUE(labelled(a, t10, "INBOX"));
    const std::int64_t before = history(a);

    // Elsewhere: thread 10 archived, a message of thread 30 deleted, thread 50 read.
    for (const auto& m : messages_of(a, t10)) gmail.relabel_message(a, m, {}, {"INBOX"});
    gmail.delete_message(a, m30[0]);
    for (const auto& m : messages_of(a, t50)) gmail.relabel_message(a, m, {}, {"UNREAD"});
    gmail.clear_log();

    auto again = call("auth_start");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value.at("warning"), nullptr);
    EXPECT_EQ(gmail.count("history.list"), 1u);
    EXPECT_EQ(gmail.count("threads.list"), 0u);  // no new first page
    EXPECT_FALSE(labelled(a, t10, "INBOX"));
    EXPECT_EQ(messages_of(a, t30), std::vector<std::string>{m30[1]});
    EXPECT_EQ(count("SELECT is_unread FROM threads WHERE account_id = ?1 AND id = '" + t50 + "'", a), 0);
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 120);  // nothing else lost
    EXPECT_GT(history(a), before);
    EXPECT_EQ(history(a), static_cast<std::int64_t>(gmail.history_id(a)));
    for (const auto& r : google.refusals()) ADD_FAILURE() << r.path << ": " << r.refusal;
}

TEST_F(SignInAgain, AnExpiredHistoryBringsTheFullResynchronisation) {
    const std::string a = signing_in("mia");
    auto& gmail = google.gmail();
    gmail.generate(a, 60, 1);
    ASSERT_TRUE(call("auth_start").ok);
    page_in(a);
    ASSERT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 60);
    const std::string t5 = thread_of(a, 5);  // beyond the first page
    gmail.delete_message(a, messages_of(a, t5).at(0));
    // Gmail no longer keeps the stored id: the history answers 404.
    gmail.set_history_retained_from(a, gmail.history_id(a) + 1);
    gmail.clear_log();

    auto again = call("auth_start");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value.at("warning"), nullptr);
    EXPECT_EQ(gmail.count("history.list"), 1u);
    bool listed_everything = false;
    for (const auto& r : gmail.requests())
        if (r.operation == "threads.list")
            for (const auto& [k, v] : r.query) listed_everything |= k == "includeSpamTrash" && v == "true";
    EXPECT_TRUE(listed_everything);
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 59);
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1 AND id = '" + t5 + "'", a), 0);
    EXPECT_EQ(history(a), static_cast<std::int64_t>(gmail.history_id(a)));
    // The full re-synchronisation marks the inbox fully paged.
    EXPECT_EQ(core::store::get_kv(*db(), core::sync::initial::cursor_key(a, "INBOX")).value_or(std::nullopt), "");
}

// The sign-in's full re-synchronisation hands the account's lock over
// between its steps: a command of the account that waits for the lock (a
// thread open, a search) gets it while the sign-in still runs, before the
// run's history id is stored.
TEST_F(SignInAgain, ItsFullResynchronisationHandsTheLockOverBetweenItsSteps) {
    const std::string a = signing_in("ines");
    auto& gmail = google.gmail();
    gmail.generate(a, 60, 1);
    ASSERT_TRUE(call("auth_start").ok);
    page_in(a);
    const std::int64_t before = history(a);
    gmail.generate(a, 1, 1);  // a change the run stores with its new history id
    gmail.set_history_retained_from(a, gmail.history_id(a) + 1);

    const auto gate = state->sync_coordinator->mutex_for(a);
    std::atomic<bool> signed_in{false};
    std::atomic<bool> taken_during{false};
    std::atomic<std::int64_t> history_at_hand_over{-1};
    std::future<void> other;
    // At the run's listing, with the lock held by the sign-in, a command of
    // the account starts and is seen waiting for the lock.
    gmail.on_request("threads.list", [&](const test::fake_google::GmailRequest&) {
        if (other.valid()) return;
        other = std::async(std::launch::async, [&] {
            auto guard = state->sync_coordinator->lock(a);
            if (!guard) return;
            taken_during = !signed_in;
            auto conn = state->pool.get();
            if (conn) history_at_hand_over = core::store::accounts::history_id(**conn, a).value_or(-1).value_or(-1);
        });
        EXPECT_TRUE(test::eventually([&] { return gate->waiters() > 0; }));
        EXPECT_EQ(gate->waiters(), 1u);
    });
    auto again = call("auth_start");
    signed_in = true;
    gmail.clear_request_hooks();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value.at("warning"), nullptr);
    ASSERT_TRUE(other.valid()) << "the sign-in made no full listing";
    other.get();
    EXPECT_TRUE(taken_during) << "the waiting work got the lock only after the sign-in";
    EXPECT_EQ(history_at_hand_over, before);  // the run had not committed yet
    EXPECT_EQ(history(a), static_cast<std::int64_t>(gmail.history_id(a)));
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 61);
}

// A sign-in revoked at Google: every Gmail call fails with the token
// endpoint's invalid_grant until the same account signs in again, which
// replaces its stored token and its session and keeps its mail.
TEST_F(SignInAgain, ARevokedSignInIsMendedBySigningInAgain) {
    const std::string a = signing_in("nora");
    google.gmail().generate(a, 3, 1);
    ASSERT_TRUE(call("auth_start").ok);
    const std::string old_token = keyring->item(a).value_or("");
    ASSERT_FALSE(old_token.empty());
    google.revoke_refresh_token(old_token);
    google.expire_access_tokens();

    auto refused = call("sync_now", {{"account", a}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "auth: oauth: Server returned error response: invalid_grant: Token has been expired or revoked.");
    EXPECT_EQ(refused.kind, commands::ErrorKind::SignInAgain);  // what offers signing in again

    auto again = call("auth_start");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value.dump(), json({{"email", a}, {"warning", nullptr}, {"warningKind", nullptr}}).dump());
    const auto fresh = google.refresh_tokens_of(a);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], old_token);
    EXPECT_EQ(keyring->item(a), fresh[0]);
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1 AND is_active = 1", a), 1);
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 3);

    google.gmail().generate(a, 1, 1);  // new mail meanwhile reaches the mended account
    auto synced = call("sync_now", {{"account", a}});
    ASSERT_TRUE(synced.ok) << synced.error;
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 4);
}

// ---- auth_remove_account ----

class RemoveAccount : public AccountCommands {
protected:
    // Signed in through the command, with a little mail in the store.
    std::string signed_in(std::string_view name) {
        const std::string a = signing_in(name);
        google.gmail().generate(a, 2, 1);
        auto r = call("auth_start");
        EXPECT_TRUE(r.ok) << r.error;
        return a;
    }
};

TEST_F(RemoveAccount, WarningsFollowWhatCouldBeCleaned) {
    enum class Cleanup { Done, Busy, TaskFails };
    struct Case {
        bool credential_fails;
        Cleanup cleanup;
        std::optional<std::string> warning;
    };
    const std::string both = std::string(commands::kCredentialCleanupText) + std::string(texts::kAlsoStorage);
    const Case cases[] = {
        {false, Cleanup::Done, std::nullopt},
        {false, Cleanup::Busy, std::string(texts::kStorageNotCleaned)},
        {false, Cleanup::TaskFails, both},
        {true, Cleanup::Done, std::string(commands::kCredentialCleanupText)},
        {true, Cleanup::Busy, both},
        {true, Cleanup::TaskFails, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.credential_fails ? "credential fails, " : "credential ok, ") +
                     (c.cleanup == Cleanup::Done ? "clean-up done" : c.cleanup == Cleanup::Busy ? "busy" : "task fails"));
        const std::string a = signed_in("frank");
        ASSERT_TRUE(state->session(a));
        // An inline image of the account served from its cached file, which
        // the clean-up deletes as no row refers to it any more.
        const std::filesystem::path cache = app->directory(commands::AppDir::Cache).value();
        const std::filesystem::path image = cache / "attachments" / a / "m1" / "0f8e2c3a-5d1b-4c7e-9a2f-1b3c5d7e9f00-i.png";
        test::write_file(image, "png");
        auto url = cid_registry->register_image(cache, image, "image/png");
        ASSERT_TRUE(url);
        const std::string token = url->substr(cid_protocol::kUrlPrefix.size());
        keyring->fail_remove = c.credential_fails;
        if (c.cleanup == Cleanup::TaskFails)
            keyring->before_remove = [&] {
                runtime->blocking().fail_tasks_for_testing("join error: cancelled");
                std::filesystem::remove(image);  // gone another way: revoked all the same
            };
        // A reader's open snapshot keeps the checkpoint, and so the reclaim, from finishing.
        std::optional<core::store::PooledConnection> reader;
        std::optional<core::store::Transaction> snapshot;
        if (c.cleanup == Cleanup::Busy) {
            reader.emplace(db());
            snapshot.emplace(core::store::Transaction::read(**reader).value());
            ASSERT_TRUE((*reader)->exec("SELECT count(*) FROM threads"));
        }
        test::LogCapture log;
        auto reply = call("auth_remove_account", {{"email", a}});
        snapshot.reset();
        reader.reset();
        runtime->blocking().fail_tasks_for_testing(std::nullopt);
        keyring->before_remove = nullptr;
        keyring->fail_remove = false;

        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.dump(), json({{"warning", c.warning ? json(*c.warning) : json(nullptr)}}).dump());
        EXPECT_EQ(log.count("account removed; credential or storage maintenance needs retry"), c.warning ? 1u : 0u);
        // Rows and session are gone whatever the warning.
        EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1", a), 0);
        EXPECT_EQ(count("SELECT count(*) FROM threads WHERE account_id = ?1", a), 0);
        EXPECT_FALSE(state->session(a));
        // The credential and its marker go together, or both stay for a retry.
        EXPECT_EQ(keyring->item(a).has_value(), c.credential_fails);
        EXPECT_EQ(marker(a), c.credential_fails ? std::optional<std::string>("1") : std::nullopt);
        EXPECT_EQ(reclaim_marker(), c.cleanup == Cleanup::Done ? std::nullopt : std::optional<std::string>("1"));
        EXPECT_FALSE(std::filesystem::exists(image));
        EXPECT_FALSE(cid_registry->get(token));
        // Leave nothing owed to the next case.
        exec("DELETE FROM kv");
        keyring->forget(a);
    }
}

// The account's refresh token is revoked at Google once the account is gone
// here: the session's, or the keyring's when the account has no session. A
// revocation that fails is logged and the removal stands all the same.
TEST_F(RemoveAccount, RemovalRevokesTheTokenAtGoogleAndAFailedRevocationStillRemoves) {
    struct Case {
        const char* name;
        bool session;
        std::optional<test::fake_google::Fault> fault;
    } cases[] = {
        {"signed in", true, std::nullopt},
        {"no session, the keyring's token", false, std::nullopt},
        {"revocation answered 503", true, test::fake_google::Fault::ServerError},
        {"revocation cut off", true, test::fake_google::Fault::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = signed_in("lena");
        const auto token = keyring->item(a);
        ASSERT_TRUE(token);
        if (!c.session) {
            ASSERT_TRUE(state->remove_session(a));
        }
        if (c.fault) google.inject(test::fake_google::Endpoint::Revoke, *c.fault);

        test::LogCapture log;
        auto reply = call("auth_remove_account", {{"email", a}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.dump(), R"({"warning":null})");
        EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1", a), 0);
        EXPECT_EQ(keyring->item(a), std::nullopt);
        EXPECT_FALSE(state->session(a));

        const auto revoked = google.revoked();
        EXPECT_EQ(std::count(revoked.begin(), revoked.end(), *token), c.fault ? 0 : 1);
        EXPECT_EQ(google.refresh_tokens_of(a).empty(), !c.fault);
        const auto failed = log.with_message("refresh token could not be revoked at google");
        ASSERT_EQ(failed.size(), c.fault ? 1u : 0u);
        if (c.fault) {
            EXPECT_EQ(failed[0].fields, std::vector<std::string>{"err"});
        }
        google.clear_faults();
    }
}

TEST_F(RemoveAccount, TheActiveAccountMovesToTheFirstRemainingAndTheLastLeavesNone) {
    const std::string b = signed_in("b-grace");
    const std::string c = signed_in("c-heidi");
    const std::string a = signed_in("a-ivan");  // signed in last: active
    ASSERT_EQ(count("SELECT is_active FROM accounts WHERE id = ?1", a), 1);
    EXPECT_TRUE(call("auth_remove_account", {{"email", a}}).ok);
    EXPECT_EQ(count("SELECT is_active FROM accounts WHERE id = ?1", b), 1);
    EXPECT_EQ(count("SELECT is_active FROM accounts WHERE id = ?1", c), 0);
    EXPECT_TRUE(call("auth_remove_account", {{"email", c}}).ok);  // not the active one
    EXPECT_EQ(count("SELECT is_active FROM accounts WHERE id = ?1", b), 1);
    EXPECT_TRUE(call("auth_remove_account", {{"email", b}}).ok);
    EXPECT_EQ(accounts(), R"({"ok":true,"value":[]})");
    EXPECT_TRUE(state->session_emails_for_testing().empty());
}

TEST_F(RemoveAccount, FailuresBeforeTheRemovalLeaveEverythingInPlace) {
    const std::string a = signed_in("judy");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"no cache directory", [&] { app->fail_directory(commands::AppDir::Cache, "cache directory unavailable"); },
         "cache directory unavailable"},
        {"removal task fails", [&] { runtime->blocking().fail_tasks_for_testing("join error: cancelled"); },
         std::string(texts::kRemoveTaskFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(call("auth_remove_account", {{"email", a}}).error, c.error);
        app->fail_directory(commands::AppDir::Cache, std::nullopt);
        runtime->blocking().fail_tasks_for_testing(std::nullopt);
        EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = ?1", a), 1);
        EXPECT_TRUE(keyring->item(a));
        EXPECT_TRUE(state->session(a));
    }
}

TEST_F(RemoveAccount, SignInSearchAndRemovalLeaveNothingBehind) {
    const std::string a = signing_in("kim");
    google.gmail().generate(a, 60, 2);
    auto signed_in = call("auth_start");
    ASSERT_TRUE(signed_in.ok) << signed_in.error;
    auto found = call("search_remote", {{"account", a}, {"query", "Thread"}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value.size(), 25u);
    ASSERT_TRUE(keyring->item(a));
    auto removed = call("auth_remove_account", {{"email", a}});
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value.dump(), R"({"warning":null})");
    for (const char* table : {"accounts", "threads", "messages", "labels", "thread_labels", "message_labels"}) {
        const std::string column = std::string(table) == "accounts" ? "id" : "account_id";
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE " + column + " = ?1", a), 0) << table;
    }
    EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key GLOB '*' || ?1 || '*'", a), 0);
    EXPECT_EQ(keyring->item(a), std::nullopt);
    EXPECT_FALSE(state->session(a));
    EXPECT_EQ(accounts(), R"({"ok":true,"value":[]})");
}

// ---- auth_set_active and auth_list_accounts ----

TEST_F(AccountCommands, SetActiveMovesTheFlagAndAnUnknownAddressLeavesNone) {
    add_account("a@example.com", true, "Alice");
    add_account("b@example.com");
    add_label("a@example.com", "INBOX", "INBOX", "system", 4);
    add_label("b@example.com", "Label_1", "work", "user", 9);  // no INBOX row: 0
    EXPECT_EQ(accounts(),
              R"({"ok":true,"value":[)"
              R"({"email":"a@example.com","display_name":"Alice","is_active":true,"unread":4},)"
              R"({"email":"b@example.com","display_name":null,"is_active":false,"unread":0}]})");
    EXPECT_EQ(call("auth_set_active", {{"email", "b@example.com"}}).envelope(), R"({"ok":true,"value":null})");
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE is_active = 1 AND id = ?1", "b@example.com"), 1);
    EXPECT_EQ(call("auth_set_active", {{"email", "nobody@example.com"}}).envelope(), R"({"ok":true,"value":null})");
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE is_active = 1 OR id = ?1", "nobody@example.com"), 0);
}

class AccountCommandsOneConnection : public AccountCommands {
protected:
    AccountCommandsOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = 150ms;
    }
};

TEST_F(AccountCommandsOneConnection, ABusyPoolAnswersThePoolsText) {
    auto held = db();
    EXPECT_EQ(call("auth_list_accounts").error, "timed out waiting for connection");
    EXPECT_EQ(call("auth_set_active", {{"email", "a@example.com"}}).error, "timed out waiting for connection");
}

}  // namespace
