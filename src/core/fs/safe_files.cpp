// Component-wise, link-free file access and the operations built on it.
#include "core/fs/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/fs/file_ops.h"
#include "core/fs/quarantine.h"
#include "core/sentences.h"
#include "core/thread_safety.h"
#include "core/uuid.h"

namespace core::fs::safe_files {

// Setting -1 after the close makes a second reset do nothing, so a number the system has since
// reused is not closed by mistake.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoError unsafe_path() { return IoError::of(IoError::Kind::PermissionDenied, sentence(Sentence::FsUnsafePath)); }
IoError too_large() { return IoError::other(sentence(Sentence::FsTooLarge)); }

namespace {

using Names = std::vector<std::string>;

// Reads errno, so it must come directly after the failed call, before another call can change it.
IoError os_error() { return IoError::from_errno(errno); }

// The error of an openat with O_NOFOLLOW that failed: a link met as the
// name (ELOOP, or ENOTDIR when a directory was asked for) is the unsafe-path
// refusal; everything else keeps the system's error.
IoError open_error(int dir_fd, const char* name) {
    // Saved first because the fstatat below may overwrite it. That call tells a link from a plain
    // file met where a directory was wanted: the file keeps ENOTDIR.
    const int e = errno;
    struct stat st{};
    if (e == ELOOP || (e == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        return unsafe_path();
    return IoError::from_errno(e);
}

// Splits a path into names; drops empty and "." components. An absolute
// path must be given; ".." anywhere is refused; a NUL is EINVAL.
[[nodiscard]] std::expected<Names, IoError> split(const std::string& s) {
    if (s.empty() || s.front() != '/') return std::unexpected(unsafe_path());
    Names out;
    std::size_t i = 0;
    // "/a//./b/" gives "a" and "b": the doubled and trailing slashes yield empty names, which are
    // dropped. "/" gives an empty list, which callers must handle.
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') ++i;
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string name = s.substr(i, j - i);
        i = j;
        if (name.empty() || name == ".") continue;
        // Refused, not resolved: the prefix comparisons in translate and read_cached work on names
        // alone and would be misled by a step upwards.
        if (name == "..") return std::unexpected(unsafe_path());
        // The system calls take C strings and would stop at the NUL, opening a shorter name than
        // the one checked here.
        if (name.find('\0') != std::string::npos) return std::unexpected(IoError::from_errno(EINVAL));
        out.push_back(std::move(name));
    }
    return out;
}

// One base in two spellings: the names as registered, and the same directory with the links in its
// existing part resolved. Both are complete lists from the root.
struct TrustedBase {
    Names original;
    Names resolved;
};

core::Mutex g_bases_mutex;
std::vector<TrustedBase> g_bases QY_GUARDED_BY(g_bases_mutex);

// Replaces a registered base prefix with its resolved form.
Names translate(Names names) {
    // Held to the end, since best points into g_bases and a registration could move its elements.
    core::Lock lock(g_bases_mutex);
    const TrustedBase* best = nullptr;
    for (const auto& b : g_bases) {
        // The longest match wins, and whole names are compared, so /home/ann is no prefix of
        // /home/anna. The size test must come first because std::equal reads as many names as the
        // base has.
        if (b.original.size() <= names.size() && std::equal(b.original.begin(), b.original.end(), names.begin()) &&
            (best == nullptr || b.original.size() > best->original.size()))
            best = &b;
    }
    if (best == nullptr) return names;
    // With /home/u/q registered and resolved to /data/u/q, the path /home/u/q/a/b becomes
    // /data/u/q/a/b.
    Names out = best->resolved;
    out.insert(out.end(), names.begin() + static_cast<std::ptrdiff_t>(best->original.size()), names.end());
    return out;
}

// Refusals are decided on the path as given, and translation follows. Links inside a registered
// base are thus resolved beforehand, while links elsewhere are still met and refused by the walk.
[[nodiscard]] std::expected<Names, IoError> prepare(const std::filesystem::path& path) {
    auto names = split(path.native());
    if (!names) return names;
    return translate(std::move(*names));
}

[[nodiscard]] std::expected<Fd, IoError> open_root(bool nofollow) {
    Fd root(::open("/", O_CLOEXEC | O_DIRECTORY | O_RDONLY | (nofollow ? O_NOFOLLOW : 0)));
    if (!root) return std::unexpected(os_error());
    return root;
}

// Walks every name but the last; returns the handle of the last directory.
[[nodiscard]] std::expected<Fd, IoError> walk_parent(const Names& names) {
    // O_NOFOLLOW guards just the last component of a path, so each name is opened singly, relative
    // to the handle before it. A directory swapped for a link behind the walk cannot redirect it.
    auto dir = open_root(false);
    if (!dir) return dir;
    // Written as k + 1 because size() - 1 would wrap on an empty list. With no name or one name
    // the loop does not run and the root handle is returned.
    for (std::size_t k = 0; k + 1 < names.size(); ++k) {
        Fd next(::openat(dir->get(), names[k].c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY, 0));
        if (!next) return std::unexpected(open_error(dir->get(), names[k].c_str()));
        *dir = std::move(next);
    }
    return dir;
}

// A regular file with a second hard link is refused, since its content is also reachable under
// another name. Directories normally have several links, so their count is not looked at.
bool accepted(const struct stat& st, bool directory) {
    return directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

bool accepted(int fd, bool directory) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && accepted(st, directory);
}

[[nodiscard]] std::expected<Fd, IoError> open_names(const Names& names, OpenMode mode) {
    // The root itself has no last name to open, so it is refused in every mode.
    if (names.empty()) return std::unexpected(unsafe_path());
    auto dir = walk_parent(names);
    if (!dir) return dir;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then refuses it. Reads of regular files are unaffected.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Creating opens for writing without O_TRUNC, so a file that already exists keeps its content
    // unless exclusive is set, which makes the open fail.
    flags |= mode.create ? (O_CREAT | O_WRONLY) : O_RDONLY;
    if (mode.exclusive) flags |= O_EXCL;
    if (mode.directory) flags |= O_DIRECTORY;
    Fd file(::openat(dir->get(), names.back().c_str(), flags, 0600));
    if (!file) return std::unexpected(open_error(dir->get(), names.back().c_str()));
    struct stat st{};
    // Keeps the system's error: accepted alone would turn a failed fstat into the unsafe-path
    // refusal.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error());
    // The check is made on the open handle, not the name, so the object checked is the one the
    // caller gets.
    if (!accepted(file.get(), mode.directory)) return std::unexpected(unsafe_path());
    return file;
}

// The entry's type; falls back to fstatat where the directory does not say.
unsigned char entry_type(int dir_fd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st{};
    // An entry that cannot be examined stays unknown, and count_tree and prune_dir pass over it,
    // as they do over links, sockets and FIFOs.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

// Owns a copy of the name, because the dirent is valid just until the next readdir or closedir.
struct Entry {
    std::string name;
    unsigned char type;
};

// Lists a directory through a duplicate of its handle (closedir closes it).
[[nodiscard]] std::expected<std::vector<Entry>, IoError> list(int dir_fd) {
    // The duplicate shares its read position with dir_fd, so the listing has to rewind before
    // reading or a second listing could start at the end.
    int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(os_error());
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        // Saved before close, which may change errno.
        int e = errno;
        ::close(dup);
        return std::unexpected(IoError::from_errno(e));
    }
    ::rewinddir(d);
    // The listing is complete before the caller acts on it, so prune_dir can delete entries
    // without disturbing readdir.
    std::vector<Entry> out;
    // readdir answers null both at the end and on failure, and errno alone tells them apart. It is
    // cleared before each call because entry_type may have set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(Entry{e->d_name, entry_type(dir_fd, e)});
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    // A directory removed meanwhile reads as empty.
    if (err != 0 && err != ENOENT) return std::unexpected(IoError::from_errno(err));
    return out;
}

// Adds up the st_size of the regular files below the handle, depth first. Each level lists its own
// directory and passes a smaller allowance down; an error at any level ends the whole count.
[[nodiscard]] std::expected<std::uint64_t, IoError> count_tree(int dir_fd, int remaining) {
    auto entries = list(dir_fd);
    if (!entries) return std::unexpected(entries.error());
    std::uint64_t total = 0;
    auto add = [&](std::uint64_t n) -> bool {
        // Tested by subtraction before adding, so the sum cannot wrap: at UINT64_MAX - 5, adding 5
        // passes and adding 6 is refused.
        if (total > UINT64_MAX - n) return false;
        total += n;
        return true;
    };
    for (const auto& e : *entries) {
        if (e.type == DT_DIR) {
            Fd sub(::openat(dir_fd, e.name.c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_RDONLY));
            if (!sub) {
                // The entry was removed between listing and opening, so it counts as nothing.
                if (errno == ENOENT) continue;
                return std::unexpected(os_error());
            }
            // Too much depth is an error here, since a silent skip would give too small a sum.
            // Starting from 32, a directory 32 levels down is still counted and one at level 33
            // fails.
            if (remaining == 0) return std::unexpected(IoError::other(sentence(Sentence::FsTooDeep)));
            auto n = count_tree(sub.get(), remaining - 1);
            if (!n) return n;
            if (!add(*n)) return std::unexpected(IoError::other(sentence(Sentence::StorageTooBig)));
        } else if (e.type == DT_REG) {
            Fd f(::openat(dir_fd, e.name.c_str(), O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_RDONLY));
            if (!f) {
                if (errno == ENOENT) continue;
                return std::unexpected(os_error());
            }
            struct stat st{};
            if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error());
            // The listed type may be out of date by now, so the handle is checked again. Unlike
            // accepted, this lets files with several links count.
            if (!S_ISREG(st.st_mode)) return std::unexpected(unsafe_path());
            if (!add(static_cast<std::uint64_t>(st.st_size)))
                return std::unexpected(IoError::other(sentence(Sentence::StorageTooBig)));
        }
    }
    return total;
}

// Deletes the regular files that keep rejects and returns how many went; directories stay even
// when emptied. An error ends the run without a count, and files deleted up to then stay deleted.
[[nodiscard]] std::expected<std::uint64_t, IoError> prune_dir(int dir_fd, const std::filesystem::path& rel, int remaining,
                                                const std::function<bool(const std::filesystem::path&)>& keep) {
    auto entries = list(dir_fd);
    if (!entries) return std::unexpected(entries.error());
    std::uint64_t deleted = 0;
    for (const auto& e : *entries) {
        // keep sees paths relative to the pruned root, such as "a/b.pdf", never absolute ones.
        std::filesystem::path r = rel.empty() ? std::filesystem::path(e.name) : rel / e.name;
        if (e.type == DT_REG) {
            // Asked first, so a kept file is neither opened nor locked.
            if (keep(r)) continue;
            Fd f(::openat(dir_fd, e.name.c_str(), O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_RDONLY));
            if (!f) {
                if (errno == ENOENT) continue;
                return std::unexpected(os_error());
            }
            if (!accepted(f.get(), false)) return std::unexpected(unsafe_path());
            // A lock held through another open file, shared or exclusive, means the file is in
            // use, so it is passed over. The lock taken here lasts until f closes at the end of
            // this turn, and so covers the unlink.
            if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) continue;
                return std::unexpected(os_error());
            }
            // A file that someone else removed first is not an error, but it is not counted
            // either.
            if (::unlinkat(dir_fd, e.name.c_str(), 0) == 0) {
                ++deleted;
            } else if (errno != ENOENT) {
                return std::unexpected(os_error());
            }
        } else if (e.type == DT_DIR && remaining > 0) {
            Fd sub(::openat(dir_fd, e.name.c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_RDONLY));
            if (!sub) return std::unexpected(os_error());
            auto n = prune_dir(sub.get(), r, remaining - 1, keep);
            if (!n) return n;
            deleted += *n;
        }
    }
    return deleted;
}

}  // namespace

