// Settings, start-at-login, log and storage commands through the front door:
// the key table, settings in table order, start at login on the recorded
// flag and on the real XDG writer, the log path and opener, the storage
// figure, and the clean-up with its outcomes (credentials, busy store, no
// connection, failed task) and the inline images it revokes, also against
// the real keyring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "cid_protocol/cid_protocol.h"
#include "commands/mod.h"
#include "commands/sentences.h"
#include "commands/settings.h"
#include "core/auth/account_lifecycle.h"
#include "core/auth/keychain.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "core/store/storage.h"
#include "core/uuid.h"
#include "platform/autostart.h"
#include "support/commands_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace store = core::store;
using commands::settings::kStatsFailedText;
using commands::settings::kStatsTaskFailedText;
using commands::settings::kVacuumNoConnectionText;
using commands::settings::kVacuumTaskFailedText;
using core::fs::app_dirs::AppDir;
using nlohmann::json;

// The SQL in referenced_files() spells this address out, so the two have to change together.
constexpr const char* kSettingsAccount = "me@example.com";
// No test gives this address an accounts row: it exists only as a stored secret and a deletion
// marker, as a removed account does.
constexpr const char* kGone = "gone@example.com";
// Writes that succeed answer this, and so does reading a setting that was never written.
const std::string kNull = R"({"ok":true,"value":null})";

// Expected failures go through the same Reply code as real answers, so these comparisons cover the
// text. The JSON layout itself is pinned by the literal envelopes in the tests.
std::string failure(std::string_view text) { return commands::Reply::failure(std::string(text)).envelope(); }

// A second connection on the store's file holding a read snapshot open.
struct Reader {
    // Declared before the transaction on purpose: members are destroyed in reverse order, so the
    // transaction ends while its connection is still open.
    store::Connection conn;
    std::optional<store::Transaction> tx;
    explicit Reader(const fs::path& db) : conn(store::Connection::open(db.string()).value()) {
        EXPECT_TRUE(store::init_connection(conn));
        tx.emplace(store::Transaction::read(conn).value());
        // A deferred SQLite transaction takes its snapshot at its first read, not at BEGIN. The
        // query makes sure there is one; its count does not matter. The statement ends with the
        // constructor, while the transaction stays open until the Reader is destroyed.
        auto st = conn.prepare("SELECT COUNT(*) FROM messages").value();
        EXPECT_TRUE(st.one());
    }
};

// Helpers for looking behind the commands: they read and write the store, the directories and the
// token store directly. Those that touch the store borrow a pooled connection through db(), so a
// test that holds the only connection must release it before calling them.
class Settings : public test::CommandsFixture {
protected:
    // The state built again (after its options changed), managed anew.
    void rebuild(const std::function<void(state::InitOptions&)>& tune) {
        // The runtime was handed the state by manage(), so it goes first. Both are released before
        // the new state is built, so that old and new do not work side by side.
        runtime.reset();
        state.reset();
        auto built = build_state(tune);
        ASSERT_TRUE(built) << built.error();
        state = std::move(*built);
        runtime = std::make_unique<commands::Runtime>(*app);
        runtime->manage(state);
    }

    fs::path data_dir() const { return core::fs::app_dirs::path_of(bases, AppDir::Data); }
    fs::path cache_dir() const { return core::fs::app_dirs::path_of(bases, AppDir::Cache); }
    fs::path db_file() const { return data_dir() / "mail.db"; }
    fs::path staging() const { return data_dir() / "compose-attachments"; }

    // An absent key and a failed read both come back as nullopt, but the failed read also marks
    // the test as failed, so a broken store cannot pass for a missing entry.
    std::optional<std::string> kv(std::string_view key) {
        auto v = store::get_kv(*db(), key);
        EXPECT_TRUE(v) << v.error().text();
        return v ? *v : std::nullopt;
    }
    // Writes past the command's key check, which lets tests plant internal entries that
    // settings_set refuses.
    void put_kv(std::string_view key, std::string_view value) { ASSERT_TRUE(store::set_kv(*db(), key, value)); }
    std::vector<std::pair<std::string, std::string>> all_kv() {
        std::vector<std::pair<std::string, std::string>> out;
        // The connection is declared before the statement, so the statement is finalised before
        // the connection goes back to the pool. Ordering by key makes two dumps comparable
        // whatever the order of writing.
        auto c = db();
        auto st = c->prepare("SELECT key, value FROM kv ORDER BY key").value();
        while (st.step().value()) out.emplace_back(st.text(0).value(), st.text(1).value());
        return out;
    }

