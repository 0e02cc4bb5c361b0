// A failure of the desktop side the back end calls into: an event that could
// not be posted to the page, or an application directory that could not be
// had. The shell writes the text; it reaches the page as it stands.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace core {

struct DesktopError {
    enum class Kind { Emit, Directory };

    Kind kind = Kind::Emit;
    std::string message;

    static DesktopError emit(std::string text) { return {Kind::Emit, std::move(text)}; }
    static DesktopError directory(std::string text) { return {Kind::Directory, std::move(text)}; }

    const std::string& text() const { return message; }
    // "Emit" or "Directory", for a log field.
    static std::string_view name(Kind k) { return k == Kind::Emit ? "Emit" : "Directory"; }
};

}  // namespace core
