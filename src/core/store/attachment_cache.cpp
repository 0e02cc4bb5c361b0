// Attachment cache: creation, eviction, touch and the unreferenced sweep.
#include "core/store/attachment_cache.h"
#include "core/store/attachment_cache_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "core/fs/quarantine.h"
#include "core/sentences.h"
#include "core/text.h"
#include "core/thread_safety.h"
#include "core/uuid.h"
#include "logging/logging.h"

#include <glib.h>

namespace core::store::messages {

// Keeps the last path component, replaces awkward characters and falls back to "attachment" when
// nothing useful is left. CacheWrite::begin also uses it for the account and message id
// directories. For example, "x/a..b?.txt" becomes "a_b_.txt".
std::string sanitize_filename(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    std::string s(cut == std::string_view::npos ? name : name.substr(cut + 1));
    // Catches the empty name too, as left by "dir/", along with "." and "..".
    if (s.find_first_not_of('.') == std::string::npos) return "attachment";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        // Pairs are taken from the left, so "a...b" becomes "a_.b". At the last character compare
        // sees only one character and cannot match.
        if (s.compare(i, 2, "..") == 0) {
            out += '_';
            i += 2;
        } else {
            out += s[i++];
        }
    }
    for (auto& c : out) {
        switch (c) {
            // A NUL would end the name early in a C call. The separators are already gone after
            // the cut above.
            case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Dots first, then white space.
    out = std::string(core::text::trim_unicode(core::text::trim_ascii(out, ".")));
    if (out.find_first_not_of('_') == std::string::npos) return "attachment";
    return out;
}

}  // namespace core::store::messages

namespace core::store::attachment_cache {
namespace {

namespace sf = core::fs::safe_files;

constexpr std::string_view kLogTarget = "larkspur_lib::core::store::attachment_cache";
// Lets finish log the missing attribute support once per process instead of once per file.
std::atomic<bool> g_no_user_attributes_logged{false};

// Files whose write has begun and not ended; never evicted or swept.
core::Mutex g_active_mutex;
// A path enters at the end of begin and leaves in the destructor. Paths compare by their
// components as written, so cache_dir must be spelled the same way in every call for a lookup to
// match.
PathSet g_active QY_GUARDED_BY(g_active_mutex);

struct Record {
    std::filesystem::path path;
    std::uint64_t size;
    timespec mtime;
};

// The eviction order: oldest modification first, with the path settling equal times so that the
// order does not depend on how the directory was read.
bool older(const Record& a, const Record& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;  // component order
}

// Walks the tree with an explicit stack and gives up on the first error, because a partial list
// would make the cache look smaller than it is.
[[nodiscard]] std::expected<std::vector<Record>, IoError> scan(const std::filesystem::path& root) {
    std::vector<Record> records;
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        auto dir = stack.back();
        stack.pop_back();
        auto handle = sf::open_dir(dir);
        if (!handle) return std::unexpected(handle.error());
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec), end;
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
        for (; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(IoError::from_errno(ec.value()));
            // Does not follow links, so a symbolic link is neither a directory nor a regular file
            // here and is skipped; the walk cannot leave the tree or loop through one.
            auto status = it->symlink_status(ec);
            if (ec) return std::unexpected(IoError::from_errno(ec.value()));
            if (std::filesystem::is_directory(status)) {
                stack.push_back(it->path());
            } else if (std::filesystem::is_regular_file(status)) {
                auto f = sf::open_file(it->path());
                if (!f) return std::unexpected(f.error());
                struct stat st{};
                if (::fstat(f->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
                records.push_back(Record{it->path(), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
            }
        }
        // A failed increment turns the iterator into the end iterator, which leaves the loop as if
        // the directory were finished. Only this check tells the two apart.
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
    return records;
}

}  // namespace

bool canonical_handle(std::string_view text) { return core::uuid::is_canonical(text); }

PathSet active_paths() {
    core::Lock lock(g_active_mutex);
    return g_active;
}

// begin and trim call this with g_active_mutex held and g_active as in_use. Example: with a budget
// of 100 and 30 incoming, 70 may remain; files of 40, 30 and 20, oldest first, total 90, so the 40
// goes and the loop stops at 50.
[[nodiscard]] std::expected<void, IoError> make_room(const std::filesystem::path& attachments_dir, std::uint64_t incoming,
                                       const PathSet& in_use, const Limits& limits) {
    std::vector<Record> records;
    // A directory that cannot be opened counts as empty: the total is 0 and the call succeeds.
    if (sf::open_dir(attachments_dir)) {
        auto scanned = scan(attachments_dir);
        if (!scanned) return std::unexpected(scanned.error());
        records = std::move(*scanned);
    }
    std::uint64_t total = 0;
    for (const auto& r : records) total += r.size;
    std::sort(records.begin(), records.end(), older);
    // The subtraction is unsigned and would wrap if incoming exceeded the budget. At 0, every file
    // that is not in use has to go.
    const std::uint64_t budget = incoming >= limits.budget ? 0 : limits.budget - incoming;
    for (const auto& r : records) {
        if (total <= budget) break;
        if (in_use.contains(r.path)) continue;
        auto f = sf::open_file(r.path);
        if (!f) {
            // The file vanished after the scan. Its size stays in total, so the count errs towards
            // evicting more.
            if (f.error().effective_kind() == IoError::Kind::NotFound) continue;
            return std::unexpected(f.error());
        }
        auto locked = sf::lock_exclusive(f->get());
        if (!locked) return std::unexpected(locked.error());
        // The lock is held elsewhere, so the file is passed over like one in use.
        if (!*locked) continue;
        if (auto rm = sf::remove_file(r.path); !rm) return std::unexpected(rm.error());
        total = total > r.size ? total - r.size : 0;
    }
    // Reached with too much left only when the skipped files alone exceed the budget.
    if (total > budget) return std::unexpected(IoError::other(sentence(Sentence::AttachmentCacheInUse)));
    return {};
}

[[nodiscard]] std::expected<CacheWrite, IoError> CacheWrite::begin(const std::filesystem::path& cache_dir, std::string_view account,
                                                     std::string_view message_id, std::string_view file_name,
                                                     std::uint64_t expected_size, const Limits& limits) {
    if (expected_size > limits.max_file) return std::unexpected(sf::too_large());
    auto dir = cache_dir / "attachments" / messages::sanitize_filename(account) / messages::sanitize_filename(message_id);
    if (auto r = sf::create_dir_all(dir); !r) return std::unexpected(r.error());
    // The gate is taken before g_active_mutex here, in trim and in prune_unreferenced; reversing
    // the order in one of them could deadlock.
    auto gate = sf::cache_creation_gate(cache_dir, false);
    if (!gate) return std::unexpected(gate.error());
    // Held from making room until the path is in g_active, so no other thread can evict or sweep
    // the new file before it is listed.
    core::Lock lock(g_active_mutex);
    if (auto r = make_room(cache_dir / "attachments", expected_size, g_active, limits); !r)
        return std::unexpected(r.error());
    // The UUID keeps equal file names apart, and prune_unreferenced deletes only names that begin
    // with one.
    auto path = dir / (core::uuid::v4() + "-" + messages::sanitize_filename(file_name));
    auto file = sf::open(path, sf::OpenMode{.create = true, .exclusive = true});
    if (!file) return std::unexpected(file.error());
    auto locked = sf::lock_exclusive(file->get());
    if (!locked) return std::unexpected(locked.error());
    if (!*locked)
        return std::unexpected(IoError::of(IoError::Kind::WouldBlock, sentence(Sentence::AttachmentFileBusy)));
    // Gives the file its full expected size at once, so a later scan counts the whole reservation
    // and not just the bytes written so far.
    if (::ftruncate(file->get(), static_cast<off_t>(expected_size)) != 0) {
        // errno is read before remove_file, which may overwrite it.
        IoError e = IoError::from_errno(errno);
        (void)sf::remove_file(path);
        return std::unexpected(e);
    }
    g_active.insert(path);
    return CacheWrite(std::move(path), std::move(*file));
}

CacheWrite::CacheWrite(CacheWrite&& o) noexcept
    : path_(std::move(o.path_)), file_(std::move(o.file_)), committed_(o.committed_), live_(o.live_) {
    // Without this the moved-from object's destructor would delete the file and drop its path
    // while the new owner is still writing.
    o.live_ = false;
}

CacheWrite::~CacheWrite() {
    if (!live_) return;
    {
        core::Lock lock(g_active_mutex);
        // Removal comes before the erase, under the same lock, so an unfinished file is not open
        // to eviction in between.
        if (!committed_) (void)sf::remove_file(path_);
        g_active.erase(path_);
    }
    file_.reset();  // last: releases the file's lock
}

[[nodiscard]] std::expected<void, IoError> CacheWrite::finish(std::uint64_t length) {
    struct stat st{};
    if (::fstat(file_.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // begin has already extended the file to expected_size, so this compares with the reserved
    // size, not with a count of bytes written. With 1000 reserved, a length of 800 is cut to 800,
    // and 1200 fails unless the file has grown.
    if (static_cast<std::uint64_t>(st.st_size) < length) return std::unexpected(sf::too_large());
    if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0) return std::unexpected(IoError::from_errno(errno));
    auto mark = core::fs::quarantine::mark(file_.get());
    if (!mark) return std::unexpected(mark.error());
    // Missing attribute support is not a failure; the file is still synced and committed.
    if (*mark == core::fs::quarantine::Mark::Unsupported && !g_no_user_attributes_logged.exchange(true))
        LOG_WARN("file system has no user extended attributes");
    // Syncing comes before commit, so a file whose sync fails stays uncommitted and is removed by
    // the destructor.
    if (auto s = sf::full_sync(file_.get()); !s) return std::unexpected(s.error());
    commit();
    return {};
}

[[nodiscard]] std::expected<void, IoError> trim(const std::filesystem::path& cache_dir, const Limits& limits) {
    auto gate = sf::cache_creation_gate(cache_dir, true);
    if (!gate) return std::unexpected(gate.error());
    core::Lock lock(g_active_mutex);
    return make_room(cache_dir / "attachments", 0, g_active, limits);
}

[[nodiscard]] std::expected<sf::Fd, IoError> touch(const std::filesystem::path& cache_dir, const std::filesystem::path& path) {
    auto f = sf::read_cached(cache_dir, path);
    if (!f) return f;
    struct stat st{};
    if (::fstat(f->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // Measured against the default limit, since this function takes no Limits of its own.
    if (static_cast<std::uint64_t>(st.st_size) > Limits{}.max_file) return std::unexpected(sf::too_large());
    // Leaves the access time alone and sets the modification time to now. make_room sorts by
    // modification time, so the file moves to the end of the eviction order.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(f->get(), times) != 0) return std::unexpected(IoError::from_errno(errno));
    return f;
}

[[nodiscard]] std::expected<std::uint64_t, IoError> prune_unreferenced(const std::filesystem::path& cache_dir,
                                                         const PathSet& referenced) {
    auto gate = sf::cache_creation_gate(cache_dir, true);
    if (!gate) return std::unexpected(gate.error());
    core::Lock lock(g_active_mutex);
    const auto root = cache_dir / "attachments";
    // Returning true keeps the file. Whatever does not look like a file made by begin is kept, so
    // the sweep deletes only names it recognises.
    auto keep = [&](const std::filesystem::path& rel) QY_REQUIRES(g_active_mutex) {
        std::vector<std::string> parts;
        for (const auto& p : rel) parts.push_back(p.string());
        // The expected shape is account, message id and file name.
        if (parts.size() != 3) return true;
        const std::string& name = parts[2];
        // 36 characters of UUID plus the hyphen make 37, the shortest name accepted; the size test
        // also guards the index.
        if (name.size() < 37 || name[36] != '-' || !canonical_handle(std::string_view(name).substr(0, 36))) return true;
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return true;
        auto full = root / rel;
        // Both sets hold full paths, so the relative one is joined to root first. A file still
        // being written has no need of a row yet: g_active protects it.
        return referenced.contains(full) || g_active.contains(full);
    };
    return sf::prune_files(root, 2, keep);
}

}  // namespace core::store::attachment_cache
