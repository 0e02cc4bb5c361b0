// The back-end half of the set-up hook: operations a previous run left
// dispatching are repaired before the first worker starts, and the workers
// find the state already handed to the commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/runtime.h"
#include "commands/sentences.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "shell/backend.h"
#include "support/fake_clock.h"
#include "support/memory_token_store.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace queue = core::store::queue;
using namespace std::chrono_literals;

// Each test gets its own directory tree, application handle and clock. A test may fill the store
// first, then calls setup_backend with options(), which lets it pass its own worker starter and
// look at the state at that moment.
class Backend : public ::testing::Test {
protected:
    Backend()
        : bases{root / "data", root / "cache", root / "state", root / "config"},
          app(std::make_shared<test::RecordingAppHandle>(bases)) {}

    shell::BackendOptions options(shell::WorkerStarter start) {
        shell::BackendOptions o;
        o.init.token_store = std::make_shared<test::MemoryTokenStore>();
        // The clock is lent by address, so whatever setup_backend starts must be finished with it
        // before the fixture goes away.
        o.init.clock = &clock;
        o.init.load_env = nullptr;
        // Every variable reads as unset, so the environment of the machine running the tests
        // cannot change the outcome.
        o.init.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        o.start_workers = std::move(start);
        return o;
    }

    // Rows as a run that ended while sending would leave them.
    std::vector<std::int64_t> seed_dispatching() {
        // The store is opened at the path setup_backend will use later, so this must run before
        // it. The pool and connection here are local and gone when the ids are returned.
        auto data = app->directory(commands::AppDir::Data);
        EXPECT_TRUE(data);
        auto pool = core::store::open_pool(*data / "mail.db");
        EXPECT_TRUE(pool) << pool.error().text();
        auto conn = pool->get();
        std::vector<std::int64_t> ids;
        for (const char* kind : {"send_mail", "modify_thread"}) {
            auto id = queue::insert(**conn, queue::NewRow{"a@example.com", kind, "{}", 1, std::nullopt, std::nullopt,
                                                          std::nullopt});
            EXPECT_TRUE(id) << id.error().text();
            ids.push_back(id->id);
        }
        // There is no WHERE clause: both rows just inserted are moved to dispatching, the state
        // that the repair looks for.
        EXPECT_TRUE((*conn)->exec("UPDATE op_queue SET dispatch_state = 'dispatching'"));
        return ids;
    }

    test::TempDir root;
    core::fs::app_dirs::XdgBases bases;
    std::shared_ptr<test::RecordingAppHandle> app;
    test::FakeClock clock;
};

TEST_F(Backend, DispatchingRowsAreRepairedBeforeTheWorkersStart) {
    const auto ids = seed_dispatching();
    commands::Runtime runtime(*app);
    std::vector<std::string> seen_states;
    bool state_managed = false;
    // The starter passed in reads the rows first and then calls the real one. What it records is
    // thus the store as it stood before any worker could touch it.
    auto started = shell::setup_backend(app, runtime, options([&](std::shared_ptr<commands::AppHandle> handle,
                                                                  std::shared_ptr<const state::AppState> s) {
        state_managed = runtime.state() == s;
        auto conn = s->pool.get();
        for (auto id : ids) {
            auto row = queue::get(**conn, id);
            // A failed read or a missing row becomes "?", which fails the comparison below instead
            // of dereferencing nothing.
            seen_states.push_back(row && *row ? (*row)->dispatch_state : "?");
        }
        return shell::start_background_workers(std::move(handle), s);
    }));
    ASSERT_TRUE(started) << started.error();
    // The order follows the seeded ids: the interrupted send_mail becomes unknown, while
    // modify_thread goes back to pending.
    EXPECT_EQ(seen_states, (std::vector<std::string>{"unknown", "pending"}));
    EXPECT_TRUE(state_managed);
    ASSERT_TRUE(started->workers);

    auto conn = started->state->pool.get();
    auto send = queue::get(**conn, ids[0]);
    ASSERT_TRUE(send && *send);
    EXPECT_EQ((*send)->last_error, std::string(commands::sentences::store::kRecoveredSendText));
    // This test never advances the fake clock, so the repair time can be compared exactly.
    EXPECT_EQ((*send)->next_attempt_at, clock.now_ms());
}

TEST_F(Backend, TheStartedWorkersStopWithoutWaitingForTheBound) {
    commands::Runtime runtime(*app);
    auto started = shell::setup_backend(app, runtime, options(shell::start_background_workers));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->workers);
    test::FakeClock never;  // never advanced: the stop must not need the bound
    // The workers are handed over by move, so the caller keeps nothing to stop twice. The 5
    // seconds are measured on the clock passed in, not on the fixture's.
    EXPECT_TRUE(shell::stop_background_workers(std::move(started->workers), 5s, never));
    // Having no workers to stop counts as a clean stop.
    EXPECT_TRUE(shell::stop_background_workers(nullptr, 5s, never));
}

// The process ends without closing the store: the clean exit's last step
// leaves everything in the database file, the log empty.
TEST_F(Backend, TheCleanExitLeavesEverythingInTheDatabaseFile) {
    commands::Runtime runtime(*app);
    auto started = shell::setup_backend(app, runtime, options(shell::start_background_workers));
    ASSERT_TRUE(started) << started.error();
    auto data = app->directory(commands::AppDir::Data);
    ASSERT_TRUE(data);
    const auto db = *data / "mail.db";
    auto wal = db;
    // += adds to the file name itself, giving mail.db-wal; the / operator would have named an
    // entry below mail.db.
    wal += "-wal";
    {
        auto conn = started->state->pool.get();
        ASSERT_TRUE(conn);
        // The connection is released at the end of this block, before the workers stop and the
        // store is finished.
        ASSERT_TRUE((*conn)->exec("INSERT INTO kv (key, value) VALUES ('theme', 'dark')"));
    }
    // This shows that the write is still in the log. Without it, the check for an empty log
    // further down could pass with nothing having been moved.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    test::FakeClock never;
    EXPECT_TRUE(shell::stop_background_workers(std::move(started->workers), 5s, never));
    shell::finish_store(*started->state);
    // file_size throws for a missing file, so the log has to be still there, with zero length.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // The file alone, as another process would find it after the exit.
    test::TempDir elsewhere;
    // The log is left behind on purpose: the row can be found in the copy only if it reached the
    // main file.
    std::filesystem::copy_file(db, elsewhere / "mail.db");
    auto copy = core::store::open_pool(elsewhere / "mail.db");
    ASSERT_TRUE(copy) << copy.error().text();
    auto conn = copy->get();
    ASSERT_TRUE(conn);
    // A read error and a missing key both collapse to an empty value here, and either fails the
    // comparison.
    EXPECT_EQ(core::store::get_kv(**conn, "theme").value_or(std::nullopt), std::optional<std::string>("dark"));
}

TEST_F(Backend, AFailedStateStopsTheStartBeforeAnyWorker) {
    // The handle is told to fail before the set-up asks for the data directory. Its text must come
    // back unchanged as the error, and the runtime must be left without a state.
    app->fail_directory(commands::AppDir::Data, "no disk");
    commands::Runtime runtime(*app);
    bool started_workers = false;
    auto started = shell::setup_backend(app, runtime, options([&](std::shared_ptr<commands::AppHandle>,
                                                                  std::shared_ptr<const state::AppState>) {
        started_workers = true;
        return std::unique_ptr<shell::BackgroundWorkers>();
    }));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "no disk");
    EXPECT_FALSE(started_workers);
    EXPECT_EQ(runtime.state(), nullptr);
}

}  // namespace
