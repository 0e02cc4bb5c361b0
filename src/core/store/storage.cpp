// Storage statistics and maintenance. The reclaim runs statement by
// statement outside any caller's transaction; its writes each take the write
// lock up front so they wait for other writers instead of failing stale.
#include "core/store/storage.h"
#include "core/store/storage_internal.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <glib.h>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/attachment_cleanup.h"
#include "core/fs/safe_files.h"
#include "core/store/staged_attachments.h"

namespace core::store::storage {
namespace {

namespace sf = core::fs::safe_files;

// One write statement in its own immediate transaction.
template <class F>
[[nodiscard]] Result<void> write_step(Connection& conn, F&& body) {
    // A body that fails returns here before commit is reached, so its error goes to the caller and
    // the statement is not committed.
    auto tx = QY_TRY(Transaction::immediate(conn));
    QY_TRY_VOID(body());
    return tx.commit();
}

[[nodiscard]] Result<void> mark_pending(Connection& conn) {
    return write_step(conn, [&] { return set_kv(conn, keys::kReclaimPending, "1"); });
}

// The order matters: VACUUM comes before the index rebuild because it can change the row numbers
// the indexes rely on, and the marker goes only once both have succeeded.
[[nodiscard]] Result<void> reclaim_steps(Connection& conn) {
    QY_TRY_VOID(checkpoint(conn));
    // SQLite refuses VACUUM inside a transaction, so unlike the writes below it does not go
    // through write_step.
    QY_TRY_VOID(conn.exec("VACUUM main"));
    QY_TRY_VOID(write_step(conn, [&]() -> Result<void> {
        // VACUUM may renumber message rows: both indexes are read again.
        QY_TRY(conn.execute("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')"));
        QY_TRY(conn.execute("INSERT INTO messages_short(messages_short) VALUES ('rebuild')"));
        return {};
    }));
    QY_TRY_VOID(write_step(conn, [&] { return delete_kv(conn, keys::kReclaimPending); }));
    // In WAL mode the vacuumed pages are written to the log first; the database file shrinks only
    // when this checkpoint copies them over.
    return checkpoint(conn);
}

}  // namespace

// The suffix is added to the text because the path operator / would insert a separator: "mail.db"
// with "-wal" has to give "mail.db-wal".
std::filesystem::path sidecar(const std::filesystem::path& db_path, std::string_view suffix) {
    std::string text = db_path.string();
    text += suffix;
    return text;
}

// Read without opening the files: closing a descriptor of the database or
// its -shm file would drop SQLite's locks on it for the whole process.
[[nodiscard]] Result<std::uint64_t> file_bytes(const std::filesystem::path& path) {
    auto size = sf::file_size(path);
    if (!size) {
        // A companion file can rightly be absent, so that counts as 0 bytes; other errors are
        // passed on.
        if (size.error().effective_kind() == IoError::Kind::NotFound) return 0;
        return std::unexpected(StoreError(size.error()));
    }
    return *size;
}

[[nodiscard]] Result<std::uint64_t> bytes(Connection& conn, const std::filesystem::path& cache_dir) {
    // SQLite gives an empty name for an in-memory or temporary database, which has no files to
    // measure.
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (name == nullptr || *name == '\0' || !g_utf8_validate(name, -1, nullptr))
        return std::unexpected(StoreError::invariant(sentence(Sentence::StoreNoLocation)));
    const std::filesystem::path db(name);

    // Asked directly and not through file_bytes, so a missing database file is an error instead of
    // 0.
    auto main_size = sf::file_size(db);
    if (!main_size) return std::unexpected(StoreError(main_size.error()));
    std::uint64_t parts[5];
    parts[0] = *main_size;
    parts[1] = QY_TRY(file_bytes(sidecar(db, "-wal")));
    parts[2] = QY_TRY(file_bytes(sidecar(db, "-shm")));
    auto cache = sf::tree_bytes(cache_dir / "attachments");
    if (!cache) return std::unexpected(StoreError(cache.error()));
    parts[3] = *cache;
    auto staging_dir = QY_TRY(staged_attachments::root(conn));
    auto staging = sf::tree_bytes(staging_dir);
    if (!staging) return std::unexpected(StoreError(staging.error()));
    parts[4] = *staging;

    std::uint64_t total = 0;
    for (auto p : parts)
        if (__builtin_add_overflow(total, p, &total))
            return std::unexpected(StoreError::invariant(sentence(Sentence::StorageTooBig)));
    return total;
}

[[nodiscard]] Result<void> checkpoint(Connection& conn) {
    auto st = QY_TRY(conn.prepare("PRAGMA main.wal_checkpoint(TRUNCATE)"));
    QY_TRY_VOID(st.one());
    if (QY_TRY(st.int64(0)) != 0) return std::unexpected(StoreError::invariant(sentence(Sentence::StoreBusy)));
    return {};
}

[[nodiscard]] Result<void> reclaim(Connection& conn) {
    // VACUUM and the immediate transactions of write_step both need a connection with no
    // transaction open.
    if (conn.in_transaction()) return std::unexpected(StoreError::invariant(sentence(Sentence::StoreInTransaction)));
    QY_TRY_VOID(mark_pending(conn));
    auto done = reclaim_steps(conn);
    // The outcome of marking again is dropped so that the caller sees the error that stopped the
    // reclaim. A failure of the last checkpoint comes after the marker was deleted, hence the
    // second marking.
    if (!done) (void)mark_pending(conn);  // owed again, also after a late failure
    return done;
}

[[nodiscard]] Result<void> clean_up(Connection& conn, const std::filesystem::path& cache_dir) {
    // Marked before the sweep, so that if the sweep fails the next startup still reclaims.
    QY_TRY_VOID(mark_pending(conn));
    QY_TRY(attachment_cleanup::remove_orphaned_files(conn, cache_dir));
    return reclaim(conn);
}

[[nodiscard]] Result<void> startup(Connection& conn, const std::filesystem::path& cache_dir) {
    QY_TRY(attachment_cleanup::remove_orphaned_files(conn, cache_dir));
    auto marker = QY_TRY(get_kv(conn, keys::kReclaimPending));
    if (marker && *marker == "1") return reclaim(conn);
    return checkpoint(conn);
}

std::string maintenance_error(const StoreError& error) {
    std::string busy = sentence(Sentence::StoreBusy);
    if (error.is_busy()) return busy;
    // checkpoint reports a blocked log as an invariant error carrying this sentence, which is_busy
    // need not recognise, so the text is compared too.
    if (error.kind() == StoreError::Kind::Invariant && error.inner_text() == busy) return busy;
    return sentence(Sentence::StoreMaintenanceFailed);
}

}  // namespace core::store::storage
