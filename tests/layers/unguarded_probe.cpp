// Lock-analysis probe: each access marked "fault" is outside the lock that
// guards it and must be reported; the others hold it and must not be (the
// check's test counts the errors).
#include <condition_variable>

#include "core/thread_safety.h"

namespace probe {

class Counter {
public:
    void write_unlocked() { count_ = 1; }                // fault
    int read_unlocked() const { return count_; }         // fault
    void call_locked_unlocked() { bump_locked(); }       // fault
    void call_locked() {
        core::Lock lock(mutex_);
        bump_locked();
    }
    int wait_then_read() {
        core::Lock lock(mutex_);
        cv_.wait(lock.native(), [this]() QY_REQUIRES(mutex_) { return count_ > 0; });
        return count_;
    }
    int read_after_unlock() {
        core::Lock lock(mutex_);
        lock.unlock();
        return count_;                                   // fault
    }

private:
    void bump_locked() QY_REQUIRES(mutex_) { ++count_; }

    mutable core::Mutex mutex_;
    std::condition_variable cv_;
    int count_ QY_GUARDED_BY(mutex_) = 0;
};

core::SharedMutex g_mutex;
int g_value QY_GUARDED_BY(g_mutex) = 0;

void write_under_read_lock() {
    core::ReadLock lock(g_mutex);
    g_value = 2;                                         // fault
}
int read_under_read_lock() {
    core::ReadLock lock(g_mutex);
    return g_value;
}
void write_under_write_lock() {
    core::WriteLock lock(g_mutex);
    g_value = 3;
}

}  // namespace probe
