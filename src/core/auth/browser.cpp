// Default-browser launch through GIO.
#include "core/auth/browser.h"

#include <gio/gio.h>

#include "logging/logging.h"

namespace core::auth::browser {

// Hands a URL to the desktop's default handler and reports only whether the launch was accepted.
constexpr std::string_view kLogTarget = "larkspur_lib::core::auth::browser";

[[nodiscard]] std::expected<void, AuthError> open_system_browser_for_testing(const std::string& url) {
    LOG_INFO("opening system browser for google oauth");
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    // GLib allocates the error and leaves it to the caller, so it is freed before either return.
    if (error) g_error_free(error);
    if (!ok) return std::unexpected(AuthError::browser_open());
    return {};
}

}  // namespace core::auth::browser
