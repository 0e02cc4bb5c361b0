// Each file operation failing at each step (first write, a later write, a
// short write, fsync, rename, directory sync) for a cache file, a staged
// attachment, a copy over an existing file and the log: a failure leaves the
// old state whole and nothing partial behind (no temporary file, no partial
// cache file, no staged row), and a short write alone is carried through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/safe_files.h"
#include "core/store/attachment_cache.h"
#include "core/store/attachment_cache_internal.h"
#include "core/store/mail_db.h"
#include "core/store/messages.h"
#include "core/store/staged_attachments.h"
#include "logging/logging.h"
#include "support/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sf = core::fs::safe_files;
using test::FileFault;
using test::FileOp;
using test::fail_at;
using test::short_write_at;

constexpr const char* kMe = "me@example.com";
constexpr std::int64_t kNoon = 1'797'330'030'000;
constexpr std::int64_t kDayMs = 86'400'000;

// Bytes that differ from chunk to chunk, so a piece written twice or skipped shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The letter moves on by 7 per byte and by one more per 65536 bytes. Offset 0 gives 'a' and
    // offset 1 gives 'h'; offset 65536 gives (458752 + 1) % 26 = 9, so 'j', and the second chunk
    // does not begin like the first.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
    return s;
}

// The span borrows the string's storage. A temporary such as the one made from "old" lives until
// the end of the full expression, long enough for the call that reads it.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The names directly in a directory.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    // A directory not created yet counts as empty; directory_iterator would throw on it.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Regular files anywhere below a directory.
std::set<fs::path> files_below(const fs::path& dir) {
    std::set<fs::path> out;
    if (!fs::exists(dir)) return out;
    // Directories are walked but not reported, so an empty directory left by a failed attempt does
    // not count as a leftover file.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(e.path());
    return out;
}

// One operation on files: the state before it, the operation itself (run
// under the faults) and the two states it may leave.
class Target {
public:
    virtual ~Target() = default;
    virtual void set_up() = 0;
    // Returns whether the operation reported success. It must be repeatable, since
    // expect_next_attempt_works calls it again after a failure.
    virtual bool run() = 0;
    virtual void expect_old_state() = 0;
    virtual void expect_new_state() = 0;
    // After a failure, with the faults gone: the next attempt works.
    virtual void expect_next_attempt_works() = 0;
};

// copy_to over an existing destination, from a source of three buffers.
class CopyTarget : public Target {
public:
    void set_up() override {
        test::write_file(dest_, "old contents\n");
        test::write_file(source_, payload_);
    }
    bool run() override {
        // Opened on each run because copy_to takes the descriptor over; a retry then reads from
        // offset 0 again.
        auto src = sf::open_file(source_);
        EXPECT_TRUE(src) << src.error().text();
        if (!src) return false;
        auto r = sf::copy_to(std::move(*src), dest_, "mid:seam@example.com");
        return r.has_value();
    }
    void expect_old_state() override {
        EXPECT_EQ(test::read_file(dest_), "old contents\n");
        EXPECT_EQ(names(dir_), (std::set<std::string>{"dest.txt", "source.bin"})) << "a temporary file was left";
    }
    void expect_new_state() override {
        EXPECT_EQ(test::read_file(dest_), payload_);
        EXPECT_EQ(names(dir_), (std::set<std::string>{"dest.txt", "source.bin"})) << "a temporary file was left";
    }
    void expect_next_attempt_works() override {
        EXPECT_TRUE(run());
        expect_new_state();
    }

private:
    // Members are initialised in this order and the paths are built from tmp_, so it must come
    // first. canonical takes links out of the temporary path, since the file functions refuse to
    // walk through them.
    test::TempDir tmp_;
    fs::path dir_ = fs::canonical(tmp_.path());
    fs::path source_ = dir_ / "source.bin";
    fs::path dest_ = dir_ / "dest.txt";
    // 153600 bytes: two pieces of 65536 and one of 22528, which gives the cases a second and a
    // third write to act on.
    std::string payload_ = pattern(150 * 1024);
};

