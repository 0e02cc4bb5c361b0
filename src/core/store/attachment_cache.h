// Downloaded attachments kept as files in the application cache directory:
//   attachments/{account}/{message id}/{uuid}-{file name}
// Creation is size-limited and exclusive, room is made first by evicting
// the least recently modified files, unfinished writes are removed, and a
// sweep deletes files no attachment row refers to. All file access goes
// through safe_files. Safe for concurrent use (see the three locks below).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/fs/safe_files.h"

namespace core::store::attachment_cache {


struct Limits {
    std::uint64_t max_file = 26'214'400;
    std::uint64_t budget = 1'000'000'000;  // regular files below "attachments"
};

using PathSet = std::set<std::filesystem::path>;

// True when the text is a lower-case hyphenated UUID, byte for byte.
bool canonical_handle(std::string_view text);

// A cache file being written; removed again when destroyed uncommitted.
// Holds an exclusive flock on the file and its path in the in-use set.
class CacheWrite {
public:
    [[nodiscard]] static std::expected<CacheWrite, IoError> begin(const std::filesystem::path& cache_dir, std::string_view account,
                                                    std::string_view message_id, std::string_view file_name,
                                                    std::uint64_t expected_size, const Limits& limits = {});
    CacheWrite(CacheWrite&& o) noexcept;
    CacheWrite& operator=(CacheWrite&&) = delete;
    CacheWrite(const CacheWrite&) = delete;
    ~CacheWrite();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return file_.get(); }
    bool committed_for_testing() const { return committed_; }
    // Call once all bytes are written, the length set, marked and synced.
    void commit() { committed_ = true; }
    // Seals a fully written file: it must hold at least `length` bytes (else
    // the too-large error), is cut to exactly that, marked as from mail,
    // synced to disk and committed. Any failure leaves it uncommitted.
    [[nodiscard]] std::expected<void, IoError> finish(std::uint64_t length);

private:
    CacheWrite(std::filesystem::path p, core::fs::safe_files::Fd f) : path_(std::move(p)), file_(std::move(f)) {}
    std::filesystem::path path_;
    core::fs::safe_files::Fd file_;
    bool committed_ = false;
    bool live_ = true;
};

// make_room with nothing incoming, under the exclusive gate.
[[nodiscard]] std::expected<void, IoError> trim(const std::filesystem::path& cache_dir, const Limits& limits = {});
// Opens a cached file read-only and marks it as just used.
[[nodiscard]] std::expected<core::fs::safe_files::Fd, IoError> touch(const std::filesystem::path& cache_dir, const std::filesystem::path& path);
// Deletes handle-named files three levels down that no row references.
[[nodiscard]] std::expected<std::uint64_t, IoError> prune_unreferenced(const std::filesystem::path& cache_dir,
                                                         const PathSet& referenced);

}  // namespace core::store::attachment_cache
