// The web view's context: its website data under the application's own
// directories, the "quillory" scheme serving the embedded page (secure and
// CORS-enabled, so module scripts load and the page is a secure context),
// no downloads, and WebDriver automation when asked for (the demo's test
// mode only), and the "mail-cid" scheme of the inline images when a
// registry is given. Schemes are registered before the first view exists.
// Thread-safety: main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "cid_protocol/cid_protocol.h"

namespace shell {

struct WebContextOptions {
    std::filesystem::path data_dir;   // WebKit's storage ("…/webkit" is used)
    std::filesystem::path cache_dir;  // WebKit's caches ("…/webkit" is used)
    bool automation = false;
    // Automation: the view a WebDriver session drives (the main view).
    std::function<WebKitWebView*()> automation_view;
    // Serves "mail-cid" requests (none: the scheme is not registered).
    std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry;
};

// A new context (the caller owns the reference). Fails when the data
// directories cannot be made.
[[nodiscard]] std::expected<WebKitWebContext*, std::string> make_web_context(const WebContextOptions& options);

}  // namespace shell
