// The demo's options, its browser on the fake consent page and its test
// hooks.
#include "shell/demo.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/auth/keychain.h"
#include "core/fs/safe_files.h"
#include "core/http/url.h"
#include "core/json.h"
#include "core/text.h"
#include "core/thread_safety.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/script_reply.h"

namespace shell::demo {

namespace {

// Guards both the --google-base argument and the redirect in consent(). Text that does not parse
// as a URL counts as not loopback, and so does a scheme other than http or https.
bool loopback_url(std::string_view text) {
    auto url = core::http::Url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https") && core::http::is_loopback_host(url->host());
}

// Appends the demo's directory to each of the four bases, so a data base of ~/.local/share becomes
// ~/.local/share/quillory-demo and the demo's files stay apart from the application's.
core::fs::app_dirs::XdgBases demo_bases() {
    auto b = core::fs::app_dirs::XdgBases::from_glib();
    const std::string own(kDirName);
    return core::fs::app_dirs::XdgBases{b.data / own, b.cache / own, b.state / own, b.config / own};
}

// A cached 1×1 PNG registered as an inline image: its URL, or the failure.
std::string cached_pixel(Shell& shell) {
    namespace sf = core::fs::safe_files;
    // Failures come back as plain text in place of the URL, because the hook has a single string
    // to answer with.
    auto cache = shell.app().directory(commands::AppDir::Cache);
    if (!cache) return cache.error().text();
    const std::filesystem::path dir = *cache / "attachments" / "demo" / "hook";
    const std::filesystem::path file = dir / "pixel.png";
    gsize size = 0;
    guchar* png = g_base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", &size);
    // Carries the first failure past the later steps, so the decoded buffer is freed in one place
    // whatever happened.
    std::expected<void, core::IoError> written = sf::create_dir_all(dir);
    if (written) {
        auto out = sf::open(file, sf::OpenMode{.create = true});
        written = out ? sf::write_all(out->get(), std::span<const unsigned char>(png, size))
                      : std::expected<void, core::IoError>(std::unexpected(out.error()));
    }
    g_free(png);
    if (!written) return written.error().text();
    return shell.cid_registry().register_image(*cache, file, "image/png").value_or("refused");
}

// The visible part of the view as a PNG, answered to a held hook reply as
// "png:" and Base64 (WebDriver's own screenshot does not finish under Xvfb).
void answer_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    // This is the reference start_snapshot took; it is released at the end, after the success or
    // the failure text has been sent.
    auto* reply = static_cast<WebKitScriptMessageReply*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string answer;
    if (surface == nullptr) {
        answer = std::string("snapshot failed: ") + (error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    } else {
        std::string png;
        // Cairo delivers the PNG in pieces, so the callback appends each one to the string rather
        // than assigning it.
        cairo_surface_write_to_png_stream(
            surface,
            +[](void* out, const unsigned char* bytes, unsigned int n) -> cairo_status_t {
                static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), n);
                return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(surface);
        // The reply is a text string and PNG bytes are not valid text, hence Base64.
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
        answer = std::string("png:") + text;
        g_free(text);
    }
    answer_script_message(reply, answer);
    webkit_script_message_reply_unref(reply);
}

// The snapshot finishes later, after the message handler has returned, so the reply gets an extra
// reference that answer_snapshot gives back.
void start_snapshot(Shell& shell, WebKitScriptMessageReply* reply) {
    webkit_web_view_get_snapshot(shell.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 answer_snapshot, webkit_script_message_reply_ref(reply));
}

// Under automation the URLs the page opens are kept, not launched: a test
// asks for them, and no browser starts on the test machine.
struct OpenedUrls {
    // Taken by the URL opener when it adds an entry and by the "opened" hook when it reads the
    // list.
    core::Mutex mutex;
    std::vector<std::string> urls QY_GUARDED_BY(mutex);
};

// WebDriver tests reach the shell through one more script-message handler,
// present only with --automation: {"op":"emit","event":…,"payload":…} sends
// an event through the application's own path, {"op":"menu","id":…} is a
// choice in the menu bar or the tray, {"op":"close-main"} is the
// window's close button, {"op":"visible"} answers whether "main" shows,
// {"op":"inline-image"} puts a 1×1 PNG into the attachment cache and answers
// the "mail-cid" URL the registry gives it, {"op":"snapshot"} answers the
// view as a PNG, {"op":"opened"} the JSON array of the URLs opened so far.
void install_test_hooks(Shell& shell, std::shared_ptr<OpenedUrls> opened) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.view());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "demo", nullptr);
    // Holds the shell by reference, so the shell must outlive the signal connection. The URL list
    // is shared with the opener made in run_options.
    struct Hooks {
        Shell& shell;
        std::shared_ptr<OpenedUrls> opened;
    };
    // Owned by the signal connection: the closure's destroy function deletes it when the handler
    // is disconnected or the content manager goes away.
    auto* hooks = new Hooks{shell, std::move(opened)};
    g_signal_connect_data(content, "script-message-with-reply-received::demo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto& s = static_cast<Hooks*>(data)->shell;
                         const auto& opened = static_cast<Hooks*>(data)->opened;
                         char* text = jsc_value_to_string(value);
                         auto msg = core::json::parse(text != nullptr ? text : "");
                         g_free(text);
                         // Stays the answer for text that is not JSON, for JSON that is not an
                         // object and for an op that no branch knows.
                         std::string answer = "unknown op";
                         // Returns without answering, since answer_snapshot does that later;
                         // falling through to the common answer below would reply twice. TRUE
                         // tells WebKit that the message is handled and the reply may come
                         // afterwards.
                         if (msg && msg->is_object() && msg->value("op", "") == "snapshot") {
                             start_snapshot(s, reply);
                             return TRUE;
                         }
                         if (msg && msg->is_object() && msg->value("op", "") == "emit") {
                             auto sent = s.app().emit(msg->value("event", ""), commands::EmitTarget::All,
                                                      msg->value("payload", ""));
                             answer = sent ? "ok" : sent.error().text();
                         } else if (msg && msg->is_object() && msg->value("op", "") == "menu") {
                             s.menu_event(msg->value("id", ""));
                             answer = "ok";
                         } else if (msg && msg->is_object() && msg->value("op", "") == "close-main") {
                             s.close_main();
                             answer = "ok";
                         } else if (msg && msg->is_object() && msg->value("op", "") == "visible") {
                             answer = s.main_visible() ? "true" : "false";
                         } else if (msg && msg->is_object() && msg->value("op", "") == "inline-image") {
                             answer = cached_pixel(s);
                         } else if (msg && msg->is_object() && msg->value("op", "") == "opened") {
                             // Held to the end of this branch, so the list cannot change while it
                             // is turned into JSON. With nothing opened yet the answer is "[]".
                             const core::Lock lock(opened->mutex);
                             answer = nlohmann::json(opened->urls).dump();
                         }
                         answer_script_message(reply, answer);
                         return TRUE;
                     }),
                     hooks, +[](gpointer data, GClosure*) { delete static_cast<Hooks*>(data); },
                     GConnectFlags{});
}

}  // namespace

