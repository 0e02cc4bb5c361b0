// Marks files that came from mail, so other tools can tell where they came
// from. On Linux the marker lives in the user namespace of extended
// attributes, under the name macOS files carry when copied here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/io_error.h"

namespace core::store::quarantine {

inline constexpr const char* kAttributeName = "user.com.apple.quarantine";
inline constexpr const char* kVerifyFailedText = "quarantine属性を確認できません";

// "0081;" + lower-case hex Unix seconds + ";Quillory;".
std::string value_for(std::int64_t unix_seconds);

enum class Mark { Set, Unsupported };

// Sets and verifies the marker on an open file. A file system without user
// attributes (ENOTSUP) is accepted and answered Unsupported, for the caller
// to report.
[[nodiscard]] std::expected<Mark, IoError> mark(int fd, const Clock& clock = system_clock());

}  // namespace core::store::quarantine
