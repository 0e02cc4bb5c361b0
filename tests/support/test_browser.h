// A stand-in for the user's browser during sign-in: it loads the
// authorisation page on its own thread and follows its redirect to the
// loopback receiver, the way a browser does after the user consents.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/pkce.h"

namespace test {

class TestBrowser {
public:
    std::vector<std::string> detours;  // loopback paths requested first
    // Run with the receiver's origin just before the redirect is followed.
    std::function<void(const std::string& origin)> before_callback = [](const std::string&) {};
    std::function<void(std::string&)> tamper = [](std::string&) {};
    bool follow = true;
    bool fail = false;
    std::string opened;
    int callback_status = 0;

    core::auth::BrowserOpener opener();
    ~TestBrowser();

private:
    void browse(std::string url);
    std::jthread thread_;
};

}  // namespace test