    // The store's 5 s busy time-out on every pooled connection cut short, so
    // a held snapshot fails the reclaim at once.
    void short_busy_timeout() {
        // busy_timeout belongs to one connection, so each has to be set. All are held at once
        // because borrowing them one by one could hand out the same connection again. Nothing else
        // may hold a pooled connection during this call, or the last db() waits for it.
        std::vector<store::PooledConnection> all;
        for (std::size_t i = 0; i < setup.pool.max_size; ++i) all.push_back(db());
        for (auto& c : all) ASSERT_TRUE(c->exec("PRAGMA busy_timeout = 50"));
    }

    // A message with one referenced cache file and one staged file with its
    // row; answers the two paths.
    std::pair<fs::path, fs::path> referenced_files() {
        // The account, thread and message rows come before the attachment row that refers to them.
        // OR IGNORE accepts rows that are there already.
        exec("INSERT OR IGNORE INTO accounts (id) VALUES ('me@example.com')");
        exec("INSERT OR IGNORE INTO threads (account_id, id, subject, last_message_at, participants) "
             "VALUES ('me@example.com', 't1', 's', 1, '[]')");
        exec("INSERT OR IGNORE INTO messages (account_id, id, thread_id, internal_date, subject) "
             "VALUES ('me@example.com', 'm1', 't1', 1, 's')");
        const fs::path cached = cache_file("m1");
        // The row holds the full path of the cached file. This reference is what separates it from
        // the orphans made by cache_file() alone.
        auto r = db()->execute(
            "INSERT INTO attachments (account_id, message_id, attachment_id, local_path) VALUES (?1, 'm1', ?2, ?3)",
            kSettingsAccount, core::uuid::v4(), cached.string());
        EXPECT_TRUE(r);
        const fs::path staged = staged_file();
        // The staged row carries the bare file name, not the path, unlike the attachment row
        // above. Without a column list the values must follow the table's column order. The 6
        // equals the length of the default content "staged".
        auto s = db()->execute("INSERT INTO staged_attachments VALUES (?1, ?2, 'd1', 'a.txt', 'text/plain', 6)",
                               staged.filename().string(), kSettingsAccount);
        EXPECT_TRUE(s);
        return {cached, staged};
    }
    // attachments/{account}/{message}/{uuid}-f.bin under the cache.
    fs::path cache_file(const std::string& message, const std::string& content = "data") {
        // The fresh uuid gives each call its own file, even for the same message. No row is
        // written, so the file is an orphan unless the caller adds one.
        const fs::path p = cache_dir() / "attachments" / kSettingsAccount / message / (core::uuid::v4() + "-f.bin");
        test::write_file(p, content);
        return p;
    }
    // Writes the file only; referenced_files() is what adds a row for it.
    fs::path staged_file(const std::string& content = "staged") {
        const fs::path p = staging() / core::uuid::v4();
        test::write_file(p, content);
        return p;
    }
    // The token under which the registry serves a cached file as an image.
    std::string token(const fs::path& cached) {
        // The URL is the prefix followed by the token, so cutting off the prefix leaves what the
        // registry's get() takes. Callers register the file while it exists and delete it
        // afterwards. A failed registration marks the test and gives an empty token.
        auto url = cid_registry->register_image(cache_dir(), cached, "image/png");
        EXPECT_TRUE(url) << cached;
        return url ? url->substr(cid_protocol::kUrlPrefix.size()) : std::string();
    }
    // An account removed earlier whose credential is still stored.
    void pending_credential(const std::string& account) {
        tokens->put(account, "refresh-" + account);
        put_kv(store::keys::auth_delete_pending(account), "1");
    }

