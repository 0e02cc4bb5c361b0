// Opening "mail.db" at start-up when it may be damaged. A store that cannot
// be opened, fails SQLite's quick check, or whose write-ahead log has a
// broken header (SQLite would silently drop everything in it) is moved
// aside whole, the file with its "-wal" and "-shm" companions, kept and
// never deleted; a fresh store is created in its place, and what can still
// be read from a copy of the old one is carried into it: the accounts (so
// their sessions come back and synchronise again), the drafts with their
// staged attachments and creation journal, the queued operations that have
// not ended, and the settings and markers of the key-value table.
// Thread-safety: start-up only, before anything else opens the store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::damaged {

enum class Damage {
    Unopenable,   // SQLite does not take the file as a database
    FailedCheck,  // the quick check found the file inconsistent
    BrokenLog,    // the write-ahead log's header does not hold
};

struct Replaced {
    Damage damage = Damage::Unopenable;
    std::filesystem::path kept_at;  // the old database file; its companions beside it
    // Rows carried into the fresh store.
    std::size_t accounts = 0;
    std::size_t drafts = 0;
    std::size_t operations = 0;
};

struct Opened {
    ConnectionPool pool;
    std::optional<Replaced> replaced;  // none: the store was sound (or new)
};

// Where the notice of a replaced store waits for the page (in the fresh
// store's key-value table; handed out once).
inline constexpr std::string_view kNoticeKey = "store:replaced-notice";
// The notice, in Japanese: what happened, where the old file lies, what
// was carried over.
std::string notice(const Replaced& replaced);

// open_pool after a look at the store as it lies; a replaced store has its
// notice written under kNoticeKey. A failure that is not
// damage (no access, a lock held elsewhere) is left to open_pool to report.
[[nodiscard]] Result<Opened> open_pool_checked(const std::filesystem::path& db_path, PoolOptions options = {});

// The look alone: the log's header first (before SQLite could drop the log),
// then whether SQLite opens the file and passes its quick check.
std::optional<Damage> inspect(const std::filesystem::path& db_path);

// Whether 32 bytes are a write-ahead log header SQLite accepts: its magic
// number, format version 3007000 and the checksum of its first 24 bytes.
bool wal_header_valid(std::span<const unsigned char> header);

}  // namespace core::store::damaged
