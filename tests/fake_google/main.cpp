// Runs the fake Google service (OAuth and the Gmail API) until interrupted
// and prints its address, for trying the application against it by hand.
// Usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_google/server.h"

int main(int argc, char** argv) {
    std::string account = "user@example.com";
    const char* seed = nullptr;
    long generate = 0;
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
        else {
            std::fprintf(stderr, "usage: fake_google [--account EMAIL] [--gmail-seed DIR] [--generate THREADS]\n");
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
    if (!google.start()) {
        std::fprintf(stderr, "fake_google: could not start\n");
        return 1;
    }
    std::printf("%s\n", google.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    google.stop();
    return 0;
}
