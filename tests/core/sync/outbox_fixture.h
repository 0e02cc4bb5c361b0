// The outbox against the fake Gmail: a migrated store in a temporary
// directory, signed-in sessions over the fake's OAuth, a fake clock that
// carries every back-off and pacing wait at once, the cycle's `now` taken
// from that clock, a factory and a recording failure callback, and small
// builders for queued operations and Gmail threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime/build.h"
#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/store/store_db.h"
#include "core/records/queue.h"
#include "core/sync/queue_ops.h"
#include "core/sync/scheduler.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"

namespace outbox_test {

namespace sch = core::sync::scheduler;
namespace sq = core::store::queue;
namespace q = core::sync::queue;
using core::store::testing::must;
using test::fake_google::GmailFault;

inline constexpr const char* kAccount = "me@example.com";

struct Failure {
    std::string account;
    std::int64_t op_id;
    std::string error;
    bool operator==(const Failure&) const = default;
};

// A mail with this Message-ID header (angle brackets included in `mid`).
inline std::string raw_mail(const std::string& mid, const std::string& subject = "Hello") {
    return core::mime::build::base64url("From: me@example.com\r\nTo: you@example.org\r\nSubject: " + subject +
                                        "\r\nMessage-ID: " + mid +
                                        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi there.\r\n");
}

inline q::Op send_op(const std::string& mid, std::optional<std::string> draft = std::nullopt,
                     std::vector<std::string> threads = {}) {
    return q::Op{q::SendMail{std::move(threads), raw_mail(mid), std::move(draft), mid}};
}
inline q::Op modify_op(std::vector<std::string> threads, std::vector<std::string> add,
                       std::vector<std::string> remove) {
    return q::Op{q::ModifyThread{std::move(threads), std::move(add), std::move(remove)}};
}

class OutboxFixture : public ::testing::Test {
protected:
    // Before the clock goes, the fake stops reading it.
    ~OutboxFixture() override { gmail.set_clock(nullptr); }

    void SetUp() override {
        ASSERT_TRUE(google.start());
        clock.set_auto_advance(true);
        gmail.set_clock(&clock);  // Gmail's per-user minute on the clients' clock
        sign_in(kAccount);
        ASSERT_TRUE(db.conn().execute("INSERT INTO accounts (id, is_active) VALUES (?1, 1)", kAccount));
    }

    void sign_in(const std::string& account) {
        sessions[account] = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
            account, google.issue_refresh_token(account), http, google.auth_config(), clock));
    }

    core::gmail::client::ClientOptions client_options() const {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        return o;
    }

    // Clients over `over` (this fixture's HTTP client when null) at `host`
    // (the fake when empty).
    sch::SessionFactory factory(std::shared_ptr<core::http::Client> over = nullptr, std::string host = {}) {
        auto o = client_options();
        if (!host.empty()) o.gmail_host = host;
        return sch::make_session_factory(
            [this](std::string_view account)
                -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
                auto it = sessions.find(std::string(account));
                if (it == sessions.end()) return std::unexpected(core::auth::AuthError::not_signed_in(std::string(account)));
                return it->second;
            },
            over ? over : http, o);
    }

    sch::OnFailed recorder() {
        return [this](std::string_view account, std::int64_t id, std::string_view error) {
            std::lock_guard lock(failures_mutex);
            failures.push_back({std::string(account), id, std::string(error)});
        };
    }

    std::int64_t now() const { return clock.now_ms(); }

    sch::DrainResult cycle(const sch::SessionFactory& f) {
        return sch::drain_due(db.pool(), locks, now(), f, recorder());
    }
    sch::DrainResult cycle() { return cycle(factory()); }
    // A cycle that must not fail.
    sch::DrainReport run() {
        auto r = cycle();
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? *r : r.error().before;
    }

    // Runs cycles, each at the row's next due time, while it stays in
    // `state` (at most `bound` of them).
    void run_while(std::int64_t id, std::string_view state, int bound) {
        for (int i = 0; i < bound && row(id).dispatch_state == state; ++i) {
            const auto due = row(id).next_attempt_at;
            if (due > now()) clock.advance(std::chrono::milliseconds(due - now()));
            run();
        }
    }

    std::int64_t enqueue(const q::Op& op, bool undoable = false, const char* account = kAccount) {
        return must(q::enqueue(db.conn(), account, op, undoable, now())).op_id;
    }

    sq::QueueRow row(std::int64_t id) {
        auto r = must(sq::get(db.conn(), id));
        if (!r) {
            ADD_FAILURE() << "no queue row " << id;
            return {};
        }
        return *r;
    }
    bool exists(std::int64_t id) { return must(sq::get(db.conn(), id)).has_value(); }
    void set(std::int64_t id, const std::string& assignments) {
        ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET " + assignments + " WHERE id = ?1", id));
    }

    // A thread of one message in the fake; returns its id.
    std::string gmail_thread(const std::string& subject = "Thread", std::vector<std::string> labels = {"INBOX"}) {
        const std::string mail = "From: a@example.org\r\nTo: " + std::string(kAccount) + "\r\nSubject: " + subject +
                                 "\r\nMessage-ID: <" + subject + "-" + std::to_string(++serial) +
                                 "@example.org>\r\n\r\nBody.\r\n";
        // A message that replies to nothing starts a thread of its own id.
        return gmail.add_message(kAccount, mail, std::move(labels));
    }

    // A local draft row, with a Gmail copy when `remote`.
    std::optional<std::string> local_draft(const std::string& local_id, bool remote) {
        std::optional<std::string> remote_id;
        if (remote) {
            core::gmail::client::GmailClient c(http, sessions.at(kAccount), client_options());
            auto id = c.create_draft(raw_mail("<draft-" + local_id + "@quillory.invalid>"), std::nullopt);
            EXPECT_TRUE(id) << (id ? "" : id.error().text());
            if (id) remote_id = *id;
        }
        core::store::drafts::DraftRow d;
        d.local_id = local_id;
        d.remote_draft_id = remote_id;
        d.mode = "new";
        d.to_json = "[]";
        d.cc_json = "[]";
        d.bcc_json = "[]";
        d.attachments_json = "[]";
        EXPECT_TRUE(core::store::drafts::upsert(db.conn(), kAccount, d));
        return remote_id;
    }
    bool draft_stored(const std::string& local_id) {
        return must(core::store::drafts::get(db.conn(), kAccount, local_id)).has_value();
    }

    // Requests of one Gmail operation, with the id segment they name (or "").
    std::vector<std::string> requested(std::string_view operation) const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests())
            if (r.operation == operation) out.push_back(r.segments.size() > 1 ? r.segments[1] : "");
        return out;
    }

    test::fake_google::FakeGoogle google;
    test::fake_google::FakeGmail& gmail = google.gmail();
    std::shared_ptr<core::http::Client> http = core::http::Client::create().value();
    test::FakeClock clock;
    std::map<std::string, std::shared_ptr<const core::auth::AccountSession>> sessions;
    core::store::testing::StoreDb db;
    core::sync::coordinator::AccountSyncCoordinator locks;
    std::mutex failures_mutex;
    std::vector<Failure> failures;

private:
    int serial = 0;
};

}  // namespace outbox_test