    // Adds SQLite's side files to the main one and skips those that do not exist. The write-ahead
    // log can grow with any write, so compare this figure with an answer obtained just before.
    std::uint64_t database_bytes() const {
        std::uint64_t n = fs::file_size(db_file());
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path p = db_file().string() + suffix;
            if (fs::exists(p)) n += fs::file_size(p);
        }
        return n;
    }
};

// ---- settings ----

class SettingsOneConnection : public Settings {
protected:
    // Set in the constructor because googletest runs it before SetUp(). The short time-out keeps
    // the tests quick: with the connection held, one key's get and set wait about 2 x 150 ms = 300
    // ms.
    SettingsOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::milliseconds(150);
    }
};

TEST_F(SettingsOneConnection, OnlyTheSixKeysByteForByteAndBeforeAnyStoreAccess) {
    auto held = db();  // the only connection: a command that reaches the store times out
    // Near misses of real keys in case, spacing and suffix, then internal entries of the same
    // table. The string with a NUL is built with its length of 6; without it the text would end at
    // the NUL and become the valid key "theme".
    const std::string refused[] = {"Theme",          " theme",  "theme ",
                                   "sync:Interval",  "cursor:a:INBOX", "",
                                   "storage:reclaim-pending", "auth:delete-pending:a@example.com",
                                   std::string("theme\0", 6), "compose:signature:"};
    for (const auto& key : refused) {
        SCOPED_TRACE(testing::PrintToString(key));
        // The only connection is held, so this text, rather than the time-out, shows that the key
        // is refused before a connection is asked for.
        EXPECT_EQ(call("settings_get", {{"key", key}}).envelope(), R"({"ok":false,"error":"unknown setting","kind":"unexpected"})");
        EXPECT_EQ(call("settings_set", {{"key", key}, {"value", "1"}}).error, "unknown setting");
    }
    // The counterpart: accepted keys do go on to the store and time out there, which proves that
    // the held connection really blocks the commands above.
    for (std::string_view key : store::keys::kSettings) {
        SCOPED_TRACE(key);
        EXPECT_EQ(call("settings_get", {{"key", key}}).error, "timed out waiting for connection");
        EXPECT_EQ(call("settings_set", {{"key", key}, {"value", "1"}}).error, "timed out waiting for connection");
    }
    EXPECT_EQ(call("settings_all").error, "timed out waiting for connection");
}

TEST_F(Settings, ValuesAreStoredAndAnsweredUnchanged) {
    EXPECT_EQ(call("settings_get", {{"key", "theme"}}).envelope(), kNull);
    EXPECT_EQ(call("settings_set", {{"key", "theme"}, {"value", "dark"}}).envelope(), kNull);
    EXPECT_EQ(call("settings_get", {{"key", "theme"}}).envelope(), R"({"ok":true,"value":"dark"})");

    const std::pair<const char*, std::string> values[] = {
        {"theme", ""},                          // empty is a value, not absence
        {"sync:interval", "abc"},               // kept though its reader takes 60 s for it
        {"notify:enabled", "maybe"},
        {"compose:signature", "田中\n-- \n<b>\"x\"</b>\t\\"},
        {"images:auto", " 1 "},
    };
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        EXPECT_EQ(call("settings_set", {{"key", key}, {"value", value}}).envelope(), kNull);
        // Comparing parsed values avoids writing the escapes of the signature by hand.
        EXPECT_EQ(call("settings_get", {{"key", key}}).value, json(value));
        // Reading the row directly as well rules out a change made on writing and undone again on
        // reading.
        EXPECT_EQ(kv(key), value);
    }
}

// The stored theme also reaches the desktop's drawing (the menu bar); no
// other setting, and no theme that was not stored, does.
TEST_F(Settings, AStoredThemeReachesTheDesktop) {
    ASSERT_EQ(call("settings_set", {{"key", "theme"}, {"value", "dark"}}).envelope(), kNull);
    // Uses the same value as the theme before it, so a leak from another setting would show as a
    // second "dark" in the list.
    ASSERT_EQ(call("settings_set", {{"key", "swipe:left"}, {"value", "dark"}}).envelope(), kNull);
    ASSERT_EQ(call("settings_set", {{"key", "theme"}, {"value", "light"}}).envelope(), kNull);
    EXPECT_EQ(app->themes(), (std::vector<std::string>{"dark", "light"}));
    // Without the table the write fails. The unchanged list then shows that the desktop hears of a
    // theme only after it was stored.
    exec("DROP TABLE kv");
    EXPECT_FALSE(call("settings_set", {{"key", "theme"}, {"value", "dark"}}).ok);
    EXPECT_EQ(app->themes(), (std::vector<std::string>{"dark", "light"}));
}

