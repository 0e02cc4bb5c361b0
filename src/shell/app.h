// The program's life: `run` builds the GTK application (id
// app.quillory.Quillory; a single instance when a session bus is there,
// else non-unique), the web context with the page's scheme, the window
// "main" with its web view, and on start-up runs the set-up hook before
// the page loads: logging, the menu bar and the tray icon, the application state, the repair of operations
// left dispatching, the state handed to the commands, the background
// workers. A second launch only shows the window. Closing the window hides
// it (minimises it while no tray host could bring it back; the page is told
// "draft-flush" false); every way of quitting goes
// through the exit protocol. At exit the workers are stopped with a bounded
// wait, the window's geometry is saved, and nothing a task may still use
// is freed.
// Thread-safety: main thread, apart from what the AppHandle documents.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "cid_protocol/cid_protocol.h"
#include "commands/app_handle.h"
#include "core/fs/app_dirs.h"
#include "platform/autostart.h"
#include "shell/exit_protocol.h"
#include "state/state.h"

namespace shell {

inline constexpr std::string_view kApplicationId = "app.quillory.Quillory";

class Shell;

struct RunOptions {
    std::string application_id = std::string(kApplicationId);
    core::fs::app_dirs::XdgBases bases = core::fs::app_dirs::XdgBases::from_glib();
    // Endpoints, token store, OAuth environment: Google's and the keyring
    // unless the demo says otherwise.
    state::InitOptions init{};
    // WebDriver may drive the main view (the demo's test mode).
    bool automation = false;
    std::chrono::milliseconds exit_grace = kExitGrace;
    // A notification nobody answered is withdrawn after this long.
    std::chrono::milliseconds notification_close_after{std::chrono::hours(1)};
    // Opens what the back end asks for (sign-in, links, logs); none: the
    // desktop's default handler.
    std::function<std::expected<void, std::string>(std::string_view url)> open_url;
    // The start-at-login entry's file name and shown name (the demo has its
    // own, so it never switches the real application's).
    std::string autostart_entry = std::string(platform::autostart::kEntryName);
    std::string autostart_name = std::string(platform::autostart::kDisplayName);
    // Once the main view exists, before the page loads.
    std::function<void(Shell&)> on_view;
    // Once the start-up failure's dialog shows (tests answer it here);
    // none: the user closes it.
    std::function<void(GtkDialog*)> on_failure_dialog;
};

// Runs until exit; the process's exit status (1 when start-up failed; the
// failure is written to stderr and shown in a modal error dialog).
int run(RunOptions options);

// What the running shell offers to the demo's hooks.
class Shell {
public:
    virtual ~Shell() = default;
    virtual commands::AppHandle& app() = 0;
    virtual WebKitWebView* view() = 0;
    // The inline images the "mail-cid" scheme serves.
    virtual const cid_protocol::CidResourceRegistry& cid_registry() = 0;
    // The same as the window manager's close button.
    virtual void close_main() = 0;
    // The same as choosing the item `id` in the menu bar or the tray.
    virtual void menu_event(std::string_view id) = 0;
    virtual bool main_visible() = 0;
};

}  // namespace shell