// Reads the options in any order and checks the required address after the loop. A repeated option
// overwrites the earlier value.
[[nodiscard]] std::expected<DemoOptions, std::string> parse_args(int argc, const char* const* argv) {
    DemoOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i forward, so the loop does not see the value as an option of its own. The next
        // argument is taken whatever it looks like: "--google-base --automation" makes
        // "--automation" the address, which the loopback check then refuses.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--automation") {
            o.automation = true;
        } else if (arg == "--google-base") {
            auto v = value();
            if (!v) return std::unexpected("--google-base needs an address");
            // Trailing slashes are stripped because fake_endpoints appends paths that begin with
            // one; "base/" would otherwise give "base//token".
            o.google_base = std::string(*v);
            while (o.google_base.ends_with('/')) o.google_base.pop_back();
        } else if (arg == "--exit-grace-ms") {
            auto v = value();
            // A missing value and one that is not a number both end up empty here and share one
            // error text. Zero is allowed, negative numbers are not.
            auto ms = v ? core::text::parse_int64(*v) : std::nullopt;
            if (!ms || *ms < 0) return std::unexpected("--exit-grace-ms needs a number of milliseconds");
            o.exit_grace = std::chrono::milliseconds(*ms);
        } else {
            return std::unexpected("unknown argument " + std::string(arg));
        }
    }
    // Also reached with an address made of slashes alone: "/" is stripped to nothing and reported
    // as missing.
    if (o.google_base.empty()) return std::unexpected("--google-base is required");
    if (!loopback_url(o.google_base)) return std::unexpected("--google-base must be an address on this machine");
    return o;
}

