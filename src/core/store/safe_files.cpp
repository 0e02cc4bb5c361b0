/*
 * Walks absolute paths from "/" one name at a time, holding a descriptor for the directory
 * reached, so a link put in place at any level is refused even during the walk. The path text is
 * split and checked before the first system call, and both open and create_dir_all work from that
 * list of names. open finally checks the type of what it has really opened, while create_dir_all
 * makes each level before entering it. Each descriptor is owned by an Fd, so early returns close
 * it.
 */
#include "core/store/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace core::store::safe_files {

const char* const kUnsafePathText = "通常ファイル以外・リンク・不正なパスは使用できません";

void Fd::reset() {
    // 0 is a valid descriptor, hence >= 0. Setting -1 afterwards keeps the destructor from closing
    // a number the system may have given out again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

IoError unsafe() { return IoError::of(IoError::Kind::PermissionDenied, kUnsafePathText); }

// Splits an absolute path into its names below "/"; refuses "..".
std::expected<std::vector<std::string>, IoError> components(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.empty() || s.front() != '/') return std::unexpected(unsafe());
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') ++i;
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        // "/a//b/./c/" yields a, b, c: doubled and trailing slashes leave an empty name, which is
        // skipped like ".".
        std::string name = s.substr(i, j - i);
        i = j;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::unexpected(unsafe());
        // The names are passed on as C strings, which would end at the NUL and name a different
        // file.
        if (name.find('\0') != std::string::npos) return std::unexpected(IoError::from_errno(EINVAL));
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

std::expected<Fd, IoError> open(const std::filesystem::path& path, OpenMode mode) {
    auto names = components(path);
    if (!names) return std::unexpected(names.error());
    // The bare root has no last name to open; create_dir_all accepts it because its loop then has
    // nothing to do.
    if (names->empty()) return std::unexpected(unsafe());
    Fd dir(::open("/", O_CLOEXEC | O_DIRECTORY | O_RDONLY));
    if (!dir) return std::unexpected(IoError::from_errno(errno));
    for (std::size_t k = 0; k + 1 < names->size(); ++k) {
        Fd next(::openat(dir.get(), (*names)[k].c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY, 0));
        if (!next) return std::unexpected(IoError::from_errno(errno));
        dir = std::move(next);
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO before its type can be checked. Without
    // exclusive, create also opens an existing file and, as O_TRUNC is not set, leaves its content
    // in place.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    flags |= mode.create ? (O_CREAT | O_WRONLY) : O_RDONLY;
    if (mode.exclusive) flags |= O_EXCL;
    if (mode.directory) flags |= O_DIRECTORY;
    Fd file(::openat(dir.get(), names->back().c_str(), flags, 0600));
    if (!file) return std::unexpected(IoError::from_errno(errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // A second hard link would make the file reachable under another name, so exactly one is
    // required. Directories normally have several links and are checked by type alone.
    bool ok = mode.directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
    if (!ok) return std::unexpected(unsafe());
    return file;
}

std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
    auto names = components(path);
    if (!names) return std::unexpected(names.error());
    Fd dir(::open("/", O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY));
    if (!dir) return std::unexpected(IoError::from_errno(errno));
    for (const auto& name : *names) {
        // EEXIST does not say what exists; the openat below does, failing on a link or a plain
        // file. Directories already there keep their mode.
        if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(IoError::from_errno(errno));
        Fd next(::openat(dir.get(), name.c_str(), O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY));
        if (!next) return std::unexpected(IoError::from_errno(errno));
        dir = std::move(next);
    }
    return {};
}

}  // namespace core::store::safe_files
