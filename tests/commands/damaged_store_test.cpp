// Start-up over a damaged store, as the application meets it: the state is
// built again over the damaged file, the page is told once, in Japanese,
// where the old file lies, the account synchronises again from Gmail, and a
// queued change and a draft that could still be read come back with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/store/drafts.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/store/storage.h"
#include "support/commands_fixture.h"

namespace {

namespace fs = std::filesystem;

void overwrite(const fs::path& file, std::size_t offset, std::size_t length) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(static_cast<std::streamoff>(offset));
    for (std::size_t i = 0; i < length; ++i) f.put(static_cast<char>(0x5A ^ (i * 7)));
}

class DamagedStore : public test::CommandsFixture {
protected:
    fs::path db_path() const { return core::fs::app_dirs::path_of(bases, core::fs::app_dirs::AppDir::Data) / "mail.db"; }

    // The state of a new launch over the files as they lie now.
    void restart() {
        runtime.reset();
        state.reset();
        auto built = build_state();
        ASSERT_TRUE(built) << built.error();
        state = std::move(*built);
        runtime = std::make_unique<commands::Runtime>(*app);
        runtime->manage(state);
    }
    // The launch before: signed in, synchronised, a draft and a queued star
    // that Gmail has not had yet.
    void use_the_store() {
        sign_in(test::kAccount);
        for (int i = 0; i < 3; ++i)
            thread_ids.push_back(google.gmail().add_message(
                test::kAccount, "From: a@example.org\r\nSubject: Mail " + std::to_string(i) + "\r\n\r\nBody.\r\n"));
        const auto synced = call_driven("sync_now", {{"account", test::kAccount}});
        ASSERT_TRUE(synced.ok) << synced.envelope();
        auto c = db();
        core::store::drafts::DraftRow d;
        d.local_id = "kept-draft";
        d.mode = "new";
        d.to_json = d.cc_json = d.bcc_json = d.attachments_json = "[]";
        d.subject = "Half written";
        ASSERT_TRUE(core::store::drafts::upsert(*c, test::kAccount, d));
        auto row = core::store::queue::insert(
            *c, {test::kAccount, "modify_thread",
                 R"({"kind":"modify_thread","thread_ids":[")" + thread_ids[0] + R"("],"add":["STARRED"],"remove":[]})",
                 clock.now_ms(), std::nullopt, std::nullopt, std::nullopt});
        ASSERT_TRUE(row);
    }
    std::int64_t count(const std::string& sql) {
        auto c = db();
        auto st = c->prepare(sql);
        EXPECT_TRUE(st);
        if (!st || !st->step().value_or(false)) return -1;
        return st->int_or(0, -1);
    }
    std::vector<std::string> thread_ids;
};

TEST_F(DamagedStore, ADamagedStoreIsReplacedToldAndSynchronisedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool carried;  // the draft and the queued star could be read
    };
    std::uintmax_t roots_end = 0;  // bytes up to the last table's or index's first page
    const Case cases[] = {
        {"garbage header", [](const fs::path& p) { overwrite(p, 0, 100); }, false},
        {"garbage schema page", [](const fs::path& p) { overwrite(p, 100, 3996); }, false},
        // Cut after the first page of every table and index: the pages the
        // mail and the filler grew into are lost, the rows of the small
        // tables are not.
        {"truncated", [&](const fs::path& p) { fs::resize_file(p, roots_end); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google.gmail().clear_faults();
        thread_ids.clear();
        use_the_store();
        if (HasFatalFailure()) return;
        // Filler so the file runs far past the cut.
        {
            auto conn = db();
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(conn->execute("INSERT INTO kv (key, value) VALUES (?1, ?2)", "filler:" + std::to_string(i),
                                          std::string(2000, 'x')));
        }
        roots_end = static_cast<std::uintmax_t>(count("SELECT MAX(rootpage) FROM sqlite_schema") *
                                                count("PRAGMA page_size"));
        {
            // Everything into the file, as the clean exit leaves it.
            auto conn = db();
            ASSERT_TRUE(core::store::storage::checkpoint(*conn));
        }
        runtime.reset();
        state.reset();
        const auto wal = fs::path(db_path()) += "-wal";
        ASSERT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
        ASSERT_GT(fs::file_size(db_path()), roots_end + 100u * 4096);
        c.damage(db_path());

        restart();
        if (HasFatalFailure()) return;
        const auto notice = call("settings_get", {{"key", "store:replaced-notice"}}).value;
        ASSERT_TRUE(notice.is_string()) << notice.dump();
        const std::string text = notice.get<std::string>();
        EXPECT_TRUE(text.starts_with("メールデータベースが壊れていたため、新しく作り直しました。")) << text;
        // The old file, kept where the notice says (earlier cases' copies
        // beside it).
        const auto at = text.find(db_path().string() + ".damaged-");
        ASSERT_NE(at, std::string::npos) << text;
        const auto named = text.substr(at, text.find(' ', at) - at);
        EXPECT_TRUE(fs::is_regular_file(named)) << named;
        EXPECT_TRUE(call("settings_get", {{"key", "store:replaced-notice"}}).value.is_null());  // once

        if (!c.carried) {
            // The account could not be read back: signing in again brings
            // the mail back.
            EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
            sign_in(test::kAccount);
        } else {
            EXPECT_EQ(count("SELECT COUNT(*) FROM drafts WHERE local_id = 'kept-draft'"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM op_queue WHERE dispatch_state = 'pending'"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE history_id IS NULL"), 1);
        }
        const auto synced = call_driven("sync_now", {{"account", test::kAccount}});
        ASSERT_TRUE(synced.ok) << synced.envelope();
        EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), static_cast<std::int64_t>(google.gmail().thread_ids(test::kAccount).size()));
        // The next case starts from this store.
        {
            auto conn = db();
            ASSERT_TRUE(conn->exec("DELETE FROM op_queue; DELETE FROM drafts; DELETE FROM kv WHERE key GLOB 'filler:*'"));
        }
    }
}

}  // namespace
