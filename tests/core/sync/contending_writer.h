// A second writer for the no-lock-error tests: on its own connection it runs
// write transactions shaped like the synchronisations (the server's records
// of some threads, then the rebase of the open rows over them) and like the
// outbox (the due scan and a bookkeeping write), two of each in turn, one
// per step. The caller and the writer start each step together, so every
// step contends for the write lock. (SQLite's busy wait is not fair: two
// loops that each take the lock again the moment they commit would starve
// each other, which the real outbox and synchronisations, waiting on Gmail
// between their transactions, never do.)
#pragma once

#include <atomic>
#include <barrier>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/records/types.h"
#include "core/result.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/store/thread_metadata.h"
#include "core/sync/queue_ops.h"

namespace core::sync::queue::testing {

class ContendingWriter {
public:
    // `steps` transactions on `conn` (which must outlive the writer).
    ContendingWriter(core::store::Connection& conn, std::string account,
                     std::vector<core::records::types::Thread> server, int steps, std::int64_t now_ms)
        : conn_(conn), account_(std::move(account)), server_(std::move(server)), now_ms_(now_ms),
          thread_([this, steps] { run(steps); }) {}

    ~ContendingWriter() { join(); }

    // The caller's side of one step: returns once both sides may begin it.
    void step() { step_.arrive_and_wait(); }
    // The caller is done: the writer runs its remaining steps alone.
    void join() {
        if (!thread_.joinable()) return;
        step_.arrive_and_drop();
        thread_.join();
    }

    bool failed() const { return failed_; }
    // After join(): the first failure's text (empty when none) and the
    // number of transactions committed.
    const std::string& failure() const { return failure_; }
    int rounds() const { return rounds_; }

private:
    core::store::Result<void> outbox() {
        auto tx = QY_TRY(core::store::Transaction::immediate(conn_));
        (void)QY_TRY(core::store::queue::list_due(conn_, now_ms_));
        QY_TRY_VOID(core::store::set_kv(conn_, "test:outbox-tick", std::to_string(rounds_)));
        return tx.commit();
    }
    core::store::Result<void> sync() {
        auto tx = QY_TRY(core::store::Transaction::immediate(conn_));
        for (const auto& t : server_)
            QY_TRY_VOID(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, account_, t));
        QY_TRY_VOID(rebase_open_operations(tx, account_, std::span<const core::records::types::Thread>(server_)));
        return tx.commit();
    }
    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step_.arrive_and_wait();
            if (auto r = (i / 2) % 2 ? outbox() : sync(); !r) {
                failure_ = r.error().text();  // written before failed_ is set
                failed_ = true;
                break;
            }
            ++rounds_;
        }
        step_.arrive_and_drop();
    }

    core::store::Connection& conn_;
    const std::string account_;
    const std::vector<core::records::types::Thread> server_;
    const std::int64_t now_ms_;
    std::barrier<> step_{2};
    std::atomic<bool> failed_{false};
    std::string failure_;
    int rounds_ = 0;
    std::jthread thread_;  // last: started once everything above exists
};

}  // namespace core::sync::queue::testing