[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than offered: if 4 of 10 are written, the next turn offers
        // the remaining 6. Empty input returns success without a call.
        const ssize_t w = file_ops().write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        // Treated as a failure, because retrying a write that makes no progress could loop
        // forever.
        if (w == 0) return std::unexpected(IoError::other(kNoBytesWrittenText));
        bytes = bytes.subspan(static_cast<std::size_t>(w));
    }
    return {};
}

[[nodiscard]] std::expected<void, IoError> pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        // Writes at the given offset without moving the file's own position, so offset has to
        // advance together with bytes.
        const ssize_t w = file_ops().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        if (w == 0) return std::unexpected(IoError::other(kNoBytesWrittenText));
        bytes = bytes.subspan(static_cast<std::size_t>(w));
        offset += static_cast<std::uint64_t>(w);
    }
    return {};
}

void register_trusted_base(const std::filesystem::path& base) {
    // A path that split refuses is not registered, and the caller is not told; later opens then
    // see it untranslated.
    auto names = split(base.native());
    if (!names) return;
    // Resolve the longest existing prefix; the rest is created later.
    std::size_t existing = names->size();
    std::optional<std::string> real;
    // Drops one name from the end until realpath succeeds. If /home/u/.cache/q has no q yet,
    // /home/u/.cache is resolved and q is put back afterwards.
    while (true) {
        std::string prefix = "/";
        // The prefix already starts with a slash, so the first name gets none: "a" and "b" give
        // "/a/b".
        for (std::size_t i = 0; i < existing; ++i) prefix += (i ? "/" : "") + (*names)[i];
        char buf[PATH_MAX];
        if (::realpath(prefix.c_str(), buf) != nullptr) {
            real = buf;
            break;
        }
        // Even "/" could not be resolved; going on would wrap the unsigned count.
        if (existing == 0) return;
        --existing;
    }
    auto resolved = split(*real);
    if (!resolved) return;
    resolved->insert(resolved->end(), names->begin() + static_cast<std::ptrdiff_t>(existing), names->end());
    if (*resolved == *names) return;  // no link in the way: nothing to translate
    // Taken after the disk work, so a slow realpath does not hold up translate in other threads.
    core::Lock lock(g_bases_mutex);
    g_bases.push_back(TrustedBase{std::move(*names), std::move(*resolved)});
}

