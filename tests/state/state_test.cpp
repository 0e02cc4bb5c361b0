// Building the application state on temporary XDG directories: the steps,
// their failures and WARN lines, directory modes, the OAuth configuration,
// session restoration against a token store with injected failures, and the
// session look-up and its wiring (quota store, token saver).
#include "state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/auth/config.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/quota.h"
#include "core/sync/coordinator.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/memory_token_store.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::fs::app_dirs::AppDir;
using test::MemoryTokenStore;

// lstat reports a symlink itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits. If lstat fails, the test is marked failed and the
// zeroed struct gives 0, which matches no mode expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What a state without file or environment settings ends up with depends on this, so tests that
// expect no OAuth client check it first and skip that part in builds that carry one.
bool built_in_client() { return core::auth::AuthConfig::from_embedded().has_value(); }

// A test first arranges what an earlier run would have left (rows, tokens, files, modes) and then
// calls init(), as often as it likes on the same directories. The order of the members matters:
// bases is built from root, and app from bases.
class StateInit : public ::testing::Test {
protected:
    fs::path data_dir() const { return core::fs::app_dirs::path_of(bases, AppDir::Data); }
    fs::path cache_dir() const { return core::fs::app_dirs::path_of(bases, AppDir::Cache); }

    // Runs before init: the store as an earlier run left it.
    void before(const std::function<void(core::store::Connection&)>& f) {
        // The pool is local, so its connections are gone again before init() opens the same file.
        // The callback can use the tables at once, because opening the pool also sets up the
        // schema. A failed ASSERT here leaves only this helper; the test body goes on.
        auto pool = core::store::open_pool(data_dir() / "mail.db");
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get();
        ASSERT_TRUE(c);
        f(**c);
    }
    // A failing statement is a fatal failure with its SQL printed, but it ends only this function,
    // not the callback that called it.
    static void run(core::store::Connection& c, std::string_view sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
    }
    // Call this before init(): init() turns to the fake service only once that is running, and
    // config.json must already lie in the data directory when the state is built.
    void use_fake_client() {
        ASSERT_TRUE(google.start());
        const auto cfg = google.auth_config();
        test::write_file(data_dir() / "config.json",
                         nlohmann::json{{"client_id", cfg.client_id}, {"client_secret", cfg.client_secret}}.dump());
    }

