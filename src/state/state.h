// The one shared application state of the back end, built once at start-up
// and borrowed by every command and background worker for the life of the
// process: the store's pool, the HTTP client, the token store, the signed-in
// sessions, the OAuth client, the per-account synchronisation locks, the
// inline-image registry, the clock and the Google endpoints. Building it also
// runs the store's start-up maintenance and restores a session per stored
// account. Also the loader of the environment files.
// Thread-safety: only ever used through shared references; everything that
// changes after init goes through the locks inside it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/account_lifecycle.h"
#include "core/auth/config.h"
#include "core/auth/error.h"
#include "core/auth/keychain.h"
#include "core/auth/session.h"
#include "core/auth/session_registry.h"
#include "core/clock.h"
#include "core/desktop_error.h"
#include "core/fs/app_dirs.h"
#include "core/gmail/client.h"
#include "core/http/client.h"
#include "core/store/pool.h"

namespace core::sync::coordinator {
class AccountSyncCoordinator;
}
namespace cid_protocol {
class CidResourceRegistry;
}

namespace state {

using core::fs::app_dirs::AppDir;

// ---- environment files ----

// The only variables an environment file may set: the OAuth client and the
// log filter. Anything else (a proxy, a certificate file, a preload) is
// ignored, because the files are read from the working directory.
inline constexpr std::string_view kEnvKeys[] = {"LARKSPUR_CLIENT_ID", "GOOGLE_CLIENT_ID", "LARKSPUR_CLIENT_SECRET",
                                                "GOOGLE_CLIENT_SECRET", "QUILLORY_LOG"};

struct EnvEntry {
    std::string key;
    std::string value;
    bool operator==(const EnvEntry&) const = default;
};

// KEY=VALUE lines; blank lines and "#" comments skipped; an optional
// "export " prefix; values bare (trailing " #" comment and blanks cut),
// 'single-quoted' (literal) or "double-quoted" (\n \r \t \" \\ \$ escapes);
// quoted values may span lines. No variable expansion. The first bad line
// fails the whole file ("line N: ...").
[[nodiscard]] std::expected<std::vector<EnvEntry>, std::string> parse_env_file(std::string_view text);

// ".secrets/larkspur" under the home directory (when given), then
// ".env.local" and "../.env.local" under the working directory.
std::vector<std::filesystem::path> dotenv_candidates(const std::optional<std::string>& home,
                                                     const std::filesystem::path& cwd);

// Receives each variable to set, in file order (later files override).
using EnvWriter = std::function<void(const std::string& key, const std::string& value)>;

// Loads every candidate that is a regular file (links followed); logs DEBUG
// "loaded env" or WARN "failed to load env" per file. Only the listed keys
// reach `write`; a null writer reads and logs only. A home that is not valid
// UTF-8 is passed over.
void load_dotenv(const std::optional<std::string>& home, const std::filesystem::path& cwd, const EnvWriter& write);

// The process form: HOME and the working directory. Only the first call in
// the process writes the environment (it runs at the very start, before any
// thread, because setenv is not thread-safe); later calls re-read the files
// for their log lines only.
void load_dotenv();

// ---- the state ----

// Where the application talks to Google. Google's own addresses unless a
// test (or the demo build) points them at a loopback fake: init refuses any
// other host, and the HTTP client refuses plain http but to loopback.
struct Endpoints {
    std::string gmail_host = std::string(core::gmail::client::kDefaultGmailHost);
    std::string batch_host = std::string(core::gmail::client::kDefaultBatchHost);
    std::string auth_url = std::string(core::auth::kAuthUrl);
    std::string token_url = std::string(core::auth::kTokenUrl);
    std::string userinfo_url = std::string(core::auth::kUserinfoUrl);
    std::string revoke_url = std::string(core::auth::kRevokeUrl);
};

// Resolves (and creates) one application directory.
using DirectoryResolver = std::function<std::expected<std::filesystem::path, core::DesktopError>(AppDir)>;

struct InitOptions {
    // Null: the keychain store.
    std::shared_ptr<core::auth::keychain::TokenStore> token_store;
    // Every time a command, session or worker reads; must outlive the state.
    const core::Clock* clock = &core::system_clock();
    Endpoints endpoints{};
    // Read by the OAuth client configuration.
    core::auth::EnvLookup env = core::auth::process_env();
    // Step 1; the process loader unless replaced.
    std::function<void()> load_env = [] { load_dotenv(); };
    core::store::PoolOptions pool{};
    core::http::ClientOptions http{};
};

class AppState {
public:
    using SessionPtr = std::shared_ptr<const core::auth::AccountSession>;

