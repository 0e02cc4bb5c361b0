// The threads commands run on. Asynchronous commands run as tasks on a
// CommandPool, which grows on demand up to a bound: a task waiting for an
// account's lock or a dialog holds its thread, so further tasks wait for a
// free one in a bounded queue, and beyond that are refused as busy. A queued
// task never holds a lock, so the running ones always get through.
// Blocking work of those tasks (keychain calls, file copies, storage
// maintenance, the sign-in wait) goes to a separate BlockingPool, whose task
// failures come back as values so a command can answer its own text.
// Thread-safety: both pools are safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_safety.h"

namespace commands {

enum class Submitted {
    Accepted,
    Busy,      // every thread is taken and the queue is full: the job is dropped
    Stopping,  // the pool stops: the job is dropped
};

// A growing set of worker threads. Idle threads beyond `keep_idle` end; at
// most `max_threads` run (0: no limit), further jobs queue, at most
// `max_queued` of them (0: no limit). Destruction requests stop, lets every
// queued job run and joins.
class WorkerPool {
public:
    using Job = std::move_only_function<void(std::stop_token)>;

    WorkerPool(std::size_t max_threads, std::size_t keep_idle, std::size_t max_queued = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] Submitted submit(Job job);
    // Requests stop (jobs see it in their token), runs what is queued, joins.
    void stop();
    std::size_t threads() const;

private:
    void work(std::stop_token stop);
    Submitted enqueue(Job& job, std::list<std::jthread>& retired) QY_EXCLUDES(mutex_);
    // Moves the threads that have left work() out of threads_, for joining
    // once the lock is released.
    std::list<std::jthread> take_retired_locked() QY_REQUIRES(mutex_);

    const std::size_t max_threads_;
    const std::size_t keep_idle_;
    const std::size_t max_queued_;
    mutable core::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_ QY_GUARDED_BY(mutex_);
    std::list<std::jthread> threads_ QY_GUARDED_BY(mutex_);
    std::vector<std::thread::id> retired_ QY_GUARDED_BY(mutex_);
    std::size_t idle_ QY_GUARDED_BY(mutex_) = 0;
    bool stopping_ QY_GUARDED_BY(mutex_) = false;
    std::stop_source stop_;
};

// The command pool's bounds: threads, and tasks waiting for one. The
// threads leave room beside every command that may wait for an account's
// lock (account_lock.h) for as many that need no lock.
inline constexpr std::size_t kCommandThreads = 160;
inline constexpr std::size_t kCommandQueue = 512;
// The answer of a command refused for lack of room: the user's own words
// on the page, shown as they stand.
inline constexpr std::string_view kBusyText =
    "処理中の操作が多すぎるため、この操作を受け付けられませんでした。少し待ってからもう一度お試しください。";

// Tasks of the asynchronous commands.
class CommandPool {
public:
    explicit CommandPool(std::size_t max_threads = kCommandThreads, std::size_t max_queued = kCommandQueue)
        : pool_(max_threads, 4, max_queued) {}
    // The task receives the pool's stop token: set while the process ends,
    // so waits for a lock or a dialog can give up.
    [[nodiscard]] Submitted spawn(WorkerPool::Job task) { return pool_.submit(std::move(task)); }
    void stop() { pool_.stop(); }
    std::size_t threads() const { return pool_.threads(); }

private:
    WorkerPool pool_;
};

// Why a blocking task gave no result.
struct TaskFailure {
    std::string text;
    bool operator==(const TaskFailure&) const = default;
};

inline constexpr std::string_view kTaskFailedText = "blocking task failed";        // it threw
inline constexpr std::string_view kTaskCancelledText = "blocking task cancelled";  // the pool stopped first

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 16) : pool_(max_threads, 2) {}

    // Runs f on a pool thread and waits for it. f's own errors stay in its
    // result; the failure is only that the task itself did not complete.
    template <class F>
    auto run(F f) -> std::expected<std::invoke_result_t<F&>, TaskFailure>;

    // Test hook: every later task fails with this text without running
    // (none restores normal service).
    void fail_tasks_for_testing(std::optional<std::string> text);
    void stop() { pool_.stop(); }

private:
    std::optional<std::string> forced_failure() const;

    WorkerPool pool_;
    mutable core::Mutex mutex_;
    std::optional<std::string> fail_ QY_GUARDED_BY(mutex_);
};

template <class F>
auto BlockingPool::run(F f) -> std::expected<std::invoke_result_t<F&>, TaskFailure> {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<R, TaskFailure>;
    if (auto forced = forced_failure()) return std::unexpected(TaskFailure{*forced});
    struct Slot {
        core::Mutex mutex;
        std::condition_variable done_cv;
        bool done QY_GUARDED_BY(mutex) = false;
        std::optional<Out> out QY_GUARDED_BY(mutex);
    };
    Slot slot;
    auto finish = [&slot](Out out) {
        core::Lock lock(slot.mutex);
        slot.out.emplace(std::move(out));
        slot.done = true;
        slot.done_cv.notify_one();
    };
    const Submitted queued = pool_.submit([&f, &finish](std::stop_token) {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                finish(Out{});
            } else {
                finish(Out{f()});
            }
        } catch (...) {
            finish(std::unexpected(TaskFailure{std::string(kTaskFailedText)}));
        }
    });
    if (queued != Submitted::Accepted) return std::unexpected(TaskFailure{std::string(kTaskCancelledText)});
    core::Lock lock(slot.mutex);
    slot.done_cv.wait(lock.native(), [&slot]() QY_REQUIRES(slot.mutex) { return slot.done; });
    return std::move(*slot.out);
}

}  // namespace commands
