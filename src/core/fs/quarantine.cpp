// Sets and checks the mark that tells a file came from mail.
#include "core/fs/quarantine.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace core::store::quarantine {

std::string value_for(std::int64_t unix_seconds) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
    return std::string("0081;") + hex + ";Quillory;";
}

[[nodiscard]] std::expected<Mark, IoError> mark(int fd, const Clock& clock) {
    std::int64_t ms = clock.now_ms();
    std::string value = value_for(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    if (::fsetxattr(fd, kAttributeName, value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP) return Mark::Unsupported;
        return std::unexpected(IoError::from_errno(errno));
    }
    char buf[256];
    ssize_t n = ::fgetxattr(fd, kAttributeName, buf, sizeof buf);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) != value.size() || std::memcmp(buf, value.data(), value.size()) != 0)
        return std::unexpected(IoError::other(kVerifyFailedText));
    return Mark::Set;
}

}  // namespace core::store::quarantine
