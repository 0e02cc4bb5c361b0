// Building the application state, restoring sessions, and the environment
// files.
#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/auth/account_lifecycle.h"
#include "core/fs/safe_files.h"
#include "core/http/url.h"
#include "core/result.h"
#include "core/store/accounts.h"
#include "core/store/attachment_cache.h"
#include "core/store/damaged.h"
#include "core/store/mail_db.h"
#include "core/store/storage.h"
#include "core/sync/coordinator.h"
#include "core/sync/sync_error.h"
#include "core/text.h"
#include "logging/logging.h"

namespace state {

// Reads environment files and assembles the state the application runs on. load_dotenv parses the
// candidate files and writes the recognised keys; AppState::init then checks the endpoints, opens
// the store, runs the start-up maintenance and creates the HTTP client. Last, the sessions are
// restored from the stored accounts and their refresh tokens. The sessions, the pool and the token
// store are shared by the later methods, which look up, add or remove sessions and mark accounts
// whose token could not be read.
constexpr std::string_view kLogTarget = "larkspur_lib::state";

namespace {

// 1 << 20 is 1,048,576 bytes. A file of exactly that size still passes the size check.
constexpr std::uint64_t kEnvFileLimit = 1 << 20;

bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits and dots are accepted after the first character: `A.1` is a name, `1A` is not.
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// One pass over the text; `i` always points at the next unread byte.
class EnvParser {
public:
    // Keeps a view, so the text must outlive the parser.
    explicit EnvParser(std::string_view text) : s_(text) {}

    // Blank lines and comment lines yield nothing, and an empty text gives an empty list. Repeated
    // keys stay in file order. The first malformed line fails the whole text, and the entries
    // gathered before it are dropped.
    [[nodiscard]] std::expected<std::vector<EnvEntry>, std::string> run() {
        std::vector<EnvEntry> out;
        while (i_ < s_.size()) {
            skip_blanks();
            if (at_line_end()) {
                next_line();
                continue;
            }
            if (s_[i_] == '#') {
                skip_to_line_end();
                next_line();
                continue;
            }
            auto entry = entry_line();
            if (!entry) return std::unexpected(entry.error());
            out.push_back(std::move(*entry));
        }
        return out;
    }

private:
    // The end of the text counts as a line end, so the last line needs no newline.
    bool at_line_end() const { return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r'; }
    void skip_blanks() {
        while (i_ < s_.size() && blank(s_[i_])) ++i_;
    }
    void skip_to_line_end() {
        while (!at_line_end()) ++i_;
    }
    // Takes "\r\n", "\n" or a lone "\r" as one line end, so the line number rises by one for each
    // of them.
    void next_line() {
        if (i_ < s_.size() && s_[i_] == '\r') ++i_;
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
        ++line_;
    }
    std::string fail(std::string_view what) const { return "line " + std::to_string(line_) + ": " + std::string(what); }

    // Parses one assignment and consumes its line end. `export A = b # note` gives the key `A` and
    // the value `b`: the prefix, the blanks around `=` and the comment are dropped.
    [[nodiscard]] std::expected<EnvEntry, std::string> entry_line() {
        // The prefix counts only with a blank after it. `exported=1` and `export=1` therefore
        // define the keys `exported` and `export`.
        if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && blank(s_[i_ + 6])) {
            i_ += 6;
            skip_blanks();
        }
        if (i_ >= s_.size() || !key_start(s_[i_])) return std::unexpected(fail("invalid variable name"));
        const std::size_t key_begin = i_;
        while (i_ < s_.size() && key_char(s_[i_])) ++i_;
        EnvEntry entry{std::string(s_.substr(key_begin, i_ - key_begin)), {}};
        skip_blanks();
        if (i_ >= s_.size() || s_[i_] != '=') return std::unexpected(fail("expected '=' after the name"));
        ++i_;
        skip_blanks();
        if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
            auto value = quoted(s_[i_]);
            if (!value) return std::unexpected(value.error());
            entry.value = std::move(*value);
            skip_blanks();
            // After the closing quote only blanks or a comment may follow. The `#` needs no blank
            // before it here: `"a"#note` gives `a`.
            if (!at_line_end() && s_[i_] != '#') return std::unexpected(fail("unexpected text after the closing quote"));
            skip_to_line_end();
        } else {
            const std::size_t begin = i_;
            // `end` stays one past the last byte that is not blank, which trims trailing blanks
            // but keeps inner ones: `b  c  ` becomes `b  c`.
            std::size_t end = begin;
            // Looking one byte back is valid even on the first pass, as the `=` was already
            // consumed. `A=#x` therefore has the value `#x`, `A= #x` has an empty one, and `A=a#b
            // #c` gives `a#b`.
            while (!at_line_end()) {
                // A comment begins at a "#" that follows a blank.
                if (s_[i_] == '#' && blank(s_[i_ - 1])) {
                    skip_to_line_end();
                    break;
                }
                ++i_;
                if (!blank(s_[i_ - 1])) end = i_;
            }
            entry.value = std::string(s_.substr(begin, end - begin));
        }
        next_line();
        return entry;
    }

