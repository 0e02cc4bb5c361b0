// Running work on the GTK main thread from anywhere: everything that
// touches a window, the web view or a script-message reply goes through
// here. From the main thread itself (inside the loop) the work runs at once.
// Thread-safety: post() may be called from any thread.
#pragma once

#include <functional>

namespace shell {

void post_to_main(std::move_only_function<void()> work);

}  // namespace shell
