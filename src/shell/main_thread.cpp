// The main-loop hand-over through g_main_context_invoke.
#include "shell/main_thread.h"

#include <glib.h>

namespace shell {

namespace {

using Work = std::move_only_function<void()>;

// Moves the callable to the heap, has GLib run it once on the default main context, and deletes it
// in the destroy notifier, run or not.
gboolean run_once(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void post_to_main(std::move_only_function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new Work(std::move(work)), destroy);
}

}  // namespace shell