TEST_F(Settings, AllAnswersTheWrittenKeysInTableOrder) {
    EXPECT_EQ(call("settings_all").envelope(), R"({"ok":true,"value":[]})");
    put_kv("cursor:a@example.com:[\"INBOX\"]", "x");  // other entries never show
    put_kv(store::keys::kReclaimPending, "1");
    // Written in an order that is also alphabetical: compose, swipe, sync. The answer starts with
    // swipe:left, so it follows neither the order of writing nor the sorting of keys. The empty
    // sync:interval shows that an empty value still counts as written.
    for (const auto& [key, value] : {std::pair{"compose:signature", "sig"}, std::pair{"swipe:left", "archive"},
                                     std::pair{"sync:interval", ""}})
        ASSERT_EQ(call("settings_set", {{"key", key}, {"value", value}}).envelope(), kNull);
    EXPECT_EQ(call("settings_all").envelope(),
              R"({"ok":true,"value":[["swipe:left","archive"],["sync:interval",""],["compose:signature","sig"]]})");
}

TEST_F(Settings, AFailingStatementAnswersTheStoresText) {
    ASSERT_EQ(call("settings_set", {{"key", "theme"}, {"value", "dark"}}).envelope(), kNull);
    exec("DROP TABLE kv");
    // Only the beginning is compared, which leaves room for details after SQLite's message.
    const std::string want = "sqlite: no such table: kv";
    for (const auto& [command, args] :
         {std::pair{"settings_get", json{{"key", "theme"}}}, std::pair{"settings_set", json{{"key", "theme"}, {"value", "x"}}},
          std::pair{"settings_all", json::object()}}) {
        SCOPED_TRACE(command);
        auto r = call(command, args);
        ASSERT_FALSE(r.ok);
        EXPECT_TRUE(r.error.starts_with(want)) << r.error;
    }
}

// ---- start at login ----

TEST_F(Settings, AutostartAnswersTheHandlesStateAndItsTexts) {
    EXPECT_EQ(call("autostart_get").envelope(), R"({"ok":true,"value":false})");
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}).envelope(), kNull);
    EXPECT_EQ(call("autostart_get").envelope(), R"({"ok":true,"value":true})");
    EXPECT_TRUE(app->autostart_enabled());
    // One fault covers both reading and setting, and its text must reach the caller unchanged.
    app->fail_autostart("autostart: cannot write /x: Permission denied (os error 13)");
    EXPECT_EQ(call("autostart_get").error, "autostart: cannot write /x: Permission denied (os error 13)");
    EXPECT_EQ(call("autostart_set", {{"enabled", false}}).error,
              "autostart: cannot write /x: Permission denied (os error 13)");
}

TEST_F(Settings, AutostartThroughTheXdgEntryStoresNothingInTheStore) {
    // The entry goes below the fixture's config base, not into the user's own autostart directory.
    // The backend lambdas hold this object by reference, so it has to outlive the last autostart
    // command.
    const platform::autostart::XdgAutostart xdg(platform::autostart::Options{bases.config / "autostart"});
    app->use_autostart(test::RecordingAppHandle::AutostartBackend{
        [&] { return xdg.enabled(); }, [&](bool on) { return xdg.set_enabled(on); }});
    const auto before = all_kv();

    EXPECT_EQ(call("autostart_get").envelope(), R"({"ok":true,"value":false})");
    EXPECT_EQ(call("autostart_set", {{"enabled", true}}).envelope(), kNull);
    EXPECT_TRUE(fs::is_regular_file(xdg.entry_path()));
    // /proc/self/exe is resolved to the real path of the running binary. The closing quote and
    // line break belong to the searched text, so an argument after the program would make the
    // check fail.
    EXPECT_NE(test::read_file(xdg.entry_path()).find("Exec=\"" + fs::canonical("/proc/self/exe").string() + "\"\n"),
              std::string::npos);
    EXPECT_EQ(call("autostart_get").envelope(), R"({"ok":true,"value":true})");
    EXPECT_EQ(call("autostart_set", {{"enabled", false}}).envelope(), kNull);
    EXPECT_FALSE(fs::exists(xdg.entry_path()));
    EXPECT_EQ(call("autostart_get").envelope(), R"({"ok":true,"value":false})");
    // The entry file alone carries the state: switching on and off left the store's table as it
    // was.
    EXPECT_EQ(all_kv(), before);
}

