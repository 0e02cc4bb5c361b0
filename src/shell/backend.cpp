// The state, the dispatching-row repair, the hand-over and the workers.
#include "shell/backend.h"

#include "commands/tray.h"
#include "core/store/queue.h"
#include "core/store/storage.h"
#include "logging/logging.h"

namespace shell {
namespace {
constexpr std::string_view kLogTarget = "larkspur_lib::shell";
}  // namespace

[[nodiscard]] std::expected<Backend, std::string> setup_backend(std::shared_ptr<commands::AppHandle> app,
                                                                commands::Runtime& runtime, BackendOptions options) {
    auto state = state::AppState::init(app->directory_resolver(), std::move(options.cid_registry),
                                       std::move(options.init));
    if (!state) return std::unexpected(state.error());

    // Operations a previous run left 'dispatching' become unknown sends or
    // pending operations before any worker can look at them.
    if (auto conn = (*state)->pool.get()) {
        auto recovered = core::store::queue::recover_dispatching(**conn, (*state)->clock.now_ms());
        if (!recovered) return std::unexpected(recovered.error().text());
    }

    commands::tray::refresh_unread(*app, (*state)->pool);

    runtime.manage(*state);
    auto workers = options.start_workers ? options.start_workers(std::move(app), *state) : nullptr;
    return Backend{std::move(*state), std::move(workers)};
}

void finish_store(const state::AppState& state) {
    auto conn = state.pool.get();
    if (!conn) {
        LOG_WARN("write-ahead log not checkpointed at exit", {{"err", conn.error().text()}});
        return;
    }
    if (auto done = core::store::storage::checkpoint(**conn); !done)
        LOG_WARN("write-ahead log not checkpointed at exit", {{"err", done.error().text()}});
}

}  // namespace shell
