// The OAuth client fixed into this build (empty unless the build sets it).
#pragma once

#include <string_view>

namespace core::auth::embedded {

std::string_view client_id();
std::string_view client_secret();

}  // namespace core::auth::embedded
