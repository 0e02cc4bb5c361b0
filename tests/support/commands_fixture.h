// The fixture of the command tests (tests/commands and the command issues
// after this one): temporary XDG directories, the fake Google service (OAuth
// and Gmail on 127.0.0.1), an in-memory token store, a recording application
// handle, a fake clock, the application state built by AppState::init
// against all of them, and a command runtime with the state managed.
//
//   class Labels : public test::CommandsFixture {};
//   TEST_F(Labels, Lists) {
//       add_account("a@example.com");
//       add_label("a@example.com", "INBOX", "INBOX", "system", 3, 0);
//       EXPECT_EQ(call("labels_list", {{"account", "a@example.com"}}).envelope(), "...");
//   }
//
// Change `setup` in the test's constructor to build something else.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cid_protocol/cid_protocol.h"
#include "commands/dispatch.h"
#include "commands/runtime.h"
#include "core/store/pool.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"
#include "state/state.h"
#include "support/fake_clock.h"
#include "support/mail_store_generator.h"
#include "support/memory_token_store.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace test {

// The account most command tests sign in.
inline const std::string kAccount = "a@example.com";

struct CommandsSetup {
    bool start_google = true;   // the fake service runs
    bool oauth_client = true;   // "config.json" names the fake's OAuth client
    bool manage_state = true;   // the runtime has the state (else: state missing)
    core::store::PoolOptions pool{};
};

class CommandsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Through the front door (permission table first), waiting for the
    // answer of main and task commands alike. A framework name answers
    // "framework command".
    commands::Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object());
    // The same with a bytes payload.
    commands::Reply call_bytes(std::string_view name);
    // Waits for whatever a responder built by `responder()` receives.
    struct Pending;
    std::pair<commands::Responder, std::shared_ptr<Pending>> responder();
    static commands::Reply wait(const std::shared_ptr<Pending>& pending,
                                std::chrono::milliseconds limit = std::chrono::seconds(90));
    // Whether it has been answered already (does not wait).
    static bool answered(const std::shared_ptr<Pending>& pending);
    // call() and wait() for commands that reach Gmail: meanwhile the fake
    // clock is moved on whenever a thread sleeps on it (request pacing,
    // back-offs), so the command never waits for real time.
    commands::Reply call_driven(std::string_view name, nlohmann::json args = nlohmann::json::object());
    commands::Reply wait_driven(const std::shared_ptr<Pending>& pending);

    // AppState::init with the fixture's directories, token store, clock and
    // fake endpoints; `tune` may change the options first.
    std::expected<std::shared_ptr<state::AppState>, std::string> build_state(
        const std::function<void(state::InitOptions&)>& tune = {});
    // The state's endpoints for the fake service.
    state::Endpoints fake_endpoints() const;

    // --- the store ---
    core::store::PooledConnection db();
    void exec(std::string_view sql);
    void add_account(const std::string& email, bool active = false,
                     std::optional<std::string> display_name = std::nullopt);
    void add_label(const std::string& account, const std::string& id, const std::string& name,
                   const std::string& type = "user", std::int64_t unread = 0,
                   std::optional<std::int64_t> sort_order = std::nullopt, bool visible = true);
    // A generated mailbox (accounts "acct0@example.com", …) in the state's store.
    void seed_mailbox(const MailStoreShape& shape);
    // An account row, a refresh token the fake honours in the token store,
    // and a session in the state: as after a sign-in.
    void sign_in(const std::string& email);
    // A session in the state for a test that never reaches Gmail: actions
    // are taken only for signed-in accounts.
    void attach_session_without_service(const std::string& email);

    CommandsSetup setup;
    TempDir root;
    core::fs::app_dirs::XdgBases bases;
    FakeClock clock;
    fake_google::FakeGoogle google;
    // Gmail's batch endpoint (label counts) in front of `google`.
    fake_google::FakeApisHost apis{google};
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    // The state's inline-image registry, on the fake clock.
    std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry =
        std::make_shared<cid_protocol::CidResourceRegistry>(clock);
    std::shared_ptr<RecordingAppHandle> app;  // shared with the workers a test starts
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<commands::Runtime> runtime;  // last: destroyed (tasks joined) first
};

}  // namespace test
