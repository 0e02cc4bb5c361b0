// The one way the system touches files it keeps outside SQLite. Paths are
// opened component by component with openat and no symbolic link is ever
// followed; only directories and single-link regular files are accepted.
// Stateless; every function is safe for concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "core/io_error.h"

namespace core::store::safe_files {

// "通常ファイル以外・リンク・不正なパスは使用できません"
extern const char* const kUnsafePathText;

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

// Opens an absolute path; see the path rules in safe_files.cpp.
std::expected<Fd, IoError> open(const std::filesystem::path& path, OpenMode mode);
inline std::expected<Fd, IoError> open_dir(const std::filesystem::path& path) {
    return open(path, OpenMode{.directory = true});
}

// Creates the directory and its missing ancestors (mode 0700), never
// through a link. The bare root succeeds and does nothing.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

}  // namespace core::store::safe_files