[[nodiscard]] std::expected<Fd, IoError> open(const std::filesystem::path& path, OpenMode mode) {
    auto names = prepare(path);
    if (!names) return std::unexpected(names.error());
    return open_names(*names, mode);
}

[[nodiscard]] std::expected<std::uint64_t, IoError> file_size(const std::filesystem::path& path) {
    auto names = prepare(path);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::unexpected(unsafe_path());
    auto dir = walk_parent(*names);
    if (!dir) return std::unexpected(dir.error());
    struct stat st{};
    // Looks at the name without opening it, so the file itself need not be readable. A link is
    // seen as a link and then refused by accepted.
    if (::fstatat(dir->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error());
    if (!accepted(st, false)) return std::unexpected(unsafe_path());
    return static_cast<std::uint64_t>(st.st_size);
}

[[nodiscard]] std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
    auto names = prepare(path);
    if (!names) return std::unexpected(names.error());
    auto dir = open_root(true);
    if (!dir) return std::unexpected(dir.error());
    for (const auto& name : *names) {
        // EEXIST also comes back for a plain file or a link of that name; the openat below refuses
        // those. A directory that already exists keeps its mode.
        if (::mkdirat(dir->get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
        Fd next(::openat(dir->get(), name.c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY));
        if (!next) return std::unexpected(open_error(dir->get(), name.c_str()));
        *dir = std::move(next);
    }
    return {};
}

[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
    auto names = prepare(path);
    if (!names) return std::unexpected(names.error());
    // The parent is opened through open_names, which refuses an empty list, so at least two names
    // are needed.
    if (names->size() < 2) return std::unexpected(unsafe_path());  // no parent below the root
    std::string name = names->back();
    names->pop_back();
    auto parent = open_names(*names, OpenMode{.directory = true});
    if (!parent) return std::unexpected(parent.error());
    // Removes the name itself: a link is removed and its target left alone, and without
    // AT_REMOVEDIR a directory is an error.
    if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return std::unexpected(os_error());
    return {};
}

[[nodiscard]] std::expected<Fd, IoError> read_cached(const std::filesystem::path& cache_dir, const std::filesystem::path& path) {
    // A relative path is taken from cache_dir, so it has to begin with "attachments" itself.
    std::filesystem::path full = path.is_relative() ? cache_dir / path : path;
    auto base = split((cache_dir / "attachments").native());
    if (!base) return std::unexpected(unsafe_path());
    // ".." is refused by split; the prefix is compared component by component.
    auto names = split(full.native());
    if (!names) return std::unexpected(names.error());
    // At least one name below attachments is required. With cache_dir /c, /c/attachments/a.pdf
    // passes, while /c/attachments and /c/attachments-old/x are refused. Neither list is
    // translated, so both must spell the base alike.
    if (names->size() <= base->size() || !std::equal(base->begin(), base->end(), names->begin()))
        return std::unexpected(unsafe_path());
    return open(full, OpenMode{});
}

// Takes over the handle, which closes on return. Reading starts at its current position.
[[nodiscard]] std::expected<std::vector<unsigned char>, IoError> bounded_read(Fd file, std::uint64_t limit) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error());
    // Refuses a large file before reading it. The file may still grow afterwards, so the loop and
    // the last check hold the limit on their own.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return std::unexpected(IoError::other(sentence(Sentence::AttachmentsOver25MB)));
    std::vector<unsigned char> out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    unsigned char buf[65536];
    // One byte past the limit tells a full file from one that is too long: with a limit of 100, up
    // to 101 bytes are read, and 101 means refusal. At UINT64_MAX the addition would wrap to 0.
    std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
    while (out.size() < want) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - out.size()));
        ssize_t r = ::read(file.get(), buf, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    if (out.size() > limit) return std::unexpected(IoError::other(sentence(Sentence::AttachmentsOver25MB)));
    return out;
}

