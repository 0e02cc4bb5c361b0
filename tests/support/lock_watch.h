// Counts the writer-lock requests SQLite is refused while a LockWatch lives: a test
// knows another connection is really waiting on a lock (its busy handler
// retrying) before it lets the holder go. Connections opened while it lives
// go through a thin VFS over the default one; nothing else changes.
#pragma once

#include <condition_variable>
#include <mutex>

struct sqlite3_vfs;

namespace test {

class LockWatch {
public:
    LockWatch();
    ~LockWatch();
    LockWatch(const LockWatch&) = delete;
    LockWatch& operator=(const LockWatch&) = delete;

    // Blocks (really) until at least n lock requests have been refused;
    // false if that never happens (a safety net of a minute).
    [[nodiscard]] bool wait_for_refusals(int n) const;
    int refusals() const;

    // Called by the VFS.
    void refused();

private:
    sqlite3_vfs* real_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int refusals_ = 0;
};

}  // namespace test