    // Starts on the opening quote and, on success, leaves the position just past the closing one.
    // The value may span several lines.
    [[nodiscard]] std::expected<std::string, std::string> quoted(char quote) {
        // Kept for the error below, so that an unterminated value is reported at the line where it
        // opened and not at the end of the file.
        const std::size_t first_line = line_;
        ++i_;
        std::string value;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == quote) return value;
            if (c == '\n') ++line_;
            // Escapes apply in double quotes only; in single quotes a backslash is an ordinary
            // character. A backslash as the very last byte is not an escape either, and the value
            // then ends as unterminated.
            if (quote == '"' && c == '\\' && i_ < s_.size()) {
                const char e = s_[i_++];
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 'r': value += '\r'; break;
                    case 't': value += '\t'; break;
                    case '"':
                    case '\\':
                    case '$': value += e; break;
                    // An unknown escape keeps its backslash: `"\d"` stays `\d`. A newline after
                    // the backslash is kept too and has to be counted here, because the count
                    // above saw only the backslash.
                    default:
                        value += '\\';
                        value += e;
                        if (e == '\n') ++line_;
                }
                continue;
            }
            value += c;
        }
        line_ = first_line;
        return std::unexpected(fail("unterminated quoted value"));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
};

[[nodiscard]] std::expected<std::string, std::string> read_env_file(const std::filesystem::path& path) {
    // Opened as named: an environment file may be a link (unlike the files
    // the application keeps itself).
    core::fs::safe_files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(core::IoError::from_errno(errno).text());
    struct stat st{};
    // Asks the open descriptor, so the size belongs to the file that will be read. The read below
    // is given the same limit, which covers a failed `fstat` or a file that grows in between.
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kEnvFileLimit)
        return std::unexpected(std::string("file larger than 1 MiB"));
    auto bytes = core::fs::safe_files::bounded_read(std::move(fd), kEnvFileLimit);
    if (!bytes) return std::unexpected(bytes.error().text());
    std::string out(bytes->begin(), bytes->end());
    if (!core::text::is_valid_utf8(out)) return std::unexpected(std::string("file is not valid UTF-8"));
    return out;
}

// Google's own address, or one on this machine (the fake service of the
// tests, the demo build). Nothing else ever receives a token.
bool allowed_endpoint(std::string_view url, std::string_view google) {
    // The default address must match character for character. Other addresses are judged by their
    // host alone, and one that cannot be parsed is refused.
    if (url == google) return true;
    auto parsed = core::http::Url::parse(url);
    return parsed && core::http::is_loopback_host(parsed->host());
}

// A default-constructed `Endpoints` supplies the accepted addresses. The first endpoint that fails
// ends the check and is named in the error.
[[nodiscard]] std::expected<void, std::string> check_endpoints(const Endpoints& e) {
    const Endpoints google;
    // Each endpoint is paired with its own default, so one service's address is not accepted in
    // another's place. An endpoint missing from this table would go unchecked.
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&e.gmail_host, &google.gmail_host}, {&e.batch_host, &google.batch_host}, {&e.auth_url, &google.auth_url},
        {&e.token_url, &google.token_url},   {&e.userinfo_url, &google.userinfo_url},
        {&e.revoke_url, &google.revoke_url}};
    for (const auto& [url, own] : pairs)
        if (!allowed_endpoint(*url, *own)) return std::unexpected("endpoint is neither Google's nor on this machine: " + *url);
    return {};
}

