// The file layer's writes, syncs and renames behind one small interface, so
// that fault tests can make the N-th call fail or stop short. The default
// makes the real system calls. Calls keep the system's convention: -1 with
// errno set on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace core::fs::safe_files {

class FileOps {
public:
    virtual ~FileOps() = default;
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
    // A file's content and attributes to stable storage.
    virtual int fsync(int fd);
    // A directory's entries (a rename or a new name) to stable storage.
    virtual int fsync_dir(int dir_fd);
    virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
    // An extended attribute on an open file (ENOTSUP where the file system
    // has no user attributes).
    virtual int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
};

// The operations in use: the real ones unless a test installed others.
FileOps& file_ops();

}  // namespace core::fs::safe_files
