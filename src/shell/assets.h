// The embedded page and the "quillory" scheme that serves it: index.html,
// the hashed script and style sheet under /assets/ and favicon.svg, compiled
// into the executable as a GResource. HTML answers carry the content-
// security policy as a header; for "/index.html" its script-src also names
// the script's SHA-256 computed when the page was built.
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

namespace shell::assets {

inline constexpr std::string_view kScheme = "quillory";
// The page's origin with the slash that starts every path.
inline constexpr std::string_view kOriginSlash = "quillory://localhost/";
inline constexpr std::string_view kIndexPath = "/index.html";
inline constexpr std::string_view kPageUrl = "quillory://localhost/index.html";

// The fallback origin of the IPC transport named in connect-src (the page
// itself uses the script-message handler).
inline constexpr std::string_view kIpcFallbackOrigin = "http://ipc.localhost";

// The embedded file at `path` ("/index.html", "/assets/…"), or none.
std::optional<std::string> lookup(std::string_view path);

struct Response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty for HEAD and errors without text
};

// One request of the web view: GET or HEAD of "quillory://localhost/<path>"
// ("/" is the index). 405 for other methods, 404 for other hosts and
// unknown paths.
Response serve(std::string_view method, std::string_view uri);

// True when `uri` is a page of the application's own origin.
bool is_own_page(std::string_view uri);

}  // namespace shell::assets
