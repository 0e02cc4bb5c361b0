// The fault-injecting file operations.
#include "support/faulty_file_ops.h"

#include <algorithm>

#include "core/fs/file_ops_internal.h"

namespace test {

namespace sf = core::fs::safe_files;

// Members are initialised in declaration order: fired_ takes its size from the filled faults_, and
// `this` is installed last, when the counters already exist.
FaultyFileOps::FaultyFileOps(std::vector<FileFault> faults)
    : faults_(std::move(faults)), fired_(faults_.size(), false), previous_(sf::install_file_ops(this)) {}

// Puts back what was installed before, so nested instances must end in reverse order of their
// creation.
FaultyFileOps::~FaultyFileOps() { sf::install_file_ops(previous_); }

// Failed calls are included, since next() counts before it looks for a fault.
int FaultyFileOps::calls(FileOp op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

bool FaultyFileOps::all_fired() const {
    std::lock_guard lock(mutex_);
    return std::all_of(fired_.begin(), fired_.end(), [](bool f) { return f; });
}

// The returned pointer stays valid after the lock is released because faults_ is not changed after
// construction.
const FileFault* FaultyFileOps::next(FileOp op) {
    std::lock_guard lock(mutex_);
    const int n = ++calls_[op];
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        if (faults_[i].op == op && faults_[i].nth == n) {
            fired_[i] = true;
            return &faults_[i];
        }
    }
    return nullptr;
}

ssize_t FaultyFileOps::write(int fd, const void* data, std::size_t size) {
    // write and pwrite share one counter: after one write, the next pwrite is number 2.
    if (const FileFault* f = next(FileOp::Write)) {
        if (f->error != 0) {
            errno = f->error;
            return -1;
        }
        // A short write still reaches the real file and returns its real count; short_bytes of 10
        // leaves a 4-byte write at 4.
        size = std::min(size, f->short_bytes);
    }
    return FileOps::write(fd, data, size);
}

ssize_t FaultyFileOps::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    if (const FileFault* f = next(FileOp::Write)) {
        if (f->error != 0) {
            errno = f->error;
            return -1;
        }
        size = std::min(size, f->short_bytes);
    }
    return FileOps::pwrite(fd, data, size, offset);
}

int FaultyFileOps::fsync(int fd) {
    if (const FileFault* f = next(FileOp::Sync)) {
        errno = f->error;
        return -1;
    }
    return FileOps::fsync(fd);
}

int FaultyFileOps::fsync_dir(int dir_fd) {
    // Directory syncs are counted apart from file syncs, so a fault for one never hits the other.
    if (const FileFault* f = next(FileOp::SyncDir)) {
        errno = f->error;
        return -1;
    }
    return FileOps::fsync_dir(dir_fd);
}

int FaultyFileOps::renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (const FileFault* f = next(FileOp::Rename)) {
        errno = f->error;
        return -1;
    }
    return FileOps::renameat(from_dir, from, to_dir, to);
}

int FaultyFileOps::fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    if (const FileFault* f = next(FileOp::SetXattr)) {
        errno = f->error;
        return -1;
    }
    return FileOps::fsetxattr(fd, name, value, size, flags);
}

}  // namespace test
