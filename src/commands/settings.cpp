// Settings, start-at-login, log and storage commands.
#include "commands/settings.h"

#include <algorithm>

#include "cid_protocol/cid_protocol.h"
#include "commands/sentences.h"
#include "core/auth/account_lifecycle.h"
#include "core/result.h"
#include "core/store/damaged.h"
#include "core/store/mail_db.h"
#include "core/store/storage.h"
#include "core/text.h"
#include "logging/logging.h"

namespace commands::settings {

namespace {

namespace store = core::store;

// Carries only the error side, so the same return works in settings_get and settings_set although
// their value types differ.
std::unexpected<std::string> unknown_setting() { return std::unexpected(std::string(kUnknownSettingText)); }

// The key-value upsert in a write transaction of its own.
[[nodiscard]] store::Result<void> upsert(store::Connection& conn, std::string_view key, std::string_view value) {
    // An early return from either QY_TRY step leaves before commit, so a failed write is never
    // committed. The commit's own result is what the caller gets, so a commit that fails is
    // reported like a failed write.
    auto tx = QY_TRY(store::Transaction::immediate(conn));
    QY_TRY_VOID(store::set_kv(conn, key, value));
    return tx.commit();
}

// Shared by logs_path and logs_open, so the path shown and the file opened cannot differ. A failed
// directory lookup passes its own text through.
[[nodiscard]] Outcome<std::filesystem::path> log_file(AppHandle& app) {
    auto dir = app.directory(AppDir::Log);
    if (!dir) return std::unexpected(dir.error());
    return *dir / logging::kLogFileName;
}

// The blocking step of cache_vacuum, with its outcome's text.
[[nodiscard]] Outcome<void> vacuum_step(const state::AppState& state,
                                        const std::filesystem::path& cache_dir) {
    // Asks the pool directly instead of through connection(), so a failure here answers one fixed
    // text. Neither clean-up step has run at that point.
    auto conn = state.pool.get();
    if (!conn) return std::unexpected(std::string(kVacuumNoConnectionText));
    // The result is kept rather than returned at once, because the storage steps below must still
    // run after a failure here.
    auto credentials = core::auth::account_lifecycle::retry_all(**conn, *state.token_store);
    // The storage steps run whatever the credentials gave.
    auto storage = store::storage::clean_up(**conn, cache_dir);
    // Tested before the storage result: when both fail, the credential text is the one answered.
    // That text therefore does not mean the storage was left as it was.
    if (!credentials) return std::unexpected(std::string(kCredentialCleanupText));
    if (!storage) return std::unexpected(store::storage::maintenance_error(storage.error()));
    return {};
}


// One of the six setting keys, compared byte for byte.
bool is_setting_key(std::string_view key) {
    // No trimming or case folding: "Theme" does not match "theme".
    return std::ranges::find(store::keys::kSettings, key) != std::end(store::keys::kSettings);
}
}  // namespace

namespace {
[[nodiscard]] Outcome<std::optional<std::string>> take_store_notice(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto text = store::get_kv(**conn, store::damaged::kNoticeKey);
    if (!text) return std::unexpected(std::move(text.error()));
    // The text is handed out only once its row is deleted. If the delete fails, the caller gets
    // the error instead of the text, and the notice is still there for a later read.
    if (*text)
        if (auto r = store::delete_kv(**conn, store::damaged::kNoticeKey); !r)
            return std::unexpected(std::move(r.error()));
    return std::move(*text);
}
}  // namespace

[[nodiscard]] Outcome<std::optional<std::string>> settings_get(const state::AppState& state,
                                                               std::string key) {
    // Comes before the setting check so that this key takes the read-and-delete path. A read of it
    // therefore also writes to the store.
    if (key == store::damaged::kNoticeKey) return take_store_notice(state);
    if (!is_setting_key(key)) return unknown_setting();
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto value = store::get_kv(**conn, key);
    if (!value) return std::unexpected(std::move(value.error()));
    // A key without a row is a success holding an empty optional, not an error.
    return std::move(*value);
}

[[nodiscard]] Outcome<void> settings_set(AppHandle& app, const state::AppState& state, std::string key,
                                         std::string value) {
    if (!is_setting_key(key)) return unknown_setting();
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    // Not checked: each reader decides what a value means.
    if (auto r = upsert(**conn, key, value); !r) return std::unexpected(std::move(r.error()));
    // Reached only after the commit succeeded, so a value that could not be stored does not change
    // what the desktop draws.
    if (key == store::keys::kTheme) app.apply_theme(value);
    return {};
}

[[nodiscard]] Outcome<std::vector<std::pair<std::string, std::string>>> settings_all(
    const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view key : store::keys::kSettings) {
        auto value = store::get_kv(**conn, key);
        // One failed read drops the pairs gathered so far; the caller gets all the written
        // settings or an error, not a partial list.
        if (!value) return std::unexpected(std::move(value.error()));
        // Tests for presence, not for content: a key stored as "" still yields a pair, while an
        // unwritten key yields none.
        if (*value) pairs.emplace_back(std::string(key), std::move(**value));
    }
    return pairs;
}

[[nodiscard]] Outcome<std::uint64_t> cache_stats(AppHandle& app, const state::AppState& state,
                                                 BlockingPool& blocking) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(std::string(sentences::store::kNoLocationText));
    // The job captures locals by reference, so it must have ended before this function returns.
    auto sized = blocking.run([&]() -> std::optional<std::uint64_t> {
        auto conn = state.pool.get();
        if (!conn) return std::nullopt;
        auto total = store::storage::bytes(**conn, *cache_dir);
        if (!total) return std::nullopt;
        return *total;
    });
    if (!sized) return std::unexpected(std::string(kStatsTaskFailedText));
    // Two layers are unwrapped: the outer one says whether the job ran, the inner one whether it
    // got a figure. A total of 0 bytes is still a present value and is answered as 0, not as a
    // failure.
    if (!*sized) return std::unexpected(std::string(kStatsFailedText));
    return **sized;
}

[[nodiscard]] Outcome<void> cache_vacuum(AppHandle& app, const state::AppState& state,
                                         BlockingPool& blocking) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(std::string(sentences::store::kNoLocationText));
    auto outcome = blocking.run([&] { return vacuum_step(state, *cache_dir); });
    if (!outcome) return std::unexpected(std::string(kVacuumTaskFailedText));
    // Whatever the step answered, images of files it deleted must not be
    // served any more.
    if (state.cid_registry) state.cid_registry->revoke_unavailable();
    // The step's own answer, returned only after the registry call, so a credential or storage
    // error does not skip that call.
    return *outcome;
}

[[nodiscard]] Outcome<std::string> logs_path(AppHandle& app) {
    auto path = log_file(app);
    if (!path) return std::unexpected(path.error());
    // A Linux path is raw bytes and need not be valid UTF-8, so this text may differ from the real
    // name. It is for showing; logs_open passes the path itself.
    return core::text::utf8_lossy(path->native());
}

[[nodiscard]] Outcome<void> logs_open(AppHandle& app) {
    auto path = log_file(app);
    if (!path) return std::unexpected(path.error());
    return app.open_path(*path);
}

// False is a successful answer here; a failure travels as the error.
[[nodiscard]] Outcome<bool> autostart_get(AppHandle& app) { return QY_TRY(app.autostart_get()); }

[[nodiscard]] Outcome<void> autostart_set(AppHandle& app, bool enabled) {
    return app.autostart_set(enabled);
}

}  // namespace commands::settings
