// The bridge between the page's messages and the command layer: reading a
// message, the permission table, the page-origin rule, and the framework's
// own commands (listening, the window, the opener's scope).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/bridge.h"
#include "support/commands_fixture.h"

namespace {

// Stands in for the real window and records what reaches it. Its open_url accepts any address, so
// a scope refusal seen in these tests comes from the bridge before the window is called.
struct Window final : shell::bridge::WindowActions {
    void start_dragging() override { ++drags; }
    void toggle_maximize() override { ++maximizes; }
    std::expected<void, std::string> open_url(std::string_view url) override {
        // The view is copied into a string, so the record does not depend on the message's
        // lifetime.
        opened.emplace_back(url);
        return {};
    }
    int drags = 0;
    int maximizes = 0;
    std::vector<std::string> opened;
};

// post() is the path most tests take: the text is parsed, a parse error rejects the reply
// directly, and a good message goes to handle() with the page's address. The reply is awaited and
// compared as the JSON text the page would get.
class Bridge : public test::CommandsFixture {
protected:
    // One message posted from a page at `page`, answered (waited for).
    std::string post(std::string_view page, std::string_view text) {
        auto [reply, pending] = responder();
        auto message = shell::bridge::parse_text(text);
        if (!message) {
            // An unreadable message never reaches handle(), so it is answered without the page's
            // address being looked at.
            reply.reject(message.error(), commands::ErrorKind::Internal);
        } else {
            shell::bridge::handle(*runtime, window, page, std::move(*message), std::move(reply));
        }
        // Waiting here makes commands that answer at once and those that answer later look the
        // same to the tests.
        return wait(pending).envelope();
    }

    Window window;
};

constexpr std::string_view kPage = "quillory://localhost/index.html";

// The name is put into the JSON as it is, without escaping, so it must not hold quotes or
// backslashes.
std::string refusal(std::string_view name) {
    return R"({"ok":false,"error":"Command )" + std::string(name) + R"( not allowed by ACL","kind":"internal"})";
}

TEST_F(Bridge, PermissionTable) {
    struct Case {
        std::string_view page;
        std::string message;
        std::string envelope;
    };
    // Names must match exactly: "Ping" and "ping " are refused although "ping" is granted. Missing
    // args are fine, but args that are not an object make the message unreadable. labels_list
    // passes the permission check and fails later, on its missing key, so its error differs from a
    // refusal.
    const Case cases[] = {
        {kPage, R"({"cmd":"ping","args":{}})", R"({"ok":true,"value":"pong"})"},
        {kPage, R"({"cmd":"ping"})", R"({"ok":true,"value":"pong"})"},
        {"quillory://localhost/", R"({"cmd":"ping","args":{}})", R"({"ok":true,"value":"pong"})"},
        {kPage, R"({"cmd":"nope","args":{}})", refusal("nope")},
        {kPage, R"({"cmd":"Ping","args":{}})", refusal("Ping")},
        {kPage, R"({"cmd":"ping ","args":{}})", refusal("ping ")},
        {kPage, R"({"cmd":"plugin:event|emit","args":{"event":"draft-flush"}})", refusal("plugin:event|emit")},
        {kPage, R"({"cmd":"plugin:dialog|open","args":{}})", refusal("plugin:dialog|open")},
        {kPage, R"({"cmd":"labels_list","args":{}})",
         R"({"ok":false,"error":"invalid args `account` for command `labels_list`: command labels_list missing required key account","kind":"internal"})"},
        // Only the application's own page is granted anything.
        {"https://evil.example/", R"({"cmd":"ping","args":{}})", refusal("ping")},
        {"quillory://localhost.evil.example/", R"({"cmd":"ping","args":{}})", refusal("ping")},
        {"quillory://evil.example/index.html", R"({"cmd":"ping","args":{}})", refusal("ping")},
        {"about:blank", R"({"cmd":"ping","args":{}})", refusal("ping")},
        {"file:///tmp/index.html", R"({"cmd":"app_finish_exit","args":{}})", refusal("app_finish_exit")},
        {"", R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/"}})",
         refusal("plugin:opener|open_url")},
        // Unreadable messages.
        {kPage, "not json", R"({"ok":false,"error":"ipc: unreadable message","kind":"internal"})"},
        {kPage, R"(["ping"])", R"({"ok":false,"error":"ipc: unreadable message","kind":"internal"})"},
        {kPage, R"({"args":{}})", R"({"ok":false,"error":"ipc: unreadable message","kind":"internal"})"},
        {kPage, R"({"cmd":1,"args":{}})", R"({"ok":false,"error":"ipc: unreadable message","kind":"internal"})"},
        {kPage, R"({"cmd":"ping","args":[]})", R"({"ok":false,"error":"ipc: unreadable message","kind":"internal"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.page, c.message), c.envelope) << c.page << " " << c.message;
    // The window belongs to this test alone, so the empty record covers every row, including the
    // open_url sent from an empty page address.
    EXPECT_TRUE(window.opened.empty());
    // The app_finish_exit row came from a file: page, and its refusal must mean that no exit was
    // requested, not just that an error was returned.
    EXPECT_TRUE(app->exit_requests().empty());
}

TEST_F(Bridge, FrameworkCommands) {
    struct Case {
        std::string message;
        std::string envelope;
    };
    // Refusals made by the command itself, such as an unknown window or an address outside the
    // scope, have the kind "unexpected"; a missing or mistyped key is "internal". Those argument
    // errors name the command as open_url, without its plugin prefix. The \r\n in a raw string is
    // a JSON escape, so it becomes real control characters once the message is parsed.
    const Case cases[] = {
        {R"({"cmd":"plugin:event|listen","args":{"event":"draft-flush","handler":1}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:event|unlisten","args":{"event":"draft-flush","eventId":1}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:window|start_dragging","args":{"label":"main"}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:window|toggle_maximize","args":{}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:window|toggle_maximize","args":{"label":"settings"}})",
         R"({"ok":false,"error":"window not found","kind":"unexpected"})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/a?b=1"}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"mailto:a@example.com"}})", R"({"ok":true,"value":null})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"tel:+81312345678"}})",
         R"({"ok":false,"error":"url not allowed by the opener scope","kind":"unexpected"})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://user:pw@example.com/"}})",
         R"({"ok":false,"error":"url not allowed by the opener scope","kind":"unexpected"})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com/\r\nX: 1"}})",
         R"({"ok":false,"error":"url not allowed by the opener scope","kind":"unexpected"})"},
        {R"({"cmd":"plugin:opener|open_url","args":{}})",
         R"({"ok":false,"error":"invalid args `url` for command `open_url`: command open_url missing required key url","kind":"internal"})"},
        {R"({"cmd":"plugin:opener|open_url","args":{"url":7}})",
         R"({"ok":false,"error":"invalid args `url` for command `open_url`: invalid type: integer 7, expected a string","kind":"internal"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(kPage, c.message), c.envelope) << c.message;
    EXPECT_EQ(window.drags, 1);
    // Two messages asked for toggle_maximize, but the one labelled "settings" must not reach the
    // window. Leaving out the label means the main window.
    EXPECT_EQ(window.maximizes, 1);
    // Addresses arrive unchanged and in the order sent, and the refused ones leave no trace.
    EXPECT_EQ(window.opened, (std::vector<std::string>{"https://example.com/a?b=1", "mailto:a@example.com"}));
}