// A downloaded attachment written into the cache beside an earlier one.
class CacheTarget : public Target {
public:
    void set_up() override {
        auto w = core::store::messages::write_attachment_bytes(cache_, "acct", "m0", "old.txt", bytes_of("old"));
        ASSERT_TRUE(w) << w.error().text();
        old_path_ = w->path();
    }
    bool run() override {
        auto w = core::store::messages::write_attachment_bytes(cache_, "acct", "m1", "new.bin", bytes_of(payload_));
        if (!w) return false;
        new_path_ = w->path();
        return true;
    }
    void expect_old_state() override {
        EXPECT_EQ(files_below(cache_ / "attachments"), std::set<fs::path>{old_path_}) << "a partial cache file was left";
        EXPECT_EQ(test::read_file(old_path_), "old");
        // No path may stay listed as active once the write has failed.
        EXPECT_TRUE(core::store::attachment_cache::active_paths().empty());
    }
    void expect_new_state() override {
        EXPECT_EQ(files_below(cache_ / "attachments"), (std::set<fs::path>{old_path_, new_path_}));
        EXPECT_EQ(test::read_file(old_path_), "old");
        EXPECT_EQ(test::read_file(new_path_), payload_);
    }
    void expect_next_attempt_works() override {
        EXPECT_TRUE(run());
        expect_new_state();
    }

private:
    test::TempDir tmp_;
    fs::path cache_ = fs::canonical(tmp_.path()) / "cache";
    fs::path old_path_, new_path_;
    std::string payload_ = pattern(100 * 1024);
};

// A picked file staged for a draft that already has one staged attachment.
class StagingTarget : public Target {
public:
    void set_up() override {
        ASSERT_TRUE(conn_->execute("INSERT INTO accounts (id) VALUES (?1)", kMe));
        test::write_file(dir_ / "picked/old.txt", "old staged\n");
        test::write_file(new_pick_, payload_);
        auto old = core::store::staged_attachments::stage_batch(*conn_, kMe, "d1", {dir_ / "picked/old.txt"});
        ASSERT_TRUE(old) << old.error().text();
        old_handle_ = old->front().handle;
    }
    bool run() override {
        auto r = core::store::staged_attachments::stage_batch(*conn_, kMe, "d1", {new_pick_});
        if (!r) return false;
        new_handle_ = r->front().handle;
        return true;
    }
    void expect_old_state() override {
        EXPECT_EQ(handles(), std::set<std::string>{old_handle_}) << "a staged row was left";
        EXPECT_EQ(names(staging_), std::set<std::string>{old_handle_}) << "a staged file was left";
        EXPECT_EQ(test::read_file(staging_ / old_handle_), "old staged\n");
        // The retry uses this same connection, so a failed batch must have closed its transaction.
        EXPECT_FALSE(conn_->in_transaction());
    }
    void expect_new_state() override {
        EXPECT_EQ(handles(), (std::set<std::string>{old_handle_, new_handle_}));
        EXPECT_EQ(names(staging_), (std::set<std::string>{old_handle_, new_handle_}));
        EXPECT_EQ(test::read_file(staging_ / new_handle_), payload_);
    }
    void expect_next_attempt_works() override {
        EXPECT_TRUE(run());
        expect_new_state();
    }

private:
    // Reads the handles from the table. An error from step counts as the end of the rows, so it
    // shows up as a missing handle in the comparison.
    std::set<std::string> handles() {
        std::set<std::string> out;
        auto st = conn_->prepare("SELECT handle FROM staged_attachments");
        EXPECT_TRUE(st);
        while (st && st->step().value_or(false)) out.insert(st->text_or(0));
        return out;
    }

    test::TempDir tmp_;
    fs::path dir_ = fs::canonical(tmp_.path());
    fs::path staging_ = dir_ / std::string(core::store::staged_attachments::kDirName);
    fs::path new_pick_ = dir_ / "picked/new.bin";
    // Declared after dir_ because open_pool needs the path, and before conn_ because the
    // connection comes from the pool. Destruction runs the other way: the connection goes first,
    // then the pool, and tmp_ last.
    core::store::ConnectionPool pool_ = core::store::open_pool(dir_ / "mail.db").value();
    core::store::PooledConnection conn_ = pool_.get().value();
    std::string old_handle_, new_handle_;
    std::string payload_ = pattern(150 * 1024);
};

