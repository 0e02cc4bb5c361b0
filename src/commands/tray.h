// The menu's and the tray's handlers, the dock badge's unread total and the
// one way to bring the main window forward. Every menu event, from the
// menu bar or the tray, goes through `on_menu_event`: the menu handler
// first (everything but "quit" and "" becomes "menu-command" to the page),
// then the tray handler (quit, show, sync, compose), so "compose" and
// "sync" reach the page twice; the page drops the repeat.
// Thread-safety: the handlers and show_main run on the main thread;
// refresh_unread may run on any thread (it only posts the badge).
#pragma once

#include <string_view>

#include "commands/app_handle.h"
#include "commands/badge.h"
#include "core/store/pool.h"

namespace commands::tray {

// The inbox's unread messages over all accounts as the badge (none at 0 or
// below); one routine with commands::refresh_unread (badge.h).
using ::commands::refresh_unread;

// Un-minimises, shows and focuses "main".
void show_main(AppHandle& app);

// Both, in that order.
void on_menu_event(AppHandle& app, std::string_view id);

}  // namespace commands::tray
