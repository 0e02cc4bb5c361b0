// End to end: a signed-in account whose refresh token lies in the real
// Secret Service (gnome-keyring under dbus-run-session, as scripts/test.sh
// runs the suite) gets its session restored by AppState::init with the
// default token store, fetches an access token from the fake OAuth service
// and reads its profile from the fake Gmail API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/auth/keychain.h"
#include "core/gmail/client.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "fake_google/server.h"
#include "state/state.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

TEST(KeyringSession, RestoredFromTheKeyringReadsTheProfile) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
        GTEST_SKIP() << "no Secret Service: run under dbus-run-session with an unlocked gnome-keyring (scripts/test.sh)";

    // An address of this run only, so a developer's own keyring is untouched.
    std::random_device rd;
    const std::string email = "restore-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000) + "@example.com";

    test::TempDir root;
    const core::fs::app_dirs::XdgBases bases{root / "data", root / "cache", root / "state", root / "config"};
    test::RecordingAppHandle app(bases);
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    const auto cfg = google.auth_config();
    const auto data = core::fs::app_dirs::path_of(bases, core::fs::app_dirs::AppDir::Data);
    test::write_file(data / "config.json",
                     nlohmann::json{{"client_id", cfg.client_id}, {"client_secret", cfg.client_secret}}.dump());
    {
        auto pool = core::store::open_pool(data / "mail.db");
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get();
        ASSERT_TRUE(c && core::store::accounts::upsert_account(**c, email));
    }
    core::auth::keychain::KeychainStore keyring;
    ASSERT_TRUE(keyring.save(email, google.issue_refresh_token(email)));

    state::InitOptions o;  // the default token store: the keyring
    o.load_env = nullptr;
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.endpoints.gmail_host = google.base_url();
    o.endpoints.auth_url = cfg.auth_url;
    o.endpoints.token_url = cfg.token_url;
    o.endpoints.userinfo_url = cfg.userinfo_url;
    o.endpoints.revoke_url = cfg.revoke_url;
    auto s = state::AppState::init(app.directory_resolver(), nullptr, std::move(o));
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(dynamic_cast<core::auth::keychain::KeychainStore*>((*s)->token_store.get()), nullptr);

    auto session = (*s)->session(email);
    ASSERT_TRUE(session) << session.error().text();
    core::gmail::client::GmailClient client((*s)->http, *session, (*s)->gmail_options());
    auto profile = client.get_profile();
    (void)keyring.remove(email);
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(profile->email_address, email);
    EXPECT_EQ(google.count("/token"), 1u);
}

}  // namespace