    // Steps 1-13: environment files, data directory (0700), pool on
    // "mail.db" (migrated), token store, credential-deletion retry, storage
    // start-up maintenance, cache trim, HTTP client, OAuth configuration and
    // restored sessions. The maintenance steps only log their failures.
    [[nodiscard]] static std::expected<std::shared_ptr<AppState>, std::string> init(
        const DirectoryResolver& dirs, std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry,
        InitOptions options = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // The account's session, or AuthError::not_signed_in; for an account
    // whose token the keyring could not give, AuthError::keychain_unavailable
    // (the account is still signed in: its actions are queued). Takes the
    // read lock for the look-up only. (A "poisoned lock" cannot happen in C++.)
    [[nodiscard]] std::expected<SessionPtr, core::auth::AuthError> session(std::string_view email) const;
    // Whether the account's session waits for the keyring.
    bool waits_for_keyring(std::string_view email) const;
    // For an account whose session waits for the keyring: reads its token
    // again (the keyring may ask the user to unlock it) and puts the session
    // while the address still waits. True when it was put; false when there
    // was nothing to put: the address does not wait, or a removal or a new
    // sign-in came first while the keyring answered. The keyring's error
    // while it still cannot give the token, not_signed_in when it holds
    // none. Blocks: the caller holds no lock and no store transaction.
    [[nodiscard]] std::expected<bool, core::auth::AuthError> restore_waiting_session(std::string_view email) const;

    // Gives the session the store for its quota cool-down and the token
    // store as saver of renewed refresh tokens, then puts it in the map,
    // replacing any session of that address.
    SessionPtr attach_session(core::auth::AccountSession session) const;
    // True when there was one.
    bool remove_session(std::string_view email) const;
    // Signed-in addresses, sorted.
    std::vector<std::string> session_emails_for_testing() const;

    // Client options for a Gmail client of this state: its clock and hosts.
    core::gmail::client::ClientOptions gmail_options(std::stop_token stop = {}) const;

    // Fields; fixed after init.
    const std::optional<core::auth::AuthConfig> auth_config;
    const core::store::ConnectionPool pool;
    const std::shared_ptr<core::http::Client> http;
    const std::shared_ptr<core::auth::keychain::TokenStore> token_store;
    const std::shared_ptr<core::sync::coordinator::AccountSyncCoordinator> sync_coordinator;
    const std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry;
    const core::Clock& clock;
    const Endpoints endpoints;
    const std::filesystem::path data_dir;

private:
    struct Parts;
    explicit AppState(Parts parts);

    // The session with the quota store and the token saver, as it is put.
    core::auth::AccountSession prepared(core::auth::AccountSession session) const;

    // A session for every stored account without a pending credential
    // deletion and with a stored refresh token. An account the keyring
    // cannot give the token of now is marked as waiting for it, and the
    // restoration goes on with the next; the last such failure is returned.
    // Stops at a pool or store failure.
    [[nodiscard]] std::expected<void, core::auth::account_lifecycle::LifecycleError> restore_sessions_from_cache()
        const;

    // Its own object with its own lock: the state itself is fixed after init.
    const std::unique_ptr<core::auth::SessionRegistry> sessions_ = std::make_unique<core::auth::SessionRegistry>();
};

}  // namespace state
