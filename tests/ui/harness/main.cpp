// ui_harness: the page in a real browser over the real command layer. It
// starts the fake Google service, builds the application state in a
// temporary directory (the real store, sessions and workers), and serves on
// 127.0.0.1: the embedded page under the production policy (connect-src is
// its own origin), POST /ipc for the commands through the app's own bridge
// routing, GET /events for the events, and /test/* for the test's controls.
// Every request must carry the per-run token header and the exact Host.
// Prints {"url","token","header","google"} as one JSON line, then serves
// until SIGTERM, SIGINT or the end of standard input.
// `--generated-store DIR` starts on a copy of the generated store (one
// account, 10,000 threads, or N with `--generated-threads N`, three messages
// a thread; built once into DIR), the account signed in.
// Command answers go uncompressed, as the app's bridge sends them.
// Test-only; never installed.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include <httplib.h>

#include "cid_protocol/cid_protocol.h"
#include "core/text.h"
#include "commands/dispatch.h"
#include "commands/runtime.h"
#include "harness/harness.h"
#include "shell/assets.h"
#include "shell/assets_internal.h"
#include "shell/backend.h"
#include "shell/bridge.h"
#include "shell/demo.h"
#include "fake_google/apis_host.h"
#include "support/mail_store_generator.h"
#include "support/memory_token_store.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kTokenHeader = "X-Quillory-Harness";
constexpr std::string_view kSentHeader = "X-Quillory-Sent";  // the page's order, see ui/src/bridge.ts
// A safety net: no test loses a request, and on a loaded machine one may
// reach the harness seconds after the page sent the next.
constexpr auto kSentLimit = 90s;
constexpr auto kAnswerLimit = 15min;  // a safety net: sign-in alone may wait five minutes
constexpr auto kWaitLimit = 90s;  // a safety net only, for a loaded machine

std::string random_token() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rd() & 0xFF));
        out += b;
    }
    return out;
}

// The page's policy with connect-src narrowed to the harness's own origin.
std::string harness_policy(std::string_view path) {
    std::string csp = shell::assets::content_security_policy(path);
    const std::string from = "connect-src ";
    const auto start = csp.find(from);
    if (start == std::string::npos) return csp;
    const auto end = csp.find("; ", start);
    csp.replace(start, end - start, "connect-src 'self'");
    return csp;
}

void send_json(httplib::Response& res, const json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
}

// The kind a test names for an injected failure; "unexpected" when it names none.
commands::ErrorKind kind_named(std::string_view name) {
    for (int k = 0; k <= static_cast<int>(commands::ErrorKind::Unexpected); ++k)
        if (commands::kind_name(static_cast<commands::ErrorKind>(k)) == name) return static_cast<commands::ErrorKind>(k);
    return commands::ErrorKind::Unexpected;
}

