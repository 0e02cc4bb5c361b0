// Reading the page's messages and routing them.
#include "shell/bridge.h"

#include "commands/args.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "platform/opener.h"
#include "shell/assets.h"

namespace shell::bridge {

namespace {

// The framework's short names, as its argument texts use them.
constexpr std::string_view kOpenUrl = "open_url";

// An empty optional passes as the main window, so a call that names no label is accepted; a label
// other than "main" fails with kNoSuchWindowText.
[[nodiscard]] std::expected<void, std::string> window_label_is_main(const commands::Payload& payload,
                                                                     std::string_view command) {
    // Tested before the std::get below, which would throw on a payload that holds bytes instead of
    // JSON.
    if (std::holds_alternative<commands::BytesPayload>(payload))
        return std::unexpected(commands::args::bytes_payload(command, "label"));
    auto label = commands::args::Keyed<std::optional<std::string>>::read(std::get<nlohmann::json>(payload), command,
                                                                         "label");
    if (!label) return std::unexpected(label.error());
    if (*label && **label != "main") return std::unexpected(std::string(kNoSuchWindowText));
    return {};
}

// Takes the invocation that dispatch handed back and answers its responder exactly once on each
// path. The names are tested in turn and whatever is left is treated as open_url, so a further
// framework name needs its own branch above that part.
void route_framework(WindowActions& window, commands::Invocation inv) {
    const std::string& name = inv.name;
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        inv.responder.resolve(nullptr);
        return;
    }
    if (name == "plugin:window|start_dragging" || name == "plugin:window|toggle_maximize") {
        // Cuts the name after the bar: in "plugin:window|start_dragging" the bar is at index 13,
        // so the view starts at 14 and reads "start_dragging". The view points into inv.name,
        // which lives until the function returns.
        const std::string_view short_name = std::string_view(name).substr(name.find('|') + 1);
        if (auto ok = window_label_is_main(inv.payload, short_name); !ok) {
            inv.responder.reject(ok.error());
            return;
        }
        if (name == "plugin:window|start_dragging") window.start_dragging();
        else window.toggle_maximize();
        inv.responder.resolve(nullptr);
        return;
    }
    // plugin:opener|open_url, the last of the five.
    if (std::holds_alternative<commands::BytesPayload>(inv.payload)) {
        // Unusable arguments are rejected with the Internal kind; the scope refusal and a failed
        // launch further down pass no kind.
        inv.responder.reject(commands::args::bytes_payload(kOpenUrl, "url"), commands::ErrorKind::Internal);
        return;
    }
    auto url = commands::args::Keyed<std::string>::read(std::get<nlohmann::json>(inv.payload), kOpenUrl, "url");
    if (!url) {
        inv.responder.reject(url.error(), commands::ErrorKind::Internal);
        return;
    }
    // WindowActions::open_url expects an address already inside the scope, so this check has to
    // stay ahead of the call.
    if (auto in_scope = platform::opener::check_url(*url); !in_scope) {
        inv.responder.reject(in_scope.error());
        return;
    }
    auto opened = window.open_url(*url);
    if (opened) inv.responder.resolve(nullptr);
    else inv.responder.reject(opened.error());
}

}  // namespace

// A missing "args" keeps the empty object set here, so {"cmd":"x"} is accepted. A present one must
// be an object: {"cmd":"x","args":null} fails.
[[nodiscard]] std::expected<Message, std::string> parse_text(std::string_view text) {
    auto root = core::json::parse(text);
    if (!root || !root->is_object()) return std::unexpected(std::string(kUnreadableMessageText));
    const auto cmd = root->find("cmd");
    if (cmd == root->end() || !cmd->is_string()) return std::unexpected(std::string(kUnreadableMessageText));
    Message m{cmd->get<std::string>(), nlohmann::json::object()};
    const auto args = root->find("args");
    if (args != root->end()) {
        if (!args->is_object()) return std::unexpected(std::string(kUnreadableMessageText));
        m.payload = std::move(*args);
    }
    return m;
}

void handle(commands::Runtime& runtime, WindowActions& window, std::string_view page_uri, Message message,
            commands::Responder responder) {
    // A page that is not the application's own (the policy never lets the
    // main frame go elsewhere, but the check does not rely on that) is
    // granted nothing.
    if (!assets::is_own_page(page_uri)) {
        // Refuses while message.cmd still holds the name; the moves below empty it.
        responder.reject(commands::acl_refusal(message.cmd), commands::ErrorKind::Internal);
        return;
    }
    commands::Invocation inv{std::move(message.cmd), std::move(message.payload), std::move(responder)};
    auto framework = commands::dispatch(runtime, std::move(inv));
    // dispatch returns an invocation when the name is one for the framework, and its responder is
    // then still unanswered.
    if (framework) route_framework(window, std::move(*framework));
}

}  // namespace shell::bridge
