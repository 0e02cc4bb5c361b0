// The real file operations and the process-wide choice between them and a
// test's.
#include "core/fs/file_ops.h"
#include "core/fs/file_ops_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace core::fs::safe_files {
namespace {

FileOps g_real;
// Null stands for g_real, so no installation step is needed before first use.
std::atomic<FileOps*> g_current{nullptr};

}  // namespace

// The defaults add no retry: short counts and EINTR reach the caller, and write_all and pwrite_all
// deal with them.
ssize_t FileOps::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
ssize_t FileOps::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
// The same system call as fsync, but a separate method, so a test can fail one without the other.
int FileOps::fsync_dir(int dir_fd) { return ::fsync(dir_fd); }
int FileOps::renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}

int FileOps::fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return ::fsetxattr(fd, name, value, size, flags);
}

FileOps& file_ops() {
    // Loaded once, so the null test and the dereference see the same pointer; acquire pairs with
    // the exchange in install_file_ops.
    FileOps* ops = g_current.load(std::memory_order_acquire);
    return ops ? *ops : g_real;
}

FileOps* install_file_ops(FileOps* ops) { return g_current.exchange(ops, std::memory_order_acq_rel); }

}  // namespace core::fs::safe_files