    // The state gets the fixture's own token store, clock and environment map, so a test can
    // inject failures beforehand and look at the effects afterwards. An error comes back as the
    // text that start-up would report.
    std::expected<std::shared_ptr<state::AppState>, std::string> init(
        const std::function<void(state::InitOptions&)>& tune = {}) {
        state::InitOptions o;
        o.token_store = tokens;
        o.clock = &clock;
        // The map is searched at the time of the call, so a variable set between two init() calls
        // counts for the second. Variables of the real process are not seen, which keeps a
        // developer's own settings out of the tests.
        o.env = [this](const std::string& k) -> std::optional<std::string> {
            auto it = env.find(k);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        o.load_env = nullptr;
        // Port 0 means the fake service was not started. The endpoints then keep their defaults,
        // which FreshStartBuildsEveryPart relies on.
        if (google.port() != 0) {
            const auto cfg = google.auth_config();
            o.endpoints.gmail_host = google.base_url();
            o.endpoints.auth_url = cfg.auth_url;
            o.endpoints.token_url = cfg.token_url;
            o.endpoints.userinfo_url = cfg.userinfo_url;
            o.endpoints.revoke_url = cfg.revoke_url;
        }
        // This runs last so that a test can override whatever was set above, the fake endpoints
        // included.
        if (tune) tune(o);
        return state::AppState::init(app.directory_resolver(), nullptr, std::move(o));
    }

    test::TempDir root;
    core::fs::app_dirs::XdgBases bases{root / "data", root / "cache", root / "state", root / "config"};
    test::RecordingAppHandle app{bases};
    // The state holds this same object, not a copy, so what the state saves or deletes can be read
    // back here.
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    std::map<std::string, std::string> env;
    // The state refers to this clock by address, so the clock must outlive it. It does, because
    // the tests keep their states in local variables and the fixture is destroyed after the test
    // body.
    test::FakeClock clock;
    test::fake_google::FakeGoogle google;
    test::LogCapture logs;
};

// No directory, file, account or token exists beforehand, so this also shows that an ordinary
// first start logs no warning.
TEST_F(StateInit, FreshStartBuildsEveryPart) {
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    const auto& st = **s;
    EXPECT_EQ(st.data_dir, data_dir());
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "mail.db"));
    auto c = st.pool.get();
    ASSERT_TRUE(c);
    auto v = (*c)->prepare("PRAGMA user_version");
    ASSERT_TRUE(v && v->step().value_or(false));
    // A new database must report 12 in SQLite's user_version. When the store moves to another
    // number, this one has to follow.
    EXPECT_EQ(v->int_or(0, -1), 12);
    EXPECT_TRUE(st.session_emails_for_testing().empty());
    ASSERT_NE(st.sync_coordinator, nullptr);
    // Nobody can hold the lock for an address on a new coordinator, so the first try must succeed.
    EXPECT_TRUE(st.sync_coordinator->try_lock("a@example.com"));
    EXPECT_EQ(st.http->options().user_agent, "quillory/0.1");
    EXPECT_EQ(st.http->options().timeout, std::chrono::seconds(20));
    EXPECT_EQ(st.http->options().connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(&st.clock, &clock);
    EXPECT_EQ(st.token_store, tokens);
    EXPECT_EQ(st.endpoints.gmail_host, "https://gmail.googleapis.com");  // Google's unless told otherwise
    EXPECT_EQ(st.gmail_options().gmail_host, "https://gmail.googleapis.com");
    if (!built_in_client()) {
        EXPECT_FALSE(st.auth_config);  // no file, no environment, no built-in client
    }

    // Exactly one such line is expected, at Info level. Only the names of its fields are compared,
    // since the path itself differs from run to run.
    const auto opening = logs.with_message("opening sqlite");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].level, logging::Level::Info);
    EXPECT_EQ(opening[0].fields, (std::vector<std::string>{"path"}));
    // GoogleTest evaluates the streamed message only on failure, so front() is not reached when
    // the list is empty.
    EXPECT_TRUE(logs.warnings().empty()) << logs.warnings().front();
}

TEST_F(StateInit, EndpointsAreGooglesOrOnThisMachine) {
    struct Case {
        const char* token_url;
        bool ok;
    };
    // The fourth address starts with the name of a Google host but belongs to another domain, so a
    // check by prefix would let it through. Both loopback forms pass over plain http, and text
    // that is no URL is refused with the same error as a foreign host.
    const Case cases[] = {{"https://oauth2.googleapis.com/token", true},
                          {"http://127.0.0.1:9/token", true},
                          {"http://localhost:9/token", true},
                          {"https://oauth2.googleapis.com.evil.example/token", false},
                          {"https://example.com/token", false},
                          {"not a url", false}};
    for (const auto& c : cases) {
        // Only the token URL changes, so a refusal can come from nothing else. The accepted cases
        // reuse the same directories, and later ones open an existing mail.db.
        auto s = init([&](state::InitOptions& o) { o.endpoints.token_url = c.token_url; });
        EXPECT_EQ(s.has_value(), c.ok) << c.token_url;
        if (!c.ok) {
            EXPECT_EQ(s.error(), std::string("endpoint is neither Google's nor on this machine: ") + c.token_url);
        }
    }
}

TEST_F(StateInit, AllFourDirectoriesArePrivateAlsoWhenTheyExistedWider) {
    for (AppDir d : {AppDir::Data, AppDir::Cache, AppDir::Log, AppDir::Config}) {
        // The directories are made ahead of init(), so start-up has to tighten existing ones. The
        // separate chmod is needed because the process umask may narrow what create_directories
        // sets.
        fs::create_directories(core::fs::app_dirs::path_of(bases, d));
        ::chmod(core::fs::app_dirs::path_of(bases, d).c_str(), 0777);
    }
    // The data and cache directories are private as soon as init() returns. Log and config are
    // checked only after app.directory() has resolved them, which is the call that narrows them.
    ASSERT_TRUE(init());
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(cache_dir()), 0700u);
    for (AppDir d : {AppDir::Log, AppDir::Config}) {  // resolved later by the shell, the same way
        auto p = app.directory(d);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(mode_of(*p), 0700u);
    }
    EXPECT_EQ(mode_of(data_dir() / "mail.db"), 0600u);
}

