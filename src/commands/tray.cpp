// Menu and tray routing, the badge count and show_main.
#include "commands/tray.h"

#include "commands/events.h"
#include "core/json.h"

namespace commands::tray {

namespace {

// Routes each menu id through two handlers in turn: one forwards it to the page as a JSON string,
// the other acts on the application itself or falls through when it does not know the id.
void menu_command(AppHandle& app, std::string_view id) {
    // A failed send is dropped silently.
    (void)app.emit(events::kMenuCommand, EmitTarget::All, core::json::dump(core::json::Json(std::string(id))));
}

}  // namespace

void show_main(AppHandle& app) { app.show_main(); }

namespace {
void menu_handler(AppHandle& app, std::string_view id) {
    if (id.empty() || id == "quit") return;
    menu_command(app, id);
}

void tray_handler(AppHandle& app, std::string_view id) {
    // The page never hears of this id, because menu_handler has already returned on it; the exit
    // is requested with code 0.
    if (id == "quit") {
        app.request_exit(0);
    } else if (id == "show") {
        show_main(app);
    } else if (id == "sync") {
        menu_command(app, id);
    } else if (id == "compose") {
        show_main(app);
        menu_command(app, id);
    }
}
}  // namespace

void on_menu_event(AppHandle& app, std::string_view id) {
    menu_handler(app, id);
    tray_handler(app, id);
}

}  // namespace commands::tray
