// The check a path passes before it is opened, which its tests table.
#pragma once

#include "platform/opener.h"

namespace platform::opener {

// An absolute path without control characters (valid UTF-8).
[[nodiscard]] std::expected<void, std::string> check_path(const std::filesystem::path& path);

}  // namespace platform::opener