[[nodiscard]] std::expected<std::uint64_t, IoError> bounded_copy(int reader, int writer, std::uint64_t limit) {
    std::vector<unsigned char> buf(65536, 0);
    std::uint64_t total = 0;
    while (true) {
        // Cannot wrap, because a chunk larger than remaining is refused before total grows. At
        // limit 100 and total 100, one byte is still asked for: end of file returns 100, a byte
        // gives too_large.
        std::uint64_t remaining = limit - total;
        std::uint64_t want = remaining == UINT64_MAX ? remaining : remaining + 1;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, buf.size()));
        ssize_t r = ::read(reader, buf.data(), n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        if (r == 0) return total;
        // The chunk that goes over is not written, but earlier ones already are; the caller has to
        // discard the output, as fill_and_rename does.
        if (static_cast<std::uint64_t>(r) > remaining) return std::unexpected(too_large());
        if (auto w = write_all(writer, std::span(buf.data(), static_cast<std::size_t>(r))); !w)
            return std::unexpected(w.error());
        total += static_cast<std::uint64_t>(r);
    }
}

[[nodiscard]] std::expected<void, IoError> full_sync(int fd) {
    // An interrupted sync has not confirmed anything, so it is repeated; other errors go to the
    // caller.
    while (file_ops().fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(os_error());
    }
    return {};
}