TEST_F(StateInit, UnresolvableDirectoriesStopStartUp) {
    app.fail_directory(AppDir::Data, "no data directory");
    auto s = init();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "no data directory");
    EXPECT_FALSE(fs::exists(data_dir()));

    // nullopt takes the injected failure away again, so the second run gets past the data
    // directory and stops at the cache.
    app.fail_directory(AppDir::Data, std::nullopt);
    app.fail_directory(AppDir::Cache, "no cache directory");
    s = init();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "no cache directory");
    EXPECT_TRUE(fs::exists(data_dir() / "mail.db"));  // the steps before it ran
}

TEST_F(StateInit, MaintenanceFailuresAreOnlyWarned) {
    // A removed account whose credential deletion fails, and a cache whose
    // lock file is a link: the start-up sweep and the trim both fail.
    before([](core::store::Connection& c) { run(c, "INSERT INTO kv (key, value) VALUES ('auth:delete-pending:gone@example.com', '1')"); });
    tokens->put("gone@example.com", "old-refresh");
    // Only one removal fails, the one the start-up sweep makes. The token must be put first, or
    // there would be nothing whose survival could be checked below.
    tokens->fail_next_remove();
    fs::create_directories(cache_dir());
    test::write_file(root / "outside.lock", "");
    // The link leads out of the cache directory, and the trim must fail on it rather than take the
    // lock through it.
    fs::create_symlink(root / "outside.lock", cache_dir() / ".attachment-cleanup.lock");

    auto s = init();
    ASSERT_TRUE(s) << s.error();
    // The list is compared whole and in order, so an additional warning fails the test as surely
    // as a missing one.
    EXPECT_EQ(logs.warnings(), (std::vector<std::string>{
                                   "credential deletion needs retry; use storage maintenance or restart",
                                   "storage maintenance failed; will retry on user request or restart",
                                   "attachment cache trim failed; new writes remain quota checked",
                               }));
    EXPECT_EQ(logs.with_message("attachment cache trim failed; new writes remain quota checked")[0].fields,
              (std::vector<std::string>{"err"}));
    EXPECT_EQ(tokens->secret("gone@example.com"), "old-refresh");  // kept for the next attempt
    auto c = (*s)->pool.get();
    ASSERT_TRUE(c);
    // The mark stays together with the token. Without it, the next start would not know that a
    // deletion is still owed.
    EXPECT_EQ(core::store::get_kv(**c, "auth:delete-pending:gone@example.com").value(), "1");
}

// The counterpart of the failing case: when the removal succeeds, token and mark both go and
// nothing is warned about.
TEST_F(StateInit, PendingDeletionIsFinishedAtStartUp) {
    before([](core::store::Connection& c) { run(c, "INSERT INTO kv (key, value) VALUES ('auth:delete-pending:gone@example.com', '1')"); });
    tokens->put("gone@example.com", "old-refresh");
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(tokens->secret("gone@example.com"));
    auto c = (*s)->pool.get();
    // value() throws if the read itself failed, so a database error cannot pass for a missing key.
    EXPECT_FALSE(core::store::get_kv(**c, "auth:delete-pending:gone@example.com").value());
    EXPECT_TRUE(logs.warnings().empty());
}

TEST_F(StateInit, WithoutAnOAuthClientNoSessionIsRestored) {
    if (built_in_client()) GTEST_SKIP() << "this build carries a built-in OAuth client";
    before([](core::store::Connection& c) { ASSERT_TRUE(core::store::accounts::upsert_account(c, "a@example.com")); });
    tokens->put("a@example.com", "refresh-a");
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE((*s)->auth_config);
    EXPECT_TRUE((*s)->session_emails_for_testing().empty());
    // An account and its token are both there, yet the token store is not even asked. Running
    // without a client is an ordinary state, hence no warning either.
    EXPECT_EQ(tokens->calls(MemoryTokenStore::Op::Load), 0);
    EXPECT_TRUE(logs.warnings().empty());
}

