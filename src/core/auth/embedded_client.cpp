// The built-in OAuth client. The values come from the build (the CMake cache
// variables QUILLORY_OAUTH_CLIENT_ID / QUILLORY_OAUTH_CLIENT_SECRET, compiled
// into this file only); none is kept in the source tree.
#include "core/auth/embedded_client.h"

#ifndef QUILLORY_OAUTH_CLIENT_ID
#define QUILLORY_OAUTH_CLIENT_ID ""
#endif
#ifndef QUILLORY_OAUTH_CLIENT_SECRET
#define QUILLORY_OAUTH_CLIENT_SECRET ""
#endif

namespace core::auth::embedded {

std::string_view client_id() { return QUILLORY_OAUTH_CLIENT_ID; }
std::string_view client_secret() { return QUILLORY_OAUTH_CLIENT_SECRET; }

}  // namespace core::auth::embedded
