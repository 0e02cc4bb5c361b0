/*
 * Checks how log events become text lines, which events a filter lets through, and how the log
 * file is kept on disk. The formatting and filter tests are tables of inputs and expected results.
 * The file tests work in a temporary directory and pass the time of each write explicitly, while
 * the age of an existing file comes from its modification time. They therefore open the log once
 * to create the file, set its time to the fixed test day, and open it again before writing, so
 * that a rotation happens just where a test asks for one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace logging {
namespace {

// Added to a write time, this moves it to the next UTC day at the same hour.
constexpr std::int64_t kDayMs = 86'400'000;
// 2026-12-15T10:20:30.000Z
constexpr std::int64_t kNoon = 1'797'330'030'000;

// The fraction has no digits, or three, six or nine, whichever is the fewest that loses nothing.
// So 120'000'000 ns gives ".120" and not ".12", while a single nanosecond needs all nine digits.
TEST(LogFormat, Rfc3339KeepsFewestFractionDigits) {
    struct Case {
        std::int64_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {kNoon * 1'000'000, "2026-12-15T10:20:30+00:00"},
        {kNoon * 1'000'000 + 120'000'000, "2026-12-15T10:20:30.120+00:00"},
        {kNoon * 1'000'000 + 123'456'000, "2026-12-15T10:20:30.123456+00:00"},
        {kNoon * 1'000'000 + 1, "2026-12-15T10:20:30.000000001+00:00"},
        {0, "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.nanos), c.text);
}

// A value is printed when its name is one of the six in the second case and it is an integer.
// Either condition alone is not enough: "other_int" is redacted although it holds 5, and "status"
// is redacted when it holds the character 'A'.
TEST(LogFormat, FieldsAreRedactedExceptSixIntegers) {
    struct Case {
        Event event;
        const char* line;
    };
    std::string email = "someone@example.com";
    const Case cases[] = {
        {{Level::Warn, "larkspur_lib::state", "/src/state.cpp", 42, "failed to load env",
          {{"path", std::string("/home/x/.env")}, {"err", "boom"}}},
         "2026-12-15T10:20:30+00:00 WARN larkspur_lib::state state.cpp:42 path=[redacted] err=[redacted]\n"},
        {{Level::Info, "larkspur_lib::core::gmail", "a/b/client.cpp", 7, "request",
          {{"status", 429}, {"retry_after", std::uint64_t{30}}, {"attempt", -1}, {"cost", 5}, {"count", 0},
           {"bytes", 123456789012LL}}},
         "2026-12-15T10:20:30+00:00 INFO larkspur_lib::core::gmail client.cpp:7 status=429 retry_after=30 "
         "attempt=-1 cost=5 count=0 bytes=123456789012\n"},
        {{Level::Error, "larkspur_lib", nullptr, 99, "no file",
          {{"email", email}, {"other_int", 5}, {"flag", true}, {"ratio", 0.5}, {"message", "hidden"}}},
         "2026-12-15T10:20:30+00:00 ERROR larkspur_lib unknown:0 email=[redacted] other_int=[redacted] "
         "flag=[redacted] ratio=[redacted]\n"},
        {{Level::Debug, "larkspur_lib::x", "x.cpp", 1, "a secret message", {}},
         "2026-12-15T10:20:30+00:00 DEBUG larkspur_lib::x x.cpp:1\n"},
        {{Level::Trace, "larkspur_lib::x", "x.cpp", 1, "m", {{"status", 'A'}}},
         "2026-12-15T10:20:30+00:00 TRACE larkspur_lib::x x.cpp:1 status=[redacted]\n"},
    };
    for (const auto& c : cases) {
        std::string line = format_line(c.event, kNoon);
        EXPECT_EQ(line, c.line);
        // The event's own message must stay out of the line too, since it may carry private text
        // just as a field may.
        EXPECT_EQ(line.find(c.event.message), std::string::npos);
        EXPECT_EQ(line.find("example.com"), std::string::npos);
    }
}

// The most specific matching target decides, so gmail=trace beats the info level set for its
// parent. A target matches at a "::" boundary: "larkspur_library" is not covered by a rule for
// "larkspur_lib".
TEST(LogFilter, Directives) {
    struct Case {
        const char* directives;  // null: default
        Level level;
        const char* target;
        bool enabled;
    };
    // The last row shows that spaces around names and levels, and the case of a level, make no
    // difference.
    const Case cases[] = {
        {nullptr, Level::Debug, "larkspur_lib::core::store", true},
        {nullptr, Level::Trace, "larkspur_lib::core::store", false},
        {nullptr, Level::Error, "hyper", false},
        {nullptr, Level::Info, "larkspur_library", false},
        {"info", Level::Info, "anything", true},
        {"info", Level::Debug, "anything", false},
        {"larkspur_lib=info,larkspur_lib::core::gmail=trace", Level::Trace, "larkspur_lib::core::gmail::client", true},
        {"larkspur_lib=info,larkspur_lib::core::gmail=trace", Level::Debug, "larkspur_lib::core::store", false},
        {"larkspur_lib=off", Level::Error, "larkspur_lib::state", false},
        {"warn, larkspur_lib = DEBUG", Level::Debug, "larkspur_lib", true},
    };
    for (const auto& c : cases) {
        // A null entry selects the built-in filter, which lets debug through for the application's
        // own targets and nothing for "hyper".
        auto f = c.directives ? Filter::parse(c.directives) : std::optional(Filter::default_filter());
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << (c.directives ? c.directives : "default") << " "
                                                            << c.target;
    }
    // An empty string is an error, not a request for the default. So are an unknown level, a
    // second "=" and a missing target.
    for (const char* bad : {"", "loud", "a=b=c", "=info", "x=verbose"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

// The "logs" directory is not created here, so a test can leave that to open or prepare its own
// contents first. Since dir is built from tmp, tmp must stay declared before it.
struct LogDir {
    test::TempDir tmp;
    std::filesystem::path dir = tmp / "logs";
    std::filesystem::path file(const std::string& name) const { return dir / name; }
    std::uintmax_t size(const std::string& name) const { return std::filesystem::file_size(file(name)); }
    // Uses lstat so that a link is judged by itself and not by its target; the mask keeps the
    // permission bits alone.
    unsigned mode(const std::string& name) const {
        struct stat st{};
        EXPECT_EQ(::lstat(file(name).c_str(), &st), 0) << name;
        return st.st_mode & 0777;
    }
    // Sets access and modification time alike, in whole seconds; the milliseconds are cut off.
    void set_mtime(const std::string& name, std::int64_t ms) const {
        timespec ts[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(name).c_str(), ts, 0), 0);
    }
};

TEST(RotatingLog, CreatesPrivateFileAndAppends) {
    LogDir d;
    auto log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(d.mode("app.log"), 0600u);
    // The file was just created by the real clock, whose day differs from the fixed one. Without
    // this step and the reopening, the first write could count as a new day and rotate.
    d.set_mtime("app.log", kNoon);
    log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log);
    // The result is the number of bytes in the line, newline included.
    EXPECT_EQ(log->write("one\n", kNoon).value(), 4u);
    EXPECT_EQ(log->write("two\n", kNoon).value(), 4u);
    EXPECT_EQ(test::read_file(d.file("app.log")), "one\ntwo\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("app.log.1")));
}

TEST(RotatingLog, ExistingLooseModeIsTightened) {
    LogDir d;
    std::filesystem::create_directories(d.dir);
    test::write_file(d.file("app.log"), "old\n");
    // Set explicitly, so the starting mode does not depend on the umask.
    std::filesystem::permissions(d.file("app.log"), std::filesystem::perms(0644));
    ASSERT_TRUE(RotatingLog::open(d.dir));
    EXPECT_EQ(d.mode("app.log"), 0600u);
}

TEST(RotatingLog, RefusesLinksAndNonFiles) {
    LogDir d;
    std::filesystem::create_directories(d.dir);
    test::write_file(d.tmp / "target", "x");
    // The target is an ordinary file, so the link itself is the reason for the refusal.
    std::filesystem::create_symlink(d.tmp / "target", d.file("app.log"));
    EXPECT_FALSE(RotatingLog::open(d.dir));
    std::filesystem::remove(d.file("app.log"));
    std::filesystem::create_directory(d.file("app.log"));
    EXPECT_FALSE(RotatingLog::open(d.dir));
    std::filesystem::remove(d.file("app.log"));
    // O_NONBLOCK on the reader matters: without it, opening the FIFO for reading would wait for a
    // writer.
    ASSERT_EQ(::mkfifo(d.file("app.log").c_str(), 0600), 0);
    // With a reader present the open succeeds and the type check refuses it.
    int reader = ::open(d.file("app.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto fifo = RotatingLog::open(d.dir);
    ::close(reader);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().text(), "unsafe log file");
    // A linked log directory is refused too.
    std::filesystem::create_directory(d.tmp / "real");
    // Here the directory behind the link is real and usable, yet opening through the link must
    // still fail.
    std::filesystem::create_directory_symlink(d.tmp / "real", d.tmp / "linked");
    EXPECT_FALSE(RotatingLog::open(d.tmp / "linked"));
}

TEST(RotatingLog, LineOfExactlyMaxBytesFitsOneMoreIsReplaced) {
    LogDir d;
    auto log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log);
    d.set_mtime("app.log", kNoon);
    log = RotatingLog::open(d.dir);
    // With the newline added, the line has exactly kMaxBytes bytes, which shows the limit is
    // inclusive.
    std::string line(RotatingLog::kMaxBytes - 1, 'x');
    line += '\n';
    EXPECT_EQ(log->write(line, kNoon).value(), line.size());
    EXPECT_EQ(d.size("app.log"), RotatingLog::kMaxBytes);
    // The next line would pass the limit: rotate first.
    std::string longer(RotatingLog::kMaxBytes + 1, 'y');
    // The write reports the full length of the line even though a short notice is stored in its
    // place, so a caller does not see a partial write.
    EXPECT_EQ(log->write(longer, kNoon).value(), longer.size());
    EXPECT_EQ(test::read_file(d.file("app.log")), "[oversized log event omitted]\n");
    EXPECT_EQ(d.size("app.log.1"), RotatingLog::kMaxBytes);
}

TEST(RotatingLog, RotatesBySizeKeepingFiveCopies) {
    LogDir d;
    auto log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log);
    d.set_mtime("app.log", kNoon);
    log = RotatingLog::open(d.dir);
    // Two such blocks together exceed the limit, while one alone fits. Eight writes therefore
    // cause seven rotations.
    std::string big(RotatingLog::kMaxBytes / 2 + 1, 'a');
    for (int i = 0; i < 8; ++i) {
        // The last byte numbers the block, so each file can be matched to its write.
        big.back() = static_cast<char>('0' + i);
        ASSERT_TRUE(log->write(big, kNoon));
    }
    // Each write past half the limit forces a rotation: six files remain.
    EXPECT_EQ(test::read_file(d.file("app.log")).back(), '7');
    // Copy n holds the block written n writes before the newest: copy 1 ends in '6' and copy 5 in
    // '2'. Blocks '0' and '1' have been dropped.
    for (int n = 1; n <= 5; ++n) {
        auto name = "app.log." + std::to_string(n);
        ASSERT_TRUE(std::filesystem::exists(d.file(name))) << name;
        EXPECT_EQ(test::read_file(d.file(name)).back(), static_cast<char>('7' - n)) << name;
        EXPECT_EQ(d.mode(name), 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(d.file("app.log.6")));
}

TEST(RotatingLog, RotatesOnNewUtcDayAndAfterRestart) {
    LogDir d;
    auto log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log);
    d.set_mtime("app.log", kNoon);
    log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log->write("today\n", kNoon));
    // The file is far below the size limit, so the change of day alone causes this rotation.
    ASSERT_TRUE(log->write("tomorrow\n", kNoon + kDayMs));
    EXPECT_EQ(test::read_file(d.file("app.log")), "tomorrow\n");
    EXPECT_EQ(test::read_file(d.file("app.log.1")), "today\n");

    // After a restart, a file last modified on an earlier day rotates at once.
    d.set_mtime("app.log", kNoon);
    auto reopened = RotatingLog::open(d.dir);
    ASSERT_TRUE(reopened);
    // The reopened log has written nothing yet, so it can know the earlier day just from the
    // file's time. The older copy moves on from 1 to 2 in the same step.
    ASSERT_TRUE(reopened->write("later\n", kNoon + 2 * kDayMs));
    EXPECT_EQ(test::read_file(d.file("app.log")), "later\n");
    EXPECT_EQ(test::read_file(d.file("app.log.1")), "tomorrow\n");
    EXPECT_EQ(test::read_file(d.file("app.log.2")), "today\n");
}

TEST(RotatingLog, OversizeCurrentFileIsDeletedNotKept) {
    LogDir d;
    std::filesystem::create_directories(d.dir);
    // Ten bytes over the limit, with the time set to the day of the write, so that size and not
    // age is what gets the file removed.
    test::write_file(d.file("app.log"), std::string(RotatingLog::kMaxBytes + 10, 'z'));
    d.set_mtime("app.log", kNoon);
    auto log = RotatingLog::open(d.dir);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write("fresh\n", kNoon));
    EXPECT_EQ(test::read_file(d.file("app.log")), "fresh\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("app.log.1")));
}

}  // namespace
}  // namespace logging
