// The look at the store at start-up, the move aside and the carry-over.
#include "core/store/damaged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs/safe_files.h"
#include "core/result.h"
#include "core/sentences.h"
#include "logging/logging.h"

namespace core::store::damaged {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::store";

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;
constexpr int kReadWrite = 0x00000002 | 0x00000040 | 0x00008000;  // READWRITE | URI | NOMUTEX

std::filesystem::path with_suffix(std::filesystem::path p, std::string_view suffix) {
    p += std::string(suffix);
    return p;
}

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t little_endian(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool is_damage(const StoreError& e) {
    const auto* s = e.sqlite();
    return s && (s->code == kSqliteCorrupt || s->code == kSqliteNotADb);
}

// The first 32 bytes of the log, when it holds any; none for an absent or
// empty log. A log shorter than its header is returned as it is.
std::optional<std::vector<unsigned char>> wal_head(const std::filesystem::path& wal) {
    const core::fs::safe_files::Fd fd(::open(wal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::vector<unsigned char> head(32);
    std::size_t got = 0;
    while (got < head.size()) {
        const auto n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return std::nullopt;
    head.resize(got);
    return head;
}

// "<db>.damaged-YYYYMMDD-HHMMSS", with "-2", "-3" … when taken.
std::filesystem::path kept_name(const std::filesystem::path& db_path, std::int64_t now_ms) {
    const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm tm{};
    (void)::gmtime_r(&secs, &tm);
    std::array<char, 32> stamp{};
    (void)std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &tm);
    const std::string base = db_path.filename().string() + ".damaged-" + stamp.data();
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        const auto candidate = db_path.parent_path() / name;
        std::error_code ec;
        bool taken = false;
        for (const char* suffix : {"", "-wal", "-shm"})
            if (std::filesystem::symlink_status(with_suffix(candidate, suffix), ec).type() !=
                std::filesystem::file_type::not_found)
                taken = true;
        if (!taken) return candidate;
    }
}

// The file and its companions under the new name; the database file last,
// so a failure leaves no companion without it.
[[nodiscard]] Result<void> move_aside(const std::filesystem::path& db_path, const std::filesystem::path& kept) {
    for (const char* suffix : {"-wal", "-shm", ""}) {
        const auto from = with_suffix(db_path, suffix);
        std::error_code ec;
        if (std::filesystem::symlink_status(from, ec).type() == std::filesystem::file_type::not_found) continue;
        std::filesystem::rename(from, with_suffix(kept, suffix), ec);
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
    return {};
}

// The fresh table's columns, comma-separated.
std::string columns_of(Connection& conn, std::string_view table) {
    std::string out;
    auto st = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid");
    if (!st || !st->bind(1, table)) return out;
    for (;;) {
        auto more = st->step();
        if (!more || !*more) break;
        if (!out.empty()) out += ", ";
        out += st->text_or(0);
    }
    return out;
}

// Rows of `table` in the attached store "old", one statement each, so a
// row on a damaged page costs only itself. `columns` names what is read
// from the old row, in the order of the fresh table's `into` (its own
// columns when empty).
std::size_t carry_rows(Connection& conn, std::string_view table, std::string into = {}, std::string columns = {},
                       std::string_view where = "true") {
    if (into.empty()) into = columns_of(conn, table);
    if (columns.empty()) columns = into;
    if (into.empty()) return 0;
    const std::string old_table = "old." + std::string(table);
    std::vector<std::int64_t> rowids;
    {
        auto st = conn.prepare("SELECT rowid FROM " + old_table + " WHERE " + std::string(where));
        if (!st) return 0;
        for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            rowids.push_back(st->int_or(0, 0));
        }
    }
    auto insert = conn.prepare("INSERT OR IGNORE INTO main." + std::string(table) + " (" + into + ") SELECT " +
                               columns + " FROM " + old_table + " WHERE rowid = ?1");
    if (!insert) return 0;
    std::size_t carried = 0;
    for (const auto id : rowids) {
        insert->reset();
        if (!insert->bind(1, id)) continue;
        if (auto n = insert->run(); n && *n == 1) ++carried;
    }
    return carried;
}

// What the user made and the program still owes Gmail, read from a copy of
// the kept files (SQLite may write to a store it opens: the kept ones stay
// as they were found).
Replaced carry_over(const ConnectionPool& pool, const std::filesystem::path& kept, Damage damage) {
    Replaced out{damage, kept};
    const auto copy = with_suffix(kept, ".reading");
    const auto drop_copy = [&] {
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(with_suffix(copy, suffix), ec);
    };
    drop_copy();
    std::error_code ec;
    std::filesystem::copy_file(kept, copy, ec);
    if (ec) return out;
    // A broken log is left behind: SQLite would drop it anyway.
    if (damage != Damage::BrokenLog) std::filesystem::copy_file(with_suffix(kept, "-wal"), with_suffix(copy, "-wal"), ec);
    (void)::chmod(copy.c_str(), 0600);

    auto conn = pool.get();
    if (!conn) {
        drop_copy();
        return out;
    }
    // A file cut short still gives up the pages it holds: SQLite reads it
    // only with the schema writable (nothing here writes the schema).
    (void)(*conn)->exec("PRAGMA writable_schema = ON");
    auto attach = (*conn)->prepare("ATTACH DATABASE ?1 AS old");
    if (attach && attach->bind(1, copy.string()) && attach->run()) {
        // Row by row, each its own commit: SQLite may roll a transaction
        // back when a read meets a damaged page, and one row lost must not
        // take the others with it.
        {
            Connection& c = **conn;
            // The account, not its synchronisation state: it starts afresh.
            out.accounts = carry_rows(c, "accounts", "id, display_name, is_active", "id, display_name, is_active");
            out.drafts = carry_rows(c, "drafts");
            (void)carry_rows(c, "staged_attachments");
            (void)carry_rows(c, "draft_creates");
            // Every operation that has not ended, with its id (its key-value
            // entries name it). The threads its unread change was measured on
            // come back with the synchronisation, so the change is no longer
            // trusted.
            out.operations = carry_rows(c, "op_queue", {}, {}, "dispatch_state <> 'reconciled'");
            (void)c.exec("UPDATE main.op_queue SET unread_delta_initialized = 0, unread_delta_verified_threads = '[]'");
            // Settings and markers; cursors and back-offs belong to the
            // synchronisation that starts again.
            (void)carry_rows(c, "kv", {}, {},
                             "key NOT GLOB 'cursor:*' AND key NOT GLOB 'sync:*' AND key <> 'net:offline'");
        }
        (void)(*conn)->exec("DETACH DATABASE old");
    }
    (void)(*conn)->exec("PRAGMA writable_schema = OFF");
    drop_copy();
    return out;
}

}  // namespace

bool wal_header_valid(std::span<const unsigned char> header) {
    if (header.size() < 32) return false;
    const std::uint32_t magic = big_endian(header.data());
    if (magic != 0x377f0682 && magic != 0x377f0683) return false;
    if (big_endian(header.data() + 4) != 3007000) return false;
    const bool big = magic & 1;
    std::uint32_t s0 = 0, s1 = 0;
    for (std::size_t i = 0; i < 24; i += 8) {
        const auto* p = header.data() + i;
        s0 += (big ? big_endian(p) : little_endian(p)) + s1;
        s1 += (big ? big_endian(p + 4) : little_endian(p + 4)) + s0;
    }
    return s0 == big_endian(header.data() + 24) && s1 == big_endian(header.data() + 28);
}

std::optional<Damage> inspect(const std::filesystem::path& db_path) {
    std::error_code ec;
    if (std::filesystem::symlink_status(db_path, ec).type() != std::filesystem::file_type::regular) return std::nullopt;
    if (const auto head = wal_head(with_suffix(db_path, "-wal")); head && !wal_header_valid(*head))
        return Damage::BrokenLog;
    auto conn = Connection::open(db_path.string(), kReadWrite);
    if (!conn) return is_damage(conn.error()) ? std::optional(Damage::Unopenable) : std::nullopt;
    auto st = conn->prepare("PRAGMA quick_check");
    if (!st) return is_damage(st.error()) ? std::optional(Damage::Unopenable) : std::nullopt;
    bool ok = true;
    for (;;) {
        auto row = st->step();
        if (!row) return is_damage(row.error()) ? std::optional(Damage::FailedCheck) : std::nullopt;
        if (!*row) break;
        if (st->text_or(0) != "ok") ok = false;
    }
    if (!ok) return Damage::FailedCheck;
    return std::nullopt;
}

std::string notice(const Replaced& r) {
    std::string text = sentence(Sentence::DamagedReplaced, {r.kept_at.string()});
    text += sentence(r.accounts == 0 ? Sentence::DamagedNoAccounts : Sentence::DamagedResync);
    if (r.operations > 0 || r.drafts > 0)
        text += sentence(Sentence::DamagedCarried, {std::to_string(r.operations), std::to_string(r.drafts)});
    return text;
}

[[nodiscard]] Result<Opened> open_pool_checked(const std::filesystem::path& db_path, PoolOptions options) {
    const auto damage = inspect(db_path);
    if (!damage) return Opened{QY_TRY(open_pool(db_path, options)), std::nullopt};

    const auto kept = kept_name(db_path, options.clock->now_ms());
    LOG_ERROR("mail store damaged; moving it aside", {{"damage", static_cast<std::int64_t>(*damage)}});
    QY_TRY_VOID(move_aside(db_path, kept));
    auto pool = QY_TRY(open_pool(db_path, options));
    auto replaced = carry_over(pool, kept, *damage);
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(set_kv(*conn, kNoticeKey, notice(replaced)));
    }
    LOG_WARN("fresh mail store created", {{"accounts", replaced.accounts},
                                          {"drafts", replaced.drafts},
                                          {"operations", replaced.operations}});
    return Opened{std::move(pool), std::move(replaced)};
}

}  // namespace core::store::damaged
