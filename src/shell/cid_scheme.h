// The "mail-cid" scheme on the web view's context: each request of the
// view is answered at once by cid_protocol::respond from the registry the
// thread view fills. Registered secure, like the page's own scheme, so the
// page's images are no mixed content.
// Thread-safety: main thread (WebKit delivers scheme requests there).
#pragma once

#include <webkit2/webkit2.h>

#include "cid_protocol/cid_protocol.h"

namespace shell {

// Registers the scheme with a copy of the registry handle, which the
// context keeps for its life. Before the first view exists.
void register_cid_scheme(WebKitWebContext* context, const cid_protocol::CidResourceRegistry& registry);

}  // namespace shell
