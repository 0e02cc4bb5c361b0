/*
 * Plays the browser in a sign-in. The callback from opener records the URL and starts a thread, on
 * which browse loads the page, requests the detours and then the redirect's target. The callback
 * holds this, so the object must outlive it. callback_status is written on that thread and stays 0
 * if no answer arrives.
 */
#include "support/test_browser.h"

#include <chrono>
#include <memory>

#include "core/http/client.h"
#include "core/http/url.h"

namespace test {

core::auth::BrowserOpener TestBrowser::opener() {
    return [this](const std::string& url) -> std::expected<void, core::auth::AuthError> {
        opened = url;
        if (fail) return std::unexpected(core::auth::AuthError::browser_open());
        thread_ = std::jthread([this, url] { browse(url); });
        return {};
    };
}

TestBrowser::~TestBrowser() {
    if (thread_.joinable()) thread_.join();
}

void TestBrowser::browse(std::string url) {
    using namespace std::chrono_literals;
    auto http = core::http::Client::create(core::http::ClientOptions{.timeout = 90s, .connect_timeout = 90s}).value();
    auto page = http->send({.url = url});
    if (!page || page->status() != 302 || !follow) return;
    std::string location(page->header("Location").value_or(""));
    auto parsed = core::http::Url::parse(location);
    if (!parsed) return;
    // Cut before the slash, so detours need their own leading slash.
    std::string origin = location.substr(0, location.find("/callback"));
    for (const auto& d : detours) (void)http->send({.url = origin + d});
    before_callback(origin);
    tamper(location);
    auto cb = http->send({.url = location});
    if (cb) callback_status = cb->status();
}

}  // namespace test
