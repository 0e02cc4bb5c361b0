// Marks files that came from mail, so other tools can tell where they came
// from, in the user namespace of extended attributes: cached files carry the
// quarantine marker under the name macOS files carry when copied here;
// copies the user saves carry the freedesktop origin URL, which Linux file
// managers show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/io_error.h"

namespace core::fs::quarantine {

inline constexpr const char* kAttributeName = "user.com.apple.quarantine";

enum class Mark { Set, Unsupported };

// Sets and verifies the marker on an open file. A file system without user
// attributes (ENOTSUP) is accepted and answered Unsupported, for the caller
// to report.
[[nodiscard]] std::expected<Mark, IoError> mark(int fd, const Clock& clock = system_clock());

inline constexpr const char* kOriginAttributeName = "user.xdg.origin.url";
// Longer origins are not written (a file system keeps a few KiB per value).
inline constexpr std::size_t kOriginLimit = 2048;

// Sets and verifies the origin URL on an open file, answered as `mark` is:
// Unsupported without user attributes, and nothing is set then. An empty or
// over-long URL sets nothing and answers Set.
[[nodiscard]] std::expected<Mark, IoError> mark_origin(int fd, std::string_view url);

}  // namespace core::fs::quarantine