// `stat` follows links, so a link to a regular file counts. A missing path or a directory gives
// false.
bool regular_file(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


bool is_env_key(std::string_view key) {
    return std::find(std::begin(kEnvKeys), std::end(kEnvKeys), key) != std::end(kEnvKeys);
}
}  // namespace

[[nodiscard]] std::expected<std::vector<EnvEntry>, std::string> parse_env_file(std::string_view text) {
    return EnvParser(text).run();
}

// The order matters: `load_dotenv` writes the files in this sequence and its process writer
// overwrites, so for a key set in several files the last one wins. A value in the parent
// directory's file replaces the one from the home directory.
std::vector<std::filesystem::path> dotenv_candidates(const std::optional<std::string>& home,
                                                     const std::filesystem::path& cwd) {
    std::vector<std::filesystem::path> out;
    // Without a usable home the list has two entries instead of three.
    if (home && !home->empty() && core::text::is_valid_utf8(*home))
        out.push_back(std::filesystem::path(*home) / ".secrets" / "larkspur");
    out.push_back(cwd / ".env.local");
    out.push_back(cwd / ".." / ".env.local");
    return out;
}

// Missing files are passed over silently. A file that cannot be read or parsed is logged and
// skipped as a whole, since writing starts after the full parse, and the next candidate is still
// tried.
void load_dotenv(const std::optional<std::string>& home, const std::filesystem::path& cwd, const EnvWriter& write) {
    for (const auto& path : dotenv_candidates(home, cwd)) {
        if (!regular_file(path)) continue;
        auto text = read_env_file(path);
        auto entries = text ? parse_env_file(*text) : std::unexpected(text.error());
        if (!entries) {
            LOG_WARN("failed to load env", {{"path", path.native()}, {"err", entries.error()}});
            continue;
        }
        std::size_t ignored = 0;
        for (const auto& e : *entries) {
            // Keys outside the known list are counted but not written, so a file cannot set
            // arbitrary variables of the process.
            if (!is_env_key(e.key)) {
                ++ignored;
                continue;
            }
            // Without a writer the files are still read and logged, but the environment stays as
            // it is.
            if (write) write(e.key, e.value);
        }
        if (ignored > 0) LOG_DEBUG("ignored env entries", {{"count", ignored}});
        LOG_DEBUG("loaded env", {{"path", path.native()}});
    }
}

// The first call in the process writes the variables; later calls repeat the reading and logging
// alone.
void load_dotenv() {
    static std::atomic<bool> written{false};
    std::optional<std::string> home;
    if (const char* h = std::getenv("HOME")) home = h;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();  // relative candidates then name the working directory
    EnvWriter writer;
    // `exchange` returns the previous value, so just one caller receives the writer even if two
    // arrive together. As `setenv` must not run beside environment reads in other threads, the
    // first call belongs before threads start.
    if (!written.exchange(true))
        writer = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
    load_dotenv(home, cwd, writer);
}

// ---- AppState ----

struct AppState::Parts {
    // Empty when the OAuth configuration could not be loaded. The state is still built, but no
    // session can be restored.
    std::optional<core::auth::AuthConfig> auth_config;
    core::store::ConnectionPool pool;
    std::shared_ptr<core::http::Client> http;
    std::shared_ptr<core::auth::keychain::TokenStore> token_store;
    std::shared_ptr<core::sync::coordinator::AccountSyncCoordinator> sync_coordinator;
    std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry;
    // Must not be null: the constructor binds a reference to it. The clock has to outlive the
    // state.
    const core::Clock* clock;
    Endpoints endpoints;
    std::filesystem::path data_dir;
};

AppState::AppState(Parts p)
    : auth_config(std::move(p.auth_config)),
      pool(std::move(p.pool)),
      http(std::move(p.http)),
      token_store(std::move(p.token_store)),
      sync_coordinator(std::move(p.sync_coordinator)),
      cid_registry(std::move(p.cid_registry)),
      clock(*p.clock),
      endpoints(std::move(p.endpoints)),
      data_dir(std::move(p.data_dir)) {}

AppState::~AppState() = default;

