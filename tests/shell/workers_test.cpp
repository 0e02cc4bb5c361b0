// Stopping the background workers within a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <semaphore>

#include "shell/workers.h"
#include "support/fake_clock.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class Workers final : public shell::BackgroundWorkers {
public:
    explicit Workers(std::binary_semaphore* release, std::atomic<bool>* destroyed)
        : release_(release), destroyed_(destroyed) {}
    ~Workers() override { destroyed_->store(true); }
    void stop() override {
        if (release_) release_->acquire();
    }

private:
    std::binary_semaphore* release_;
    std::atomic<bool>* destroyed_;
};

TEST(BackgroundWorkers, WorkersThatEndInTimeAreStoppedAndFreed) {
    test::FakeClock clock;
    std::atomic<bool> destroyed{false};
    EXPECT_TRUE(shell::stop_background_workers(std::make_unique<Workers>(nullptr, &destroyed), 5s, clock));
    EXPECT_TRUE(destroyed.load());
}

TEST(BackgroundWorkers, TheWaitEndsAtTheBoundAndTheWorkersAreLeftAlone) {
    test::FakeClock clock;
    // The stopping thread outlives the test: what it touches is static.
    static std::binary_semaphore release{0};
    static std::atomic<bool> destroyed{false};
    std::atomic<bool> returned{false};
    bool result = true;
    std::thread exiting([&] {
        result = shell::stop_background_workers(std::make_unique<Workers>(&release, &destroyed), 5s, clock);
        returned.store(true);
    });
    clock.wait_for_sleepers(1);
    clock.advance(4999ms);
    EXPECT_FALSE(returned.load());
    clock.advance(1ms);
    exiting.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(destroyed.load()) << "still in use by the stopping thread";
    release.release();  // the worker ends later; it is freed then
}

}  // namespace
