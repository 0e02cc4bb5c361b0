// The growing worker pool behind both command pools.
#include "commands/pools.h"

#include <algorithm>

namespace commands {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t keep_idle, std::size_t max_queued)
    : max_threads_(max_threads), keep_idle_(keep_idle), max_queued_(max_queued) {}

WorkerPool::~WorkerPool() { stop(); }

Submitted WorkerPool::submit(Job job) {
    // Retired threads are joined after the lock is released: a thread still
    // ending (its thread-local destructors) must not hold up the pool.
    std::list<std::jthread> retired;
    const Submitted answer = enqueue(job, retired);
    for (auto& t : retired) t.join();
    return answer;
}

Submitted WorkerPool::enqueue(Job& job, std::list<std::jthread>& retired) {
    core::Lock lock(mutex_);
    if (stopping_) return Submitted::Stopping;
    retired = take_retired_locked();
    const bool can_grow = max_threads_ == 0 || threads_.size() < max_threads_;
    // Jobs no idle thread will take.
    const std::size_t waiting = jobs_.size() > idle_ ? jobs_.size() - idle_ : 0;
    if (!can_grow && max_queued_ != 0 && waiting >= max_queued_)
        return Submitted::Busy;  // the caller drops the job, and what it captured, outside the lock
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && can_grow) {
        threads_.emplace_back([this](std::stop_token) { work(stop_.get_token()); });
    } else {
        wake_.notify_one();
    }
    return Submitted::Accepted;
}

void WorkerPool::work(std::stop_token stop) {
    core::Lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock.native(), [this]() QY_REQUIRES(mutex_) { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;  // stopping and nothing left
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(stop);
        job = nullptr;  // whatever it captured goes before the thread waits again
        lock.lock();
        if (!stopping_ && jobs_.empty() && idle_ >= keep_idle_) {
            retired_.push_back(std::this_thread::get_id());
            return;
        }
    }
}

std::list<std::jthread> WorkerPool::take_retired_locked() {
    std::list<std::jthread> out;
    for (auto id : retired_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::jthread& t) { return t.get_id() == id; });
        if (it != threads_.end()) out.splice(out.end(), threads_, it);  // it has returned from work() or is about to
    }
    retired_.clear();
    return out;
}

void WorkerPool::stop() {
    std::list<std::jthread> threads;
    {
        core::Lock lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            stop_.request_stop();
        }
        wake_.notify_all();
        threads.swap(threads_);
        retired_.clear();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::size_t WorkerPool::threads() const {
    core::Lock lock(mutex_);
    return threads_.size() - retired_.size();
}

void BlockingPool::fail_tasks_for_testing(std::optional<std::string> text) {
    core::Lock lock(mutex_);
    fail_ = std::move(text);
}

std::optional<std::string> BlockingPool::forced_failure() const {
    core::Lock lock(mutex_);
    return fail_;
}

}  // namespace commands