TEST_F(StateInit, OAuthClientFromTheFileOrTheEnvironmentWithTheStatesEndpoints) {
    use_fake_client();
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->auth_config);
    EXPECT_EQ((*s)->auth_config->client_id, google.auth_config().client_id);
    // config.json holds only the id and secret; the URLs come from the endpoints given to the
    // state.
    EXPECT_EQ((*s)->auth_config->token_url, google.base_url() + "/token");
    EXPECT_EQ((*s)->auth_config->userinfo_url, google.base_url() + "/oauth2/v3/userinfo");

    // With the file gone, the environment is the next source. It also wins over a built-in client,
    // since this test is not skipped in builds that have one. An id without a secret is enough.
    fs::remove(data_dir() / "config.json");
    env["GOOGLE_CLIENT_ID"] = "from-env.apps.googleusercontent.com";
    // The fake service is still running, so init() would fill in its addresses; the defaults are
    // put back to see Google's token URL.
    auto e = init([](state::InitOptions& o) { o.endpoints = state::Endpoints{}; });
    ASSERT_TRUE(e) << e.error();
    ASSERT_TRUE((*e)->auth_config);
    EXPECT_EQ((*e)->auth_config->client_id, "from-env.apps.googleusercontent.com");
    EXPECT_EQ((*e)->auth_config->token_url, "https://oauth2.googleapis.com/token");
}

// Each of the three accounts takes another path: a has a token but also a deletion mark, b has no
// token, and c has a token and no mark. Only c may get a session.
TEST_F(StateInit, SessionRestorationSkipsPendingAndTokenlessAccounts) {
    use_fake_client();
    before([](core::store::Connection& c) {
        for (auto a : {"a@example.com", "b@example.com", "c@example.com"})
            ASSERT_TRUE(core::store::accounts::upsert_account(c, a));
        // a was removed and signed in again before its credential was deleted
        run(c, "INSERT INTO kv (key, value) VALUES ('auth:delete-pending:a@example.com', '1')");
    });
    tokens->put("a@example.com", "refresh-a");
    tokens->put("c@example.com", "refresh-c");  // b has none
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->session_emails_for_testing(), (std::vector<std::string>{"c@example.com"}));
    EXPECT_EQ(tokens->secret("a@example.com"), "refresh-a");  // still there, still no session
    // No removal failure is injected here, yet a's token stays and the sweep warns, because the
    // marked address is an account again. The sweep's line comes first, followed by those of the
    // restoration for a and then b.
    EXPECT_EQ(logs.warnings(), (std::vector<std::string>{
                                   "credential deletion needs retry; use storage maintenance or restart",
                                   "skipping session with pending credential deletion",
                                   "no refresh token",
                               }));
    EXPECT_EQ(logs.with_message("no refresh token")[0].fields, (std::vector<std::string>{"email"}));
}

// The keyring cannot give b's token (locked, its prompt dismissed): b waits
// for it, signed in but without a session, and a and c are restored.
TEST_F(StateInit, AKeychainFailureOfOneAccountLeavesItWaitingAndRestoresTheOthers) {
    use_fake_client();
    before([](core::store::Connection& c) {
        for (auto a : {"a@example.com", "b@example.com", "c@example.com"})
            ASSERT_TRUE(core::store::accounts::upsert_account(c, a));
    });
    for (auto a : {"a@example.com", "b@example.com", "c@example.com"}) tokens->put(a, std::string("refresh-") + a);
    int loads = 0;
    // The observer runs before the store decides the outcome, so a failure set here hits the very
    // load being observed. Loads come in the order a, b, c: the count reaches 2 at b, and c's load
    // succeeds again. The later load of b is the fourth and passes.
    tokens->set_observer([&](MemoryTokenStore::Op op, std::string_view) {
        if (op == MemoryTokenStore::Op::Load && ++loads == 2) tokens->fail_next_load();
    });
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    const auto& st = **s;
    EXPECT_EQ(st.session_emails_for_testing(), (std::vector<std::string>{"a@example.com", "c@example.com"}));
    // One load for each account; b's failure is not retried during start-up.
    EXPECT_EQ(tokens->calls(MemoryTokenStore::Op::Load), 3);
    const std::vector<std::pair<std::string, bool>> waiting = {
        {"a@example.com", false}, {"b@example.com", true}, {"c@example.com", false}, {"nobody@example.com", false}};
    for (const auto& [email, waits] : waiting) EXPECT_EQ(st.waits_for_keyring(email), waits) << email;
    auto b = st.session("b@example.com");
    ASSERT_FALSE(b);
    // The error differs from "not signed in", so a caller can tell a locked keyring from an
    // unknown account.
    EXPECT_EQ(b.error().kind(), core::auth::AuthError::Kind::KeychainUnavailable);
    const auto waits = logs.with_message("refresh token unavailable; the account waits for the keyring");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].fields, (std::vector<std::string>{"email"}));
    const auto failed = logs.with_message("failed to restore sessions");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields, (std::vector<std::string>{"err"}));

    // Restored once the keyring gives the token; b waits no more, and an
    // address that does not wait is never read again.
    const auto restored = st.restore_waiting_session("b@example.com");
    // The result has two layers: an error if the token could not be read, otherwise whether a
    // session was restored by this call.
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(st.session_emails_for_testing(),
              (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
    EXPECT_FALSE(st.waits_for_keyring("b@example.com"));
    for (auto a : {"a@example.com", "b@example.com", "nobody@example.com"})
        EXPECT_EQ(st.restore_waiting_session(a), false) << a;
    // Three loads at start-up and one for b's restoration make 4. The three calls that answered
    // false added none.
    EXPECT_EQ(tokens->calls(MemoryTokenStore::Op::Load), 4);
}

TEST_F(StateInit, SessionLookUpAnswersNotSignedInWithTheExactAddress) {
    auto s = init();
    ASSERT_TRUE(s);
    // Upper case, a trailing space, an empty address and non-ASCII text must all come back
    // unchanged in the message, so the look-up may not normalise them.
    for (std::string email : {"nobody@example.com", "Mixed.Case@Example.COM ", "", "日本@example.jp"}) {
        auto got = (*s)->session(email);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "not signed in: " + email);
    }
}

