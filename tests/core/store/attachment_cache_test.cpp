/*
 * Checks the attachment cache on disk: how names are cleaned, how a file is reserved and kept, and
 * how files make way for others. CacheWrite::begin checks the size, makes room and creates the
 * file at full length; the path is listed in active_paths while the write is open, and without a
 * commit the file goes away again. make_room and trim evict by modification time, oldest first,
 * and touch renews that time. prune_unreferenced ignores age and goes by name, depth and the
 * caller's list of references. Each test that uses the disk builds a Cache of its own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/sentences.h"
#include "core/store/attachment_cache.h"
#include "core/store/attachment_cache_internal.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace core::store::attachment_cache {
namespace {

using commands::sentences::store::kInUseText;

namespace fs = std::filesystem;
using messages::sanitize_filename;

TEST(SanitizeFilename, Rules) {
    struct Case {
        // A std::string with an explicit length can hold the zero byte case below; a char pointer
        // would end before it.
        std::string in;
        std::string out;
    };
    // Dots are taken in pairs from the left: "a...b" becomes "a_" plus ".b". A trailing dot is
    // dropped but a leading one stays. Other replaced characters give one underscore each, so "?:"
    // gives two, and a name with nothing but underscores left falls back to "attachment".
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"dir/sub/report.pdf", "report.pdf"},
        {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"../../etc/passwd", "passwd"},
        {"...", "attachment"},
        {"", "attachment"},
        {"a..b", "a_b"},
        {"a...b", "a_.b"},
        {"what?:now", "what__now"},
        {"trailing.", "trailing"},
        {"___", "attachment"},
        {std::string("\0", 1), "attachment"},
        {"tab\tinside", "tab\tinside"},
        {"  spaced.txt  ", "spaced.txt"},
        {" .hidden", ".hidden"},
        // Unicode white space is white space: full-width, no-break, en quad.
        {"\u3000見積.pdf\u3000", "見積.pdf"},
        {"report.pdf\u00a0", "report.pdf"},
        {"\u2000.hidden", ".hidden"},
        {"\u3000\u00a0", "attachment"},
        {"a\u3000b.txt", "a\u3000b.txt"},
        {"<a|b>\"*", "_a_b___"},
        {"請求書（12月）.pdf", "請求書（12月）.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

TEST(CanonicalHandle, OnlyLowerHyphenatedForm) {
    std::string u = core::uuid::v4();
    EXPECT_TRUE(canonical_handle(u));
    // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the UUID's
    // version digit.
    EXPECT_EQ(u[14], '4');
    std::string upper = u;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = u;
    std::erase(bare, '-');
    // The first four spell the same UUID in other ways. Refusing them leaves one text per handle,
    // so handles can be compared as plain strings.
    for (const std::string& bad : {upper, bare, "{" + u + "}", "urn:uuid:" + u, std::string("not-a-uuid")})
        EXPECT_FALSE(canonical_handle(bad)) << bad;
}

struct Cache {
    test::TempDir tmp;
    // Members are initialised in the order declared, so tmp, dir and att must stay in this order.
    // canonical needs an existing path, hence it is applied to the temporary directory and not to
    // "cache", which is not there yet; it resolves links, so paths can be compared exactly.
    fs::path dir = fs::canonical(tmp.path()) / "cache";
    fs::path att = dir / "attachments";

    // A committed cache file of `size` bytes with a given age.
    fs::path add(const std::string& rel, std::size_t size, std::int64_t mtime_sec) {
        auto p = att / rel;
        test::write_file(p, std::string(size, 'c'));
        // Sets access and modification time, in seconds since 1970, and must follow the write,
        // which would reset them. Ages such as 100 are thus far older than any file written during
        // the test.
        timespec ts[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
        return p;
    }
};

TEST(CacheWrite, SizeLimitIsCheckedBeforeAnythingIsCreated) {
    Cache c;
    // 25 MiB is 25 × 1,048,576 = 26,214,400 bytes; this is one byte more, and the exact limit is
    // accepted below.
    auto over = CacheWrite::begin(c.dir, "me@example.com", "m1", "big.bin", 26'214'401);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "添付がサイズ上限を超えています（最大25MiB）");
    EXPECT_FALSE(fs::exists(c.dir));
    auto exact = CacheWrite::begin(c.dir, "me@example.com", "m1", "big.bin", 26'214'400);
    ASSERT_TRUE(exact) << exact.error().text();
    // Nothing has been written yet: begin itself gives the file its full length.
    EXPECT_EQ(fs::file_size(exact->path()), 26'214'400u);
}

TEST(CacheWrite, NamesStayInsideAttachments) {
    Cache c;
    // Each part is cleaned on its own: "a/b" becomes "b", ".." becomes "attachment" and "../x.txt"
    // becomes "x.txt", so none can climb out of the directory.
    auto w = CacheWrite::begin(c.dir, "a/b", "..", "../x.txt", 3);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->path().parent_path(), c.att / "b" / "attachment");
    std::string name = w->path().filename();
    // A handle is 32 hex digits and 4 hyphens, 36 characters, followed by a hyphen and the cleaned
    // name.
    EXPECT_TRUE(canonical_handle(name.substr(0, 36)));
    EXPECT_EQ(name.substr(36), "-x.txt");
}

TEST(CacheWrite, UncommittedIsRemovedCommittedStays) {
    Cache c;
    fs::path dropped, kept;
    {
        auto w = CacheWrite::begin(c.dir, "acct", "m", "a.txt", 4).value();
        dropped = w.path();
        EXPECT_TRUE(active_paths().contains(dropped));
    }
    // Leaving the block destroyed the uncommitted write, which removed both the file and its entry
    // among the active paths.
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_FALSE(active_paths().contains(dropped));
    {
        auto w = CacheWrite::begin(c.dir, "acct", "m", "b.txt", 4).value();
        ASSERT_EQ(::pwrite(w.fd(), "data", 4, 0), 4);
        w.commit();
        kept = w.path();
    }
    EXPECT_EQ(test::read_file(kept), "data");
    EXPECT_FALSE(active_paths().contains(kept));
}

TEST(CacheWrite, SweepHoldingTheGateRefusesNewWrites) {
    Cache c;
    // The gate must stay in a named variable so that it is held during begin, which has to fail at
    // once instead of waiting.
    auto gate = core::fs::safe_files::cache_creation_gate(c.dir, true).value();
    auto w = CacheWrite::begin(c.dir, "acct", "m", "a.txt", 1);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().effective_kind(), IoError::Kind::WouldBlock);
}

TEST(MakeRoom, EvictsOldestFirstWithinTheBudget) {
    Cache c;
    Limits small{.max_file = 1000, .budget = 1000};
    c.add("a/m/old", 300, 100);
    // Added before tie-a, so creation order cannot explain why tie-a is evicted first.
    c.add("a/m/tie-b", 200, 200);
    c.add("a/m/tie-a", 200, 200);
    c.add("a/m/new", 290, 300);
    // 990 stored, 200 incoming: budget 800 -> drop "old" (690 left).
    ASSERT_TRUE(make_room(c.att, 200, {}, small));
    EXPECT_FALSE(fs::exists(c.att / "a/m/old"));
    EXPECT_TRUE(fs::exists(c.att / "a/m/tie-a"));
    // 500 incoming: budget 500 -> equal times go in path order: tie-a first.
    ASSERT_TRUE(make_room(c.att, 500, {}, small));
    // 690 less the 200 of tie-a is 490, within 500, so eviction stops before tie-b.
    EXPECT_FALSE(fs::exists(c.att / "a/m/tie-a"));
    EXPECT_TRUE(fs::exists(c.att / "a/m/tie-b"));
    EXPECT_TRUE(fs::exists(c.att / "a/m/new"));
}

TEST(MakeRoom, InUseAndLockedFilesAreSkippedAndReported) {
    Cache c;
    Limits small{.max_file = 1000, .budget = 1000};
    // 950 bytes are stored and 500 may remain. busy and locked are older but are passed over;
    // dropping free leaves 900, still too much, so the call fails.
    auto busy = c.add("a/m/busy", 600, 100);
    auto locked = c.add("a/m/locked", 300, 200);
    c.add("a/m/free", 50, 300);
    // Keeps the descriptor open, and the lock with it, until the test ends.
    core::fs::safe_files::Fd holder(::open(locked.c_str(), O_RDONLY));
    ASSERT_TRUE(core::fs::safe_files::lock_exclusive(holder.get()).value());
    auto r = make_room(c.att, 500, {busy}, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInUseText);
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_FALSE(fs::exists(c.att / "a/m/free"));  // evicted before giving up
}

TEST(MakeRoom, BeginFailsWhenOnlyActiveFilesCouldMakeRoom) {
    Cache c;
    Limits small{.max_file = 1000, .budget = 1000};
    // Must stay alive and uncommitted: 900 + 200 exceeds 1000, and the only file that could go is
    // the one still being written.
    auto first = CacheWrite::begin(c.dir, "acct", "m", "one", 900, small).value();
    auto second = CacheWrite::begin(c.dir, "acct", "m", "two", 200, small);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kInUseText);
    EXPECT_TRUE(fs::exists(first.path()));
}

TEST(Trim, CreatesMissingCacheAndEvictsToBudget) {
    Cache c;
    ASSERT_TRUE(trim(c.dir));
    EXPECT_TRUE(fs::exists(c.dir / ".attachment-cleanup.lock"));
    c.add("a/m/x", 600, 100);
    c.add("a/m/y", 600, 200);
    // Nothing is incoming, so the whole budget counts: 1200 stored, and dropping the older x
    // leaves 600.
    ASSERT_TRUE(trim(c.dir, Limits{.max_file = 1000, .budget = 1000}));
    EXPECT_FALSE(fs::exists(c.att / "a/m/x"));
    EXPECT_TRUE(fs::exists(c.att / "a/m/y"));
}

TEST(Touch, RefreshesAgeAndStaysInsideTheCache) {
    Cache c;
    auto older = c.add("a/m/older", 400, 100);
    auto newer = c.add("a/m/newer", 400, 200);
    // The new time is far later than 200, so newer becomes the oldest. With 800 stored and 300
    // incoming, one file has to go.
    ASSERT_TRUE(touch(c.dir, older));
    ASSERT_TRUE(make_room(c.att, 300, {}, Limits{.max_file = 1000, .budget = 1000}));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_FALSE(fs::exists(newer));
    // The file exists and lies in the cache directory but not under attachments, so the refusal is
    // about its place, not its absence.
    test::write_file(c.dir / "outside", "x");
    auto out = touch(c.dir, c.dir / "outside");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, commands::sentences::fs::kUnsafePathText);
}

TEST(PruneUnreferenced, DeletesOnlyUnreferencedHandleNamedFilesThreeDown) {
    Cache c;
    std::string h = core::uuid::v4();
    // The only file that meets every condition. The others each miss one: referenced, no handle,
    // wrong depth, locked, 36 characters that are not a handle, or still being written.
    auto gone = c.add("acct/m/" + h + "-old.pdf", 1, 1);
    auto referenced = c.add("acct/m/" + core::uuid::v4() + "-kept.pdf", 1, 1);
    auto no_handle = c.add("acct/m/plain-name.pdf", 1, 1);
    auto shallow = c.add(core::uuid::v4() + "-top.pdf", 1, 1);
    auto two_down = c.add("acct/" + core::uuid::v4() + "-mid.pdf", 1, 1);
    auto locked = c.add("acct/m/" + core::uuid::v4() + "-locked.pdf", 1, 1);
    auto upper = c.add("acct/m/" + std::string(36, 'A') + "-x.pdf", 1, 1);
    core::fs::safe_files::Fd holder(::open(locked.c_str(), O_RDONLY));
    ASSERT_TRUE(core::fs::safe_files::lock_exclusive(holder.get()).value());
    auto active = CacheWrite::begin(c.dir, "acct", "m", "writing.pdf", 1).value();

    auto n = prune_unreferenced(c.dir, {referenced});
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);
    EXPECT_FALSE(fs::exists(gone));
    for (const auto& p : {referenced, no_handle, shallow, two_down, locked, upper, active.path()})
        EXPECT_TRUE(fs::exists(p)) << p;
    // A cache directory that does not exist counts as nothing to prune, not as an error.
    EXPECT_EQ(prune_unreferenced(c.tmp.path() / "none", {}).value(), 0u);
}

}  // namespace
}  // namespace core::store::attachment_cache
