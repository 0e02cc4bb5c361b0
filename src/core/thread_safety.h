// Lock annotations that clang's -Wthread-safety checks (they expand to
// nothing under GCC), and the thin mutex and lock types that carry them:
// libstdc++'s std::mutex and std::lock_guard are not annotated, so shared
// state is guarded by a core::Mutex and locked with a core::Lock.
//   core::Mutex mutex_;
//   int count_ QY_GUARDED_BY(mutex_);
//   void bump_locked() QY_REQUIRES(mutex_);
// A predicate handed to a condition variable is a function of its own to the
// analysis: mark the lambda QY_REQUIRES(mutex_) too.
// Thread-safety: Mutex and SharedMutex are what they wrap; a lock belongs to
// the thread that made it.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QY_THREAD_ATTR(x) __attribute__((x))
#else
#define QY_THREAD_ATTR(x)
#endif

#define QY_CAPABILITY(name) QY_THREAD_ATTR(capability(name))
#define QY_SCOPED_CAPABILITY QY_THREAD_ATTR(scoped_lockable)
#define QY_GUARDED_BY(m) QY_THREAD_ATTR(guarded_by(m))
#define QY_PT_GUARDED_BY(m) QY_THREAD_ATTR(pt_guarded_by(m))
#define QY_REQUIRES(...) QY_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define QY_REQUIRES_SHARED(...) QY_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define QY_ACQUIRE(...) QY_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define QY_ACQUIRE_SHARED(...) QY_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define QY_RELEASE(...) QY_THREAD_ATTR(release_capability(__VA_ARGS__))
#define QY_RELEASE_SHARED(...) QY_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define QY_RELEASE_GENERIC(...) QY_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define QY_TRY_ACQUIRE(...) QY_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define QY_EXCLUDES(...) QY_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define QY_RETURN_CAPABILITY(m) QY_THREAD_ATTR(lock_returned(m))
#define QY_NO_THREAD_SAFETY_ANALYSIS QY_THREAD_ATTR(no_thread_safety_analysis)

namespace core {

class QY_CAPABILITY("mutex") Mutex {
public:
    void lock() QY_ACQUIRE() { m_.lock(); }
    void unlock() QY_RELEASE() { m_.unlock(); }
    bool try_lock() QY_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For std::condition_variable, through Lock::native().
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class QY_CAPABILITY("mutex") SharedMutex {
public:
    void lock() QY_ACQUIRE() { m_.lock(); }
    void unlock() QY_RELEASE() { m_.unlock(); }
    void lock_shared() QY_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() QY_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be unlocked and
// locked again inside the scope, and waits on a condition variable through
// native() (the wait's own unlocking is invisible to the analysis, which is
// what it should see).
class QY_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) QY_ACQUIRE(m) : lock_(m.native()) {}
    ~Lock() QY_RELEASE() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() QY_ACQUIRE() { lock_.lock(); }
    void unlock() QY_RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex for writing for its scope.
class QY_SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(SharedMutex& m) QY_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriteLock() QY_RELEASE() { m_.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    SharedMutex& m_;
};

// Holds a SharedMutex for reading for its scope.
class QY_SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(SharedMutex& m) QY_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReadLock() QY_RELEASE() { m_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace core
