// The permission check, the name match and the two ways a command runs.
#include "commands/dispatch.h"
#include "commands/dispatch_internal.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "commands/invoke.h"

namespace commands {

namespace {

// Name -> place in the table.
std::optional<std::size_t> index_of(std::string_view name) {
    static const auto map = [] {
        std::unordered_map<std::string_view, std::size_t> m;
        const auto& defs = detail::definitions();
        for (std::size_t i = 0; i < defs.size(); ++i) m.emplace(defs[i].info.name, i);
        return m;
    }();
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

const detail::CommandDef* find_def(std::string_view name) {
    auto i = index_of(name);
    return i ? &detail::definitions()[*i] : nullptr;
}

}  // namespace

const std::vector<CommandInfo>& command_table() {
    static const std::vector<CommandInfo> table = [] {
        std::vector<CommandInfo> out;
        for (const auto& d : detail::definitions()) out.push_back(d.info);
        return out;
    }();
    return table;
}

const CommandInfo* find_command(std::string_view name) {
    auto i = index_of(name);
    return i ? &command_table()[*i] : nullptr;
}

bool is_framework_command(std::string_view name) {
    return std::find(kFrameworkCommands.begin(), kFrameworkCommands.end(), name) != kFrameworkCommands.end();
}

bool acl_allows(std::string_view name) { return find_def(name) != nullptr || is_framework_command(name); }

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }
std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool invoke_handler(Runtime& runtime, Invocation& invocation) {
    const detail::CommandDef* def = find_def(invocation.name);
    if (!def) return false;
    if (def->info.runs == Runs::Main) {
        Invocation inv = std::move(invocation);
        detail::Call call{def->info.name, inv.payload, runtime, {}, nullptr};
        inv.responder.answer(def->call(call, def->info.keys));
        return true;
    }
    // The task owns the whole invocation, reads the arguments itself and
    // runs until it has answered. Not accepted: busy is answered; while the
    // runtime stops, the dropped responder answers.
    auto inv = std::make_shared<Invocation>(std::move(invocation));
    // Taken here, in the order of arrival, not when the task starts.
    std::optional<std::stop_source> own;
    if (def->info.runs == Runs::Latest) own = runtime.supersede(def->info.name);
    const Submitted spawned = runtime.tasks().spawn([def, &runtime, inv, own](std::stop_token stop) {
        // A latest command stops when the pool stops or a newer call arrives.
        std::optional<std::stop_callback<std::function<void()>>> relay;
        if (own) {
            relay.emplace(stop, std::function<void()>([source = *own]() mutable { source.request_stop(); }));
            stop = own->get_token();
        }
        detail::Call call{def->info.name, inv->payload, runtime, std::move(stop), nullptr};
        Reply reply = def->call(call, def->info.keys);
        inv->responder.answer(std::move(reply));
    });
    if (spawned == Submitted::Busy) inv->responder.answer(Reply::failure(std::string(kBusyText)));
    return true;
}

[[nodiscard]] std::optional<Invocation> dispatch(Runtime& runtime, Invocation invocation) {
    if (!acl_allows(invocation.name)) {
        invocation.responder.reject(acl_refusal(invocation.name), ErrorKind::Internal);
        return std::nullopt;
    }
    if (is_framework_command(invocation.name)) return invocation;
    if (!invoke_handler(runtime, invocation))
        invocation.responder.reject(not_found(invocation.name), ErrorKind::Internal);
    return std::nullopt;
}

}  // namespace commands
