// The front door of the command layer. Every invocation the page makes
// passes the permission table first (the 46 commands and the five
// framework names the page may use), then `invoke_handler` matches the name
// against the command table, reads the arguments in parameter order and runs
// the command: inline on the caller (the GTK thread) for a main command, as
// a task on the runtime's CommandPool for the others. A task of a "latest"
// command is stopped (through its stop token) by the next call of the same
// command, which the runtime notes as it arrives. Every invocation is
// answered exactly once. The dispatcher keeps nothing between invocations
// and writes no log line.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reply.h"
#include "commands/runtime.h"

namespace commands {

// Where a command runs: on the caller, as a task, or as a task that the
// next call of the same command stops (the page waits only for the newest).
enum class Runs { Main, Task, Latest };

// One row of the command table.
struct CommandInfo {
    std::string_view name;
    Runs runs;
    std::vector<std::string_view> keys;  // payload keys in parameter order
    bool takes_app = false;
    bool takes_state = false;
};

// The framework's own commands the page may call: listening to events,
// dragging and maximising the window, opening a URL (scope-checked by the
// shell). They never reach invoke_handler.
inline constexpr std::array<std::string_view, 5> kFrameworkCommands = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
    "plugin:window|toggle_maximize", "plugin:opener|open_url"};

// "Command {} not allowed by ACL" and "Command {} not found".
std::string acl_refusal(std::string_view name);
std::string not_found(std::string_view name);

// Answer of a command that threw (nothing should).
inline constexpr std::string_view kCommandCrashedText = "command failed unexpectedly";

// Refuses names outside the permission table with acl_refusal; hands a
// framework name back unanswered for the shell to route; otherwise
// invoke_handler (an unknown name would get not_found).
[[nodiscard]] std::optional<Invocation> dispatch(Runtime& runtime, Invocation invocation);

}  // namespace commands
