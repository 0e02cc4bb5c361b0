// The demo build (quillory-demo): the application against the fake Google
// service on this machine, for trying it out and for the WebDriver tests.
// It alone takes a Google base address (loopback only) and the automation
// switch; it keeps its own directories ("<XDG base>/quillory-demo/…") and
// its own keyring service, and it plays the user's browser on the fake's
// consent page itself. Nothing here is part of the real application.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "shell/app.h"

namespace shell::demo {

inline constexpr std::string_view kApplicationId = "app.quillory.Quillory.Demo";
inline constexpr std::string_view kKeyringService = "quillorydesk-demo.oauth";
inline constexpr std::string_view kDirName = "quillory-demo";
// The fake service's own OAuth client (tests/fake_google).
inline constexpr std::string_view kFakeClientId = "1234-fake.apps.googleusercontent.com";
inline constexpr std::string_view kFakeClientSecret = "GOCSPX-fake-secret";

struct DemoOptions {
    std::string google_base;  // "http://127.0.0.1:<port>"
    bool automation = false;
    std::chrono::milliseconds exit_grace = kExitGrace;
};

inline constexpr std::string_view kUsage =
    "usage: quillory-demo --google-base http://127.0.0.1:PORT [--automation] [--exit-grace-ms N]";

// The command line; the text of what is wrong with it.
[[nodiscard]] std::expected<DemoOptions, std::string> parse_args(int argc, const char* const* argv);

// What a consenting user's browser does with the authorisation address: it
// loads it, and follows the fake's redirect to the loopback callback, which
// must be on this machine.
[[nodiscard]] std::expected<void, std::string> consent(core::http::Client& http, std::string_view url);

// The shell's options for the demo.
RunOptions run_options(const DemoOptions& options);

}  // namespace shell::demo
