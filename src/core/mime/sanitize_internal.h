// The steps of sanitize.cpp that tests reach directly, kept out of sanitize.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/mime/sanitize.h"

namespace core::mime::sanitize {

// The notice page that replaces a body over its limits.
RenderedBody limit_rendered(bool allow_remote_images);
// An http(s) address with a host and without user name or password.
bool is_remote_image(std::string_view value);
// The normalised content id when `value` is a "cid:" reference.
std::optional<std::string> cid_src(std::string_view value);

}  // namespace core::mime::sanitize
