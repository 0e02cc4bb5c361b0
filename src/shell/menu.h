// The menu bar above the web view and the tray's menu items. The menu bar's
// own items (compose … settings) and the tray's go to `on_menu_event` with
// their ids; Quit asks for the exit; the edit items run the web view's
// editing commands and carry no GTK accelerators, so text fields keep
// their keys; the window items are GTK's. There is no Windows menu on
// Linux (the window list is the task bar's).
// Thread-safety: main thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/tray_icon.h"

namespace shell::menu {

struct Hooks {
    std::function<void(std::string_view id)> on_menu_event;
    std::function<void()> quit;
    std::function<void()> minimize;
    std::function<void()> toggle_maximize;
    std::function<void()> toggle_fullscreen;
    std::function<void()> close_window;
};

// The menu bar for `window`, its accelerators in the window's accel group.
// Hooks are kept for the window's life.
GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* view, Hooks hooks);

// The tray menu, top to bottom.
std::vector<platform::tray_icon::Item> tray_items();

}  // namespace shell::menu
