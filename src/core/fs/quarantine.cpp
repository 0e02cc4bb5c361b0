// Sets and checks the mark that tells a file came from mail.
#include "core/fs/quarantine.h"
#include "core/fs/quarantine_internal.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/fs/file_ops.h"
#include "core/sentences.h"

namespace core::fs::quarantine {

std::string value_for(std::int64_t unix_seconds) {
    char hex[32];
    // The cast makes a negative time print as its two's complement, at most 16 digits, which fits
    // the buffer. For example, 1700000000 gives "0081;6553f100;Quillory;".
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(unix_seconds));
    return std::string("0081;") + hex + ";Quillory;";
}

[[nodiscard]] std::expected<Mark, IoError> mark(int fd, const Clock& clock) {
    std::int64_t ms = clock.now_ms();
    // Rounds down for times before 1970 too: -1 ms gives -1000 / 1000 = -1, where plain division
    // would give 0, and -1001 ms gives -2.
    std::string value = value_for(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    // Flags of 0 create the attribute or replace an existing one. The value is stored without a
    // terminating NUL.
    if (safe_files::file_ops().fsetxattr(fd, kAttributeName, value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP) return Mark::Unsupported;
        return std::unexpected(IoError::from_errno(errno));
    }
    char buf[256];
    // The value is at most 31 bytes, so the buffer has room to show a longer one as a mismatch.
    ssize_t n = ::fgetxattr(fd, kAttributeName, buf, sizeof buf);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) != value.size() || std::memcmp(buf, value.data(), value.size()) != 0)
        return std::unexpected(IoError::other(sentence(Sentence::FsQuarantineUnverified)));
    return Mark::Set;
}

[[nodiscard]] std::expected<Mark, IoError> mark_origin(int fd, std::string_view url) {
    if (url.empty() || url.size() > kOriginLimit) return Mark::Set;
    if (safe_files::file_ops().fsetxattr(fd, kOriginAttributeName, url.data(), url.size(), 0) != 0) {
        if (errno == ENOTSUP) return Mark::Unsupported;
        return std::unexpected(IoError::from_errno(errno));
    }
    // One byte more than written: a longer value read back is a mismatch too.
    std::vector<char> buf(url.size() + 1);
    // A value one byte longer fills the buffer and fails the size comparison; a still longer one
    // makes the call itself fail with ERANGE.
    ssize_t n = ::fgetxattr(fd, kOriginAttributeName, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) != url.size() || std::memcmp(buf.data(), url.data(), url.size()) != 0)
        return std::unexpected(IoError::other(sentence(Sentence::FsOriginUnverified)));
    return Mark::Set;
}

}  // namespace core::fs::quarantine
