// One signed-in account against the fake Google service (OAuth, Gmail and
// the batch host) with a migrated store in a temporary directory, for the
// synchronisation tests. The clock advances by itself whenever a back-off or
// the rate limiter waits, so retries and pacing take no real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/store_db.h"
#include "core/sync/initial.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace sync_test {

using namespace std::chrono_literals;
using core::store::testing::must;
using test::fake_google::GmailFault;
using test::fake_google::GmailRequest;

inline constexpr std::string_view kAccount = "user@example.com";

class SyncFixture : public ::testing::Test {
protected:
    // Before the clock goes, the fake stops reading it.
    ~SyncFixture() override { gmail.set_clock(nullptr); }

    void SetUp() override {
        clock.set_auto_advance(true);
        gmail.set_clock(&clock);  // Gmail's per-user minute on the clients' clock
        ASSERT_TRUE(google.start());
        ASSERT_TRUE(apis.start());
        auto p = core::store::open_pool(dir / "mail.db");
        ASSERT_TRUE(p) << p.error().text();
        pool.emplace(std::move(*p));
        session = make_session();
    }
    // Every request the steps made is one Gmail itself would accept (a 404
    // for a thread that vanished is an answer, not a refusal).
    void TearDown() override {
        for (const auto& r : gmail.refusals())
            if (r.status != 404) ADD_FAILURE() << "Gmail would refuse " << r.method << " " << r.raw_path << ": " << r.refusal;
    }

    // A session of the account; its limiter keeps its cool-down in memory.
    std::shared_ptr<core::auth::AccountSession> make_session() {
        return std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
            std::string(kAccount), google.issue_refresh_token(std::string(kAccount)), http, google.auth_config(),
            clock));
    }

    core::gmail::client::GmailClient client(std::shared_ptr<core::auth::AccountSession> s = nullptr) const {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.batch_host = apis.base_url();
        return core::gmail::client::GmailClient(http, s ? s : session, o);
    }

    // --- the mailbox on the fake ---
    // `n` one-message threads with the labels (newest last); their ids.
    std::vector<std::string> add_threads(std::size_t n, const std::vector<std::string>& labels = {"INBOX", "UNREAD"}) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string k = std::to_string(serial_++);
            ids.push_back(gmail.add_message(std::string(kAccount),
                                            "From: Sender " + k + " <s" + k + "@example.org>\r\nTo: " +
                                                std::string(kAccount) + "\r\nSubject: Thread " + k +
                                                "\r\nMessage-ID: <t" + k +
                                                "@example.org>\r\nContent-Type: text/plain\r\n\r\nBody " + k + "\r\n",
                                            labels));
        }
        return ids;
    }

    // Thread ids of the account's requests of one operation, in order.
    std::vector<std::string> fetched(std::string_view operation = "threads.get") const {
        std::vector<std::string> ids;
        for (const auto& r : gmail.requests())
            if (r.operation == operation) ids.push_back(r.segments.size() > 1 ? r.segments[1] : "");
        return ids;
    }
    std::size_t times_fetched(const std::string& thread) const {
        const auto all = fetched();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), thread));
    }
    std::size_t gmail_requests() const { return gmail.requests().size(); }

    // --- the store ---
    core::store::PooledConnection conn() const { return must(pool->get()); }
    std::int64_t scalar(std::string_view sql) const {
        auto c = conn();
        auto st = must(c->prepare(sql));
        must(st.bind(1, kAccount));
        if (!must(st.step())) return -1;
        return st.int_or(0, -1);
    }
    // Sorted lines of the first column of a query whose ?1 is the account.
    std::vector<std::string> column(std::string_view sql) const {
        auto c = conn();
        auto st = must(c->prepare(sql));
        must(st.bind(1, kAccount));
        std::vector<std::string> out;
        while (must(st.step())) out.push_back(st.text_or(0, "<null>"));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> stored_threads() const { return column("SELECT id FROM threads WHERE account_id = ?1"); }
    std::vector<std::string> threads_labelled(std::string_view label) const {
        return column("SELECT thread_id FROM thread_labels WHERE account_id = ?1 AND label_id = '" + std::string(label) +
                      "'");
    }
    // "scope|thread|attempts", sorted.
    std::vector<std::string> retry_rows() const {
        return column(
            "SELECT scope || '|' || thread_id || '|' || attempts FROM sync_retry_threads WHERE account_id = ?1");
    }
    std::optional<std::string> cursor(std::string_view label) const {
        auto c = conn();
        return must(core::store::get_kv(*c, core::sync::initial::cursor_key(kAccount, label)));
    }
    std::optional<std::int64_t> history_id() const {
        auto c = conn();
        return must(core::store::accounts::history_id(*c, kAccount));
    }
    void add_account() const {
        auto c = conn();
        ASSERT_TRUE(core::store::accounts::upsert_account(*c, kAccount));
    }

    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    test::TempDir dir;  // first: built before and removed after the pool
    test::fake_google::FakeGoogle google;
    test::fake_google::FakeGmail& gmail = google.gmail();
    test::fake_google::FakeApisHost apis{google};
    std::shared_ptr<core::http::Client> http =
        core::http::Client::create(core::http::ClientOptions{.timeout = 90s, .connect_timeout = 90s}).value();
    mutable test::FakeClock clock;
    std::optional<core::store::ConnectionPool> pool;
    std::shared_ptr<core::auth::AccountSession> session;

private:
    std::size_t serial_ = 0;
};

}  // namespace sync_test