// ---- the log file ----

TEST_F(Settings, LogsPathIsTheLogDirectoryAndAppLogBeforeAnythingIsLogged) {
    const fs::path want = core::fs::app_dirs::path_of(bases, AppDir::Log) / "app.log";
    // The path goes through the JSON library so that it is escaped as in the answer. The library
    // sorts object keys, which puts "ok" before "value" as the envelope does.
    EXPECT_EQ(call("logs_path").envelope(), json({{"ok", true}, {"value", want.string()}}).dump());
    EXPECT_FALSE(fs::exists(want));

    app->fail_directory(AppDir::Log, "cannot use the log directory /x: Permission denied (os error 13)");
    EXPECT_EQ(call("logs_path").error, "cannot use the log directory /x: Permission denied (os error 13)");
}

TEST_F(Settings, LogsOpenHandsTheFileToTheOpenerOnceWithoutCheckingItExists) {
    const fs::path want = core::fs::app_dirs::path_of(bases, AppDir::Log) / "app.log";
    EXPECT_EQ(call("logs_open").envelope(), kNull);
    EXPECT_EQ(app->opened_paths(), (std::vector<fs::path>{want}));
    // The log goes out through the path opener, not as a URL.
    EXPECT_TRUE(app->opened_urls().empty());

    app->fail_open("cannot open: no application");
    EXPECT_EQ(call("logs_open").error, "cannot open: no application");

    // Clears the opener's fault, so the next failure can come only from the directory.
    app->fail_open(std::nullopt);
    app->fail_directory(AppDir::Log, "cannot use the log directory /x: gone");
    EXPECT_EQ(call("logs_open").error, "cannot use the log directory /x: gone");
    // Still the one path from the first call: neither the refused open nor the call without a
    // directory added another.
    EXPECT_EQ(app->opened_paths().size(), 1u);
}

// ---- storage figure ----

TEST_F(Settings, CacheStatsCountsTheDatabaseFilesCacheAndStaging) {
    auto empty = call("cache_stats");
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(empty.value, json(database_bytes()));  // an empty cache and staging area count 0

    (void)cache_file("m9", std::string(100, 'x'));
    (void)staged_file(std::string(50, 'y'));
    auto filled = call("cache_stats");
    ASSERT_TRUE(filled.ok) << filled.error;
    // 100 bytes in the cache and 50 in staging add 150. Neither file has a row, so the figure goes
    // by what is on disk. The database is measured again, since its files may have changed since
    // the first call.
    EXPECT_EQ(filled.value, json(database_bytes() + 150));
}

TEST_F(Settings, CacheStatsFailures) {
    // A linked cache directory is never walked.
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    // The link's target is an empty directory, so following it would add 0 and succeed. The
    // failure shows that the link itself is refused.
    fs::create_symlink(elsewhere, cache_dir() / "attachments");
    EXPECT_EQ(call("cache_stats").envelope(), failure(kStatsFailedText));

    runtime->blocking().fail_tasks_for_testing("blocking task failed");
    EXPECT_EQ(call("cache_stats").envelope(), failure(kStatsTaskFailedText));

    // The task fault is still set here. That the location text wins shows that the directories are
    // resolved before the task's outcome counts.
    app->fail_directory(AppDir::Cache, "cannot use the cache directory /x: gone");
    EXPECT_EQ(call("cache_stats").envelope(), failure(commands::sentences::store::kNoLocationText));
}

// ---- storage clean-up ----

