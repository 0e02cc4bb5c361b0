// The content-security policy and its hashes, which the asset tests and the
// page harness read directly.
#pragma once

#include "shell/assets.h"

namespace shell::assets {

// The ten directives joined by "; ", with the hash sources of `path` added
// to script-src.
std::string content_security_policy(std::string_view path);

// "/index.html": the one script hash ("'sha256-…'"); every other path none.
std::vector<std::string> hash_sources(std::string_view path);

}  // namespace shell::assets
