// The sign-in's browser operation: opens the authorisation URL with the
// desktop's default handler for web addresses, without waiting for it.
#pragma once

#include <expected>
#include <string>

#include "core/auth/error.h"

namespace core::auth::browser {

// Launches the default handler through GIO (no shell involved); any refusal
// gives BrowserOpen, the system's own error being dropped.
[[nodiscard]] std::expected<void, AuthError> open_system_browser_for_testing(const std::string& url);

}  // namespace core::auth::browser
