// Kill and restart: the outbox runs in a process of its own (outbox_driver)
// on a store of this test, against the fake Gmail hosted here, and is killed
// with SIGKILL while a send is on its way to Gmail (before or after Gmail
// applied it) or at a random moment, started again, and at last left to
// settle. Whatever the moment of each kill, Gmail holds at most one copy of
// every mail, and each send ends reconciled with its one copy or unknown
// with none.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/http/client.h"
#include "core/mime/build.h"
#include "core/store/drafts.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/sync/queue_ops.h"
#include "fake_google/server.h"
#include "support/raw_message.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace q = core::sync::queue;
using test::fake_google::GmailFault;

constexpr const char* kAccount = "me@example.com";
constexpr int kSends = 24;
constexpr int kLabelOps = 6;

enum class Kill {
    BeforeApplyNotApplied,  // killed while the send is on its way; Gmail never gets it
    BeforeApply,            // killed while the send is on its way; Gmail applies it anyway
    AfterApply,             // killed once Gmail has the mail, before the answer
    AtRandom,               // killed after a random delay
};

// The driver of the current round, killed at most once. A hook of an
// earlier round that runs late never touches a later driver.
class Victim {
public:
    void start(int round, pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            round_ = round;
            pid_ = pid;
            armed_ = true;
        }
        cv_.notify_all();
    }
    // Waits until the round's driver is known, then kills it unless it was
    // killed already or the round is over.
    bool kill_once(int round) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return round_ >= round; });
        if (round_ != round || !armed_) return false;
        armed_ = false;
        ::kill(pid_, SIGKILL);
        return true;
    }
    // After the driver was reaped.
    void finish() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int round_ = 0;
    pid_t pid_ = 0;
    bool armed_ = false;
};

std::string raw_mail(const std::string& mid) {
    return core::mime::build::base64url(
        "From: me@example.com\r\nTo: you@example.org\r\nSubject: Restart\r\n"
        "Message-ID: " +
        mid + "\r\n\r\nBody.\r\n");
}

