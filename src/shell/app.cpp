// Start-up, the set-up hook, window and run events, and the exit.
#include "shell/app.h"
#include "shell/app_internal.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "commands/runtime.h"
#include "commands/sentences.h"
#include "commands/tray.h"
#include "core/store/mail_db.h"
#include "logging/logging.h"
#include "platform/tray_icon.h"
#include "platform/window_state.h"
#include "shell/app_icon.h"
#include "shell/assets.h"
#include "shell/backend.h"
#include "shell/bridge.h"
#include "shell/desktop_alerts.h"
#include "shell/gtk_app_handle.h"
#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/menu.h"
#include "shell/script_reply.h"
#include "shell/theme.h"
#include "shell/web_context.h"
#include "shell/workers.h"

namespace shell {

namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::shell";

// The page's event entry point, called with the name and the payload's JSON
// text as arguments: nothing the back end sends is ever part of the script.
constexpr const char* kDeliverEvent =
    "if (typeof window.__quillory_event === 'function') window.__quillory_event(name, payload);";

std::string bytes_text(GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

// A text message is the JSON invocation; any other value must be an object
// naming the command, and its arguments travel as the bytes payload.
[[nodiscard]] std::expected<bridge::Message, std::string> read_message(JSCValue* value) {
    if (jsc_value_is_string(value)) return bridge::parse_text(bytes_text(jsc_value_to_string_as_bytes(value)));
    const auto unreadable = std::unexpected(std::string(bridge::kUnreadableMessageText));
    if (!jsc_value_is_object(value)) return unreadable;
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    const bool named = cmd != nullptr && jsc_value_is_string(cmd);
    std::string name = named ? bytes_text(jsc_value_to_string_as_bytes(cmd)) : std::string();
    if (cmd != nullptr) g_object_unref(cmd);
    if (!named) return unreadable;
    commands::BytesPayload payload;
    JSCValue* args = jsc_value_object_get_property(value, "args");
    if (args != nullptr) {
        gsize size = 0;
        const unsigned char* data = nullptr;
        if (jsc_value_is_array_buffer(args)) {
            data = static_cast<const unsigned char*>(jsc_value_array_buffer_get_data(args, &size));
        } else if (jsc_value_is_typed_array(args)) {
            data = static_cast<const unsigned char*>(jsc_value_typed_array_get_data(args, nullptr));
            size = jsc_value_typed_array_get_size(args);
        }
        if (data != nullptr) payload.bytes.assign(data, data + size);
        g_object_unref(args);
    }
    return bridge::Message{std::move(name), std::move(payload)};
}

// Answers the page's promise on the main thread, whichever thread answers,
// and keeps nothing of the message's JavaScript context (script_reply.h).
commands::Responder reply_to(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    return commands::Responder([reply](commands::Reply r) {
        post_to_main([reply, text = std::move(r).envelope()] {
            answer_script_message(reply, text);
            webkit_script_message_reply_unref(reply);
        });
    });
}

bool session_bus_available() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_object_unref(bus);
    return true;
}

class ShellImpl final : public Shell, public bridge::WindowActions {
public:
    explicit ShellImpl(RunOptions options)
        : options_(std::move(options)), dirs_(options_.bases) {
        GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
        // Without a session bus there is no one to ask whether another
        // instance runs: every launch is its own.
        if (!session_bus_available()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
        gtk_app_ = gtk_application_new(options_.application_id.c_str(), flags);
        g_object_set(gtk_app_, "register-session", TRUE, nullptr);
        g_signal_connect(gtk_app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<ShellImpl*>(self)->startup();
                         }),
                         this);
        g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<ShellImpl*>(self)->activate();
                         }),
                         this);
    }

    int run(const char* argv0) {
        // The second process's arguments are not read.
        char* argv[] = {const_cast<char*>(argv0), nullptr};
        g_application_run(G_APPLICATION(gtk_app_), 1, argv);
        return exit_code_;
    }

    // ---- Shell ----
    commands::AppHandle& app() override { return *handle_; }
    WebKitWebView* view() override { return window_ ? window_->view() : nullptr; }
    const cid_protocol::CidResourceRegistry& cid_registry() override { return *cid_registry_; }
    void close_main() override {
        if (window_) gtk_window_close(window_->window());
    }
    bool main_visible() override { return window_ && window_->visible(); }
    void menu_event(std::string_view id) override { commands::tray::on_menu_event(*handle_, id); }

    // ---- framework window commands ----
    void start_dragging() override {
        if (window_) window_->start_dragging();
    }
    void toggle_maximize() override {
        if (window_) window_->toggle_maximize();
    }
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override { return handle_->open_url(url); }

