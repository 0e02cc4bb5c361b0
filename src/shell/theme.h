// What GTK draws around the page follows the page's theme: the
// application's prefer-dark setting (the menu bar, the dialogs) on for
// "dark", off for "light", and as the desktop had it for anything else
// ("auto", no setting).
// Thread-safety: main thread only.
#pragma once

#include <string_view>

namespace shell::theme {

// Needs GTK initialised; does nothing without a display.
void apply(std::string_view theme);

}  // namespace shell::theme
