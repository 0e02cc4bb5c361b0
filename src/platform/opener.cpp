// The opener's scope checks and the GIO launch.
#include "platform/opener.h"
#include "platform/opener_internal.h"

#include <gio/gio.h>

#include <memory>

#include "core/text.h"

namespace platform::opener {

namespace {

struct UriUnref {
    void operator()(GUri* u) const { g_uri_unref(u); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct Free {
    void operator()(gchar* p) const { g_free(p); }
};

// C0 and C1 controls and DEL (and, for addresses, the blank): none belongs
// in what is handed to another program. Text that is not UTF-8 counts too.
bool has_control(std::string_view s, bool blank_too) {
    return !core::text::is_clean_text(s) || (blank_too && s.find(' ') != std::string_view::npos);
}

std::unexpected<std::string> refused_url() { return std::unexpected(std::string(kRefusedUrlText)); }

[[nodiscard]] std::expected<void, std::string> launch(const char* uri) {
    GError* raw = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &raw);
    std::unique_ptr<GError, ErrorFree> err(raw);
    if (ok) return {};
    return std::unexpected("cannot open: " + std::string(err && err->message ? err->message : "no application"));
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> check_url(std::string_view url) {
    if (has_control(url, true)) return refused_url();
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    if (!web && !url.starts_with("mailto:")) return refused_url();
    const std::string text(url);
    std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) return refused_url();
    // User information in a web address is the classic disguise
    // ("https://bank.example@evil.example/"); a mail address has no
    // authority part at all.
    if (g_uri_get_userinfo(uri.get()) != nullptr) return refused_url();
    const char* host = g_uri_get_host(uri.get());
    if (web && (host == nullptr || *host == '\0')) return refused_url();
    if (!web && host != nullptr) return refused_url();
    return {};
}

[[nodiscard]] std::expected<void, std::string> check_path(const std::filesystem::path& path) {
    if (!path.is_absolute() || has_control(path.native(), false)) return std::unexpected(std::string(kRefusedPathText));
    return {};
}

[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) {
    if (auto ok = check_url(url); !ok) return ok;
    return launch(std::string(url).c_str());
}

[[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    if (auto ok = check_path(path); !ok) return ok;
    std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<gchar, Free> uri(g_file_get_uri(file.get()));
    return launch(uri.get());
}

}  // namespace platform::opener
