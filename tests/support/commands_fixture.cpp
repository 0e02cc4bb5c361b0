// The command-test fixture.
#include "support/commands_fixture.h"
#include "support/eventually.h"

#include <future>
#include <thread>

#include "core/json.h"
#include "core/store/accounts.h"

namespace test {

// One command's answer on its way from the responder to the waiting test. The future is
// initialised from the promise, so it must be declared after it. The promise takes one value; a
// second answer would throw.
struct CommandsFixture::Pending {
    std::promise<commands::Reply> promise;
    std::future<commands::Reply> future = promise.get_future();
};

// The order matters: the fake services start first because their addresses go into the endpoints,
// config.json is written before the state that reads it is built, and the runtime comes last
// because it refers to the app.
void CommandsFixture::SetUp() {
    bases = core::fs::app_dirs::XdgBases{root / "data", root / "cache", root / "state", root / "config"};
    google.gmail().set_clock(&clock);  // Gmail's per-user minute on the clients' clock
    if (setup.start_google) {
        ASSERT_TRUE(google.start());
        ASSERT_TRUE(apis.start());
    }
    app = std::make_shared<RecordingAppHandle>(bases);
    if (setup.oauth_client) {
        const auto cfg = google.auth_config();
        nlohmann::json j = {{"client_id", cfg.client_id}, {"client_secret", cfg.client_secret}};
        write_file(core::fs::app_dirs::path_of(bases, core::fs::app_dirs::AppDir::Data) / "config.json", j.dump());
    }
    auto built = build_state();
    ASSERT_TRUE(built) << built.error();
    state = std::move(*built);
    runtime = std::make_unique<commands::Runtime>(*app);
    // Without this the commands run against a runtime that has no state, while the test can still
    // reach the state directly.
    if (setup.manage_state) runtime->manage(state);
}

// The runtime goes first, since it may still share the state; only then does the fixture drop its
// own reference.
void CommandsFixture::TearDown() {
    runtime.reset();
    state.reset();
}

// If the fake services are not started, the defaults are returned, as there are no local addresses
// to give.
state::Endpoints CommandsFixture::fake_endpoints() const {
    state::Endpoints e;
    if (!setup.start_google) return e;
    const auto cfg = google.auth_config();
    e.gmail_host = google.base_url();
    e.batch_host = apis.base_url();
    e.auth_url = cfg.auth_url;
    e.token_url = cfg.token_url;
    e.userinfo_url = cfg.userinfo_url;
    e.revoke_url = cfg.revoke_url;
    return e;
}

// Can be called again to get a second state on the same directories, tokens and clock, as after a
// restart. tune runs last and may override any option set here.
std::expected<std::shared_ptr<state::AppState>, std::string> CommandsFixture::build_state(
    const std::function<void(state::InitOptions&)>& tune) {
    state::InitOptions o;
    o.token_store = tokens;
    o.clock = &clock;
    o.endpoints = fake_endpoints();
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.load_env = nullptr;
    o.pool = setup.pool;
    if (tune) tune(o);
    return state::AppState::init(app->directory_resolver(), cid_registry, std::move(o));
}

// The callback shares ownership of the Pending, so an answer that arrives after the test stopped
// waiting still finds a live promise.
std::pair<commands::Responder, std::shared_ptr<CommandsFixture::Pending>> CommandsFixture::responder() {
    auto pending = std::make_shared<Pending>();
    commands::Responder r([pending](commands::Reply reply) { pending->promise.set_value(std::move(reply)); });
    return {std::move(r), pending};
}

// Call it once for each Pending, because get() uses up the future. A timeout marks the test failed
// and returns a failure reply, so the caller can carry on without a special case.
commands::Reply CommandsFixture::wait(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds limit) {
    if (pending->future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << limit.count() << " ms";
        return commands::Reply::failure("<no answer>");
    }
    auto reply = pending->future.get();
    // A result written as text is read back, so that tests read every answer
    // alike; envelope() keeps the bytes the page gets.
    if (reply.ok && !reply.written.empty()) reply.value = commands::Json::parse(reply.written)["value"];
    return reply;
}

// This only looks; the answer stays in place for a later wait().
bool CommandsFixture::answered(const std::shared_ptr<Pending>& pending) {
    return pending->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// dispatch hands the invocation back when it is not one of its commands. Rejecting it here answers
// the same Pending, so wait() returns at once instead of running into its time limit.
commands::Reply CommandsFixture::call(std::string_view name, nlohmann::json args) {
    auto [r, pending] = responder();
    auto back = commands::dispatch(*runtime, commands::Invocation{std::string(name), std::move(args), std::move(r)});
    if (back) back->responder.reject("framework command");
    return wait(pending);
}

// For commands that sleep on the fake clock: with call() nobody would move the clock, and the wait
// would time out.
commands::Reply CommandsFixture::call_driven(std::string_view name, nlohmann::json args) {
    auto [r, pending] = responder();
    auto back = commands::dispatch(*runtime, commands::Invocation{std::string(name), std::move(args), std::move(r)});
    if (back) back->responder.reject("framework command");
    return wait_driven(pending);
}

commands::Reply CommandsFixture::wait_driven(const std::shared_ptr<Pending>& pending) {
    using namespace std::chrono_literals;
    (void)eventually([&] { return pending->future.wait_for(0ms) == std::future_status::ready; },
                     {.between = [&] {
                         // Time moves only while somebody sleeps on the clock, 2 seconds a step,
                         // so a 5 second sleep ends after three steps. The real pause of 1 ms lets
                         // the command's threads run in between.
                         if (clock.sleepers() > 0) clock.advance(2s);
                         std::this_thread::sleep_for(1ms);
                     }});
    // By now the answer is either there or overdue, so no further waiting is done; an overdue one
    // is reported as a failure.
    return wait(pending, 0ms);
}

// Sends a raw byte payload where the other helpers send JSON arguments.
commands::Reply CommandsFixture::call_bytes(std::string_view name) {
    auto [r, pending] = responder();
    auto back = commands::dispatch(
        *runtime, commands::Invocation{std::string(name), commands::BytesPayload{{1, 2, 3}}, std::move(r)});
    if (back) back->responder.reject("framework command");
    return wait(pending);
}

core::store::PooledConnection CommandsFixture::db() {
    auto c = state->pool.get();
    if (!c) {
        ADD_FAILURE() << c.error().text();
        // There is no connection to return, and ASSERT cannot be used in a function that returns a
        // value.
        std::abort();
    }
    return std::move(*c);
}

void CommandsFixture::exec(std::string_view sql) {
    // The temporary connection goes back to the pool at the end of this statement, so helpers
    // called in turn do not hold several at once.
    auto r = db()->exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
}

// Adds the row only, without token or session; sign_in() provides all three.
void CommandsFixture::add_account(const std::string& email, bool active, std::optional<std::string> display_name) {
    auto r = db()->execute("INSERT INTO accounts (id, display_name, is_active) VALUES (?1, ?2, ?3)", email,
                           display_name, active ? 1 : 0);
    ASSERT_TRUE(r) << r.error().text();
}

void CommandsFixture::add_label(const std::string& account, const std::string& id, const std::string& name,
                                const std::string& type, std::int64_t unread, std::optional<std::int64_t> sort_order,
                                bool visible) {
    // ?5 is bound to both unread columns, so the local and the remote count start out equal.
    auto r = db()->execute(
        "INSERT INTO labels (account_id, id, name, type, messages_unread, remote_messages_unread, visible, sort_order) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)",
        account, id, name, type, unread, visible ? 1 : 0, sort_order);
    ASSERT_TRUE(r) << r.error().text();
}

void CommandsFixture::seed_mailbox(const MailStoreShape& shape) {
    auto r = generate_mail_store(*db(), shape);
    ASSERT_TRUE(r) << r.error().text();
}

void CommandsFixture::sign_in(const std::string& email) {
    ASSERT_TRUE(setup.start_google && state->auth_config) << "sign_in needs the fake service and its OAuth client";
    {
        // The inner block gives the connection back before the session is attached.
        auto c = db();
        auto r = core::store::accounts::upsert_account(*c, email);
        ASSERT_TRUE(r) << r.error().text();
    }
    const std::string refresh = google.issue_refresh_token(email);
    // Store and session start with the same token, as they would after a restoration.
    tokens->put(email, refresh);
    (void)state->attach_session(
        core::auth::AccountSession::from_refresh_token(email, refresh, state->http, *state->auth_config, clock));
}

void CommandsFixture::attach_session_without_service(const std::string& email) {
    // The configuration names no fake address and the token is made up, so this suits only
    // commands that need a session to exist but fetch no access token. No account row or stored
    // token is added.
    core::auth::AuthConfig config;
    config.client_id = "never-used";
    (void)state->attach_session(
        core::auth::AccountSession::from_refresh_token(email, "never-used", state->http, config, clock));
}

}  // namespace test