namespace {
// A directory's entries made durable; a file system that cannot sync
// directories (EINVAL) counts as done.
[[nodiscard]] std::expected<void, IoError> sync_dir(int dir_fd) {
    while (file_ops().fsync_dir(dir_fd) != 0) {
        if (errno == EINVAL) return {};  // a file system that cannot sync directories
        if (errno != EINTR) return std::unexpected(os_error());
    }
    return {};
}


// The directory that holds `path` (walked without links) and the last name.
[[nodiscard]] std::expected<std::pair<Fd, std::string>, IoError> open_parent(const std::filesystem::path& path) {
    auto names = prepare(path);
    if (!names) return std::unexpected(names.error());
    // "/" has no last name to create or replace. For other paths the returned name need not exist
    // yet.
    if (names->empty()) return std::unexpected(unsafe_path());
    auto dir = walk_parent(*names);
    if (!dir) return std::unexpected(dir.error());
    return std::pair<Fd, std::string>(std::move(*dir), names->back());
}

// Fills a private temporary file beside `name` in the directory, syncs it
// and renames it over `name`. On failure the temporary is removed and
// `name` is as it was.
[[nodiscard]] std::expected<void, IoError> fill_and_rename(int dir, const std::string& name,
                                                           const std::function<std::expected<void, IoError>(int)>& fill) {
    // Kept in the same directory so that the rename stays within one file system. For "a.pdf" the
    // name looks like ".a.pdf.1b2c3d4e.part", and O_EXCL makes the open fail if it is taken.
    const std::string tmp = "." + name + "." + core::uuid::v4().substr(0, 8) + ".part";
    Fd out(::openat(dir, tmp.c_str(), O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL | O_WRONLY, 0600));
    if (!out) return std::unexpected(os_error());
    // Callers pass the finished error, so errno has been read before the unlink can change it.
    auto fail = [&](IoError e) -> std::expected<void, IoError> {
        ::unlinkat(dir, tmp.c_str(), 0);
        return std::unexpected(std::move(e));
    };
    // The order matters: the content is synced before the rename, so that after a crash the final
    // name does not stand for data that never reached the disk.
    if (auto f = fill(out.get()); !f) return fail(f.error());
    if (auto s = full_sync(out.get()); !s) return fail(s.error());
    if (file_ops().renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(os_error());
    // The rename cannot be taken back: the destination now holds the whole
    // new content. A failed directory sync is still reported, since the new
    // name may not survive a crash.
    return sync_dir(dir);
}

}  // namespace

// Checks the source and any file already at the destination, then has fill_and_rename build the
// new one beside it. Until the rename succeeds the old destination is untouched. The source handle
// is owned here and closes on return.
[[nodiscard]] std::expected<quarantine::Mark, IoError> copy_to(Fd source, const std::filesystem::path& dest,
                                                               std::string_view origin_url) {
    struct stat src{};
    if (::fstat(source.get(), &src) != 0) return std::unexpected(os_error());
    // An early refusal, before the destination is looked at; bounded_copy applies the same limit
    // again in case the source grows.
    if (static_cast<std::uint64_t>(src.st_size) > kCopyLimit) return std::unexpected(too_large());
    auto parent = open_parent(dest);
    if (!parent) return std::unexpected(parent.error());
    // These names refer into parent, which keeps the directory handle open for the rest of the
    // function.
    auto& [dir, name] = *parent;

    // An existing destination must be a plain single-link file, and not the source.
    Fd existing(::openat(dir.get(), name.c_str(), O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_RDONLY));
    if (existing) {
        struct stat st{};
        if (::fstat(existing.get(), &st) != 0) return std::unexpected(os_error());
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(unsafe_path());
        // Device and inode together identify a file whatever path led to it, so copying a file
        // onto itself is caught here.
        if (st.st_dev == src.st_dev && st.st_ino == src.st_ino) return std::unexpected(unsafe_path());
        existing.reset();
    } else if (errno != ENOENT) {
        // A missing destination is the normal case for a new copy. A link there comes out as the
        // unsafe-path refusal through open_error.
        return std::unexpected(open_error(dir.get(), name.c_str()));
    }

    quarantine::Mark marked = quarantine::Mark::Set;
    auto filled = fill_and_rename(dir.get(), name, [&](int out) -> std::expected<void, IoError> {
        // The origin is set on the temporary before its content, so a failure costs no copying and
        // the final name does not appear before the attribute step is done.
        auto m = quarantine::mark_origin(out, origin_url);
        if (!m) return std::unexpected(m.error());
        // Unsupported does not stop the copy; it is carried out of the callback and returned to
        // the caller.
        marked = *m;
        if (auto c = bounded_copy(source.get(), out, kCopyLimit); !c) return std::unexpected(c.error());
        return {};
    });
    if (!filled) return std::unexpected(filled.error());
    return marked;
}

[[nodiscard]] std::expected<bool, IoError> lock_exclusive(int fd) {
    // Does not wait: false means another open file holds a lock. The lock belongs to the open file
    // and lasts until its handles are closed, and prune_dir passes over files held this way.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(os_error());
}

[[nodiscard]] std::expected<Fd, IoError> cache_creation_gate(const std::filesystem::path& cache_dir, bool exclusive) {
    // Comes first because open creates the lock file but not its parent directories.
    if (auto r = create_dir_all(cache_dir); !r) return std::unexpected(r.error());
    auto f = open(cache_dir / kCacheLockFile, OpenMode{.create = true});
    if (!f) return f;
    // Shared holders can coexist, while an exclusive one needs the gate to itself. A busy gate is
    // an error at once, not a wait. The lock lives as long as the returned handle, so the caller
    // must keep it.
    if (::flock(f->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return std::unexpected(os_error());
    return f;
}

[[nodiscard]] std::expected<std::uint64_t, IoError> tree_bytes(const std::filesystem::path& dir) {
    auto d = open(dir, OpenMode{.directory = true});
    if (!d) {
        // A directory that does not exist holds nothing, so it counts as zero bytes.
        if (d.error().effective_kind() == IoError::Kind::NotFound) return 0;
        return std::unexpected(d.error());
    }
    return count_tree(d->get(), 32);
}

[[nodiscard]] std::expected<std::uint64_t, IoError> prune_files(const std::filesystem::path& root, int max_depth,
                                                  const std::function<bool(const std::filesystem::path&)>& keep) {
    auto d = open(root, OpenMode{.directory = true});
    if (!d) {
        // Nothing to prune is success with a count of zero.
        if (d.error().effective_kind() == IoError::Kind::NotFound) return 0;
        return std::unexpected(d.error());
    }
    return prune_dir(d->get(), {}, max_depth, keep);
}

[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& dest, std::string_view bytes) {
    auto parent = open_parent(dest);
    if (!parent) return std::unexpected(parent.error());
    auto& [dir, name] = *parent;
    struct stat st{};
    // Looks at the name without following links, so a link at the destination is refused, not
    // replaced. A missing file is fine and gets created.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(unsafe_path());
    } else if (errno != ENOENT) {
        return std::unexpected(os_error());
    }
    // The result is a new file created with mode 0600; the old one's mode and attributes are not
    // carried over. Empty bytes leave an empty file.
    return fill_and_rename(dir.get(), name, [&](int out) {
        return write_all(out, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    });
}

}  // namespace core::fs::safe_files