TEST_F(StateInit, RestoredSessionKeepsRenewedTokensAndItsQuotaInTheStore) {
    use_fake_client();
    before([](core::store::Connection& c) { ASSERT_TRUE(core::store::accounts::upsert_account(c, "a@example.com")); });
    // The token has to be one the fake service issued, because get_token() below redeems it there.
    const std::string first = google.issue_refresh_token("a@example.com");
    tokens->put("a@example.com", first);
    auto s = init();
    ASSERT_TRUE(s) << s.error();
    auto session = (*s)->session("a@example.com");
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(google.count("/token"), 0u);  // nothing fetched while restoring

    // From here the service answers a refresh with a new refresh token too. The session must save
    // that one, or a restart would restore it with the old one.
    google.set_rotate_refresh_token(true);
    auto token = (*session)->get_token();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_NE(tokens->secret("a@example.com"), first);  // the renewed token reached the token store
    EXPECT_EQ(google.refresh_tokens_of("a@example.com").back(), tokens->secret("a@example.com"));

    (*session)->limiter()->defer(30);
    auto c = (*s)->pool.get();
    auto backoff = core::store::quota::read(**c, "a@example.com");
    // The first test covers a failed read, the second a missing row.
    ASSERT_TRUE(backoff && *backoff);
    // defer(30) counts in seconds and the store in milliseconds. Exact equality holds because the
    // limiter and the test read the same fake clock.
    EXPECT_EQ((*backoff)->until_ms, clock.now_ms() + 30'000);
}

TEST_F(StateInit, AttachReplacesTheSessionOfAnAddress) {
    use_fake_client();
    auto s = init();
    ASSERT_TRUE(s);
    const auto& st = **s;
    // The service issued neither r1 nor r2. That does no harm, because this test never asks a
    // session for an access token.
    auto make = [&](std::string refresh) {
        return core::auth::AccountSession::from_refresh_token("a@example.com", std::move(refresh), st.http,
                                                              *st.auth_config, clock);
    };
    auto one = st.attach_session(make("r1"));
    auto two = st.attach_session(make("r2"));
    EXPECT_NE(one, two);
    EXPECT_EQ(st.session("a@example.com").value(), two);
    EXPECT_EQ(st.session_emails_for_testing().size(), 1u);
    // The result tells whether there was a session to remove, so a second call answers false
    // instead of failing.
    EXPECT_TRUE(st.remove_session("a@example.com"));
    EXPECT_FALSE(st.remove_session("a@example.com"));
    EXPECT_FALSE(st.session("a@example.com"));
    EXPECT_EQ(one->email(), "a@example.com");  // holders keep theirs
}

}  // namespace
