/*
 * Turns an errno value into an error that keeps both number and text, and maps that number to a
 * general kind only when asked.
 */
#include "core/io_error.h"

#include <cerrno>
#include <cstring>

namespace core {

IoError IoError::from_errno(int e) {
    std::string text = std::strerror(e);
    text += " (os error " + std::to_string(e) + ")";
    return IoError{Kind::Os, e, std::move(text)};
}

IoError::Kind IoError::effective_kind() const {
    if (kind != Kind::Os) return kind;
    // Numbers not listed, ENOSPC for one, count as Other.
    switch (errnum) {
        case ENOENT: return Kind::NotFound;
        case EACCES:
        case EPERM: return Kind::PermissionDenied;
        case EAGAIN: return Kind::WouldBlock;
        default: return Kind::Other;
    }
}

}  // namespace core
