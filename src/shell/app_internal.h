// The start-up failure dialog, which its test builds without running the
// application.
#pragma once

#include "shell/app.h"

namespace shell {

// The modal error dialog of a failed start-up, not yet shown: its text is
// the failure's own.
GtkWidget* startup_failure_dialog(std::string_view text);

}  // namespace shell