namespace {
// The fake's Gmail and OAuth endpoints under `base`.
state::Endpoints fake_endpoints(std::string_view base) {
    // Expects a base without a trailing slash, as parse_args leaves it. The two hosts are the bare
    // base; the other addresses are the base plus a path.
    const std::string b(base);
    state::Endpoints e;
    e.gmail_host = b;
    e.batch_host = b;
    e.auth_url = b + "/o/oauth2/v2/auth";
    e.token_url = b + "/token";
    e.userinfo_url = b + "/oauth2/v3/userinfo";
    e.revoke_url = b + "/revoke";
    return e;
}
}  // namespace

// Plays the browser in two requests, the consent page and then the address it redirects to. The
// client has to hand the redirect back instead of following it, or the Location check below would
// have nothing to look at.
[[nodiscard]] std::expected<void, std::string> consent(core::http::Client& http, std::string_view url) {
    auto page = http.send(core::http::Request{.url = std::string(url)});
    if (!page) return std::unexpected("consent page: " + page.error().text());
    const auto location = page->header("Location");
    // A page answering 200 fails here, and so does a 302 that lacks a Location header.
    if (page->status() < 300 || page->status() > 399 || !location)
        return std::unexpected("consent page answered " + std::to_string(page->status()) + " without a redirect");
    // Checked before the second request, so nothing is sent to a host outside this machine.
    if (!loopback_url(*location)) return std::unexpected(std::string("consent redirect leaves this machine"));
    // Success means that the callback answered; its status does not affect the result.
    auto callback = http.send(core::http::Request{.url = std::string(*location)});
    if (!callback) return std::unexpected("sign-in callback: " + callback.error().text());
    (void)callback->read_all(64 * 1024);
    return {};
}

// Puts the demo's identity, directories, endpoints and credentials in place of the usual ones, and
// decides what opening a URL means: sign-in addresses go to consent(), others to the real opener
// or, under automation, to the list.
RunOptions run_options(const DemoOptions& options) {
    RunOptions r;
    r.application_id = std::string(kApplicationId);
    r.bases = demo_bases();
    r.automation = options.automation;
    r.exit_grace = options.exit_grace;
    r.autostart_entry = std::string(platform::autostart::kDemoEntryName);
    r.autostart_name = std::string(platform::autostart::kDemoDisplayName);
    r.init.endpoints = fake_endpoints(options.google_base);
    r.init.token_store = std::make_shared<core::auth::keychain::KeychainStore>(std::string(kKeyringService));
    // Answers the two client names with the fake's values and everything else with nothing, so
    // real environment variables do not come through this function.
    r.init.env = [](const std::string& key) -> std::optional<std::string> {
        if (key == "LARKSPUR_CLIENT_ID") return std::string(kFakeClientId);
        if (key == "LARKSPUR_CLIENT_SECRET") return std::string(kFakeClientSecret);
        return std::nullopt;
    };
    // Copied so that the opener below owns its string and does not depend on r, which is returned
    // to the caller.
    const std::string auth_url = r.init.endpoints.auth_url;
    // Null without automation, and the opener uses that as its switch between launching a URL and
    // recording it.
    auto opened = options.automation ? std::make_shared<OpenedUrls>() : nullptr;
    r.open_url = [auth_url, opened](std::string_view url) -> std::expected<void, std::string> {
        // The question mark makes the match end at the full path: ".../auth?x=1" is a sign-in
        // address, ".../authx" is not.
        if (!url.starts_with(auth_url + "?")) {
            if (!opened) return platform::opener::open_url(url);
            const core::Lock lock(opened->mutex);
            opened->urls.emplace_back(url);
            return {};
        }
        // Like a browser launch: answered at once, the page loads meanwhile.
        std::thread([u = std::string(url)] {
            // Runs on a detached thread that owns a copy of the URL, since the caller's view may
            // be gone by then. It creates its own client and shares nothing with the shell.
            auto http = core::http::Client::create();
            auto done = http ? consent(**http, u) : std::unexpected("http: " + http.error().text());
            // The caller has already been told the launch succeeded, so a failure can go nowhere
            // but to the error stream.
            if (!done) std::fprintf(stderr, "quillory-demo: sign-in at the fake failed: %s\n", done.error().c_str());
        }).detach();
        return {};
    };
    // The hooks are installed once there is a view, with the same list the opener fills. Without
    // automation the callback is not set and the page has no "demo" handler.
    if (options.automation) r.on_view = [opened](Shell& shell) { install_test_hooks(shell, opened); };
    return r;
}

}  // namespace shell::demo
