// The steps of loopback.cpp that tests reach directly, kept out of loopback.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/auth/loopback.h"

namespace core::auth::loopback {

// The value of the parameter `name` in the callback's query, none when absent;
// a repeated parameter is an error.
[[nodiscard]] std::expected<std::optional<std::string>, AuthError> callback_result(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view name);

}  // namespace core::auth::loopback