// One line appended to app.log, on the same day or on the next (a rotation).
class LogTarget : public Target {
public:
    // Whether the write has to rotate follows from at_: kNoon is the day of the old line, kNoon +
    // kDayMs the day after.
    explicit LogTarget(bool next_day) : at_(next_day ? kNoon + kDayMs : kNoon) {}

    void set_up() override {
        // This first open is there to create app.log, so that its times can be set.
        ASSERT_TRUE(logging::RotatingLog::open(dir_));
        // Access and modification time are both put at kNoon and the log is opened again
        // afterwards, so it meets a file last changed on the day of the old line and not on the
        // day the test runs.
        timespec ts[2] = {{kNoon / 1000, 0}, {kNoon / 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "app.log").c_str(), ts, 0), 0);
        auto log = logging::RotatingLog::open(dir_);
        ASSERT_TRUE(log) << log.error().text();
        log_.emplace(std::move(*log));
        ASSERT_TRUE(log_->write("old line\n", kNoon));
    }
    bool run() override { return log_->write(line_, at_).has_value(); }
    void expect_old_state() override {
        EXPECT_EQ(test::read_file(dir_ / "app.log"), "old line\n") << "a partial line was left";
        EXPECT_EQ(names(dir_), std::set<std::string>{"app.log"});
    }
    void expect_new_state() override {
        // Without rotation both lines share app.log; with it the old line has moved to app.log.1
        // and app.log holds the new line alone.
        if (at_ == kNoon) {
            EXPECT_EQ(test::read_file(dir_ / "app.log"), "old line\n" + line_);
        } else {
            EXPECT_EQ(test::read_file(dir_ / "app.log"), line_);
            EXPECT_EQ(test::read_file(dir_ / "app.log.1"), "old line\n");
        }
    }
    // Appending goes on right after the old line.
    void expect_next_attempt_works() override {
        EXPECT_TRUE(run());
        expect_new_state();
    }

private:
    test::TempDir tmp_;
    fs::path dir_ = fs::canonical(tmp_.path()) / "logs";
    std::optional<logging::RotatingLog> log_;
    std::int64_t at_;
    // 210 bytes: 9 for the prefix, 200 of pattern and the newline. In the disk-full case 10 bytes
    // are already accepted when the second write fails, and they have to be taken out again.
    std::string line_ = "new line " + pattern(200) + "\n";
};

enum class Outcome {
    Fails,             // the old state stays whole
    Succeeds,          // the whole new state
    FailsAfterRename,  // reported, but the rename already put the whole new copy in place
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Target>()> make;
    // Each fault names an operation, which call of it to hit, counted from 1 within run(), and the
    // errno or the number of bytes accepted.
    std::vector<FileFault> faults;
    Outcome outcome;
};

std::unique_ptr<Target> copy() { return std::make_unique<CopyTarget>(); }
std::unique_ptr<Target> cache() { return std::make_unique<CacheTarget>(); }
std::unique_ptr<Target> staging() { return std::make_unique<StagingTarget>(); }
std::unique_ptr<Target> log_same_day() { return std::make_unique<LogTarget>(false); }
std::unique_ptr<Target> log_next_day() { return std::make_unique<LogTarget>(true); }

