// The one way the system touches files it keeps outside SQLite: the
// attachment cache, the compose staging area, storage statistics, saved
// copies and the log directory. Paths are opened component by component with
// openat and no symbolic link is ever followed; only directories and
// single-link regular files are accepted. Also: bounded reads and copies,
// advisory locks, the cache's lock file, size counts and guarded pruning.
//
// Paths below a registered trusted base (the application's own directories,
// which may sit under a linked home directory) are resolved once at
// registration and walked without following links from the resolved form.
// Stateless apart from that registry; safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/quarantine.h"
#include "core/io_error.h"

namespace core::fs::safe_files {

inline constexpr std::uint64_t kCopyLimit = 26'214'400;
inline constexpr const char* kCacheLockFile = ".attachment-cleanup.lock";
inline constexpr const char* kNoBytesWrittenText = "write accepted no bytes";

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

struct OpenMode {
    bool create = false;
    bool exclusive = false;
    bool directory = false;
};

IoError unsafe_path();
// The attachment oversize error: kind other, no errno.
IoError too_large();

// Registers an application directory whose own path may contain links
// (e.g. a linked home). Its existing part is resolved now, once.
void register_trusted_base(const std::filesystem::path& base);

// Opens an absolute path; the final component is a directory (directory) or
// a regular file with exactly one link, never a link.
[[nodiscard]] std::expected<Fd, IoError> open(const std::filesystem::path& path, OpenMode mode);
[[nodiscard]] inline std::expected<Fd, IoError> open_dir(const std::filesystem::path& path) {
    return open(path, OpenMode{.directory = true});
}
[[nodiscard]] inline std::expected<Fd, IoError> open_file(const std::filesystem::path& path) { return open(path, OpenMode{}); }
// The size of the regular file `open_file` would accept, read without
// opening the file: closing any descriptor of a file drops every POSIX lock
// the process holds on it, SQLite's among them.
[[nodiscard]] std::expected<std::uint64_t, IoError> file_size(const std::filesystem::path& path);

// Creates the directory and its missing ancestors (mode 0700), never
// through a link. The bare root succeeds and does nothing.
[[nodiscard]] std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);
// Unlinks a file relative to its safely opened parent.
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Opens a cached file; it must lie under cache_dir/"attachments".
[[nodiscard]] std::expected<Fd, IoError> read_cached(const std::filesystem::path& cache_dir, const std::filesystem::path& path);
// The whole content, at most `limit` bytes; consumes the handle.
[[nodiscard]] std::expected<std::vector<unsigned char>, IoError> bounded_read(Fd file, std::uint64_t limit);

// Writes every byte, continuing after short writes (at the file offset, or
// from `offset` on for pwrite_all). All writes of the file layer and the
// files it hands out go through file_ops().
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const unsigned char> bytes);
[[nodiscard]] std::expected<void, IoError> pwrite_all(int fd, std::span<const unsigned char> bytes, std::uint64_t offset);
// Copies reader to writer through one 64 KiB buffer; more than `limit`
// bytes fails with too_large(). Returns the bytes copied.
[[nodiscard]] std::expected<std::uint64_t, IoError> bounded_copy(int reader, int writer, std::uint64_t limit);
// Copies a source of at most 25 MiB to `dest`, marked with its origin URL
// (quarantine::mark_origin; Unsupported is answered for the caller to
// report) and synced. Writes an exclusive temporary file beside the
// destination and renames it over, so a failed copy leaves an existing
// destination untouched and no temporary file. Only a failed sync of the
// directory after the rename fails with the new copy in place.
[[nodiscard]] std::expected<quarantine::Mark, IoError> copy_to(Fd source, const std::filesystem::path& dest,
                                                               std::string_view origin_url);
// Non-blocking exclusive flock: false when another open file holds it.
[[nodiscard]] std::expected<bool, IoError> lock_exclusive(int fd);
// The lock file separating cache writers (shared) from sweeps (exclusive).
[[nodiscard]] std::expected<Fd, IoError> cache_creation_gate(const std::filesystem::path& cache_dir, bool exclusive);
// Total size of the regular files below `dir` (32 levels at most); a
// missing directory is 0.
[[nodiscard]] std::expected<std::uint64_t, IoError> tree_bytes(const std::filesystem::path& dir);
// Deletes the regular files for which keep(relative path) is false, up to
// max_depth directory levels below root, skipping files locked elsewhere.
[[nodiscard]] std::expected<std::uint64_t, IoError> prune_files(const std::filesystem::path& root, int max_depth,
                                                  const std::function<bool(const std::filesystem::path&)>& keep);
// Durable flush (the Linux form of a full sync): fsync, retried on EINTR.
[[nodiscard]] std::expected<void, IoError> full_sync(int fd);
// Writes `bytes` as the whole new content of `dest` (0600): a private
// temporary file beside it, synced, then renamed over, so a reader sees the
// old file or the new one, never a part. An existing destination must be a
// single-link regular file.
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& dest, std::string_view bytes);

}  // namespace core::fs::safe_files
