// The web view's context: its website data under the application's own
// directories, the "quillory" scheme serving the embedded page (secure and
// CORS-enabled, so module scripts load and the page is a secure context),
// no downloads, and WebDriver automation when asked for (the demo's test
// mode only). Further schemes are registered on the same context before
// the first view exists ("mail-cid" joins "quillory" here).
// Thread-safety: main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace shell {

struct WebContextOptions {
    std::filesystem::path data_dir;   // WebKit's storage ("…/webkit" is used)
    std::filesystem::path cache_dir;  // WebKit's caches ("…/webkit" is used)
    bool automation = false;
    // Automation: the view a WebDriver session drives (the main view).
    std::function<WebKitWebView*()> automation_view;
};

// A new context (the caller owns the reference). Fails when the data
// directories cannot be made.
[[nodiscard]] std::expected<WebKitWebContext*, std::string> make_web_context(const WebContextOptions& options);

}  // namespace shell