TEST_F(Settings, CacheVacuumOutcomes) {
    // The two faults are independent, and the four cases cover each combination. The last three
    // fields are what must be found afterwards.
    struct Case {
        const char* name;
        bool keyring_locked;
        bool snapshot_held;
        std::string answer;
        std::optional<std::string> reclaim_marker;  // after
        bool credential_kept;                       // item and marker
    };
    const Case cases[] = {
        {"clean", false, false, kNull, std::nullopt, false},
        {"locked keyring", true, false, failure(commands::kCredentialCleanupText), std::nullopt, true},
        {"held snapshot", false, true, failure(commands::sentences::store::kBusyText), "1", false},
        {"both: credentials first", true, true, failure(commands::kCredentialCleanupText), "1", true},
    };
    short_busy_timeout();
    // Made once, outside the loop, so the referenced files have to survive all four clean-ups.
    const auto [cached, staged] = referenced_files();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted anew in each round, because a clean-up that succeeds removes the secret, the
        // markers and the orphans.
        pending_credential(kGone);
        put_kv(store::keys::kReclaimPending, "1");  // as an account removal leaves it
        const fs::path orphan = cache_file("m3");
        const fs::path staged_orphan = staged_file();
        const std::string shown = token(orphan);
        const std::string kept = token(cached);
        tokens->set_locked(c.keyring_locked);
        std::optional<Reader> reader;
        // Opened after the round's own writes. The snapshot stops only the reclaim: the orphans
        // still go, and the credential is still cleared when the keyring is open.
        if (c.snapshot_held) reader.emplace(db_file());

        EXPECT_EQ(call("cache_vacuum").envelope(), c.answer);

        // Both faults are lifted before the checks, so that the checks and the next round meet
        // neither.
        reader.reset();
        tokens->set_locked(false);
        // The storage steps run whatever the credentials gave.
        EXPECT_FALSE(fs::exists(orphan));
        EXPECT_FALSE(fs::exists(staged_orphan));
        EXPECT_TRUE(fs::exists(cached));
        EXPECT_TRUE(fs::exists(staged));
        // The marker follows the reclaim alone. With only the keyring locked the command answers a
        // failure, yet the space was reclaimed and the marker is gone; with a held snapshot it
        // stays "1" for a later run.
        EXPECT_EQ(kv(store::keys::kReclaimPending), c.reclaim_marker);
        EXPECT_EQ(kv(store::keys::auth_delete_pending(kGone)).has_value(), c.credential_kept);
        EXPECT_EQ(tokens->secret(kGone).has_value(), c.credential_kept);
        // The image of the deleted file is no longer served; the other one is.
        EXPECT_FALSE(cid_registry->get(shown));
        EXPECT_TRUE(cid_registry->get(kept));
    }
}

TEST_F(Settings, CacheVacuumThatCannotRunLeavesEverything) {
    pending_credential(kGone);
    const fs::path orphan = cache_file("m3");
    const fs::path vanished = cache_file("m4");
    // The token of a file that is already gone shows how far a run got: a completed task revokes
    // it, as the one-connection test shows, so a token still served means that this step was not
    // reached.
    const std::string shown = token(vanished);
    fs::remove(vanished);

    runtime->blocking().fail_tasks_for_testing("blocking task failed");
    EXPECT_EQ(call("cache_vacuum").envelope(), failure(kVacuumTaskFailedText));
    EXPECT_TRUE(cid_registry->get(shown));  // nothing more once the task failed
    runtime->blocking().fail_tasks_for_testing(std::nullopt);

    app->fail_directory(AppDir::Cache, "cannot use the cache directory /x: gone");
    EXPECT_EQ(call("cache_vacuum").envelope(), failure(commands::sentences::store::kNoLocationText));
    EXPECT_TRUE(cid_registry->get(shown));

    // The keyring was open and the orphan deletable, so their survival shows that neither the
    // credential step nor the file step ran.
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_TRUE(tokens->secret(kGone));
    EXPECT_EQ(kv(store::keys::auth_delete_pending(kGone)), "1");
}