TEST_F(Bridge, BytesPayloads) {
    // Builds the message directly rather than through post(), because the payload here is raw
    // bytes and not the JSON args that a text message carries. The page is the granted one, so the
    // answers show how arguments are read, not permissions.
    auto answer = [&](std::string cmd) {
        auto [reply, pending] = responder();
        shell::bridge::handle(*runtime, window, kPage,
                              shell::bridge::Message{std::move(cmd), commands::BytesPayload{{1, 2, 3}}},
                              std::move(reply));
        return wait(pending).envelope();
    };
    // The wording differs from the missing-key error in the tables above: with a bytes payload
    // there are no keys to look up, so the first one asked for is reported.
    EXPECT_EQ(answer("labels_list"),
              R"({"ok":false,"error":"command labels_list expected a value for key account but the IPC call used a bytes payload","kind":"internal"})");
    EXPECT_EQ(answer("plugin:opener|open_url"),
              R"({"ok":false,"error":"command open_url expected a value for key url but the IPC call used a bytes payload","kind":"internal"})");
    EXPECT_EQ(answer("ping"), R"({"ok":true,"value":"pong"})") << "a command without keys reads nothing";
    // The url could not be read, so the opener command must fail before it calls the window.
    EXPECT_TRUE(window.opened.empty());
}

// The account is given and threadId is not, so reading gets past the first key and reports the
// second, under the camel-case name the page uses.
TEST_F(Bridge, AsyncCommandsAnswerThroughTheResponder) {
    // A task command answers later, from its task thread.
    EXPECT_EQ(post(kPage, R"({"cmd":"thread_get","args":{"account":"a@example.com"}})"),
              R"({"ok":false,"error":"invalid args `threadId` for command `thread_get`: command thread_get missing required key threadId","kind":"internal"})");
}

}  // namespace
