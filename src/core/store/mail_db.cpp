#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/fs/safe_files.h"
#include "core/json.h"
#include "core/result.h"
#include "core/store/migrations.h"
#include "core/store/short_terms.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::store {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::store";

void make_companions_private(const std::filesystem::path& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = path;
        side += suffix;
        (void)::chmod(side.c_str(), 0600);  // absent companions are fine
    }
}

// Creates (or tightens) a database file as 0600 before SQLite opens it;
// SQLite gives the -wal and -shm files the database file's mode. Only
// before: once a connection is open, closing another descriptor of the file
// would drop the process's locks on it, and another process could then
// take the database as unused and delete its write-ahead log.
[[nodiscard]] Result<void> make_private(const std::filesystem::path& path) {
    const core::fs::safe_files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(IoError::from_errno(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(IoError::from_errno(errno));
    make_companions_private(path);
    return {};
}

}  // namespace

[[nodiscard]] std::int64_t page_cache_bytes(std::int64_t database_bytes) {
    // SQLite's own default below; the bound keeps eight pooled connections
    // of a large store within a desktop's memory (a cache fills only as
    // pages are read).
    constexpr std::int64_t kLeast = 2 * 1024 * 1024;
    constexpr std::int64_t kMost = 64 * 1024 * 1024;
    return std::clamp<std::int64_t>(database_bytes / 16, kLeast, kMost);
}

[[nodiscard]] Result<void> size_page_cache(Connection& conn) {
    // A search for a common word reads several megabytes of index; with the
    // default cache every search reads them again from the file.
    auto st = QY_TRY(conn.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"));
    QY_TRY_VOID(st.one());
    const auto bytes = page_cache_bytes(QY_TRY(st.int64(0)));
    // Negative: a size in KiB rather than in pages.
    QY_TRY_VOID(conn.exec("PRAGMA main.cache_size = -" + std::to_string(bytes / 1024)));
    return {};
}

[[nodiscard]] Result<void> init_connection(Connection& conn) {
    QY_TRY_VOID(conn.exec("PRAGMA busy_timeout = 5000"));
    QY_TRY_VOID(conn.exec("PRAGMA main.foreign_keys = ON"));
    QY_TRY_VOID(conn.exec("PRAGMA main.journal_mode = WAL"));
    QY_TRY_VOID(size_page_cache(conn));
    // The short-term index's triggers run on every write of a message.
    QY_TRY_VOID(short_terms::register_tokenizer(conn));
    return {};
}

[[nodiscard]] Result<ConnectionPool> open_pool(const std::filesystem::path& db_path, PoolOptions options) {
    // The directory holds the mail: private (0700) whatever the umask, and
    // never reached through a link.
    if (auto parent = db_path.parent_path(); !parent.empty()) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(parent, ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        QY_TRY_VOID(core::fs::safe_files::create_dir_all(absolute));
    }
    QY_TRY_VOID(make_private(db_path));
    auto pool = ConnectionPool::build(db_path.string(), init_connection, options);
    if (!pool) return std::unexpected(pool.error());
    {
        auto conn = pool->get();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = migrations::migrate(**conn); !r) {
            LOG_ERROR("schema migration failed", {{"err", StoreError::name(r.error().kind())}});
            return std::unexpected(r.error());
        }
    }
    make_companions_private(db_path);  // the files SQLite created meanwhile
    return pool;
}

[[nodiscard]] Result<std::optional<std::string>> get_kv(Connection& conn, std::string_view key) {
    auto st = QY_TRY(conn.prepare("SELECT value FROM kv WHERE key = ?1"));
    QY_TRY_VOID(st.bind(1, key));
    if (!QY_TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(QY_TRY(st.text(0)));
}

[[nodiscard]] Result<void> set_kv(Connection& conn, std::string_view key, std::string_view value) {
    QY_TRY(conn.execute(
        "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        value));
    return {};
}

[[nodiscard]] Result<void> delete_kv(Connection& conn, std::string_view key) {
    QY_TRY(conn.execute("DELETE FROM kv WHERE key = ?1", key));
    return {};
}

namespace keys {
namespace {
std::string with_array(std::string_view prefix, std::initializer_list<std::string_view> parts) {
    json::Json arr = json::Json::array();
    for (auto p : parts) arr.push_back(std::string(p));
    return std::string(prefix) + json::dump(arr);
}
}  // namespace

std::string warmup_backoff(std::string_view account) { return std::string(kWarmupBackoffPrefix) + std::string(account); }
std::string warmup_after_label(std::string_view account) {
    return std::string(kWarmupAfterLabelPrefix) + std::string(account);
}
std::string cursor(std::string_view account, std::string_view label_id) {
    return std::string(kCursorPrefix) + std::string(account) + ":" + std::string(label_id);
}
std::string images_allow(std::string_view account, std::string_view sender) {
    std::string s(core::text::trim_unicode(sender));
    // Full Unicode lower-casing, so one sender is one entry however written.
    gchar* lower = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    if (lower != nullptr) {
        s = lower;
        g_free(lower);
    }
    return with_array(kImagesAllowPrefix, {account, s});
}
std::string draft_discard(std::string_view account, std::string_view local_draft_id) {
    return with_array(kDraftDiscardPrefix, {account, local_draft_id});
}
std::string auth_delete_pending(std::string_view account) {
    return std::string(kAuthDeletePendingPrefix) + std::string(account);
}
std::string glob_prefix(std::string_view prefix) {
    std::string out;
    for (char c : prefix) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    out += '*';
    return out;
}
}  // namespace keys

}  // namespace core::store
