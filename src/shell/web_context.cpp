// Building the web context and serving the page.
#include "shell/web_context.h"

#include <memory>

#include "core/fs/app_dirs.h"
#include "logging/logging.h"
#include "shell/assets.h"
#include "shell/cid_scheme.h"

namespace shell {

namespace {

// Builds the WebKit context and supplies the callbacks it runs later. make_web_context prepares
// the storage directories first, then creates the context, registers the page's scheme and
// connects the signals. From then on WebKit calls back: page requests are answered from the
// embedded assets, downloads are cancelled, and an automation session is given the view supplied
// by the options. The callbacks keep no state between calls except the view function, which is
// handed along as signal data.
constexpr std::string_view kLogTarget = "larkspur_lib::shell";

// Answers a request completely before returning: status, content type, headers and the whole body
// from memory.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const assets::Response a = assets::serve(method != nullptr ? method : "GET", webkit_uri_scheme_request_get_uri(request));
    const gsize size = a.body.size();
    // The body is copied because `a` ends with this function while WebKit may read the stream
    // later. The stream frees the copy with `g_free`.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(a.body.data(), size), static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending, unlike replacing, keeps several headers of the same name.
    for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own references by now, so these two release just the ones created
    // here.
    g_object_unref(response);
    g_object_unref(stream);
}

// The application fetches attachments itself; nothing is downloaded by the
// web view (a link's context menu or a download attribute would otherwise
// write into the user's folders).
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    LOG_WARN("web view download refused");
    webkit_download_cancel(download);
}

// Hands out the view that the stored function returns; no view is created here. The function is
// called anew for each request, so the answer may change.
WebKitWebView* automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* view_of = static_cast<std::function<WebKitWebView*()>*>(data);
    return (*view_of)();
}

// Names the application to the session, then passes `data`, the view function, on to the session's
// own signal. That function must therefore outlive the session as well as the context.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quillory-demo");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_create_view), data);
}

// Creates the directory if needed and returns its path as a string, or an error text that names
// the path.
[[nodiscard]] std::expected<std::string, std::string> webkit_dir(const std::filesystem::path& base) {
    const auto dir = base / "webkit";
    if (auto made = core::fs::app_dirs::ensure_private_dir(dir); !made)
        return std::unexpected("cannot use " + dir.string() + ": " + made.error().text());
    return dir.string();
}

}  // namespace

// Both directories are settled before a WebKit object exists, so the early returns have nothing to
// release.
[[nodiscard]] std::expected<WebKitWebContext*, std::string> make_web_context(const WebContextOptions& options) {
    auto data = webkit_dir(options.data_dir);
    if (!data) return std::unexpected(data.error());
    auto cache = webkit_dir(options.cache_dir);
    if (!cache) return std::unexpected(cache.error());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);

    const std::string scheme(assets::kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (options.cid_registry) register_cid_scheme(context, *options.cid_registry);

    g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        // Lives as long as the context, which lives as long as the process.
        auto* view_of = new std::function<WebKitWebView*()>(options.automation_view);
        // `view_of` is a heap copy since a session may start long after `options` is gone.
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view_of);
    }
    return context;
}

}  // namespace shell
