// The steps of config.cpp that tests reach directly, kept out of config.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/auth/config.h"

namespace core::auth {

// The first variable that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> first_env(std::initializer_list<std::string_view> names,
                                     const EnvLookup& env = process_env());

}  // namespace core::auth
