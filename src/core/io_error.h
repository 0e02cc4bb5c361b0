// An I/O error of the file side: an operating-system error number, or a kind
// with a fixed text. Store operations wrap it in StoreError::Io.
#pragma once

#include <string>

namespace core {

struct IoError {
    enum class Kind { Os, NotFound, PermissionDenied, WouldBlock, Other };

    Kind kind = Kind::Other;
    int errnum = 0;        // set for Kind::Os
    std::string message;   // fixed text for the kinds, strerror text for Os

    static IoError from_errno(int e);
    static IoError of(Kind k, std::string text) { return IoError{k, 0, std::move(text)}; }
    static IoError other(std::string text) { return of(Kind::Other, std::move(text)); }

    // Kind, also for Os errors whose number maps to one.
    Kind effective_kind() const;
    const std::string& text() const { return message; }
};

}  // namespace core
