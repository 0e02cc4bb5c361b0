/*
 * Exercises the path-checked file functions against a small tree that holds the awkward entries:
 * links, a second hard link, a FIFO. The tests open, create, copy, lock and prune real files under
 * a fresh temporary directory and often look at the result with plain system calls, so that the
 * functions under test do not vouch for themselves. The later tests turn to the attributes set on
 * copied files, where an injected error and a ramfs mount provide the case without user
 * attributes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "commands/sentences.h"
#include "core/fs/quarantine.h"
#include "core/fs/quarantine_internal.h"
#include "core/fs/safe_files.h"
#include "support/fake_clock.h"
#include "support/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace core::fs::safe_files {
namespace {

namespace fs = std::filesystem;
using commands::sentences::fs::kTooDeepText;
using commands::sentences::fs::kTooLargeReadText;
using commands::sentences::fs::kUnsafePathText;

bool is_unsafe(const IoError& e) {
    return e.kind == IoError::Kind::PermissionDenied && e.message == kUnsafePathText;
}

// Opens without the path checks of open() and follows links, for tests that need just a descriptor
// as the source of a copy or the holder of a lock. A failed open gives an Fd made from -1.
Fd open_read(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

struct Tree {
    test::TempDir tmp;
    // The temporary directory may itself lie below a link, and a link in the middle of a path is
    // refused; without canonical the good cases would fail on such a system.
    fs::path root = fs::canonical(tmp.path());
    Tree() {
        test::write_file(root / "dir/file.txt", "hello");
        fs::create_directory(root / "real");
        test::write_file(root / "real/inside.txt", "x");
        fs::create_directory_symlink(root / "real", root / "link");
        fs::create_symlink(root / "dir/file.txt", root / "dir/file-link");
        test::write_file(root / "dir/hard.txt", "h");
        fs::create_hard_link(root / "dir/hard.txt", root / "dir/hard2.txt");
        ::mkfifo((root / "dir/fifo").c_str(), 0600);
    }
};

TEST(SafeFiles, OpenAcceptsOnlyDirectoriesAndSingleLinkFiles) {
    Tree t;
    struct Case {
        std::string path;  // relative to root, or absolute when it starts with '/'
        OpenMode mode;
        enum { Ok, Unsafe, Os } expect;
        int err = 0;
    };
    const Case cases[] = {
        {"dir/file.txt", {}, Case::Ok},
        {"dir/./file.txt", {}, Case::Ok},
        {"dir//file.txt", {}, Case::Ok},
        {"dir", {.directory = true}, Case::Ok},
        {"dir/", {.directory = true}, Case::Ok},
        {"dir", {}, Case::Unsafe},                       // a directory where a file is wanted
        {"dir/fifo", {}, Case::Unsafe},                  // a FIFO
        {"dir/hard.txt", {}, Case::Unsafe},              // second hard link
        {"dir/file-link", {}, Case::Unsafe},             // link as last component
        {"link/inside.txt", {}, Case::Unsafe},           // link in the middle
        {"link", {.directory = true}, Case::Unsafe},     // link to a directory
        {"dir/file.txt", {.directory = true}, Case::Os, ENOTDIR},
        {"dir/missing", {}, Case::Os, ENOENT},
        {"dir/../dir/file.txt", {}, Case::Unsafe},
        {"/", {.directory = true}, Case::Unsafe},
        {"relative/path", {}, Case::Unsafe},
    };
    for (const auto& c : cases) {
        // Three forms of path: "/" is taken as it stands, "relative/path" stays relative to test
        // the refusal, and the rest are put below the tree's root.
        fs::path p = c.path.front() == '/' ? fs::path(c.path)
                     : c.path.starts_with("relative") ? fs::path(c.path)
                                                      : fs::path(t.root.string() + "/" + c.path);
        auto r = open(p, c.mode);
        switch (c.expect) {
            case Case::Ok: EXPECT_TRUE(r) << c.path << ": " << r.error().text(); break;
            case Case::Unsafe: ASSERT_FALSE(r) << c.path; EXPECT_TRUE(is_unsafe(r.error())) << c.path; break;
            case Case::Os:
                ASSERT_FALSE(r) << c.path;
                EXPECT_EQ(r.error().errnum, c.err) << c.path << ": " << r.error().text();
                break;
        }
    }
    // The length of 3 keeps the zero byte inside the name. Handed to the system as a C string it
    // would end after "a" and name another file, so it is refused with EINVAL.
    auto nul = open(t.root / std::string("a\0b", 3), {});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().errnum, EINVAL);
}

TEST(SafeFiles, CreateExclusiveMakesPrivateFileOnce) {
    Tree t;
    auto p = t.root / "dir/new.bin";
    ASSERT_TRUE(open(p, {.create = true, .exclusive = true}));
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = open(p, {.create = true, .exclusive = true});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().errnum, EEXIST);
    EXPECT_TRUE(open(p, {.create = true}));  // plain create reuses it
}

TEST(SafeFiles, CreateDirAll) {
    Tree t;
    auto deep = t.root / "a/b/c";
    ASSERT_TRUE(create_dir_all(deep));
    struct stat st{};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Widened by hand, so that the second call would show if it reset the modes of directories it
    // did not create.
    fs::permissions(t.root / "a", fs::perms(0755));
    ASSERT_TRUE(create_dir_all(deep));  // existing tree: success, modes kept
    ASSERT_EQ(::stat((t.root / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(create_dir_all(t.root / "link/sub"));  // through a link
    EXPECT_FALSE(fs::exists(t.root / "real/sub"));
    // Nothing has to be created for the root, so it succeeds here, although open() refuses the
    // same path.
    EXPECT_TRUE(create_dir_all("/"));
    EXPECT_FALSE(create_dir_all(t.root / "a/../escape"));
}

TEST(SafeFiles, TrustedBaseBelowALinkIsWalkedResolved) {
    Tree t;
    // The application directory sits below a linked directory (like a linked home).
    fs::path base = t.root / "link" / "app";
    // Fails because link is a component of the path; after the registration the same base is
    // accepted.
    EXPECT_FALSE(create_dir_all(base));
    // link/app does not exist yet at this point. The base is followed to real/app, and the later
    // calls still pass the unresolved name.
    register_trusted_base(base);
    ASSERT_TRUE(create_dir_all(base / "attachments"));
    EXPECT_TRUE(fs::is_directory(t.root / "real/app/attachments"));
    test::write_file(t.root / "real/app/attachments/f", "data");
    EXPECT_TRUE(open(base / "attachments/f", {}));
    // Links below the base are still refused.
    fs::create_symlink(t.root / "dir/file.txt", t.root / "real/app/attachments/l");
    EXPECT_FALSE(open(base / "attachments/l", {}));
}

TEST(SafeFiles, RemoveFile) {
    Tree t;
    ASSERT_TRUE(remove_file(t.root / "dir/file-link"));  // the link itself goes
    EXPECT_TRUE(fs::exists(t.root / "dir/file.txt"));
    ASSERT_TRUE(remove_file(t.root / "dir/file.txt"));
    EXPECT_FALSE(fs::exists(t.root / "dir/file.txt"));
    auto missing = remove_file(t.root / "dir/file.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum, ENOENT);
    EXPECT_FALSE(remove_file(t.root / "dir"));  // never a directory
    // The parent is a link, so the file behind it stays, unlike the first case, where the link was
    // the last component and was itself removed.
    EXPECT_FALSE(remove_file(t.root / "link/inside.txt"));
    EXPECT_TRUE(fs::exists(t.root / "real/inside.txt"));
}

TEST(SafeFiles, ReadCachedStaysBelowAttachments) {
    Tree t;
    auto cache = t.root / "cache";
    test::write_file(cache / "attachments/a/m/f.bin", "abc");
    test::write_file(cache / "other.bin", "abc");
    EXPECT_TRUE(read_cached(cache, cache / "attachments/a/m/f.bin"));
    // A relative path is taken from the cache directory, not from the working directory.
    EXPECT_TRUE(read_cached(cache, "attachments/a/m/f.bin"));
    // Outside attachments, out of it through "..", and the attachments directory itself: these
    // three are refused as unsafe.
    for (const fs::path& p : {cache / "other.bin", fs::path("attachments/../other.bin"), cache / "attachments"}) {
        auto r = read_cached(cache, p);
        ASSERT_FALSE(r) << p;
        EXPECT_TRUE(is_unsafe(r.error())) << p;
    }
}

TEST(SafeFiles, BoundedReadAtAndPastTheLimit) {
    Tree t;
    test::write_file(t.root / "four", "1234");
    auto exact = bounded_read(open(t.root / "four", {}).value(), 4);
    ASSERT_TRUE(exact);
    EXPECT_EQ(std::string(exact->begin(), exact->end()), "1234");
    auto over = bounded_read(open(t.root / "four", {}).value(), 3);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, kTooLargeReadText);
    EXPECT_EQ(over.error().kind, IoError::Kind::Other);
}

TEST(SafeFiles, BoundedCopyLimits) {
    Tree t;
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        bool ok;
    };
    // An empty file passes a limit of 0. 70000 bytes are more than one 65536-byte piece, so the
    // limit has to hold for the total; 65536 against 65535 goes over by a single byte.
    const Case cases[] = {{0, 0, true}, {70'000, 70'000, true}, {70'001, 70'000, false}, {65'536, 65'535, false}};
    for (const auto& c : cases) {
        test::write_file(t.root / "src", std::string(c.size, 'q'));
        Fd in = open_read(t.root / "src");
        // Truncated for each case, as a refused copy may have written part of its bytes before the
        // limit was noticed.
        Fd out(::open((t.root / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        auto r = bounded_copy(in.get(), out.get(), c.limit);
        EXPECT_EQ(r.has_value(), c.ok) << c.size << "/" << c.limit;
        if (r) {
            EXPECT_EQ(*r, c.size);
        } else {
            EXPECT_EQ(r.error().message, "添付がサイズ上限を超えています（最大25MiB）");
        }
    }
}

TEST(SafeFiles, CopyToReplacesAtomicallyAndMarks) {
    Tree t;
    test::write_file(t.root / "src", "new content");
    test::write_file(t.root / "dst", "old content that must survive a failure");
    ASSERT_TRUE(copy_to(open_read(t.root / "src"), t.root / "dst", "https://mail.google.com/mail/u/a@b/#all/1"));
    EXPECT_EQ(test::read_file(t.root / "dst"), "new content");
    char buf[256];
    const ssize_t n = ::getxattr((t.root / "dst").c_str(), quarantine::kOriginAttributeName, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "https://mail.google.com/mail/u/a@b/#all/1");
    struct stat st{};
    ASSERT_EQ(::stat((t.root / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An oversize source fails before anything is touched.
    test::write_file(t.root / "big", "");
    ASSERT_EQ(::truncate((t.root / "big").c_str(), kCopyLimit + 1), 0);
    EXPECT_FALSE(copy_to(open_read(t.root / "big"), t.root / "dst", ""));
    EXPECT_EQ(test::read_file(t.root / "dst"), "new content");

    // A source that grows past the limit while copied leaves the old destination whole.
    ASSERT_EQ(::truncate((t.root / "big").c_str(), kCopyLimit), 0);
    // The descriptor is taken while the file is exactly at the limit. The two bytes appended next
    // belong to the same file, so what the descriptor delivers is over the limit, and the size it
    // had at opening does not help.
    Fd grow = open_read(t.root / "big");
    {
        int w = ::open((t.root / "big").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(w, "xx", 2), 2);
        ::close(w);
    }
    EXPECT_FALSE(copy_to(std::move(grow), t.root / "dst", ""));
    EXPECT_EQ(test::read_file(t.root / "dst"), "new content");
    for (const auto& e : fs::directory_iterator(t.root)) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(SafeFiles, CopyToRefusesItsOwnSourceAndLinks) {
    Tree t;
    auto self = copy_to(open_read(t.root / "dir/file.txt"), t.root / "dir/file.txt", "");
    ASSERT_FALSE(self);
    EXPECT_TRUE(is_unsafe(self.error()));
    EXPECT_EQ(test::read_file(t.root / "dir/file.txt"), "hello");
    // Copying onto a link is refused. The link is neither replaced nor followed, so it and its
    // target are both checked.
    EXPECT_FALSE(copy_to(open_read(t.root / "real/inside.txt"), t.root / "dir/file-link", ""));
    EXPECT_TRUE(fs::is_symlink(t.root / "dir/file-link"));
    EXPECT_EQ(test::read_file(t.root / "dir/file.txt"), "hello");
}

TEST(SafeFiles, LocksAndTheCacheGate) {
    Tree t;
    // Two separate opens of one file, because the lock belongs to the open file and not to the
    // process: b is refused although a is held by the same test. A lock held elsewhere is reported
    // as the value false, not as an error.
    Fd a = open_read(t.root / "dir/file.txt");
    Fd b = open_read(t.root / "dir/file.txt");
    EXPECT_TRUE(lock_exclusive(a.get()).value());
    EXPECT_FALSE(lock_exclusive(b.get()).value());

    auto cache = t.root / "cache";
    // false asks for the shared side of the gate, true for the exclusive one. The test has not
    // created the cache directory before this call.
    auto writer = cache_creation_gate(cache, false);
    ASSERT_TRUE(writer);
    // This second holder is a temporary and lets go at the end of the statement, so writer alone
    // blocks the sweep below.
    EXPECT_TRUE(cache_creation_gate(cache, false));  // writers share it
    auto sweep = cache_creation_gate(cache, true);
    ASSERT_FALSE(sweep);
    EXPECT_EQ(sweep.error().effective_kind(), IoError::Kind::WouldBlock);
    writer->reset();
    auto sweep2 = cache_creation_gate(cache, true);
    ASSERT_TRUE(sweep2);
    EXPECT_FALSE(cache_creation_gate(cache, false));
}

TEST(SafeFiles, TreeBytes) {
    Tree t;
    // file.txt 5 + real/inside 1 + hard links counted both (1 + 1); links add nothing.
    EXPECT_EQ(tree_bytes(t.root).value(), 5u + 1u + 1u + 1u);
    EXPECT_EQ(tree_bytes(t.root / "missing").value(), 0u);
    fs::path deep = t.root / "deep";
    // The file ends up 32 directories below deep, the greatest depth still counted. One more
    // level, even an empty one, turns the sum into an error, so that no total is given for part of
    // a tree.
    for (int i = 0; i < 32; ++i) deep /= "d";
    fs::create_directories(deep);
    test::write_file(deep / "f", "12");
    EXPECT_EQ(tree_bytes(t.root / "deep").value(), 2u);
    fs::create_directory(deep / "d");
    auto too_deep = tree_bytes(t.root / "deep");
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, kTooDeepText);
}

TEST(SafeFiles, PruneFilesHonoursDepthKeepAndLocks) {
    Tree t;
    auto root = t.root / "prune";
    // The names sit at depths 0 to 3, counted in directories below root, which is what the second
    // argument of prune_files limits.
    for (auto p : {"top.bin", "keep.bin", "locked.bin", "a/one.bin", "a/b/two.bin", "a/b/c/three.bin"})
        test::write_file(root / p, "z");
    // Must stay open for the prune calls: with the lock gone, locked.bin would be removed and the
    // first count would be 2.
    Fd held = open_read(root / "locked.bin");
    ASSERT_TRUE(lock_exclusive(held.get()).value());
    std::vector<fs::path> seen;
    auto keep = [&](const fs::path& rel) {
        seen.push_back(rel);
        return rel == "keep.bin";
    };
    EXPECT_EQ(prune_files(root, 0, keep).value(), 1u);  // top.bin only
    EXPECT_TRUE(fs::exists(root / "locked.bin"));
    EXPECT_TRUE(fs::exists(root / "a/one.bin"));
    // The files left at depth 0 are kept or locked. a/one.bin is at depth 1 and a/b/two.bin at 2,
    // while three.bin at 3 is out of reach.
    EXPECT_EQ(prune_files(root, 2, keep).value(), 2u);  // one.bin, two.bin
    EXPECT_TRUE(fs::exists(root / "a/b/c/three.bin"));
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), fs::path("a/b/two.bin")) != seen.end());
    EXPECT_EQ(prune_files(t.root / "missing", 2, keep).value(), 0u);
    test::write_file(root / "h1", "h");
    fs::create_hard_link(root / "h1", root / "h2");
    // Here keep spares nothing, and the two names of one file make the whole call fail instead of
    // being skipped.
    EXPECT_FALSE(prune_files(root, 0, [](const fs::path&) { return false; }));
}

TEST(Quarantine, ValueAndMark) {
    // The second field is the time in seconds as hexadecimal: 1700000000 is 0x6553f100.
    EXPECT_EQ(quarantine::value_for(1'700'000'000), "0081;6553f100;Quillory;");
    Tree t;
    // The clock counts milliseconds; the 123 is dropped, which gives the same text as above.
    test::FakeClock clock(1'700'000'000'123);
    Fd f(::open((t.root / "dir/file.txt").c_str(), O_RDWR));
    ASSERT_TRUE(quarantine::mark(f.get(), clock));
    char buf[256];
    ssize_t n = ::fgetxattr(f.get(), quarantine::kAttributeName, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "0081;6553f100;Quillory;");
}

// The origin mark of a saved copy on the file systems it meets: ext4 and
// tmpfs keep user attributes; one without them (the seam answers ENOTSUP, as
// such a file system does) gets the copy and no mark; any other failure
// leaves the old destination.
TEST(OriginMark, ACopyCarriesItsOriginWhereUserAttributesExist) {
    const std::string url = "https://mail.google.com/mail/u/user@example.com/#all/18c0ffee";
    struct Case {
        const char* name;
        bool tmpfs;
        int xattr_error;  // 0: the real call
        std::optional<quarantine::Mark> want;  // none: the copy fails
    };
    // ENOTSUP and ENOSPC come from the same call but end differently: the first is answered with
    // Unsupported and the copy stands, the second makes copy_to fail.
    const Case cases[] = {
        {"ext4 temporary directory", false, 0, quarantine::Mark::Set},
        {"tmpfs (/dev/shm)", true, 0, quarantine::Mark::Set},
        {"no user attributes", false, ENOTSUP, quarantine::Mark::Unsupported},
        {"attribute space full", false, ENOSPC, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::TempDir> tmp;
        fs::path root;
        if (c.tmpfs) {
            if (!fs::is_directory("/dev/shm")) continue;
            char tmpl[] = "/dev/shm/quillory-origin-XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            root = tmpl;
        } else {
            tmp.emplace();
            root = fs::canonical(tmp->path());
        }
        test::write_file(root / "src", "attachment bytes");
        test::write_file(root / "dst", "old");
        std::optional<test::FaultyFileOps> faults;
        if (c.xattr_error != 0) faults.emplace(std::vector{test::fail_at(test::FileOp::SetXattr, 1, c.xattr_error)});
        auto r = copy_to(open_read(root / "src"), root / "dst", url);
        if (faults) {
            EXPECT_TRUE(faults->all_fired());
        }
        faults.reset();

        char buf[256];
        const ssize_t n = ::getxattr((root / "dst").c_str(), quarantine::kOriginAttributeName, buf, sizeof buf);
        if (!c.want) {
            EXPECT_FALSE(r);
            // The old text is still there, so the origin has to be set before the copy replaces
            // the destination.
            EXPECT_EQ(test::read_file(root / "dst"), "old");
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.want);
            EXPECT_EQ(test::read_file(root / "dst"), "attachment bytes");
            if (*c.want == quarantine::Mark::Set) {
                ASSERT_GT(n, 0);
                EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), url);
            } else {
                EXPECT_LT(n, 0) << "nothing is set without user attributes";
            }
        }
        // The macOS marker is not what a saved copy carries.
        EXPECT_LT(::getxattr((root / "dst").c_str(), quarantine::kAttributeName, buf, sizeof buf), 0);
        if (c.tmpfs) fs::remove_all(root);
    }
}

// A real file system without user attributes: ramfs, mounted in a mount
// namespace of a child process of its own (this needs CAP_SYS_ADMIN; without
// it the test is skipped). The copy is made and carries no mark, and the
// cache's quarantine mark is not set either.
TEST(OriginMark, OnRamfsTheCopyIsMadeWithoutAMark) {
    test::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "ramfs";
    fs::create_directory(root);
    // Exit codes of the child. kOk to kQuarantine are 0 to 5, as the message at the end spells
    // out; 77 lies apart from them and means the mount could not be set up.
    enum : int { kOk = 0, kCopyFailed, kNotUnsupported, kWrongBytes, kMarked, kQuarantine, kCannotMount = 77 };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, because test results recorded in its copy of memory
    // do not reach the parent. It leaves with _exit, so that its copy of tmp is not destroyed and
    // does not remove the directory the parent still uses.
    if (pid == 0) {
        // Private first, so the mount never reaches the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("quillory-test", root.c_str(), "ramfs", 0, nullptr) != 0)
            ::_exit(kCannotMount);
        test::write_file(root / "src", "attachment bytes");
        test::write_file(root / "dst", "old");
        auto r = copy_to(open_read(root / "src"), root / "dst", "https://mail.google.com/mail/u/a@b/#all/1");
        if (!r) ::_exit(kCopyFailed);
        if (*r != quarantine::Mark::Unsupported) ::_exit(kNotUnsupported);
        if (test::read_file(root / "dst") != "attachment bytes") ::_exit(kWrongBytes);
        char buf[256];
        if (::getxattr((root / "dst").c_str(), quarantine::kOriginAttributeName, buf, sizeof buf) >= 0) ::_exit(kMarked);
        Fd f(::open((root / "dst").c_str(), O_RDWR | O_CLOEXEC));
        auto q = quarantine::mark(f.get());
        if (!q || *q != quarantine::Mark::Unsupported) ::_exit(kQuarantine);
        ::_exit(kOk);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before the comparison, so a machine without the privilege skips and does not fail.
    // The mount itself goes away with the child's namespace.
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no mount namespace with ramfs here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), kOk) << "1 copy failed, 2 not answered Unsupported, 3 wrong bytes, "
                                           "4 origin set, 5 quarantine mark not Unsupported";
}

TEST(OriginMark, EmptyOrOverlongOriginsSetNothing) {
    Tree t;
    Fd f(::open((t.root / "dir/file.txt").c_str(), O_RDWR));
    char buf[8];
    // Set is also the answer when there was nothing to write; it says that nothing failed, not
    // that an attribute exists.
    EXPECT_EQ(quarantine::mark_origin(f.get(), "").value(), quarantine::Mark::Set);
    EXPECT_EQ(quarantine::mark_origin(f.get(), std::string(quarantine::kOriginLimit + 1, 'a')).value(),
              quarantine::Mark::Set);
    EXPECT_LT(::fgetxattr(f.get(), quarantine::kOriginAttributeName, buf, sizeof buf), 0);
    const std::string at_limit(quarantine::kOriginLimit, 'a');
    EXPECT_EQ(quarantine::mark_origin(f.get(), at_limit).value(), quarantine::Mark::Set);
    std::string back(quarantine::kOriginLimit, '\0');
    EXPECT_EQ(::fgetxattr(f.get(), quarantine::kOriginAttributeName, back.data(), back.size()),
              static_cast<ssize_t>(at_limit.size()));
    EXPECT_EQ(back, at_limit);
}

}  // namespace
}  // namespace core::fs::safe_files
