// The tables behind dispatch() that its tests read directly: the command
// table, the permission check and the hand-over to a command's handler.
#pragma once

#include "commands/dispatch.h"

namespace commands {

// The 46 commands in table order.
const std::vector<CommandInfo>& command_table();
const CommandInfo* find_command(std::string_view name);

// One of kFrameworkCommands.
bool is_framework_command(std::string_view name);

// One of the 51 names, byte for byte.
bool acl_allows(std::string_view name);

// True when the name is one of the 46: the invocation is then moved out
// and answered (at once for main commands, later from a task). False, the
// invocation untouched, for any other name.
bool invoke_handler(Runtime& runtime, Invocation& invocation);

}  // namespace commands
