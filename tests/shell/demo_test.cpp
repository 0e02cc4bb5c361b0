// The demo build's own parts: its command line (a Google base on this
// machine only) and its browser on the fake consent page, which completes a
// real sign-in through the loopback redirect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <httplib.h>

#include <thread>

#include "core/auth/pkce.h"
#include "fake_google/server.h"
#include "shell/demo.h"

namespace {

namespace demo = shell::demo;

// The list is taken by value, so the program name can go in front without touching the caller's
// table row. The array handed over has no closing null pointer as main's argv has, so parse_args
// has to go by the count.
std::expected<demo::DemoOptions, std::string> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quillory-demo");
    return demo::parse_args(static_cast<int>(args.size()), args.data());
}

TEST(Demo, CommandLineTable) {
    auto ok = parse({"--google-base", "http://127.0.0.1:4567/", "--automation", "--exit-grace-ms", "1500"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->google_base, "http://127.0.0.1:4567");
    EXPECT_TRUE(ok->automation);
    EXPECT_EQ(ok->exit_grace, std::chrono::milliseconds(1500));

    // The name localhost is accepted as well as the numeric address, and options left out keep
    // their defaults: no automation and the application's own exit grace.
    auto plain = parse({"--google-base", "http://localhost:80"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->automation);
    EXPECT_EQ(plain->exit_grace, shell::kExitGrace);

    // Scheme and host both count: a private network address and an ftp address on loopback are
    // refused with the same text as a public host. The last three rows carry a valid base, so
    // their refusal can only come from the second option.
    const std::pair<std::vector<const char*>, std::string> refused[] = {
        {{}, "--google-base is required"},
        {{"--automation"}, "--google-base is required"},
        {{"--google-base"}, "--google-base needs an address"},
        {{"--google-base", "https://www.googleapis.com"}, "--google-base must be an address on this machine"},
        {{"--google-base", "http://10.0.0.1:80"}, "--google-base must be an address on this machine"},
        {{"--google-base", "ftp://127.0.0.1/"}, "--google-base must be an address on this machine"},
        {{"--google-base", "http://127.0.0.1:1", "--exit-grace-ms", "-1"}, "--exit-grace-ms needs a number of milliseconds"},
        {{"--google-base", "http://127.0.0.1:1", "--exit-grace-ms", "soon"}, "--exit-grace-ms needs a number of milliseconds"},
        {{"--google-base", "http://127.0.0.1:1", "--endpoint", "x"}, "unknown argument --endpoint"},
    };
    for (const auto& [args, text] : refused) {
        auto r = parse(args);
        // This has to be an ASSERT: reading error() of a result that holds a value is undefined,
        // so a row that is wrongly accepted must end the test here.
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), text);
    }
}

TEST(Demo, RunOptionsKeepTheDemoApart) {
    auto o = demo::run_options(demo::DemoOptions{"http://127.0.0.1:4567", false, shell::kExitGrace});
    EXPECT_EQ(o.application_id, "app.quillory.Quillory.Demo");
    EXPECT_EQ(o.bases.data.filename(), "quillory-demo");
    EXPECT_EQ(o.autostart_entry, "app.quillory.Quillory.Demo.desktop");
    EXPECT_EQ(o.autostart_name, "Quillory Demo");
    // The default options are checked next to the demo's, because with one shared entry file the
    // demo would replace the application's start at login.
    EXPECT_EQ(shell::RunOptions{}.autostart_entry, "app.quillory.Quillory.desktop");
    EXPECT_EQ(o.init.endpoints.auth_url, "http://127.0.0.1:4567/o/oauth2/v2/auth");
    EXPECT_EQ(o.init.endpoints.gmail_host, "http://127.0.0.1:4567");
    // The demo answers environment lookups itself: one client id name gives the fake id, the other
    // gives nothing.
    EXPECT_EQ(o.init.env("LARKSPUR_CLIENT_ID"), std::string(demo::kFakeClientId));
    EXPECT_EQ(o.init.env("GOOGLE_CLIENT_ID"), std::nullopt);
    EXPECT_FALSE(o.automation);
    EXPECT_FALSE(o.on_view) << "no test hooks without --automation";
}

TEST(Demo, ConsentSignsInThroughTheLoopbackRedirect) {
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    google.set_signin_account("demo@example.com");
    auto http = core::http::Client::create();
    ASSERT_TRUE(http);
    // Both are declared outside the opener because the thread outlives that call. The thread
    // writes the failure text, and it is read only after the join below.
    std::thread browser;
    std::string failure;
    // The sign-in runs on this thread while the consent page is fetched on another, and both use
    // the same HTTP client. The tokens come back only once the redirect has been received.
    auto tokens = core::auth::login(google.auth_config(), **http,
                                    [&](const std::string& url) -> std::expected<void, core::auth::AuthError> {
                                        // Like the demo's opener: the page loads while the sign-in waits.
                                        browser = std::thread([&, url] {
                                            // The url was captured by value: the opener's
                                            // parameter is a reference that may be gone by the
                                            // time this thread reads it.
                                            auto done = demo::consent(**http, url);
                                            if (!done) failure = done.error();
                                        });
                                        // Success only says that the browser was started. A
                                        // consent failure cannot be returned from here, so it
                                        // travels in the failure text instead.
                                        return {};
                                    });
    // A login that fails before it calls the opener leaves no thread, and joining an empty
    // std::thread throws.
    if (browser.joinable()) browser.join();
    ASSERT_TRUE(tokens) << tokens.error().text() << " " << failure;
    EXPECT_EQ(tokens->email, "demo@example.com");
    EXPECT_FALSE(tokens->refresh_token.empty());
}

// Both pages come from a real local server, so consent gets past the first request and is judged
// on the answer alone: one redirects to a foreign host, the other does not redirect at all.
TEST(Demo, ConsentFollowsOnlyARedirectToThisMachine) {
    httplib::Server server;
    server.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://evil.example/callback?code=x");
    });
    server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>hi</p>", "text/html"); });
    // One second is enough here; a longer keep-alive would let an idle client connection hold up
    // the join at the end.
    server.set_keep_alive_timeout(1);
    // The port is chosen by the system and known before the serving thread starts, so the
    // addresses below can be built from it. A failed bind gives no positive number.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    auto http = core::http::Client::create();
    ASSERT_TRUE(http);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::pair<std::string, std::string> cases[] = {
        {base + "/elsewhere", "consent redirect leaves this machine"},
        {base + "/page", "consent page answered 200 without a redirect"},
    };
    for (const auto& [url, text] : cases) {
        auto r = demo::consent(**http, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text);
    }
    // The order matters: listen_after_bind returns only after stop, so a join placed first would
    // wait forever.
    server.stop();
    serving.join();
}

}  // namespace
