// Runs the fake Google service until interrupted and prints its address, for
// trying the client against it by hand.
#include <csignal>
#include <cstdio>

#include "fake_google/server.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

    test::fake_google::FakeGoogle google;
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
