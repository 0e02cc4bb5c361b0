/*
 * Writes the attribute value onto a file through its open descriptor, then reads it back, so
 * success means the stored bytes match. The exception is a file system without extended
 * attributes: that counts as success too, with one warning per process through the shared flag.
 */
#include "core/store/quarantine.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging.h"

namespace core::store::quarantine {
namespace {
constexpr std::string_view kLogTarget = "larkspur_lib::core::store::quarantine";
std::atomic<bool> g_unsupported_logged{false};
}  // namespace

std::string value_for(std::int64_t unix_seconds) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
    return std::string("0081;") + hex + ";Quillory;";
}

std::expected<void, IoError> mark(int fd, const Clock& clock) {
    std::int64_t ms = clock.now_ms();
    // Rounds towards minus infinity, as plain division would round towards zero: -1 ms gives -1000
    // / 1000 = -1 s, not 0.
    std::string value = value_for(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    if (::fsetxattr(fd, kAttributeName, value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP) {
            if (!g_unsupported_logged.exchange(true)) LOG_WARN("file system has no user extended attributes");
            return {};
        }
        return std::unexpected(IoError::from_errno(errno));
    }
    char buf[256];
    ssize_t n = ::fgetxattr(fd, kAttributeName, buf, sizeof buf);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) != value.size() || std::memcmp(buf, value.data(), value.size()) != 0)
        return std::unexpected(IoError::other(kVerifyFailedText));
    return {};
}

}  // namespace core::store::quarantine
