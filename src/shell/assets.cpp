// Looking up the embedded page and answering the scheme's requests.
#include "shell/assets.h"
#include "shell/assets_internal.h"

#include <gio/gio.h>

#include "core/text.h"

// Answers requests for the page out of a GResource linked into the program. serve checks the URI
// and the method, reduces the URI to a path, and lookup fetches the bytes under the page prefix;
// an HTML answer also gets a policy built for its path. The script hash in that policy comes from
// a second resource outside that prefix. Nothing is cached here: each call reads the resource
// again and returns its own copy.
extern "C" GResource* quillory_ui_get_resource(void);

namespace shell::assets {

namespace {

constexpr std::string_view kPagePrefix = "/app/quillory/page";
constexpr std::string_view kScriptHashResource = "/app/quillory/meta/script-hash.txt";

// None means there is no such resource; an empty one gives an empty string, for which GLib may
// return a null data pointer.
std::optional<std::string> resource_bytes(const std::string& name) {
    GBytes* bytes = g_resource_lookup_data(quillory_ui_get_resource(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                           nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

std::string content_type_of(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    // The comparison is case-sensitive, and nosniff keeps the browser from guessing a better type,
    // so a new kind of page file needs its own line above.
    return "application/octet-stream";
}

Response plain(int status, std::string text) {
    return Response{status,
                  "text/plain",
                  {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                  std::move(text)};
}

}  // namespace

std::vector<std::string> hash_sources(std::string_view path) {
    if (path != kIndexPath) return {};
    auto text = resource_bytes(std::string(kScriptHashResource));
    if (!text) return {};
    // The text enters script-src as it stands, so the resource must already hold policy syntax.
    // Trimming keeps a final newline out of the header value.
    return {std::string(core::text::trim_ascii(*text))};
}

std::string content_security_policy(std::string_view path) {
    std::string script_src = "'self'";
    // 'self' does not cover inline scripts; one runs only if its hash is listed here.
    for (const auto& h : hash_sources(path)) script_src += " " + h;
    const std::pair<std::string_view, std::string> directives[] = {
        {"default-src", "'none'"},
        {"script-src", script_src},
        {"connect-src", "ipc: " + std::string(kIpcFallbackOrigin)},
        {"img-src", "'self' mail-cid: https: http:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"font-src", "'self'"},
        {"frame-src", "'self'"},
        {"object-src", "'none'"},
        {"base-uri", "'none'"},
        {"form-action", "'none'"},
    };
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += std::string(name) + " " + sources;
    }
    return out;
}

std::optional<std::string> lookup(std::string_view path) {
    if (!path.starts_with("/")) return std::nullopt;
    return resource_bytes(std::string(kPagePrefix) + std::string(path));
}

bool is_own_page(std::string_view uri) { return uri.starts_with(kOriginSlash); }

Response serve(std::string_view method, std::string_view uri) {
    if (!is_own_page(uri)) return plain(404, "not found");
    // Starts one character early so that the path keeps the slash lookup insists on: "app.js?v=2"
    // after the origin becomes "/app.js?v=2", then "/app.js".
    std::string_view path = uri.substr(kOriginSlash.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    // Must precede the policy: hash_sources compares with kIndexPath, so a bare "/" would get no
    // hash.
    if (path == "/") path = kIndexPath;
    if (method != "GET" && method != "HEAD") return plain(405, "method not allowed");
    auto body = lookup(path);
    if (!body) return plain(404, "not found");
    Response a;
    a.content_type = content_type_of(path);
    // WebKit checks a nosniff answer against the Content-Type header, not
    // against the response's MIME type: both are sent.
    a.headers.emplace_back("Content-Type", a.content_type.starts_with("text/") ? a.content_type + "; charset=utf-8"
                                                                              : a.content_type);
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (a.content_type == "text/html") a.headers.emplace_back("Content-Security-Policy", content_security_policy(path));
    // HEAD goes through the same lookup, so it gets the same status and headers, without the body.
    if (method == "GET") a.body = std::move(*body);
    return a;
}

}  // namespace shell::assets