TEST(FaultSeam, EachStepOfEachFileOperationFailsCleanly) {
    // A short write adds a call: in the copy case the second write takes 1000 bytes, so the third
    // is the rest of that piece and gets ENOSPC. A write accepting 0 bytes has to end as a
    // failure, not as an endless retry. For the directory sync the errno decides: EINVAL means the
    // file system cannot do it and passes, EIO is reported. In the rotation, rename 1 moves an
    // older copy and rename 5 app.log itself, so these numbers depend on how many copies are kept.
    const Case cases[] = {
        {"copy: no fault", copy, {}, Outcome::Succeeds},
        {"copy: first write", copy, {fail_at(FileOp::Write, 1, ENOSPC)}, Outcome::Fails},
        {"copy: a later write", copy, {fail_at(FileOp::Write, 2, EIO)}, Outcome::Fails},
        {"copy: short write", copy, {short_write_at(1, 1000), short_write_at(3, 1)}, Outcome::Succeeds},
        {"copy: short write, then disk full", copy, {short_write_at(2, 1000), fail_at(FileOp::Write, 3, ENOSPC)},
         Outcome::Fails},
        {"copy: fsync", copy, {fail_at(FileOp::Sync, 1, EIO)}, Outcome::Fails},
        {"copy: rename", copy, {fail_at(FileOp::Rename, 1, EIO)}, Outcome::Fails},
        {"copy: directory sync", copy, {fail_at(FileOp::SyncDir, 1, EIO)}, Outcome::FailsAfterRename},
        {"copy: directory sync unsupported", copy, {fail_at(FileOp::SyncDir, 1, EINVAL)}, Outcome::Succeeds},

        {"cache: no fault", cache, {}, Outcome::Succeeds},
        {"cache: first write", cache, {fail_at(FileOp::Write, 1, ENOSPC)}, Outcome::Fails},
        {"cache: short write", cache, {short_write_at(1, 4096)}, Outcome::Succeeds},
        {"cache: a later write after a short one", cache, {short_write_at(1, 4096), fail_at(FileOp::Write, 2, EIO)},
         Outcome::Fails},
        {"cache: write accepting nothing", cache, {short_write_at(1, 0)}, Outcome::Fails},
        {"cache: fsync", cache, {fail_at(FileOp::Sync, 1, EIO)}, Outcome::Fails},

        {"staging: no fault", staging, {}, Outcome::Succeeds},
        {"staging: first write", staging, {fail_at(FileOp::Write, 1, ENOSPC)}, Outcome::Fails},
        {"staging: a later write", staging, {fail_at(FileOp::Write, 2, EIO)}, Outcome::Fails},
        {"staging: short write", staging, {short_write_at(1, 100)}, Outcome::Succeeds},
        {"staging: short write, then disk full", staging,
         {short_write_at(1, 100), fail_at(FileOp::Write, 2, ENOSPC)}, Outcome::Fails},
        {"staging: fsync", staging, {fail_at(FileOp::Sync, 1, EIO)}, Outcome::Fails},

        {"log: no fault", log_same_day, {}, Outcome::Succeeds},
        {"log: first write", log_same_day, {fail_at(FileOp::Write, 1, ENOSPC)}, Outcome::Fails},
        {"log: short write", log_same_day, {short_write_at(1, 10)}, Outcome::Succeeds},
        {"log: short write, then disk full", log_same_day,
         {short_write_at(1, 10), fail_at(FileOp::Write, 2, ENOSPC)}, Outcome::Fails},
        {"log: rotation, no fault", log_next_day, {}, Outcome::Succeeds},
        {"log: rotation, renaming an older copy", log_next_day, {fail_at(FileOp::Rename, 1, EIO)}, Outcome::Fails},
        {"log: rotation, renaming app.log", log_next_day, {fail_at(FileOp::Rename, 5, EIO)}, Outcome::Fails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = c.make();
        target->set_up();
        // An ASSERT inside set_up leaves set_up alone, not this test, so the failure has to be
        // looked for here before run() uses a half-built target.
        if (::testing::Test::HasFatalFailure()) return;
        bool ok;
        {
            // The faults act while ops lives. The block ends before the checks, which need real
            // file operations for reading and for the retry.
            test::FaultyFileOps ops(c.faults);
            ok = target->run();
            // Without this, a case whose fault is no longer reached, say because an operation now
            // makes fewer writes, could pass without having tested anything.
            EXPECT_TRUE(ops.all_fired()) << "the operation never reached the fault";
        }
        switch (c.outcome) {
            case Outcome::Fails:
                EXPECT_FALSE(ok);
                target->expect_old_state();
                // Run after the old-state check, since it changes the files.
                target->expect_next_attempt_works();
                break;
            case Outcome::Succeeds:
                EXPECT_TRUE(ok);
                target->expect_new_state();
                break;
            case Outcome::FailsAfterRename:
                EXPECT_FALSE(ok);
                // The new copy is already in place, so the old contents cannot be expected
                // although run() returned false; there is nothing left to retry.
                target->expect_new_state();
                break;
        }
    }
}

}  // namespace
