/*
 * Tests the upkeep of a mail database's disk use: adding up its bytes, checkpointing its
 * write-ahead log, reclaiming space under a persisted marker, and sweeping files that no row
 * refers to. Apart from the error table, each test builds a Store, a fresh database in a temporary
 * directory holding one account, thread and message, and works through its connection. A Reader
 * opens a second connection whose read snapshot makes a checkpoint or reclaim fail as busy; once
 * it goes out of scope, the next try succeeds.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "commands/sentences.h"
#include "core/store/attachment_cleanup.h"
#include "core/store/fts.h"
#include "core/store/fts_internal.h"
#include "core/store/mail_db_internal.h"
#include "core/store/staged_attachments.h"
#include "core/store/storage.h"
#include "core/store/storage_internal.h"
#include "core/uuid.h"
#include "support/other_process.h"
#include "support/temp_dir.h"

namespace core::store::storage {
namespace {

using commands::sentences::store::kBusyText;
using commands::sentences::store::kFailedText;
using commands::sentences::store::kInTransactionText;
using commands::sentences::store::kNoLocationText;

namespace fs = std::filesystem;
using attachment_cleanup::remove_orphaned_files;

constexpr const char* kMe = "me@example.com";

// Members initialise in declaration order, and each needs the ones above it: the directory, the
// paths, the pool, the connection, then the reference to it. Destruction runs the other way, so
// the connection goes before the pool and the directory goes last.
struct Store {
    test::TempDir tmp;
    // Canonical, because the last test compares staging with the path that
    // staged_attachments::root gets from the connection; a symbolic link in the temporary path
    // could make the two differ.
    fs::path root = fs::canonical(tmp.path());
    fs::path db = root / "data" / "mail.db";
    fs::path cache = root / "cache";
    // Beside the database, not below the cache: bytes() and the sweep receive only the connection
    // and the cache path, so they have to work this directory out from the database's location.
    fs::path staging = root / "data" / "compose-attachments";
    ConnectionPool pool = open_pool(db).value();
    PooledConnection conn = pool.get().value();
    Connection& c = *conn;

    Store() {
        // EXPECT rather than ASSERT throughout the constructor: a fatal assertion expands to a
        // return with a value, which a constructor may not have.
        EXPECT_TRUE(c.execute("INSERT INTO accounts (id) VALUES (?1)", kMe));
        EXPECT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                              "VALUES (?1, 't1', 's', 1, '[]')",
                              kMe));
        EXPECT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, body_text) "
                              "VALUES (?1, 'm1', 't1', 1, '見積もり', 'searchable body')",
                              kMe));
    }

    // A cache file at attachments/{account}/{message}/{uuid}-{name}; returns its path below cache.
    std::string cache_file(const std::string& message, const std::string& size_text = "data") {
        // The fresh UUID keeps several files of one message apart. No row is written here, so the
        // file counts as an orphan until reference() names it.
        std::string rel = std::string("attachments/") + kMe + "/" + message + "/" + core::uuid::v4() + "-f.bin";
        test::write_file(cache / rel, size_text);
        return rel;
    }
    // Stores local_path exactly as given, so a test can try a path relative to the cache, an
    // absolute one, one through a link, or one with a parent component.
    void reference(const std::string& message, const std::string& id, const std::string& local_path) {
        ASSERT_TRUE(c.execute("INSERT INTO attachments (account_id, message_id, attachment_id, local_path) "
                              "VALUES (?1, ?2, ?3, ?4)",
                              kMe, message, id, local_path));
    }
    // The handle is both the bare file name in staging and the first value of the row. With
    // with_row false the file has nothing pointing at it, which makes it an orphan for the sweep.
    std::string staged_file(bool with_row) {
        std::string handle = core::uuid::v4();
        test::write_file(staging / handle, "staged");
        if (with_row) {
            // No column list, so the values go in by position and a column added to the table
            // breaks this statement. The 6 matches the six bytes of "staged" written above.
            EXPECT_TRUE(c.execute("INSERT INTO staged_attachments VALUES (?1, ?2, 'd1', 'a.txt', 'text/plain', 6)",
                                  handle, kMe));
        }
        return handle;
    }
    // Read afresh on each call; nullopt means the marker row is absent, which differs from a row
    // holding "0".
    std::optional<std::string> marker() { return get_kv(c, keys::kReclaimPending).value(); }
};

// A second connection on the same file holding a read snapshot open.
struct Reader {
    Connection conn;
    // Declared after conn so that the transaction ends before its connection closes.
    std::optional<Transaction> tx;
    explicit Reader(const fs::path& db) : conn(Connection::open(db.string()).value()) {
        EXPECT_TRUE(init_connection(conn));
        tx.emplace(Transaction::read(conn).value());
        // SQLite takes the snapshot of a deferred transaction at its first read, so the query is
        // what pins the log; the count itself does not matter.
        auto st = conn.prepare("SELECT COUNT(*) FROM messages").value();
        EXPECT_TRUE(st.one());
    }
};

TEST(StorageBytes, CountsDatabaseCompanionsCacheAndStaging) {
    Store s;
    test::write_file(s.cache / "attachments/a/m/x", std::string(100, 'x'));
    test::write_file(s.staging / "h", std::string(50, 'y'));
    auto total = bytes(s.c, s.cache);
    ASSERT_TRUE(total) << total.error().text();
    // 150 is the 100 cache bytes plus the 50 staged bytes written above.
    std::uint64_t expected = fs::file_size(s.db) + 150;
    for (const char* suffix : {"-wal", "-shm"})
        if (fs::exists(s.db.string() + suffix)) expected += fs::file_size(s.db.string() + suffix);
    EXPECT_EQ(*total, expected);
}

// With POSIX locks, a process that closes any descriptor of a file loses all its locks on that
// file. Measuring the database by opening and closing it would therefore drop the locks SQLite
// holds, and another process could then take them.
TEST(StorageBytes, LeavesTheStoreLockedForOtherProcesses) {
    Store s;
    ASSERT_TRUE(bytes(s.c, s.cache));
    // An open SQLite connection in WAL mode keeps shared locks on the database and its -shm file
    // even while idle, so an outside attempt has to fail for both.
    EXPECT_FALSE(test::another_process_could_lock(s.db));
    EXPECT_FALSE(test::another_process_could_lock(s.db.string() + "-shm"));
}

TEST(StorageBytes, MissingPartsCountZero) {
    Store s;
    // The checkpoint empties the log but leaves both companion files in place, so their sizes can
    // be read below without an existence check.
    ASSERT_TRUE(checkpoint(s.c));
    auto total = bytes(s.c, s.root / "no-cache");
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, fs::file_size(s.db) + fs::file_size(s.db.string() + "-wal") + fs::file_size(s.db.string() + "-shm"));
    EXPECT_EQ(file_bytes(s.root / "absent").value(), 0u);
    // The suffix is appended to the whole file name; it does not replace the ".db" extension.
    EXPECT_EQ(sidecar("/x/mail.db", "-wal"), fs::path("/x/mail.db-wal"));
}

TEST(StorageBytes, LinkedCompanionIsAnErrorAndMemoryDatabaseHasNoLocation) {
    Store s;
    // The link points at an existing file, so the error comes from the link itself and not from a
    // missing target, which would count as zero.
    ASSERT_EQ(::symlink(s.db.c_str(), (s.root / "link").c_str()), 0);
    auto linked = file_bytes(s.root / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), StoreError::Kind::Io);

    // A memory database has no file to derive the companions or the staging directory from, so
    // bytes() returns an error rather than a total of zero.
    auto mem = Connection::open(":memory:").value();
    auto r = bytes(mem, s.cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invariant: ") + kNoLocationText);
}

TEST(Checkpoint, HeldReadTransactionReportsBusy) {
    Store s;
    // Keeps the wait for the reader to about 50 ms before the checkpoint gives up.
    ASSERT_TRUE(s.c.exec("PRAGMA busy_timeout = 50"));
    ASSERT_TRUE(set_kv(s.c, "k", "v"));  // frames in the log for the reader to pin
    {
        Reader reader(s.db);
        auto r = checkpoint(s.c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string("invariant: ") + kBusyText);
        // text() puts "invariant: " before the sentence; maintenance_error() returns the sentence
        // alone.
        EXPECT_EQ(maintenance_error(r.error()), kBusyText);
    }
    EXPECT_TRUE(checkpoint(s.c));
    // Zero bytes means the log was truncated, not merely marked for reuse.
    EXPECT_EQ(fs::file_size(s.db.string() + "-wal"), 0u);
}

// The marker is stored before the work and removed after it succeeds, so a reclaim that stops
// halfway still leaves a record that it is owed.
TEST(Reclaim, FailureLeavesTheMarkerAndSuccessRemovesIt) {
    Store s;
    ASSERT_TRUE(s.c.exec("PRAGMA busy_timeout = 50"));
    ASSERT_TRUE(set_kv(s.c, "k", "v"));
    {
        Reader reader(s.db);
        auto r = reclaim(s.c);
        ASSERT_FALSE(r);
        EXPECT_EQ(maintenance_error(r.error()), kBusyText);
        // Checked while the reader still holds its snapshot: in WAL mode a reader does not block
        // the write that stores the marker.
        EXPECT_EQ(s.marker(), "1");
    }
    ASSERT_TRUE(reclaim(s.c));
    EXPECT_EQ(s.marker(), std::nullopt);
    EXPECT_EQ(fs::file_size(s.db.string() + "-wal"), 0u);
    // The rebuilt index still finds the message.
    auto found = fts::search_local(s.c, kMe, "searchable", 50);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
    EXPECT_EQ(fts::search_local(s.c, kMe, "見積もり", 50)->size(), 1u);
}

// VACUUM may give message rows new rowids; both full-text indexes are read
// again, so short and long terms still find the messages they hold.
TEST(Reclaim, BothIndexesFollowRenumberedRows) {
    Store s;
    // In the fresh table m1 has rowid 1, the fillers take 2 to 51 and "last" takes 52. Once they
    // are deleted, VACUUM can move "last" to 2, and an index still pointing at 52 would lose it.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(s.c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, body_text) "
                                "VALUES (?1, ?2, 't1', 1, 'filler', 'nothing here')",
                                kMe, "f" + std::to_string(i)));
    ASSERT_TRUE(s.c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, body_text) "
                            "VALUES (?1, 'last', 't1', 1, '鰻丼', 'quokka')",
                            kMe));
    ASSERT_TRUE(s.c.exec("DELETE FROM messages WHERE id LIKE 'f%'"));  // a gap before the last row
    ASSERT_TRUE(reclaim(s.c));
    // An FTS5 command is an INSERT into the column named after the table. A rank of 1 makes the
    // check compare the index with its content table too, so stale entries turn into an error.
    for (const char* table : {"messages_fts", "messages_short"})
        EXPECT_TRUE(s.c.exec(std::string("INSERT INTO ") + table + " (" + table +
                             ", rank) VALUES ('integrity-check', 1)"))
            << table;
    // Joins on rowid, so an index entry with an outdated rowid shows up as a missing or wrong
    // message id.
    auto ids = [&](const char* table, const char* term) {
        std::vector<std::string> out;
        auto st = s.c.prepare(std::string("SELECT m.id FROM ") + table + " f JOIN messages m ON m.rowid = f.rowid "
                              "WHERE f." + table + " MATCH ?1 ORDER BY m.id").value();
        EXPECT_TRUE(st.bind(1, fts::fts_literal(term)));
        while (st.step().value()) out.push_back(st.text(0).value());
        return out;
    };
    EXPECT_EQ(ids("messages_short", "丼"), std::vector<std::string>{"last"});
    EXPECT_EQ(ids("messages_short", "見積"), std::vector<std::string>{"m1"});
    EXPECT_EQ(ids("messages_fts", "quokka"), std::vector<std::string>{"last"});
    // Only the deleted rows, with the subject "filler", held this term.
    EXPECT_EQ(ids("messages_short", "fi"), std::vector<std::string>{});
}

TEST(Reclaim, RefusedInsideATransactionWithoutTouchingTheMarker) {
    Store s;
    // Even a read transaction is enough for the refusal, since SQLite cannot run VACUUM while a
    // transaction is open.
    auto tx = Transaction::read(s.c).value();
    auto r = reclaim(s.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invariant: ") + kInTransactionText);
    tx.rollback();
    EXPECT_EQ(s.marker(), std::nullopt);
}

TEST(Startup, ReclaimsOnlyWhenOwed) {
    Store s;
    // The row exists but does not say "1", so its mere presence must not trigger a reclaim.
    ASSERT_TRUE(set_kv(s.c, keys::kReclaimPending, "0"));
    ASSERT_TRUE(startup(s.c, s.cache));
    EXPECT_EQ(s.marker(), "0");  // a reclaim would have removed it
    ASSERT_TRUE(set_kv(s.c, keys::kReclaimPending, "1"));
    ASSERT_TRUE(startup(s.c, s.cache));
    EXPECT_EQ(s.marker(), std::nullopt);
}

TEST(Startup, FailedReclaimKeepsTheMarkerForTheNextStart) {
    Store s;
    ASSERT_TRUE(s.c.exec("PRAGMA busy_timeout = 50"));
    ASSERT_TRUE(set_kv(s.c, keys::kReclaimPending, "1"));
    {
        Reader reader(s.db);
        // The failure reaches the caller, yet the marker stays, so the same call succeeds once the
        // reader is gone.
        EXPECT_FALSE(startup(s.c, s.cache));
    }
    EXPECT_EQ(s.marker(), "1");
    ASSERT_TRUE(startup(s.c, s.cache));
    EXPECT_EQ(s.marker(), std::nullopt);
}

TEST(MaintenanceError, TwoSentences) {
    struct Case {
        StoreError error;
        const char* text;
    };
    // Busy covers primary codes 5 and 6 and extended codes built on them: 517 is 2 * 256 + 5. An
    // invariant error counts as busy only with kBusyText, and that same text under the json kind
    // does not.
    const Case cases[] = {
        {SqliteError{5, 5, "database is locked"}, kBusyText},
        {SqliteError{6, 6, "database table is locked"}, kBusyText},
        {SqliteError{5, 517, "busy snapshot"}, kBusyText},
        {SqliteError{13, 13, "database or disk is full"}, kFailedText},
        {IoError::from_errno(ENOSPC), kFailedText},
        {StoreError::invariant(kBusyText), kBusyText},
        {StoreError::invariant(kInTransactionText), kFailedText},
        {StoreError::json(kBusyText), kFailedText},
    };
    for (const auto& c : cases) EXPECT_EQ(maintenance_error(c.error), c.text) << c.error.debug();
}

TEST(RemoveOrphanedFiles, SweepsOrphanedCacheAndStagedFilesOnly) {
    Store s;
    const auto kept_rel = s.cache_file("m1");
    s.reference("m1", "a1", kept_rel);
    const auto kept_abs = s.cache_file("m1");
    s.reference("m1", "a2", (s.cache / kept_abs).string());
    // Referenced through a link to the cache directory.
    ASSERT_EQ(::symlink(s.cache.c_str(), (s.root / "cache-link").c_str()), 0);
    const auto kept_linked = s.cache_file("m2");
    // No message row m2 exists; the attachment row alone keeps the file.
    s.reference("m2", "a3", (s.root / "cache-link" / kept_linked).string());
    const auto orphan = s.cache_file("m3");
    test::write_file(s.cache / "attachments" / kMe / "m3" / "notes.txt", "not a cache name");

    const auto staged_kept = s.staged_file(true);
    const auto staged_orphan = s.staged_file(false);
    std::string upper = core::uuid::v4();
    // The cast matters because toupper has undefined behaviour for negative char values. The
    // upper-case name is then no longer in the form of a handle, and the sweep leaves it.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    test::write_file(s.staging / upper, "x");
    test::write_file(s.staging / "notes.txt", "x");
    const auto nested = core::uuid::v4();
    // A well-formed handle, but one level down: the sweep considers only files directly in
    // staging.
    test::write_file(s.staging / "sub" / nested, "x");

    auto deleted = remove_orphaned_files(s.c, s.cache);
    ASSERT_TRUE(deleted) << deleted.error().text();
    // One cache file (m3) and one staged file; names the sweep does not recognise are neither
    // deleted nor counted.
    EXPECT_EQ(*deleted, 2u);
    EXPECT_TRUE(fs::exists(s.cache / kept_rel));
    EXPECT_TRUE(fs::exists(s.cache / kept_abs));
    EXPECT_TRUE(fs::exists(s.cache / kept_linked));
    EXPECT_FALSE(fs::exists(s.cache / orphan));
    EXPECT_TRUE(fs::exists(s.cache / "attachments" / kMe / "m3" / "notes.txt"));
    EXPECT_TRUE(fs::exists(s.staging / staged_kept));
    EXPECT_FALSE(fs::exists(s.staging / staged_orphan));
    EXPECT_TRUE(fs::exists(s.staging / upper));
    EXPECT_TRUE(fs::exists(s.staging / "notes.txt"));
    EXPECT_TRUE(fs::exists(s.staging / "sub" / nested));
    EXPECT_FALSE(s.c.in_transaction());

    // Start-up sweeps too, before its checkpoint.
    const auto later = s.staged_file(false);
    ASSERT_TRUE(startup(s.c, s.cache));
    EXPECT_FALSE(fs::exists(s.staging / later));
}

// Stored paths are checked before the first deletion, so one bad row stops the whole sweep and
// both true orphans survive.
TEST(RemoveOrphanedFiles, ParentComponentInAStoredPathFailsBeforeDeleting) {
    Store s;
    const auto orphan = s.cache_file("m1");
    const auto staged_orphan = s.staged_file(false);
    // Two parent steps after "attachments" lead above the cache directory.
    s.reference("m1", "a1", "attachments/../../etc/passwd");
    auto r = remove_orphaned_files(s.c, s.cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("invariant: ") + commands::sentences::store::kBadPathText);
    EXPECT_TRUE(fs::exists(s.cache / orphan));
    EXPECT_TRUE(fs::exists(s.staging / staged_orphan));
    EXPECT_FALSE(s.c.in_transaction());
}

// The sweep opens its own transaction and SQLite does not nest them, so the error is of the Sqlite
// kind, unlike the invariant that reclaim() reports.
TEST(RemoveOrphanedFiles, InsideATransactionFailsWithSqlite) {
    Store s;
    auto tx = Transaction::immediate(s.c).value();
    auto r = remove_orphaned_files(s.c, s.cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
}

// Neither directory has been created. The sweep treats that as nothing to delete, and the staging
// path still resolves from the database's location.
TEST(RemoveOrphanedFiles, WorksWithoutCacheOrStagingDirectories) {
    Store s;
    auto r = remove_orphaned_files(s.c, s.root / "fresh-cache");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(staged_attachments::root(s.c).value(), s.staging);
}

}  // namespace
}  // namespace core::store::storage
