// A store found damaged at start-up: each kind of damage is told apart from
// a sound store, the damaged files are kept under a new name (never
// deleted), a fresh store takes their place, what can still be read is
// carried into it, and the page's notice waits there.
#include "core/store/damaged.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/drafts.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/store/storage.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace damaged = core::store::damaged;
namespace fs = std::filesystem;
using damaged::Damage;

constexpr const char* kAccount = "me@example.com";

fs::path with_suffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

void overwrite(const fs::path& file, std::size_t offset, std::size_t length) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(static_cast<std::streamoff>(offset));
    for (std::size_t i = 0; i < length; ++i) f.put(static_cast<char>(0xA5 ^ (i * 31)));
}

class Damaged : public ::testing::Test {
protected:
    core::store::PoolOptions options() {
        core::store::PoolOptions o;
        o.clock = &clock;
        return o;
    }
    std::vector<std::string> column(core::store::ConnectionPool& pool, const std::string& sql) {
        auto conn = pool.get();
        EXPECT_TRUE(conn);
        std::vector<std::string> out;
        auto st = (*conn)->prepare(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        if (!st) return out;
        while (st->step().value_or(false)) out.push_back(st->text_or(0, "<null>"));
        return out;
    }
    // A store with an account, a draft, two queued operations (one of them
    // ended) and settings, then `filler` bytes of labels so the file runs
    // over many pages; the pool stays open while `with_open` runs.
    void seed(const fs::path& path, std::size_t filler = 0,
              const std::function<void(core::store::ConnectionPool&)>& with_open = {}) {
        auto pool = core::store::open_pool(path, options());
        ASSERT_TRUE(pool) << pool.error().text();
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        auto& c = **conn;
        ASSERT_TRUE(c.execute("INSERT INTO accounts (id, display_name, is_active, history_id) VALUES (?1, 'Me', 1, 42)",
                              kAccount));
        core::store::drafts::DraftRow d;
        d.local_id = "draft-1";
        d.mode = "new";
        d.to_json = d.cc_json = d.bcc_json = d.attachments_json = "[]";
        d.subject = "Unfinished";
        ASSERT_TRUE(core::store::drafts::upsert(c, kAccount, d));
        for (const char* state : {"pending", "reconciled"}) {
            auto id = core::store::queue::insert(
                c, {kAccount, "modify_thread", R"({"kind":"modify_thread","thread_ids":["t1"],"add":["STARRED"],"remove":[]})",
                    1, std::nullopt, std::nullopt, std::nullopt});
            ASSERT_TRUE(id);
            ASSERT_TRUE(c.execute("UPDATE op_queue SET dispatch_state = ?2 WHERE id = ?1", id->id, state));
        }
        ASSERT_TRUE(c.execute("INSERT INTO kv (key, value) VALUES ('theme', 'dark'), ('cursor:x', 'c')"));
        // Label rows grow a table of their own that is not carried over.
        for (std::size_t i = 0; i * 1000 < filler; ++i)
            ASSERT_TRUE(c.execute("INSERT INTO labels (account_id, id, name, type) VALUES (?1, ?2, ?3, 'user')",
                                  kAccount, "Label_" + std::to_string(i), std::string(1000, 'f')));
        {
            // Bytes up to the last table's or index's first page.
            auto st = c.prepare("SELECT MAX(rootpage) * (SELECT page_size FROM pragma_page_size) FROM sqlite_schema");
            ASSERT_TRUE(st && st->step().value_or(false));
            roots_end = static_cast<std::uintmax_t>(st->int_or(0, 0));
        }
        if (with_open) {
            with_open(*pool);
            return;
        }
        // Everything into the file, as a clean exit leaves it.
        ASSERT_TRUE(core::store::storage::checkpoint(c));
    }
    // Cut after the first page of every table and index: what the filler
    // grew into is lost, the small tables' rows are not.
    void truncate_after_roots() {
        const auto wal = with_suffix(db, "-wal");
        ASSERT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
        ASSERT_GT(fs::file_size(db), roots_end + 20 * 4096);
        fs::resize_file(db, roots_end);
    }
    std::uintmax_t roots_end = 0;

    test::TempDir dir;
    fs::path db = dir / "mail.db";
    test::FakeClock clock;
};

TEST_F(Damaged, WalHeaderIsCheckedByItsMagicVersionAndChecksum) {
    // A real header: the log of a store left open, copied aside.
    seed(dir / "src.db", 0, [&](core::store::ConnectionPool&) {
        fs::copy_file(dir / "src.db-wal", dir / "copy-wal");
    });
    std::ifstream in(dir / "copy-wal", std::ios::binary);
    std::array<unsigned char, 32> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    ASSERT_TRUE(damaged::wal_header_valid(header));
    for (const std::size_t byte : {0u, 5u, 12u, 20u, 27u, 31u}) {
        auto broken = header;
        broken[byte] ^= 0x40;
        EXPECT_FALSE(damaged::wal_header_valid(broken)) << "byte " << byte;
    }
    EXPECT_FALSE(damaged::wal_header_valid(std::span(header).first(31)));
}

// Each damage is named; a sound store, one with a sound log and none at
// all are left alone.
TEST_F(Damaged, EachDamageIsToldApartFromASoundStore) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<Damage> damage;
    };
    const Case cases[] = {
        {"no store", [] {}, std::nullopt},
        {"sound", [&] { seed(db, 20'000); }, std::nullopt},
        {"sound with its log", [&] {
             seed(dir / "src.db", 0, [&](core::store::ConnectionPool&) {
                 fs::copy_file(dir / "src.db", db);
                 fs::copy_file(dir / "src.db-wal", with_suffix(db, "-wal"));
             });
         }, std::nullopt},
        {"garbage header", [&] { seed(db); overwrite(db, 0, 100); }, Damage::Unopenable},
        {"garbage schema page", [&] { seed(db); overwrite(db, 100, 3996); }, Damage::Unopenable},
        // Shorter than its header says: SQLite refuses it whole.
        {"truncated", [&] {
             seed(db, 200'000);
             truncate_after_roots();
         }, Damage::Unopenable},
        // Sound in its header, broken within: a table's page overwritten.
        {"garbage table page", [&] {
             seed(db, 200'000);
             overwrite(db, roots_end + 4096 + 8, 200);
         }, Damage::FailedCheck},
        {"garbage log header", [&] {
             seed(dir / "src.db", 0, [&](core::store::ConnectionPool&) {
                 fs::copy_file(dir / "src.db", db);
                 fs::copy_file(dir / "src.db-wal", with_suffix(db, "-wal"));
             });
             overwrite(with_suffix(db, "-wal"), 0, 32);
         }, Damage::BrokenLog},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        c.make();
        if (HasFatalFailure()) return;
        EXPECT_EQ(damaged::inspect(db), c.damage);
    }
}

// The damaged files are kept beside the fresh store, byte for byte; what
// can still be read is carried over (the account without its
// synchronisation state, the draft, the operation that has not ended, the
// settings without the cursors), and the notice names where the old file
// lies.
TEST_F(Damaged, ADamagedStoreIsKeptAndWhatCanBeReadIsCarriedOver) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool readable;  // the rows above can still be read
    };
    const Case cases[] = {
        {"garbage header", [&] { seed(db); overwrite(db, 0, 100); }, false},
        {"garbage schema page", [&] { seed(db); overwrite(db, 100, 3996); }, false},
        {"truncated", [&] {
             seed(db, 200'000);
             truncate_after_roots();
         }, true},
        // What was written back into the file before the log broke is kept.
        {"garbage log header", [&] {
             seed(dir / "src.db", 0, [&](core::store::ConnectionPool& pool) {
                 auto conn = pool.get();
                 ASSERT_TRUE(core::store::storage::checkpoint(**conn));
                 ASSERT_TRUE((*conn)->exec("INSERT INTO kv (key, value) VALUES ('only-in-log', '1')"));
                 fs::copy_file(dir / "src.db", db);
                 fs::copy_file(dir / "src.db-wal", with_suffix(db, "-wal"));
             });
             overwrite(with_suffix(db, "-wal"), 0, 32);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        c.make();
        if (HasFatalFailure()) return;
        const auto before = test::read_file(db);
        const bool had_log = fs::exists(with_suffix(db, "-wal"));

        auto opened = damaged::open_pool_checked(db, options());
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_TRUE(opened->replaced);
        const auto& r = *opened->replaced;
        EXPECT_EQ(r.kept_at.parent_path(), dir.path());
        EXPECT_TRUE(r.kept_at.filename().string().starts_with("mail.db.damaged-"));
        EXPECT_EQ(test::read_file(r.kept_at), before);
        EXPECT_EQ(fs::exists(with_suffix(r.kept_at, "-wal")), had_log);
        EXPECT_FALSE(fs::exists(with_suffix(r.kept_at, ".reading")));

        auto& pool = opened->pool;
        EXPECT_EQ(column(pool, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
        if (c.readable) {
            EXPECT_EQ(r.accounts, 1u);
            EXPECT_EQ(r.drafts, 1u);
            EXPECT_EQ(r.operations, 1u);
            EXPECT_EQ(column(pool, "SELECT id || '|' || COALESCE(history_id, 'none') FROM accounts"),
                      std::vector<std::string>{std::string(kAccount) + "|none"});
            EXPECT_EQ(column(pool, "SELECT subject FROM drafts"), std::vector<std::string>{"Unfinished"});
            EXPECT_EQ(column(pool, "SELECT dispatch_state FROM op_queue"), std::vector<std::string>{"pending"});
            EXPECT_EQ(column(pool, "SELECT value FROM kv WHERE key = 'theme'"), std::vector<std::string>{"dark"});
            EXPECT_TRUE(column(pool, "SELECT value FROM kv WHERE key GLOB 'cursor:*'").empty());
            EXPECT_TRUE(column(pool, "SELECT value FROM kv WHERE key = 'only-in-log'").empty());
        } else {
            EXPECT_EQ(r.accounts + r.drafts + r.operations, 0u);
            EXPECT_TRUE(column(pool, "SELECT id FROM accounts").empty());
        }
        const auto notice = column(pool, "SELECT value FROM kv WHERE key = 'store:replaced-notice'");
        ASSERT_EQ(notice.size(), 1u);
        EXPECT_EQ(notice[0], damaged::notice(r));
        EXPECT_NE(notice[0].find(r.kept_at.string()), std::string::npos);
    }
}

// A store damaged again at the same second keeps both old copies.
TEST_F(Damaged, EveryDamagedCopyIsKept) {
    std::vector<fs::path> kept;
    for (int i = 0; i < 2; ++i) {
        {
            auto pool = core::store::open_pool(db, options());
            ASSERT_TRUE(pool);
        }
        overwrite(db, 0, 100);
        auto opened = damaged::open_pool_checked(db, options());
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_TRUE(opened->replaced);
        kept.push_back(opened->replaced->kept_at);
    }
    EXPECT_NE(kept[0], kept[1]);
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
    // Sound now: opened as it is.
    auto again = damaged::open_pool_checked(db, options());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->replaced);
}

TEST_F(Damaged, TheNoticeSaysWhatWasCarried) {
    damaged::Replaced r{Damage::FailedCheck, "/data/mail.db.damaged-20260101-000000", 1, 2, 3};
    EXPECT_EQ(damaged::notice(r),
              "メールデータベースが壊れていたため、新しく作り直しました。古いファイルは "
              "/data/mail.db.damaged-20260101-000000 に保存してあります。メールは Gmail から同期し直します。"
              "未送信の操作 3 件と下書き 2 件は引き継ぎました。");
    r.accounts = r.drafts = r.operations = 0;
    EXPECT_EQ(damaged::notice(r),
              "メールデータベースが壊れていたため、新しく作り直しました。古いファイルは "
              "/data/mail.db.damaged-20260101-000000 に保存してあります。アカウントを読み出せなかったため、"
              "もう一度追加してください。");
}

}  // namespace