json body_of(const httplib::Request& req) {
    if (req.body.empty()) return json::object();
    auto j = json::parse(req.body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

std::optional<test::fake_google::GmailFaultKind> gmail_fault_kind(std::string_view s) {
    using K = test::fake_google::GmailFaultKind;
    static const std::map<std::string_view, K> kinds = {
        {"unauthorized", K::Unauthorized}, {"rateLimited", K::RateLimited}, {"quotaForbidden", K::QuotaForbidden},
        {"serverError", K::ServerError}, {"badRequest", K::BadRequest}, {"notFound", K::NotFound},
        {"slow", K::Slow}, {"dropBeforeApply", K::DropBeforeApply}, {"dropAfterApply", K::DropAfterApply},
        {"dropMidBody", K::DropMidBody}, {"undecodableBody", K::UndecodableBody},
        {"serverErrorAfterApply", K::ServerErrorAfterApply}, {"stallAfterApply", K::StallAfterApply}};
    auto it = kinds.find(s);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// The drag bar's window commands and the opener, as the bridge routes them.
class Window final : public shell::bridge::WindowActions {
public:
    explicit Window(harness::HarnessHandle& app) : app_(app) {}
    void start_dragging() override { ++app_.dragging; }
    void toggle_maximize() override { ++app_.maximize; }
    std::expected<void, std::string> open_url(std::string_view url) override { return app_.open_url(url); }

private:
    harness::HarnessHandle& app_;
};

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    namespace fg = test::fake_google;

    std::optional<fs::path> generated_store;
    int generated_threads = 10'000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--generated-store" && i + 1 < argc) generated_store = argv[++i];
        else if (arg == "--generated-threads" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            generated_threads = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: ui_harness [--generated-store CACHE_DIR [--generated-threads N]]\n");
            return 2;
        }
    }

    // Before any thread starts, so that only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string root_template = (fs::temp_directory_path() / "quillory-ui-XXXXXX").string();
    if (mkdtemp(root_template.data()) == nullptr) {
        std::perror("ui_harness: mkdtemp");
        return 1;
    }
    const fs::path root = root_template;
    const core::fs::app_dirs::XdgBases bases{root / "data", root / "cache", root / "state", root / "config"};
    auto quit = [&](int status) {
        std::error_code ec;
        fs::remove_all(root, ec);
        std::fflush(stdout);  // not stdin's lock, which the reader below holds
        std::fflush(stderr);
        std::_Exit(status);  // threads still waiting (a sign-in, held answers) end with the process
    };

    fg::FakeGoogle google;
    fg::FakeApisHost apis(google);
    if (!google.start() || !apis.start()) {
        std::fprintf(stderr, "ui_harness: the fake Google service did not start\n");
        quit(1);
    }
    harness::HarnessClock clock;
    google.gmail().set_clock(&clock);  // Gmail's per-user minute on the clients' clock
    harness::EventHub hub;
    // Shared with the background workers.
    const auto shared_app = std::make_shared<harness::HarnessHandle>(bases, hub, google);
    harness::HarnessHandle& app = *shared_app;
    harness::CommandDesk desk;
    Window window(app);
    auto runtime = std::make_unique<commands::Runtime>(app);

    auto tokens = std::make_shared<test::MemoryTokenStore>();
    if (generated_store) {
        // The store in place before the state opens it; its account's token known to the fake.
        const test::MailStoreShape shape{.accounts = 1, .threads = generated_threads, .messages = 3 * generated_threads};
        auto store = test::cached_mail_store(*generated_store, shape);
        auto data = app.directory(commands::AppDir::Data);
        std::error_code ec;
        if (store && data) fs::copy_file(*store, *data / "mail.db", fs::copy_options::overwrite_existing, ec);
        if (!store || !data || ec) {
            std::fprintf(stderr, "ui_harness: the generated store is not in place\n");
            quit(1);
        }
        const std::string account = test::generated_account(0);
        tokens->put(account, google.issue_refresh_token(account));
    }

    shell::BackendOptions options;
    const auto cfg = google.auth_config();
    options.init.token_store = tokens;
    options.init.clock = &clock;
    options.init.endpoints.gmail_host = google.base_url();
    options.init.endpoints.batch_host = apis.base_url();
    options.init.endpoints.auth_url = cfg.auth_url;
    options.init.endpoints.token_url = cfg.token_url;
    options.init.endpoints.userinfo_url = cfg.userinfo_url;
    options.init.endpoints.revoke_url = cfg.revoke_url;
    options.init.env = [cfg](const std::string& key) -> std::optional<std::string> {
        if (key == "LARKSPUR_CLIENT_ID") return cfg.client_id;
        if (key == "LARKSPUR_CLIENT_SECRET") return cfg.client_secret;
        return std::nullopt;
    };
    options.init.load_env = nullptr;
    options.cid_registry = std::make_shared<cid_protocol::CidResourceRegistry>(clock);
    auto backend = shell::setup_backend(shared_app, *runtime, std::move(options));
    if (!backend) {
        std::fprintf(stderr, "ui_harness: %s\n", backend.error().c_str());
        quit(1);
    }
    const auto state = backend->state;
    harness::MainThread main_thread;
    harness::SentOrder sent_order;

    // Runs one invocation as the app's bridge does; the answer goes to `done`.
    auto invoke = [&](shell::bridge::Message m, std::function<void(commands::Reply)> done) {
        main_thread.post([&, m = std::move(m), done = std::move(done)]() mutable {
            shell::bridge::handle(*runtime, window, shell::assets::kPageUrl, std::move(m),
                                  commands::Responder([done = std::move(done)](commands::Reply r) { done(std::move(r)); }));
        });
    };

    httplib::Server srv;
    srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Safety nets for a loaded machine. cpp-httplib closes a connection whose
    // next request (its first one too) has not come within the keep-alive
    // time-out: Chromium, slow to use a socket it opened, met a closed one
    // (ERR_SOCKET_NOT_CONNECTED) at 1 s. The harness never stops its server
    // in order, so idle connections cost nothing at its end. An event stream
    // the browser reads late is not dropped, a request read slowly is not
    // cut short.
    srv.set_keep_alive_timeout(90);
    srv.set_read_timeout(90, 0);
    srv.set_write_timeout(90, 0);
    // The bridge it stands for hands each answer over at once; without this a
    // small answer written after its headers waits for the browser's delayed
    // acknowledgement (up to 40 ms).
    srv.set_tcp_nodelay(true);
    const int port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "ui_harness: cannot bind 127.0.0.1\n");
        quit(1);
    }
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const std::string token = random_token();

    srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Host") == authority && req.get_header_value(std::string(kTokenHeader)) == token)
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    // ---- the page ----
    auto page = [&](const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.path == "/" ? std::string(shell::assets::kIndexPath) : req.path;
        auto a = shell::assets::serve("GET", std::string(shell::assets::kOriginSlash.substr(
                                                 0, shell::assets::kOriginSlash.size() - 1)) + path);
        res.status = a.status;
        for (const auto& [name, value] : a.headers) {
            if (name == "Content-Type") continue;  // set with the body
            res.set_header(name, name == "Content-Security-Policy" ? harness_policy(path) : value);
        }
        res.set_header("Cache-Control", "no-store");
        const auto type = std::find_if(a.headers.begin(), a.headers.end(),
                                       [](const auto& h) { return h.first == "Content-Type"; });
        res.set_content(a.body, type != a.headers.end() ? type->second : "text/plain");
    };
    srv.Get("/", page);
    srv.Get("/index.html", page);
    srv.Get("/favicon.svg", page);
    srv.Get(R"(/assets/[^/]+)", page);

    // ---- commands ----
    srv.Post("/ipc", [&](const httplib::Request& req, httplib::Response& res) {
        auto message = shell::bridge::parse_text(req.body);
        json args = nullptr;
        if (message && std::holds_alternative<json>(message->payload)) args = std::get<json>(message->payload);
        bool runs = true;
        std::shared_ptr<harness::CommandDesk::Call> call;
        const auto take = [&] {
            call = desk.begin(message ? message->cmd : std::string(), args, runs);
            if (!runs) return;
            if (!message) desk.replied(call, commands::Reply::failure(message.error(), commands::ErrorKind::Internal));
            else
                invoke(std::move(*message), [&desk, call](commands::Reply r) { desk.replied(call, std::move(r)); });
        };
        // "<page load> <number>": taken in the page's order, as the app's bridge does.
        const std::string sent = req.get_header_value(std::string(kSentHeader));
        std::int64_t number = 0;
        const auto space = sent.find(' ');
        if (space != std::string::npos &&
            std::from_chars(sent.data() + space + 1, sent.data() + sent.size(), number).ec == std::errc{})
            sent_order.in_turn(sent.substr(0, space), number, kSentLimit, take);
        else
            take();
        auto answer = call->promise.get_future();
        if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
            res.status = 504;
            return;
        }
        // httplib compresses a bare "application/json" (brotli for a browser,
        // about 2 s a megabyte); the app's bridge never compresses. The
        // envelope is written from where the desk keeps it, not copied.
        auto envelope = answer.get();
        res.set_content_provider(envelope->size(), "application/json; charset=utf-8",
                                 [envelope](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(envelope->data() + offset, length);
                                 });
    });

    // ---- events ----
    srv.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        auto stream = hub.open();
        auto opened = std::make_shared<bool>(false);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, stream, opened](std::size_t, httplib::DataSink& sink) {
                std::optional<std::string> chunk;
                if (!*opened) {
                    *opened = true;
                    chunk = ": open\n\n";
                } else {
                    chunk = hub.next(stream, 10s);
                }
                if (!chunk) {
                    sink.done();
                    return true;
                }
                return sink.write(chunk->data(), chunk->size());
            },
            [&hub, stream](bool) { hub.close(stream); });
    });

    // ---- controls ----
    srv.Get("/test/state", [&](const httplib::Request&, httplib::Response& res) {
        send_json(res, {{"streams", hub.streams()}});
    });
    srv.Post("/test/wait-stream", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        send_json(res, {{"ok", hub.wait_streams(j.value("count", 1), kWaitLimit)}});
    });
    srv.Post("/test/emit", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const std::string payload = j.contains("raw") ? j["raw"].get<std::string>() : j.value("payload", json()).dump();
        auto sent = app.emit(j.value("event", ""), commands::EmitTarget::Main, payload);
        send_json(res, {{"ok", sent.has_value()}});
    });
    // A mark only the harness's listener in the page hears (not an event of
    // the application, so not recorded): the end of a barrier.
    srv.Post("/test/barrier", [&](const httplib::Request& req, httplib::Response& res) {
        hub.push("test-barrier", json(body_of(req).value("mark", "")).dump());
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/hold", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        desk.hold(j.value("cmd", ""), j.value("match", json::object()));
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/fail", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const auto kind = kind_named(j.value("kind", ""));
        for (int i = 0; i < j.value("times", 1); ++i)
            desk.fail(j.value("cmd", ""), j.value("error", ""), j.value("match", json::object()), kind);
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/answer", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        for (int i = 0; i < j.value("times", 1); ++i)
            desk.answer(j.value("cmd", ""), j.value("value", json()), j.value("match", json::object()));
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/release", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        std::optional<std::string> error;
        if (j.contains("error") && j["error"].is_string()) error = j["error"].get<std::string>();
        const bool ok = desk.release(j.value("cmd", ""), std::move(error), kind_named(j.value("kind", "")));
        send_json(res, {{"ok", ok}}, ok ? 200 : 404);
    });
    srv.Post("/test/wait", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        using Until = harness::CommandDesk::Until;
        const auto until = j.value("held", false)       ? Until::Held
                           : j.value("answered", false) ? Until::Answered
                                                        : Until::Received;
        const bool ok = desk.wait(j.value("cmd", ""), j.value("count", 1), until, kWaitLimit);
        send_json(res, {{"ok", ok}}, ok ? 200 : 408);
    });
    srv.Get("/test/log", [&](const httplib::Request& req, httplib::Response& res) {
        send_json(res, desk.log(req.get_param_value("cmd")));
    });
    srv.Post("/test/reset", [&](const httplib::Request&, httplib::Response& res) {
        desk.clear();
        google.clear_faults();
        google.gmail().clear_faults();
        app.set_browser_mode(harness::BrowserMode::Consent);
        send_json(res, {{"ok", true}});
    });
    srv.Get("/test/calls", [&](const httplib::Request&, httplib::Response& res) {
        auto& r = app.recorder();
        json events = json::array();
        for (const auto& e : r.events()) events.push_back({{"event", e.event}, {"payload", e.payload}});
        json notes = json::array();
        for (const auto& n : r.notifications())
            notes.push_back({{"account", n.account}, {"threadId", n.thread_id}, {"title", n.title}, {"body", n.body}});
        json badges = json::array();
        for (const auto& b : r.badges()) badges.push_back(b ? json(*b) : json(nullptr));
        send_json(res, {{"events", events},
                        {"openedUrls", r.opened_urls()},
                        {"badges", badges},
                        {"notifications", notes},
                        {"exits", r.exit_requests()},
                        {"showMain", r.show_main_calls()},
                        {"pickFiles", r.pick_files_calls()},
                        {"saveDialogs", r.save_dialog_names()},
                        {"dragging", app.dragging.load()},
                        {"maximize", app.maximize.load()}});
    });
    srv.Post("/test/browser", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const std::string mode = j.value("mode", "consent");
        if (j.contains("account")) google.set_signin_account(j["account"].get<std::string>());
        app.recorder().fail_open(mode == "fail" ? std::optional<std::string>(j.value("error", "no browser"))
                                                : std::nullopt);
        app.set_browser_mode(mode == "deny"     ? harness::BrowserMode::Deny
                             : mode == "ignore" ? harness::BrowserMode::Ignore
                                                : harness::BrowserMode::Consent);
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        commands::PickAnswer a = commands::PickAnswer::cancelled();
        if (j.contains("chosen")) a = commands::PickAnswer::chosen(j["chosen"].get<std::vector<std::string>>());
        if (j.contains("failed")) a = commands::PickAnswer::failed(j["failed"].get<std::string>());
        if (j.value("kind", "files") == "save") app.recorder().queue_pick_save(std::move(a));
        else app.recorder().queue_pick_files(std::move(a));
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/clock", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        clock.advance(std::chrono::milliseconds(std::max<std::int64_t>(0, j.value("advanceMs", std::int64_t{0}))));
        if (j.contains("wallOffsetMs")) clock.set_wall_offset(std::chrono::milliseconds(j["wallOffsetMs"].get<std::int64_t>()));
        if (j.contains("skipSleeps")) clock.skip_sleeps(j["skipSleeps"].get<bool>());
        if (j.contains("hold")) clock.hold(j["hold"].get<bool>());
        send_json(res, {{"nowMs", clock.now_ms()}});
    });
    // The background workers (outbox, synchronisation rounds, warm-up,
    // drafts) stopped or started again: a test whose list must not change
    // under it runs without them.
    std::mutex workers_mutex;
    srv.Post("/test/workers", [&](const httplib::Request& req, httplib::Response& res) {
        const bool on = body_of(req).value("on", true);
        std::lock_guard lock(workers_mutex);
        bool ok = true;
        if (!on && backend->workers) ok = shell::stop_background_workers(std::move(backend->workers), kWaitLimit);
        if (on && !backend->workers) backend->workers = shell::start_background_workers(shared_app, state);
        send_json(res, {{"ok", ok}}, ok ? 200 : 500);
    });
    srv.Post("/test/store", [&](const httplib::Request& req, httplib::Response& res) {
        auto conn = state->pool.get();
        if (!conn) return send_json(res, {{"error", conn.error().text()}}, 500);
        auto done = (*conn)->exec(body_of(req).value("sql", ""));
        if (!done) return send_json(res, {{"error", done.error().text()}}, 400);
        send_json(res, {{"ok", true}});
    });

    // ---- the fake Google service ----
    srv.Post("/test/fake/mailbox", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        google.gmail().generate(j.value("account", ""), j.value("threads", 0), j.value("perThread", 1));
        send_json(res, {{"threads", google.gmail().thread_ids(j.value("account", "")).size()}});
    });
    // One RFC 822 message with its labels (a thread of its own unless it
    // replies to one or names `threadId`).
    srv.Post("/test/fake/message", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        std::optional<std::string> thread;
        if (j.contains("threadId") && j["threadId"].is_string()) thread = j["threadId"].get<std::string>();
        auto labels = j.value("labels", std::vector<std::string>{"INBOX", "UNREAD"});
        send_json(res, {{"id", google.gmail().add_message(j.value("account", ""), j.value("raw", ""),
                                                          std::move(labels), std::move(thread))}});
    });
    // A user label at the fake, put on the given messages as a change on
    // Gmail's side (in its history); or, with `remove`, a label (a system
    // one too) taken out of the list.
    srv.Post("/test/fake/label", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const std::string account = j.value("account", "");
        if (j.contains("remove")) {
            google.gmail().remove_label(account, j.value("remove", ""));
            return send_json(res, {{"ok", true}});
        }
        const std::string id = google.gmail().add_label(account, j.value("name", ""));
        for (const auto& m : j.value("messageIds", std::vector<std::string>{}))
            if (!google.gmail().message_labels(account, m)) return send_json(res, {{"error", "no message " + m}}, 400);
        for (const auto& m : j.value("messageIds", std::vector<std::string>{}))
            google.gmail().relabel_message(account, m, {id}, {});
        send_json(res, {{"id", id}});
    });
    srv.Post("/test/fake/gmail-fault", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        auto kind = gmail_fault_kind(j.value("kind", ""));
        if (!kind) return send_json(res, {{"error", "unknown fault"}}, 400);
        google.gmail().inject(
            fg::GmailFault(*kind, j.value("times", 1), j.value("operation", ""), j.value("target", ""),
                           j.value("status", 0)));
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/fake/oauth-fault", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const std::string e = j.value("endpoint", "token"), f = j.value("fault", "serverError");
        const auto endpoint = e == "authorize" ? fg::Endpoint::Authorize
                              : e == "userinfo" ? fg::Endpoint::Userinfo
                                                : fg::Endpoint::Token;
        const auto fault = f == "invalidGrant" ? fg::Fault::InvalidGrant
                           : f == "slow"       ? fg::Fault::Slow
                           : f == "drop"       ? fg::Fault::Drop
                                               : fg::Fault::ServerError;
        google.inject(endpoint, fault, j.value("times", 1));
        send_json(res, {{"ok", true}});
    });
    // Gmail and the token endpoint drop every connection until turned off.
    srv.Post("/test/fake/outage", [&](const httplib::Request& req, httplib::Response& res) {
        google.clear_faults();
        google.gmail().clear_faults();
        if (body_of(req).value("on", true)) {
            google.gmail().inject(fg::GmailFault(fg::GmailFault::DropBeforeApply, -1));
            google.inject(fg::Endpoint::Token, fg::Fault::Drop, -1);
        }
        send_json(res, {{"ok", true}});
    });
    // The account's sign-in revoked at Google (its refresh tokens refused),
    // and every access token handed out so far expired.
    srv.Post("/test/fake/revoke", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string email = body_of(req).value("account", "");
        for (const auto& token : google.refresh_tokens_of(email)) google.revoke_refresh_token(token);
        google.expire_access_tokens();
        send_json(res, {{"ok", true}});
    });
    srv.Post("/test/fake/clear", [&](const httplib::Request&, httplib::Response& res) {
        google.clear_faults();
        google.gmail().clear_faults();
        send_json(res, {{"ok", true}});
    });
    srv.Get("/test/fake/log", [&](const httplib::Request&, httplib::Response& res) {
        json gmail = json::array();
        // Small bodies (label changes) come along; a send's message does not.
        for (const auto& r : google.gmail().requests()) {
            json entry = {{"method", r.method}, {"operation", r.operation}, {"path", r.raw_path}};
            if (r.body.size() <= 4096) entry["body"] = r.body;
            gmail.push_back(std::move(entry));
        }
        json oauth = json::array();
        for (const auto& r : google.requests()) oauth.push_back({{"method", r.method}, {"path", r.path}});
        send_json(res, {{"gmail", gmail}, {"oauth", oauth}});
    });

    // Every message of one account's mailbox at the fake, with its labels
    // and RFC 822 bytes (what was sent, as Gmail holds it).
    srv.Get("/test/fake/messages", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string account = req.get_param_value("account");
        json out = json::array();
        for (const auto& id : google.gmail().message_ids(account))
            out.push_back({{"id", id},
                           {"labels", google.gmail().message_labels(account, id).value_or(std::vector<std::string>{})},
                           {"raw", core::text::utf8_lossy(google.gmail().message_raw(account, id).value_or(""))}});
        send_json(res, out);
    });

    // A command run as the page would run it, but not logged: what happens
    // behind the page's back (another window, a previous run).
    auto invoke_unlogged = [&](std::string cmd, json args, httplib::Response& res) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        invoke(shell::bridge::Message{std::move(cmd), std::move(args)},
               [done](commands::Reply r) { done->set_value(std::move(r).envelope()); });
        if (answer.wait_for(kAnswerLimit) != std::future_status::ready) return send_json(res, {{"error", "timeout"}}, 504);
        res.set_content(answer.get(), "application/json");
    };
    srv.Post("/test/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        invoke_unlogged(j.value("cmd", ""), j.value("args", json::object()), res);
    });
    // A signed-in account before the page loads: the real sign-in (through
    // the scripted browser) and first synchronisation of a seeded mailbox.
    srv.Post("/test/sign-in", [&](const httplib::Request& req, httplib::Response& res) {
        const auto j = body_of(req);
        const std::string email = j.value("email", "");
        if (j.value("threads", 0) > 0) google.gmail().generate(email, j.value("threads", 0), j.value("perThread", 1));
        google.set_signin_account(email);
        app.set_browser_mode(harness::BrowserMode::Consent);
        invoke_unlogged("auth_start", json::object(), res);
    });

    std::thread serve([&] { srv.listen_after_bind(); });
    std::printf("%s\n", json{{"url", "http://" + authority},
                             {"token", token},
                             {"header", kTokenHeader},
                             {"google", google.base_url()}}
                            .dump()
                            .c_str());
    std::fflush(stdout);

    // The end of standard input (the test runner went away) ends the run too.
    std::thread([] {
        char buf[256];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        kill(getpid(), SIGTERM);
    }).detach();
    int sig = 0;
    sigwait(&signals, &sig);
    // No orderly stop: the server's threads may be waiting for held answers
    // or a sign-in; the process ends with them.
    hub.close_all();
    serve.detach();
    quit(0);
}
