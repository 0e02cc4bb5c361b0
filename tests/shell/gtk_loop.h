// GTK in a test process: initialised once on the test's thread (which
// becomes the main thread and owns the default context), skipped without a
// display, and the main loop
// turned until something has happened, with a generous real-time limit as
// the only safety net.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "support/eventually.h"

namespace test {

// False without a display (the test should skip). The calling thread keeps
// the default main context, as the application's loop does for its whole
// run: otherwise work posted from another thread while the loop is not
// turning would run on that thread.
inline bool gtk_ready() {
    if (g_getenv("DISPLAY") == nullptr && g_getenv("WAYLAND_DISPLAY") == nullptr) return false;
    static const bool ok = gtk_init_check(nullptr, nullptr) && g_main_context_acquire(nullptr);
    return ok;
}

// Runs the main loop until `done` holds; false when the limit passed first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return test::eventually(done, {.limit = limit, .between = [] {
                                g_main_context_iteration(nullptr, FALSE);
                                if (!g_main_context_pending(nullptr)) g_usleep(1000);
                            }});
}

}  // namespace test
