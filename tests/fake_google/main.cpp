// Runs the fake Google service (OAuth and the Gmail API) until interrupted
// and prints its address, for trying the application against it by hand or
// from a test in another process. A second line names a control address on
// 127.0.0.1 where such a test reads what the fake saw: GET /requests (the
// Gmail requests, oldest first) and GET /messages (the account's messages
// with their labels and RFC 822 text). --signed-in prints a third line,
// "refresh-token " and a refresh token of the account, as if it had signed
// in before.
// Usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS] [--signed-in]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"

namespace {

void control_routes(httplib::Server& control, test::fake_google::FakeGoogle& google, const std::string& account) {
    control.Get("/requests", [&google](const httplib::Request&, httplib::Response& res) {
        auto out = nlohmann::json::array();
        for (const auto& r : google.gmail().requests())
            out.push_back({{"operation", r.operation},
                           {"method", r.method},
                           {"account", r.account},
                           {"path", core::text::utf8_lossy(r.raw_path)},
                           {"body", core::text::utf8_lossy(r.body)}});
        res.set_content(out.dump(), "application/json");
    });
    control.Get("/messages", [&google, account](const httplib::Request&, httplib::Response& res) {
        auto out = nlohmann::json::array();
        for (const auto& id : google.gmail().message_ids(account))
            out.push_back({{"id", id},
                           {"labels", google.gmail().message_labels(account, id).value_or(std::vector<std::string>{})},
                           {"raw", core::text::utf8_lossy(google.gmail().message_raw(account, id).value_or(""))}});
        res.set_content(out.dump(), "application/json");
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string account = "user@example.com";
    const char* seed = nullptr;
    long generate = 0;
    bool signed_in = false;
    for (int i = 1; i < argc; ++i) {
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fake_google: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (std::strcmp(argv[i], "--account") == 0) account = value();
        else if (std::strcmp(argv[i], "--gmail-seed") == 0) seed = value();
        else if (std::strcmp(argv[i], "--generate") == 0) generate = std::strtol(value(), nullptr, 10);
        else if (std::strcmp(argv[i], "--signed-in") == 0) signed_in = true;
        else {
            std::fprintf(stderr,
                         "usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS] [--signed-in]\n");
            return 2;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

    test::fake_google::FakeGoogle google;
    google.set_signin_account(account);
    if (seed && google.gmail().seed_from_dir(account, seed) == 0)
        std::fprintf(stderr, "fake_google: no .eml files in %s\n", seed);
    if (generate > 0) google.gmail().generate(account, static_cast<std::size_t>(generate), 2);
    // Gmail's batch route on the same host, as the demo's one base address expects.
    test::fake_google::FakeApisHost apis{google};
    google.serve_batch([&apis](const httplib::Request& req, httplib::Response& res) { apis.answer_batch(req, res); });
    if (!google.start()) {
        std::fprintf(stderr, "fake_google: could not start\n");
        return 1;
    }
    httplib::Server control;
    control.set_keep_alive_timeout(1);
    control_routes(control, google, account);
    const int control_port = control.bind_to_any_port("127.0.0.1");
    if (control_port <= 0) {
        std::fprintf(stderr, "fake_google: could not open the control address\n");
        google.stop();
        return 1;
    }
    std::thread control_thread([&control] { control.listen_after_bind(); });
    std::printf("%s\ncontrol http://127.0.0.1:%d\n", google.base_url().c_str(), control_port);
    apis.set_batch_authority(google.base_url().substr(std::string_view("http://").size()));
    if (signed_in) std::printf("refresh-token %s\n", google.issue_refresh_token(account).c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    control.stop();
    control_thread.join();
    google.stop();
    return 0;
}
