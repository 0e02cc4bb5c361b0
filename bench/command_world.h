// The application state and command runtime the command benchmarks share: a
// real state in temporary directories, without environment file or keyring,
// and one invocation from its JSON text to its envelope.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "commands/runtime.h"
#include "core/auth/session.h"
#include "core/json.h"
#include "state/state.h"
#include "support/memory_token_store.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace bench {

struct CommandWorld {
    test::TempDir root;  // TMPDIR, else /tmp
    test::RecordingAppHandle app{{root / "data", root / "cache", root / "state", root / "config"}};
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<commands::Runtime> runtime;

    // `prepare` runs before the state is built (to put a store in place).
    explicit CommandWorld(const std::function<void(test::RecordingAppHandle&)>& prepare = {}) {
        if (prepare) prepare(app);
        state::InitOptions o;
        o.token_store = std::make_shared<test::MemoryTokenStore>();
        o.load_env = nullptr;
        o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        auto s = state::AppState::init(app.directory_resolver(), nullptr, std::move(o));
        if (!s) {
            std::fprintf(stderr, "state: %s\n", s.error().c_str());
            std::abort();
        }
        state = std::move(*s);
        runtime = std::make_unique<commands::Runtime>(app);
        runtime->manage(state);
    }

    // A session that never reaches a service, so the account counts as
    // signed in for commands that refuse otherwise.
    void sign_in_offline(const std::string& email) {
        core::auth::AuthConfig config;
        config.client_id = "never-used";
        (void)state->attach_session(
            core::auth::AccountSession::from_refresh_token(email, "never-used", state->http, config, state->clock));
    }

    // Main commands only: they answer before dispatch returns.
    std::string round_trip(std::string_view name, std::string_view args_text) {
        std::string envelope;
        auto args = core::json::parse(args_text);
        if (!args) std::abort();
        commands::Responder r([&](commands::Reply reply) { envelope = std::move(reply).envelope(); });
        (void)commands::dispatch(*runtime, commands::Invocation{std::string(name), std::move(*args), std::move(r)});
        return envelope;
    }
};

}  // namespace bench