private:
    void startup() {
        auto ok = build();
        if (ok) {
            started_ = true;
            return;
        }
        std::fprintf(stderr, "quillory: start-up failed: %s\n", ok.error().c_str());
        exit_code_ = 1;
        // Started from a launcher nobody reads stderr: say it on screen too.
        show_failure(ok.error());
        g_application_quit(G_APPLICATION(gtk_app_));
    }

    void show_failure(const std::string& text) {
        if (gdk_display_get_default() == nullptr) return;
        GtkWidget* dialog = startup_failure_dialog(text);
        struct Shown {
            std::function<void(GtkDialog*)>* hook;
            GtkWidget* dialog;
            bool ran = false;
        };
        Shown shown{&options_.on_failure_dialog, dialog};
        guint idle = 0;
        if (options_.on_failure_dialog)
            idle = g_idle_add(+[](gpointer data) -> gboolean {
                auto* s = static_cast<Shown*>(data);
                s->ran = true;
                (*s->hook)(GTK_DIALOG(s->dialog));
                return G_SOURCE_REMOVE;
            }, &shown);
        (void)gtk_dialog_run(GTK_DIALOG(dialog));
        if (idle != 0 && !shown.ran) g_source_remove(idle);
        gtk_widget_destroy(dialog);
    }

    void activate() {
        if (!started_) return;
        if (!shown_) {
            shown_ = true;
            window_->show();
            return;
        }
        show_main();  // a second launch
    }

    [[nodiscard]] std::expected<void, std::string> build() {
        handle_ = std::make_shared<GtkAppHandle>(
            dirs_, GtkAppHooks{[this](std::string name, std::string payload) { deliver_event(name, payload); },
                               [this] { show_main(); }, [this](int code) { request_exit(code); },
                               [this](std::optional<std::int64_t> count) { set_badge(count); },
                               [this](commands::NotificationRequest request) { notify(std::move(request)); },
                               options_.open_url, [this] { return window_ ? window_->window() : nullptr; },
                               [](std::string theme) { theme::apply(theme); }},
            platform::autostart::XdgAutostart::for_user(options_.autostart_entry, options_.autostart_name));
        runtime_ = std::make_unique<commands::Runtime>(*handle_);

        auto data = dirs_.get(commands::AppDir::Data);
        if (!data) return std::unexpected(data.error().text());
        auto cache = dirs_.get(commands::AppDir::Cache);
        if (!cache) return std::unexpected(cache.error().text());
        auto config = dirs_.get(commands::AppDir::Config);
        if (!config) return std::unexpected(config.error().text());
        config_dir_ = *config;
        cache_dir_ = *cache;

        // The inline images' registry and the context with its schemes come
        // before any view; the state gets the same registry.
        cid_registry_ = std::make_shared<cid_protocol::CidResourceRegistry>();
        auto context = make_web_context(WebContextOptions{*data, *cache, options_.automation,
                                                          [this] { return window_->view(); }, cid_registry_});
        if (!context) return std::unexpected(context.error());
        context_ = *context;
        window_ = std::make_unique<MainWindow>(gtk_app_, context_,
                                               MainWindow::Options{options_.automation, [this] { close_requested(); }});

        exit_ = std::make_unique<ExitProtocol>(
            core::system_clock(), options_.exit_grace,
            ExitHooks{[this] { show_main(); },
                      [this](bool quitting) {
                          // A failed send is dropped silently; the exit stays refused.
                          (void)handle_->emit("draft-flush", commands::EmitTarget::All, quitting ? "true" : "false");
                      },
                      [this](core::SteadyTime deadline) { arm_deadline(deadline); },
                      [this](int code) { quit(code); }});

        if (auto hooked = setup_hook(); !hooked) return hooked;

        WebKitUserContentManager* content = window_->content();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::ipc",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) -> gboolean {
                             static_cast<ShellImpl*>(self)->on_ipc(value, reply);
                             return TRUE;
                         }),
                         this);
        if (options_.on_view) options_.on_view(*this);

        install_quit_sources();
        window_->restore(platform::window_state::load(config_dir_));
        window_->load_page();
        return {};
    }

    // Logging, menu and tray, the state, the repair, the hand-over and
    // the workers.
    [[nodiscard]] std::expected<void, std::string> setup_hook() {
        auto log_dir = dirs_.get(commands::AppDir::Log);
        if (!log_dir) return std::unexpected(log_dir.error().text());
        if (auto traced = logging::init_tracing(*log_dir); !traced) return std::unexpected(traced.error().text());
        if (auto installed = install_menu_and_tray(); !installed) return installed;
        auto backend = setup_backend(handle_, *runtime_, BackendOptions{std::move(options_.init), cid_registry_,
                                                                         start_background_workers});
        if (!backend) return std::unexpected(backend.error());
        state_ = std::move(backend->state);
        workers_ = std::move(backend->workers);
        apply_stored_theme();
        LOG_INFO("application started");
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> install_menu_and_tray() {
        window_->set_menu_bar(menu::build_menu_bar(
            window_->window(), window_->view(),
            menu::Hooks{[this](std::string_view id) { menu_event(id); },
                        [this] { request_exit(0); }, [this] { window_->iconify(); },
                        [this] { window_->toggle_maximize(); }, [this] { window_->toggle_fullscreen(); },
                        [this] { close_main(); }}));
        auto icon = app_icon::install(cache_dir_);
        if (!icon) return std::unexpected(icon.error());
        auto tray = platform::tray_icon::install(platform::tray_icon::Options{
            options_.application_id, "Quillory", *icon, menu::tray_items(),
            [this](std::string_view id) { menu_event(id); }, nullptr});
        if (!tray) return std::unexpected(tray.error());
        tray_ = std::move(*tray);
        return {};
    }

    // Before the window shows: its menu bar is drawn dark from the start.
    void apply_stored_theme() {
        auto conn = state_->pool.get();
        if (!conn) return;
        auto stored = core::store::get_kv(**conn, core::store::keys::kTheme);
        if (stored && *stored) theme::apply(**stored);
    }

    void set_badge(std::optional<std::int64_t> count) {
        desktop_alerts::set_badge(options_.application_id, window_ != nullptr, count);
    }

    void notify(commands::NotificationRequest request) {
        desktop_alerts::notify(*handle_, state_, std::move(request), options_.notification_close_after,
                               desktop_alerts::AppIdentity{std::string(kApplicationId), options_.application_id});
    }

    void install_quit_sources() {
        auto on_signal = +[](gpointer self) -> gboolean {
            static_cast<ShellImpl*>(self)->request_exit(0);
            return G_SOURCE_CONTINUE;
        };
        g_unix_signal_add(SIGTERM, on_signal, this);
        g_unix_signal_add(SIGINT, on_signal, this);

        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                             static_cast<ShellImpl*>(self)->request_exit(0);
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(gtk_app_), G_ACTION(quit));
        g_object_unref(quit);  // Ctrl+Q is the menu's Quit

        // The session is ending: hold the logout until the page has saved.
        g_signal_connect(gtk_app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                             static_cast<ShellImpl*>(self)->session_ending();
                         }),
                         this);
    }

    void session_ending() {
        if (inhibit_cookie_ == 0)
            inhibit_cookie_ = gtk_application_inhibit(gtk_app_, window_->window(), GTK_APPLICATION_INHIBIT_LOGOUT,
                                                      "下書きを保存しています");
        request_exit(0);
    }

    void on_ipc(JSCValue* value, WebKitScriptMessageReply* reply) {
        commands::Responder responder = reply_to(reply);
        auto message = read_message(value);
        if (!message) {
            responder.reject(message.error(), commands::ErrorKind::Internal);
            return;
        }
        const char* uri = webkit_web_view_get_uri(window_->view());
        bridge::handle(*runtime_, *this, uri != nullptr ? uri : "", std::move(*message), std::move(responder));
    }

    void deliver_event(const std::string& name, const std::string& payload) {
        WebKitWebView* view = window_ ? window_->view() : nullptr;
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        if (uri == nullptr || !assets::is_own_page(uri)) return;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "name", g_variant_new_string(name.c_str()));
        g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
        // Not waited for; the answer (or a failure inside the page) is dropped.
        webkit_web_view_call_async_javascript_function(view, kDeliverEvent, -1, g_variant_dict_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }

    void show_main() {
        // A notification click hands over its activation token.
        if (window_) window_->show(desktop_alerts::take_activation_token());
    }

    void request_exit(int code) {
        if (exit_) exit_->request(code);
    }

    // Without a tray host nothing could bring a hidden window back but a
    // second launch: the window is minimised instead.
    void close_requested() {
        (void)handle_->emit("draft-flush", commands::EmitTarget::All, "false");
        save_window_state();
        if (tray_ && tray_->host_connected()) window_->hide();
        else window_->iconify();
    }

    void arm_deadline(core::SteadyTime deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::system_clock().steady_now());
        const guint ms = static_cast<guint>(std::max<std::int64_t>(left.count(), 0) + 1);
        g_timeout_add(ms, +[](gpointer self) -> gboolean {
            static_cast<ShellImpl*>(self)->exit_->check_deadline();
            return G_SOURCE_REMOVE;
        }, this);
    }

    void save_window_state() {
        if (!window_ || config_dir_.empty()) return;
        if (auto saved = platform::window_state::save(config_dir_, window_->state()); !saved)
            LOG_WARN("window state not saved", {{"err", saved.error()}});
    }

    void quit(int code) {
        exit_code_ = code;
        save_window_state();
        // The window goes at once; a send on the wire may still finish below.
        if (window_) {
            window_->hide();
            if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        }
        if (inhibit_cookie_ != 0) gtk_application_uninhibit(gtk_app_, inhibit_cookie_);
        inhibit_cookie_ = 0;
        // The process ends without closing the store: its log is folded in now.
        const auto finish = [this, code] {
            if (state_) finish_store(*state_);
            LOG_INFO("application exiting", {{"status", static_cast<std::int64_t>(code)}});
        };
        // Workers still running use the state and the handle: the process
        // ends here rather than in the loop's teardown and main's return.
        (void)stop_background_workers(std::move(workers_), kWorkerStopBound, core::system_clock(), [&] {
            finish();
            end_process_now(code);
        });
        finish();
        g_application_quit(G_APPLICATION(gtk_app_));
    }

    RunOptions options_;
    commands::AppDirectories dirs_;
    GtkApplication* gtk_app_ = nullptr;
    // Shared with the workers, which may end after the exit's bounded wait.
    std::shared_ptr<GtkAppHandle> handle_;
    std::unique_ptr<commands::Runtime> runtime_;
    std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry_;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<ExitProtocol> exit_;
    std::shared_ptr<state::AppState> state_;
    std::unique_ptr<BackgroundWorkers> workers_;
    std::unique_ptr<platform::tray_icon::TrayIcon> tray_;
    std::filesystem::path config_dir_;
    std::filesystem::path cache_dir_;
    guint inhibit_cookie_ = 0;
    bool started_ = false;
    bool shown_ = false;
    int exit_code_ = 0;
};

}  // namespace

GtkWidget* startup_failure_dialog(std::string_view text) {
    const std::string t(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               t.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quillory");
    gtk_window_set_icon_name(GTK_WINDOW(dialog), std::string(kApplicationId).c_str());
    return dialog;
}

int run(RunOptions options) {
    // Before anything else and before any thread: the environment files
    // (their log lines are lost; the state loads them again), the words of
    // the core's sentences, and no remote inspector unless WebDriver is to
    // drive the view.
    state::load_dotenv();
    commands::sentences::hand_to_core();
    if (!options.automation) {
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // Tasks may still be running when the loop ends: the shell, the state
    // and the runtime are never freed, and the process ends right after.
    auto* shell = new ShellImpl(std::move(options));
    return shell->run("quillory");
}

}  // namespace shell