// The steps build on each other, so their order counts. Bad endpoints, unusable directories, a
// store that does not open or a failed HTTP client end the start. Failed clean-up, maintenance,
// cache trimming or session restoring is logged and the start goes on.
[[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> AppState::init(
    const DirectoryResolver& dirs, std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry,
    InitOptions options) {
    // Checked before files, the store or the network are touched, so a refused endpoint leaves no
    // trace.
    if (auto ok = check_endpoints(options.endpoints); !ok) return std::unexpected(ok.error());

    // 1. Environment files (the second load: its log lines are kept).
    if (options.load_env) options.load_env();

    // 2-3. The data directory, private to the user.
    auto data_dir = dirs(AppDir::Data);
    if (!data_dir) return std::unexpected(data_dir.error().text());
    if (auto made = core::fs::app_dirs::ensure_private_dir(*data_dir); !made)
        return std::unexpected("io: " + made.error().text());

    // 4. The pool, migrated.
    const std::filesystem::path db_path = *data_dir / "mail.db";
    LOG_INFO("opening sqlite", {{"path", db_path.native()}});
    // A damaged store is moved aside and a fresh one synchronised anew.
    auto opened = core::store::damaged::open_pool_checked(db_path, options.pool);
    if (!opened) return std::unexpected(opened.error().text());
    auto pool = std::optional<core::store::ConnectionPool>(std::move(opened->pool));

    // 5. The token store.
    auto token_store = options.token_store ? options.token_store
                                           : std::make_shared<core::auth::keychain::KeychainStore>();

    // 6. Credential deletions left by earlier account removals.
    {
        // The block ends this connection's life before the next step asks the pool for one.
        auto conn = pool->get();
        if (!conn) return std::unexpected(conn.error().text());
        // A deletion that fails here stays pending, and the session restore below skips accounts
        // in that state.
        if (auto r = core::auth::account_lifecycle::retry_all(**conn, *token_store); !r)
            LOG_WARN("credential deletion needs retry; use storage maintenance or restart");
    }

    // 7. Storage start-up maintenance.
    {
        auto conn = pool->get();
        if (!conn) return std::unexpected(conn.error().text());
        auto cache_dir = dirs(AppDir::Cache);
        if (!cache_dir) return std::unexpected(cache_dir.error().text());
        if (auto r = core::store::storage::startup(**conn, *cache_dir); !r)
            LOG_WARN("storage maintenance failed; will retry on user request or restart");
    }

    // 8. The attachment cache within its quota.
    {
        auto cache_dir = dirs(AppDir::Cache);
        if (!cache_dir) return std::unexpected(cache_dir.error().text());
        if (auto r = core::store::attachment_cache::trim(*cache_dir); !r)
            LOG_WARN("attachment cache trim failed; new writes remain quota checked",
                     {{"err", core::sync::log_kind(r.error())}});
    }

    // 9. The one HTTP client.
    auto http = core::http::Client::create(options.http);
    if (!http) return std::unexpected("http: " + http.error().text());

    // 10-11. Empty locks and sessions; the OAuth client, absent on failure.
    Parts parts{std::nullopt,
                std::move(*pool),
                std::move(*http),
                std::move(token_store),
                std::make_shared<core::sync::coordinator::AccountSyncCoordinator>(),
                std::move(cid_registry),
                options.clock,
                std::move(options.endpoints),
                std::move(*data_dir)};
    if (auto config = core::auth::AuthConfig::load(parts.data_dir, options.env)) {
        // The loaded configuration takes its addresses from the endpoints checked at the start, so
        // the OAuth requests follow the same rule as the mail ones.
        config->auth_url = parts.endpoints.auth_url;
        config->token_url = parts.endpoints.token_url;
        config->userinfo_url = parts.endpoints.userinfo_url;
        config->revoke_url = parts.endpoints.revoke_url;
        parts.auth_config = std::move(*config);
    }

    // 12. Sessions from the accounts table and the token store.
    std::shared_ptr<AppState> state(new AppState(std::move(parts)));
    // An error may still leave some sessions attached, which is why the state is returned
    // regardless.
    if (auto r = state->restore_sessions_from_cache(); !r)
        LOG_WARN("failed to restore sessions", {{"err", core::sync::log_kind(r.error())}});

    // 13.
    return state;
}

// Attaches a session for each stored account whose token can be read. One unreadable token does
// not stop the others: if the second of three fails, the first and third are attached and the
// result is the second's error.
[[nodiscard]] std::expected<void, core::auth::account_lifecycle::LifecycleError>
AppState::restore_sessions_from_cache() const {
    if (!auth_config) return {};
    std::vector<core::store::accounts::Account> accounts;
    {
        // The connection is given up with this block, so it is not held while the token store is
        // asked, which may take long.
        auto conn = QY_TRY(pool.get());
        accounts = QY_TRY(core::store::accounts::list_accounts(*conn));
    }
    std::optional<core::auth::AuthError> last;
    for (const auto& account : accounts) {
        bool pending = false;
        {
            auto conn = QY_TRY(pool.get());
            pending = QY_TRY(core::auth::account_lifecycle::pending(*conn, account.email));
        }
        // The account's credentials are due to be deleted, so a session must not be revived from
        // them.
        if (pending) {
            LOG_WARN("skipping session with pending credential deletion");
            continue;
        }
        // Two levels: an error means the store could not answer, an empty value means it holds no
        // token for the account.
        auto token = token_store->load(account.email);
        if (!token) {
            // Kept by the keyring but not given now: the account stays usable
            // and its session waits for the user to unlock or sign in again.
            LOG_WARN("refresh token unavailable; the account waits for the keyring", {{"email", account.email}});
            sessions_->mark_waiting_for_keyring(account.email);
            // With several failures the last one is reported; each was logged on its own.
            last = std::move(token.error());
            continue;
        }
        // Not marked as waiting, so `session` reports this account as not signed in.
        if (!*token) {
            LOG_WARN("no refresh token", {{"email", account.email}});
            continue;
        }
        (void)attach_session(core::auth::AccountSession::from_refresh_token(account.email, std::move(**token), http,
                                                                             *auth_config, clock));
    }
    if (last) return std::unexpected(core::auth::account_lifecycle::LifecycleError(std::move(*last)));
    return {};
}

// True when a session was put in place. False when the account was not waiting, or stopped waiting
// while the token was loaded. An error means that no session could be made.
[[nodiscard]] std::expected<bool, core::auth::AuthError> AppState::restore_waiting_session(
    std::string_view email) const {
    if (!sessions_->waits_for_keyring(email)) return false;
    if (!auth_config) return std::unexpected(core::auth::AuthError::missing_client_id());
    auto token = token_store->load(email);
    if (!token) return std::unexpected(std::move(token.error()));
    if (!*token) return std::unexpected(core::auth::AuthError::not_signed_in(std::string(email)));
    // Removed (or signed in again) while the keyring answered: that stands.
    return sessions_->put_if_waiting(prepared(core::auth::AccountSession::from_refresh_token(
               std::string(email), std::move(**token), http, *auth_config, clock))) != nullptr;
}

bool AppState::waits_for_keyring(std::string_view email) const { return sessions_->waits_for_keyring(email); }

// Sessions pass through here before they are stored, on both the plain and the waiting path. One
// stored without it would lack the quota store and the saver for new refresh tokens.
core::auth::AccountSession AppState::prepared(core::auth::AccountSession session) const {
    auto s = core::auth::AccountSession::with_quota_store(std::move(session), pool);
    // Captures a share of the token store and not `this`, so the saver stays valid for a session
    // that outlives the state.
    s.set_token_saver([store = token_store](const std::string& account, const std::string& refresh_token) {
        return store->save(account, refresh_token);
    });
    return s;
}

AppState::SessionPtr AppState::attach_session(core::auth::AccountSession session) const {
    return sessions_->put(prepared(std::move(session)));
}

bool AppState::remove_session(std::string_view email) const { return sessions_->remove(email); }

std::vector<std::string> AppState::session_emails_for_testing() const { return sessions_->emails(); }

// A live session is returned first. Otherwise the error tells apart an account whose token is held
// back by the keyring from one that has to sign in.
[[nodiscard]] std::expected<AppState::SessionPtr, core::auth::AuthError> AppState::session(
    std::string_view email) const {
    auto found = sessions_->find(email);
    if (found) return found;
    if (sessions_->waits_for_keyring(email)) return std::unexpected(core::auth::AuthError::keychain_unavailable());
    return std::unexpected(core::auth::AuthError::not_signed_in(std::string(email)));
}

// The options point at the state's clock, so it must outlive a client made from them. The hosts
// are copied.
core::gmail::client::ClientOptions AppState::gmail_options(std::stop_token stop) const {
    core::gmail::client::ClientOptions o;
    o.clock = &clock;
    o.gmail_host = endpoints.gmail_host;
    o.batch_host = endpoints.batch_host;
    o.stop = std::move(stop);
    return o;
}

}  // namespace state