class OutboxRestart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(google.start());
        auto p = core::store::open_pool(dir / "mail.db");
        ASSERT_TRUE(p) << p.error().text();
        pool.emplace(std::move(*p));
        refresh_token = google.issue_refresh_token(kAccount);
    }

    pid_t spawn(int epoch) {
        const auto config = google.auth_config();
        std::vector<std::string> args = {
            QUILLORY_OUTBOX_DRIVER, (dir / "mail.db").string(), google.base_url(),    config.token_url,
            config.userinfo_url,    config.client_id,           config.client_secret, kAccount,
            refresh_token,          std::to_string(epoch)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // Waits for the driver; its wait status.
    static int reap(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    core::store::Connection& conn() {
        if (!held) held.emplace(pool->get().value());
        return **held;
    }

    test::TempDir dir;
    test::fake_google::FakeGoogle google;
    test::fake_google::FakeGmail& gmail = google.gmail();
    std::optional<core::store::ConnectionPool> pool;
    std::optional<core::store::PooledConnection> held;
    std::string refresh_token;
};

TEST_F(OutboxRestart, KilledAtAnyMomentEverySendReachesGmailAtMostOnce) {
    ASSERT_TRUE(conn().execute("INSERT INTO accounts (id, is_active) VALUES (?1, 1)", kAccount));
    const std::int64_t t0 = core::system_clock().now_ms();

    // Sends, every other one from a draft with a Gmail copy; then a few
    // label operations, which recovery retries safely.
    auto http = core::http::Client::create().value();
    auto session = std::make_shared<core::auth::AccountSession>(
        core::auth::AccountSession::from_refresh_token(kAccount, refresh_token, http, google.auth_config()));
    core::gmail::client::ClientOptions options;
    options.gmail_host = google.base_url();
    core::gmail::client::GmailClient client(http, session, options);

    std::map<std::int64_t, std::string> message_id;  // send row -> Message-ID
    std::map<std::int64_t, std::optional<std::string>> draft_of;
    for (int i = 0; i < kSends; ++i) {
        const std::string mid = "<restart-" + std::to_string(i) + "@quillory.invalid>";
        std::optional<std::string> draft;
        if (i % 2 == 0) {
            draft = "d" + std::to_string(i);
            auto remote = client.create_draft(raw_mail("<draft-" + *draft + "@quillory.invalid>"), std::nullopt);
            ASSERT_TRUE(remote) << remote.error().text();
            core::store::drafts::DraftRow row;
            row.local_id = *draft;
            row.remote_draft_id = *remote;
            row.mode = "new";
            row.dirty = false;
            ASSERT_TRUE(core::store::drafts::upsert(conn(), kAccount, row));
        }
        auto r = q::enqueue(conn(), kAccount, q::Op{q::SendMail{{}, raw_mail(mid), draft, mid}}, false, t0);
        ASSERT_TRUE(r) << r.error().text();
        message_id[r->op_id] = mid;
        draft_of[r->op_id] = draft;
    }
    std::vector<std::string> labelled;
    for (int i = 0; i < kLabelOps; ++i) {
        labelled.push_back(gmail.add_message(kAccount, "From: a@example.org\r\nSubject: L" + std::to_string(i) +
                                                           "\r\nMessage-ID: <l" + std::to_string(i) +
                                                           "@example.org>\r\n\r\nx\r\n"));
        ASSERT_TRUE(
            q::enqueue(conn(), kAccount, q::Op{q::ModifyThread{{labelled.back()}, {"STARRED"}, {}}}, false, t0));
    }
    held.reset();  // the driver has the store to itself while it runs

    Victim victim;
    std::mt19937 random(20240521);
    const Kill plan[] = {Kill::BeforeApplyNotApplied,
                         Kill::AfterApply,
                         Kill::BeforeApply,
                         Kill::AtRandom,
                         Kill::AfterApply,
                         Kill::BeforeApplyNotApplied,
                         Kill::BeforeApply,
                         Kill::AfterApply,
                         Kill::AtRandom,
                         Kill::AtRandom,
                         Kill::AtRandom,
                         Kill::AtRandom,
                         Kill::AfterApply,
                         Kill::AtRandom,
                         Kill::BeforeApply,
                         Kill::AtRandom};
    int epoch = 0;
    int killed = 0;
    for (const Kill kill : plan) {
        const int round = ++epoch;
        SCOPED_TRACE(round);
        gmail.clear_request_hooks();
        if (kill == Kill::BeforeApply || kill == Kill::BeforeApplyNotApplied)
            gmail.on_request("messages.send", [&, kill, round](const test::fake_google::GmailRequest&) {
                if (victim.kill_once(round) && kill == Kill::BeforeApplyNotApplied)
                    gmail.inject(GmailFault(GmailFault::DropBeforeApply, 1, "messages.send"));
            });
        if (kill == Kill::AfterApply)
            gmail.on_applied("messages.send",
                             [&, round](const test::fake_google::GmailRequest&) { victim.kill_once(round); });

        const pid_t pid = spawn(round);
        ASSERT_GT(pid, 0);
        victim.start(round, pid);
        if (kill == Kill::AtRandom) {
            // A random moment in the driver's life, not a synchronisation.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
            victim.kill_once(round);
        }
        const int status = reap(pid);
        victim.finish();
        if (WIFSIGNALED(status)) {
            ++killed;
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        for (const auto& [id, mid] : message_id) ASSERT_LE(gmail.sends_with_message_id(kAccount, mid), 1u) << mid;
    }
    gmail.clear_request_hooks();
    EXPECT_GE(killed, 3);  // the first three rounds kill while a send is on its way

    // Left to settle.
    const int status = reap(spawn(++epoch));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    int reconciled = 0, unknown = 0;
    for (const auto& [id, mid] : message_id) {
        SCOPED_TRACE(mid);
        auto row = core::store::queue::get(conn(), id);
        ASSERT_TRUE(row && *row);
        const auto copies = gmail.sends_with_message_id(kAccount, mid);
        const auto draft = draft_of[id];
        const bool draft_left = draft && core::store::drafts::get(conn(), kAccount, *draft).value().has_value();
        if ((*row)->dispatch_state == "reconciled") {
            ++reconciled;
            EXPECT_EQ(copies, 1u);
            EXPECT_FALSE(draft_left);
        } else {
            // Still searched for, or not delivered once the search window ended.
            ASSERT_TRUE((*row)->dispatch_state == "unknown" || (*row)->dispatch_state == "failed")
                << (*row)->dispatch_state;
            ++unknown;
            EXPECT_EQ(copies, 0u);
            EXPECT_EQ(draft_left, draft.has_value());
        }
    }
    EXPECT_GE(unknown, 1);              // the sends Gmail never got stay for the user to settle
    EXPECT_GE(reconciled, kSends / 2);  // a round leaves at most one send unknown
    // No send was ever posted twice, not even one Gmail never got.
    std::map<std::string, int> posted;
    for (const auto& r : gmail.requests())
        if (r.operation == "messages.send")
            ++posted[test::header(test::from_base64url(nlohmann::json::parse(r.body).at("raw").get<std::string>()),
                                  "Message-ID")
                         .value_or("")];
    for (const auto& [mid, n] : posted) EXPECT_EQ(n, 1) << mid;
    EXPECT_EQ(gmail.draft_count(kAccount),
              static_cast<std::size_t>(std::count_if(draft_of.begin(), draft_of.end(), [&](const auto& e) {
                  return e.second && core::store::drafts::get(conn(), kAccount, *e.second).value().has_value();
              })));
    // Label operations are safe to repeat and were all delivered.
    auto open = core::store::queue::list_by_state(conn(), "pending");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
    for (const auto& t : labelled) {
        const auto labels = gmail.message_labels(kAccount, t);
        ASSERT_TRUE(labels);
        EXPECT_NE(std::find(labels->begin(), labels->end(), "STARRED"), labels->end()) << t;
    }
}

}  // namespace