TEST_F(SettingsOneConnection, CacheVacuumAndStatsWithoutAConnection) {
    pending_credential(kGone);
    const fs::path vanished = cache_file("m4");
    const std::string shown = token(vanished);
    fs::remove(vanished);
    {
        // The block returns the only connection before kv() is called below, which needs it too.
        auto held = db();
        EXPECT_EQ(call("cache_vacuum").envelope(), failure(kVacuumNoConnectionText));
        // The figure has no text of its own for a missing connection; it answers its general
        // failure.
        EXPECT_EQ(call("cache_stats").envelope(), failure(kStatsFailedText));
    }
    EXPECT_FALSE(cid_registry->get(shown));  // the task itself completed
    EXPECT_TRUE(tokens->secret(kGone));
    EXPECT_EQ(kv(store::keys::auth_delete_pending(kGone)), "1");
}

// ---- end to end with the real keyring ----

// Fails every delete while `fail_remove` is set; the rest reaches the store
// it wraps.
class FaultyTokenStore final : public core::auth::keychain::TokenStore {
public:
    explicit FaultyTokenStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
    std::expected<void, core::auth::AuthError> save(std::string_view account, std::string_view secret) override {
        return inner_->save(account, secret);
    }
    std::expected<std::optional<std::string>, core::auth::AuthError> load(std::string_view account) override {
        return inner_->load(account);
    }
    std::expected<void, core::auth::AuthError> remove(std::string_view account) override {
        // Fails before reaching the wrapped store, so the secret stays there just as after a real
        // refusal.
        if (fail_remove) return std::unexpected(core::auth::AuthError::keychain_unavailable());
        return inner_->remove(account);
    }
    // Atomic because the test changes it while a command may read it from another thread.
    std::atomic<bool> fail_remove{false};

private:
    std::shared_ptr<TokenStore> inner_;
};

TEST_F(Settings, RemovedAccountWhoseKeyringDeleteFailedIsFinishedByTheNextVacuum) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
        GTEST_SKIP() << "no Secret Service: run under dbus-run-session with an unlocked gnome-keyring (scripts/test.sh)";
    // An address of this run only, so a developer's own keyring is untouched.
    std::random_device rd;
    const std::string email =
        "vacuum-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000) + "@example.com";
    auto keyring = std::make_shared<core::auth::keychain::KeychainStore>();
    // The test keeps the bare keyring as well, to save, inspect and tidy up without passing
    // through the fault.
    auto faulty = std::make_shared<FaultyTokenStore>(keyring);
    rebuild([&](state::InitOptions& o) { o.token_store = faulty; });

    ASSERT_TRUE(keyring->save(email, "refresh-token"));
    add_account(email, true);
    faulty->fail_remove = true;
    {
        // What account removal does: the rows and markers, then the credential.
        auto c = db();
        // The order matters: the markers must already be stored when the credential's deletion
        // fails, since they are all that tells a later clean-up what is left to do.
        ASSERT_TRUE(store::accounts::remove_account(*c, email));
        auto finished = core::auth::account_lifecycle::finish(*c, *state->token_store, email);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().kind(), core::auth::account_lifecycle::LifecycleError::Kind::Auth);
    }
    // The half-finished state: the secret survived the failed deletion, and both markers record
    // the work still open.
    EXPECT_EQ(keyring->load(email).value(), "refresh-token");
    EXPECT_EQ(kv(store::keys::auth_delete_pending(email)), "1");
    EXPECT_EQ(kv(store::keys::kReclaimPending), "1");

    faulty->fail_remove = false;
    const auto answer = call("cache_vacuum").envelope();
    // Read before the tidy-up on the next line and asserted after it. Loaded any later, the entry
    // would be gone in any case and the check would prove nothing about the clean-up.
    const auto left = keyring->load(email);
    (void)keyring->remove(email);  // whatever happened above
    EXPECT_EQ(answer, kNull);
    // A load that fails and a load that finds nothing are different results: the read has to
    // succeed and then hold no secret.
    ASSERT_TRUE(left) << left.error().text();
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_EQ(kv(store::keys::auth_delete_pending(email)), std::nullopt);
    EXPECT_EQ(kv(store::keys::kReclaimPending), std::nullopt);
}

}  // namespace
