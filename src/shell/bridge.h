// The page's way in: each message of the "ipc" script-message handler is
// one invocation {"cmd": name, "args": {…}} posted as text (any other value
// carries the framework's bytes payload). Invocations are honoured only
// while the main frame shows the application's own page; otherwise, and for
// names outside the permission table, they are refused with "Command {} not
// allowed by ACL". The 46 commands go to the dispatcher; the framework's
// names are answered here: event listening is acknowledged (events reach
// the page through window.__quillory_event), window dragging and maximising
// act on the window, and open-URL is checked against the opener's scope
// before anything is launched. Every invocation is answered once, in the
// reply envelope.
// Thread-safety: main thread (answers may come from task threads; the
// responder the caller supplies takes care of that).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/reply.h"
#include "commands/runtime.h"

namespace shell::bridge {

inline constexpr std::string_view kUnreadableMessageText = "ipc: unreadable message";
inline constexpr std::string_view kNoSuchWindowText = "window not found";

struct Message {
    std::string cmd;
    commands::Payload payload = nlohmann::json::object();
};

// {"cmd": string, "args": object (missing: {})}; anything else fails with
// kUnreadableMessageText.
[[nodiscard]] std::expected<Message, std::string> parse_text(std::string_view text);

// What the framework's window and opener commands do.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;
    // Called only with an address inside the opener's scope.
    [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// One invocation from the page whose main frame is at `page_uri`.
void handle(commands::Runtime& runtime, WindowActions& window, std::string_view page_uri, Message message,
            commands::Responder responder);

}  // namespace shell::bridge
