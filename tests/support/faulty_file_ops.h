// A file-system seam for fault tests: every write, sync and rename of the
// file layer goes to the real system except the chosen calls, which fail with
// an error number or write only part of their bytes. Installed for the
// process while the object lives.
#pragma once

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "core/fs/file_ops.h"

namespace test {

enum class FileOp { Write, Sync, Rename, SyncDir, SetXattr };

struct FileFault {
    FileOp op;
    int nth = 1;                  // the n-th call of that kind since installing, from 1
    int error = ENOSPC;           // errno of the failing call; 0 for a short write
    std::size_t short_bytes = 0;  // with error 0: the call writes only this many bytes
};

inline FileFault fail_at(FileOp op, int nth, int error) { return FileFault{op, nth, error, 0}; }
inline FileFault short_write_at(int nth, std::size_t bytes) { return FileFault{FileOp::Write, nth, 0, bytes}; }

class FaultyFileOps : public core::fs::safe_files::FileOps {
public:
    explicit FaultyFileOps(std::vector<FileFault> faults);
    ~FaultyFileOps() override;
    FaultyFileOps(const FaultyFileOps&) = delete;
    FaultyFileOps& operator=(const FaultyFileOps&) = delete;

    int calls(FileOp op) const;
    // Every fault was reached (a test that never got there proves nothing).
    bool all_fired() const;

    ssize_t write(int fd, const void* data, std::size_t size) override;
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
    int fsync(int fd) override;
    int fsync_dir(int dir_fd) override;
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
    int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override;

private:
    // Counts the call; the fault for it, if any.
    const FileFault* next(FileOp op);

    mutable std::mutex mutex_;
    std::vector<FileFault> faults_;
    std::vector<bool> fired_;
    std::map<FileOp, int> calls_;
    core::fs::safe_files::FileOps* previous_;
};

}  // namespace test
