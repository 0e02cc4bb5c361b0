// The outbox's two events as the commands would send them, which the event
// tests check against the page's shapes.
#pragma once

#include "commands/events.h"

namespace commands::events {

// "op-completed" / "op-failed" to "main".
void emit_op_completed(AppHandle& app, const OperationCompletedEvent& event);
void emit_op_failed(AppHandle& app, const OperationFailedEvent& event);

}  // namespace commands::events
