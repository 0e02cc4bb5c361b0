// libcurl behind core::http::Client. Each request runs on a "lane": a multi
// handle with one easy handle, kept in a small pool so that a lane's
// connection cache carries kept-alive connections from one request to the
// next. DNS and TLS sessions are shared across lanes.
#include "core/http/client.h"
#include "core/http/client_internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/result.h"
#include "core/text.h"
#include "core/thread_safety.h"
#include "logging/logging.h"

namespace core::http {

// Sends one HTTP request at a time per handle and hands the answer back as a stream that the
// caller pulls. `Client::send` checks the URL, takes a lane, sets it up through a `Transfer` and
// drives it until the final response head is in; the `Response` it returns owns that `Transfer`.
// libcurl makes progress only while `pump` runs, in `send` or in `Response::chunk`, so the
// callbacks fill the transfer's fields on the caller's own thread. Time limits and stop requests
// are enforced in the progress callback, whose flags later tell `classify` why the transfer was
// aborted. Destroying the `Response` detaches and resets the handle and returns the lane to the
// pool.
constexpr std::string_view kLogTarget = "larkspur_lib::core::http";

namespace {

// Above this much unread body the transfer pauses until the reader pulls.
constexpr std::size_t kPauseAt = 256 * 1024;
// Caps the idle lanes kept, not the lanes in use: requests beyond it still run, and their lanes
// are closed on return if the pool is full.
constexpr std::size_t kIdleLanes = 16;

using core::text::iequals_ascii;

// The back is trimmed of CR and LF too, so the blank line that ends a head becomes empty, which is
// how `on_header` recognises it.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool global_init() {
    // A static local is initialised once even when threads race here. A failure is remembered as
    // well, so later calls report it without trying again.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// Scheme and host decide whether the URL may be used at all; the host.
[[nodiscard]] std::expected<std::string, HttpError> allowed_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::unexpected(HttpError::other("out of memory"));
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
    // Flags of 0 leave the parser strict: a URL without a scheme is an error here instead of
    // having one guessed for it.
    if (CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
        return std::unexpected(HttpError::other(std::string("builder error: invalid url: ") + curl_url_strerror(uc)));
    char* scheme = nullptr;
    char* h = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &h, 0);
    std::string s = scheme ? scheme : "";
    std::string host = h ? h : "";
    // The parts are allocated by libcurl and must go back through `curl_free`, which accepts null;
    // they are copied into strings first.
    curl_free(scheme);
    curl_free(h);
    if (s != "https" && !(s == "http" && is_loopback_host(host)))
        return std::unexpected(HttpError::other("builder error: only https is allowed for host " + host));
    return host;
}

// The URL with the query appended form-encoded, after any query it has.
std::string with_query(std::string url, const Pairs& query) {
    if (query.empty()) return url;
    // Needs a URL that is not empty, which `allowed_host` has ensured by the time `send` calls
    // this. With the pair a=1, `/p` becomes `/p?a=1`, `/p?x=2` becomes `/p?x=2&a=1`, and `/p?`
    // gets no second separator.
    char last = url.back();
    if (url.find('?') == std::string::npos) url += '?';
    else if (last != '?' && last != '&') url += '&';
    url += form_body(query);
    return url;
}

struct Lane {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Lane() {
        // The easy handle goes before the multi handle. Either may be null when `checkout` failed
        // halfway.
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

}  // namespace

// Held by shared pointer from each `Transfer`, so the share and the pool outlive the `Client`
// while a response is still being read.
struct Client::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    // curl's own shared data (connections, DNS): it locks and unlocks them.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    core::Mutex pool_mutex;
    std::vector<std::unique_ptr<Lane>> idle QY_GUARDED_BY(pool_mutex);

    ~Impl() {
        // Pooled easy handles stay attached to the share even after a reset, and libcurl refuses
        // to clean up a share still in use, so the lanes must go first. The share's mutexes are
        // members and outlive this body, as the cleanup may still lock them.
        idle.clear();
        if (share) curl_share_cleanup(share);
    }

    std::unique_ptr<Lane> checkout() {
        {
            core::Lock lock(pool_mutex);
            if (!idle.empty()) {
                // The lane returned last is taken first, since its kept-alive connection is the
                // least likely to have timed out.
                auto lane = std::move(idle.back());
                idle.pop_back();
                return lane;
            }
        }
        // New handles are made outside the lock, so a slow creation does not hold up other
        // requests. Null means that either handle could not be made; the half-built lane frees
        // itself.
        auto lane = std::make_unique<Lane>();
        lane->multi = curl_multi_init();
        lane->easy = curl_easy_init();
        if (!lane->multi || !lane->easy) return nullptr;
        return lane;
    }

    void checkin(std::unique_ptr<Lane> lane) {
        core::Lock lock(pool_mutex);
        // A lane that does not fit stays in the parameter and is destroyed after the lock is
        // released, so closing its connections does not block the pool.
        if (idle.size() < kIdleLanes) idle.push_back(std::move(lane));
    }
};

// libcurl holds raw pointers to this object, its `errbuf` and its `body`, so it must not move once
// set up. That is why it lives behind a `unique_ptr` and a moved `Response` moves only the
// pointer.
struct Transfer {
    // Wakes the lane's poll so a stop request is seen at once.
    struct Wake {
        CURLM* multi;
        // Runs on whichever thread requests the stop. `curl_multi_wakeup` is one of the few multi
        // calls allowed from another thread; the abort itself happens later in `on_progress`.
        void operator()() const { curl_multi_wakeup(multi); }
    };

    std::shared_ptr<Client::Impl> impl;
    std::unique_ptr<Lane> lane;
    bool attached = false;
    curl_slist* header_list = nullptr;
    std::string url;
    std::string body;

    int status = 0;
    Pairs headers;
    bool head_done = false;
    std::optional<std::uint64_t> content_length;

    std::string buffer;
    bool paused = false;
    // Set just before the request is sent on a usable connection, new or reused. While false, the
    // server cannot have seen the request, and errors are classified accordingly.
    bool connected = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::stop_token stop;
    std::optional<std::stop_callback<Wake>> wake;
    // A small transfer ends at its deadline. One that is not small has none
    // and fails once no byte has moved for the stall window instead.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds total_limit{0};
    std::chrono::milliseconds stall_window{0};
    std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    std::size_t body_received = 0;
    bool stalled = false;
    bool overdue = false;

    ~Transfer() {
        // Destroying the callback waits for one already running on another thread, so no wake can
        // reach a multi handle that another request has since taken.
        wake.reset();  // before the lane goes back to the pool
        if (lane) {
            if (attached) curl_multi_remove_handle(lane->multi, lane->easy);
            // Reset clears the options, and with them the pointers into this object, but keeps
            // live connections. It follows the removal from the multi handle, and the header list
            // is freed only after it, since libcurl does not copy that list.
            curl_easy_reset(lane->easy);
            impl->checkin(std::move(lane));
        }
        if (header_list) curl_slist_free_all(header_list);
    }

    HttpError classify() const {
        // A progress callback that returns nonzero always yields this one code, so the flags tell
        // the causes apart. With neither flag set it was a stop request, which `classify_failure`
        // reports as cancelled.
        if (result == CURLE_ABORTED_BY_CALLBACK && stalled)
            return HttpError::timed_out(
                "operation timed out: no data moved for " + std::to_string(stall_window.count()) + " milliseconds",
                !connected);
        if (result == CURLE_ABORTED_BY_CALLBACK && overdue)
            return HttpError::timed_out("operation timed out: Operation timed out after " +
                                            std::to_string(total_limit.count()) + " milliseconds with " +
                                            std::to_string(body_received) + " bytes received",
                                        !connected);
        curl_off_t head = 0, body = 0;
        if (lane) {
            (void)curl_easy_getinfo(lane->easy, CURLINFO_REQUEST_SIZE, &head);
            (void)curl_easy_getinfo(lane->easy, CURLINFO_SIZE_UPLOAD_T, &body);
        }
        // Counting head and body bytes sent tells a request that never left from one the server
        // may have acted on. `errbuf` holds the more specific text but can be empty, hence the
        // generic fallback.
        return classify_failure({result, connected, stalled, head > 0 || body > 0,
                                 errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result))});
    }

    // How long one poll may wait: a second, or less when the deadline is nearer.
    int poll_wait_ms() const {
        if (!deadline) return 1000;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                std::chrono::steady_clock::now());
        // The cast drops fractions, so one millisecond is added to avoid polling with 0 and
        // spinning just before the deadline. 250 ms left waits 251, 2500 waits 1000, and a
        // deadline already past waits 1.
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, 1000));
    }

    // From now on only the stall window bounds the transfer.
    void go_long() {
        if (!deadline) return;
        // `last_moved` is not kept up while a deadline rules, so it is restarted here; otherwise
        // the time already spent could be taken for a stall at once. Later calls find no deadline
        // and leave the clock alone.
        deadline.reset();
        last_moved = std::chrono::steady_clock::now();
    }

    // Drives the transfer until `ready()` holds or it has ended.
    template <class Pred>
    void pump(Pred ready) {
        // Once `done` is set the handle is not driven again, so further calls return at once and
        // the caller reads `result`.
        while (!ready() && !done) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(lane->multi, &running);
            if (mc != CURLM_OK) {
                // A failure of the multi handle produces no message for the transfer, so the end
                // is recorded by hand.
                done = true;
                result = CURLE_FAILED_INIT;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(lane->multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            // Checked again before polling: `curl_multi_perform` may just have delivered the
            // awaited data, and waiting then could cost up to a second.
            if (ready() || done) break;
            curl_multi_poll(lane->multi, nullptr, 0, poll_wait_ms(), nullptr);
        }
    }

    // Where and how the request goes: the URL, the connection and its reuse,
    // the proxy, and the callbacks that read the answer.
    void set_connection(const ClientOptions& options, CURLSH* share, const Request& request, bool loopback) {
        CURL* e = lane->easy;
        // A pooled handle arrives reset, so each request sets its options anew, and one set
        // conditionally, such as the proxy exception, does not carry over to the next.
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is returned as an ordinary answer. Following it here would reach a host that
        // `allowed_host` never checked.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which does not work in a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        // libcurl silently resends a request whose reused connection closed
        // without an answer; a new connection rules that out.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        // A proxy set in the environment must not see loopback traffic.
        if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    }

    // A whole-transfer deadline until the transfer proves large, then the
    // stall watch; the stop request either way. The progress callback keeps
    // both: curl's own whole-transfer limit cannot be lifted once running,
    // and its low-speed check averages over seconds and reacts late.
    void set_time_limits(const ClientOptions& options, const Request& request) {
        CURL* e = lane->easy;
        // Zero turns off libcurl's own whole-transfer limit, leaving the deadline to
        // `on_progress`.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
        total_limit = options.timeout;
        // At least one millisecond, since a window of zero would call a transfer stalled at the
        // first check that saw no new bytes.
        stall_window = std::max(options.stall_timeout, std::chrono::milliseconds(1));
        // The deadline is a fixed point in time that covers connecting, sending and reading, so
        // time the caller spends between two chunks counts against it too.
        if (!is_long_transfer(request)) deadline = std::chrono::steady_clock::now() + options.timeout;
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // libcurl does not call the progress callback unless this is 0, and without it neither
        // limits nor stop requests would work.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        if (request.stop.stop_possible()) {
            stop = request.stop;
            // If the stop was requested meanwhile, the callback runs inside this call; the wakeup
            // is remembered and the next poll returns at once.
            wake.emplace(stop, Wake{lane->multi});
        }
    }

    [[nodiscard]] std::expected<void, HttpError> set_headers(const std::vector<Header>& request_headers) {
        for (const auto& h : request_headers) {
            // libcurl reads `Name:` with nothing after it as an order to drop that header; `Name;`
            // is its form for sending one with an empty value.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            curl_slist* next = curl_slist_append(header_list, line.c_str());
            // A failed append leaves the old list intact, still held in `header_list` for the
            // destructor to free.
            if (!next) return std::unexpected(HttpError::other("out of memory"));
            header_list = next;
        }
        // Removes the `Expect: 100-continue` libcurl may add to larger bodies, which could delay
        // the body while it waits for an interim answer.
        if (curl_slist* next = curl_slist_append(header_list, "Expect:")) header_list = next;
        curl_easy_setopt(lane->easy, CURLOPT_HTTPHEADER, header_list);
        return {};
    }

    // The method and the body, which the transfer keeps from here on.
    [[nodiscard]] std::expected<void, HttpError> set_method(Request& request) {
        CURL* e = lane->easy;
        const std::string& m = request.method;
        if (request.body) {
            // `CURLOPT_POSTFIELDS` keeps the pointer without copying, so the body has to live in
            // the transfer. The explicit size lets it contain zero bytes.
            body = std::move(*request.body);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        } else if (m == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        }
        // Setting post fields turns the request into a POST, and `CURLOPT_CUSTOMREQUEST` then
        // changes only the method word. So a PUT with a body is sent as a POST renamed, and one
        // without a body as a GET renamed. A method not listed, such as HEAD, is an error.
        if (m == "GET" && !request.body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (m == "PUT" || m == "PATCH" || m == "DELETE" || m == "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else if (m != "POST") {
            return std::unexpected(HttpError::other("builder error: unsupported method " + m));
        }
        return {};
    }

    // Starts the transfer and drives it until the answer's head has arrived.
    [[nodiscard]] std::expected<void, HttpError> await_head() {
        if (curl_multi_add_handle(lane->multi, lane->easy) != CURLM_OK)
            return std::unexpected(HttpError::other("libcurl could not start the request"));
        // Tells the destructor to detach the handle; an earlier failure leaves nothing to remove.
        attached = true;
        pump([&] { return head_done; });
        // Only a missing head is an error here. If the transfer broke after the head, the caller
        // still gets the `Response`, and `chunk` reports the failure once the buffered bytes are
        // read.
        if (!head_done) {
            HttpError err = result != CURLE_OK ? classify() : HttpError::other("no response head");
            LOG_DEBUG("http request failed", {{"status", 0}});
            return std::unexpected(std::move(err));
        }
        LOG_TRACE("http response head", {{"status", status}});
        return {};
    }

    // libcurl calls this once per complete header line. Any return value other than the length
    // would abort the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t len = size * n;
        if (t->head_done) return len;  // trailers
        std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {
            // A status line starts a new head, so fields of an earlier one are dropped: after a
            // 100 and then a 200, only the 200's headers remain.
            t->headers.clear();
            return len;
        }
        std::string_view content = trim_ows(line);
        if (content.empty()) {
            long code = 0;
            curl_easy_getinfo(t->lane->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 || code == 0) {
                t->status = static_cast<int>(code);
                t->head_done = true;
                t->finish_head();
            } else {
                t->headers.clear();  // an interim 1xx answer
            }
            return len;
        }
        auto colon = content.find(':');
        if (colon != std::string_view::npos)
            t->headers.emplace_back(std::string(content.substr(0, colon)),
                                    std::string(trim_ows(content.substr(colon + 1))));
        return len;
    }

    void finish_head() {
        bool encoded = false;
        for (auto& [name, value] : headers) {
            if (iequals_ascii(name, "Content-Encoding") && !iequals_ascii(value, "identity")) encoded = true;
            if (iequals_ascii(name, "Content-Length") && !content_length) {
                std::uint64_t v = 0;
                // The whole value must be a number, so `12a` gives no length. The first readable
                // field wins over later duplicates.
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
                if (ec == std::errc{} && p == value.data() + value.size()) content_length = v;
            }
        }
        // Even compressed, an answer that declares this much is not small.
        if (content_length && *content_length > kLargeBodyBytes) go_long();
        // The declared length counts encoded bytes, so callers get no length instead of one that
        // may not match what they read. It is cleared last because the size check above still
        // needs it.
        if (encoded) content_length.reset();
    }

    static size_t on_write(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // Pausing takes none of the data: libcurl keeps the piece and delivers it again later, so
        // it is neither appended nor counted here. As the test precedes the append, the buffer can
        // exceed the mark by up to one piece.
        if (t->buffer.size() >= kPauseAt) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->buffer.append(data, size * n);
        t->body_received += size * n;
        if (t->body_received > kLargeBodyBytes) t->go_long();
        return size * n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(user);
        // The stop request comes first, so it works under a deadline and under the stall watch
        // alike.
        if (t->stop.stop_requested()) return 1;
        const auto now = std::chrono::steady_clock::now();
        // While a deadline stands it is the only limit, and silence before it is not a stall.
        // After `go_long` clears it, the checks below take over.
        if (t->deadline) {
            if (now < *t->deadline) return 0;
            t->overdue = true;
            return 1;
        }
        // Bytes moved, or a transfer paused until its reader pulls: not stalled.
        if (dlnow + ulnow != t->moved || t->paused) {
            t->moved = dlnow + ulnow;
            t->last_moved = now;
            return 0;
        }
        if (now - t->last_moved < t->stall_window) return 0;
        t->stalled = true;
        return 1;
    }

    static int on_prereq(void* user, char*, char*, int, int) {
        // libcurl calls this once the connection, TLS included, is ready and before the request
        // goes out.
        static_cast<Transfer*>(user)->connected = true;
        return CURL_PREREQFUNC_OK;
    }
};

std::string Request::debug() const {
    std::string out = method + " " + url;
    for (const auto& h : headers) {
        out += "\n" + h.name + ": ";
        // Masks the values of headers marked sensitive; the query pairs and the body are left out
        // altogether.
        out += h.sensitive ? "[sensitive]" : h.value;
    }
    return out;
}

// Built only after `await_head` succeeded, so status and headers are complete, and trailers do not
// change them later.
Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return t_->status; }
const Pairs& Response::headers() const { return t_->headers; }
std::optional<std::uint64_t> Response::content_length() const { return t_->content_length; }

// The first field of that name wins, compared without regard to case. The view points into the
// stored headers and ends with this response's transfer.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : t_->headers)
        if (iequals_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

[[nodiscard]] std::expected<std::optional<std::string>, HttpError> Response::chunk() {
    Transfer& t = *t_;
    // Buffered bytes are handed out before any error or the end: if 10 bytes arrive and the link
    // then breaks, this call returns the 10 and the next one the error. An empty optional means a
    // clean end.
    t.pump([&] { return !t.buffer.empty(); });
    if (!t.buffer.empty()) {
        std::string out = std::move(t.buffer);
        t.buffer.clear();
        if (t.paused) {
            // Cleared before the call because unpausing can run `on_write` at once, which refills
            // the buffer and may pause again. Clearing it afterwards would lose that pause, and
            // the transfer would never be resumed.
            t.paused = false;
            curl_easy_pause(t.lane->easy, CURLPAUSE_CONT);
        }
        return out;
    }
    if (t.result != CURLE_OK) return std::unexpected(t.classify());
    return std::nullopt;
}

[[nodiscard]] std::expected<std::string, HttpError> Response::read_all(std::size_t limit) {
    std::string out;
    for (;;) {
        auto piece = chunk();
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) return out;
        // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, a piece of 2 fits and a piece of 3 fails, discarding what was read.
        if ((*piece)->size() > limit - out.size())
            return std::unexpected(HttpError::other("response body exceeds " + std::to_string(limit) + " bytes"));
        out += **piece;
    }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
const ClientOptions& Client::options() const { return impl_->options; }

[[nodiscard]] std::expected<std::shared_ptr<Client>, HttpError> Client::create(ClientOptions options) {
    if (!global_init()) return std::unexpected(HttpError::other("libcurl could not be initialised"));
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->share = curl_share_init();
    if (!impl->share) return std::unexpected(HttpError::other("libcurl share could not be created"));
    // Each kind of shared data has its own mutex, indexed by libcurl's constant. Shared and
    // exclusive access are locked alike.
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    };
    auto unlock = [](CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    };
    // The unary plus turns the captureless lambda into a plain function pointer, which a variadic
    // call needs.
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, +lock);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, +unlock);
    // The callbacks keep this address; handing the `unique_ptr` on below changes the owner, not
    // the place of the object.
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

[[nodiscard]] std::expected<Response, HttpError> Client::send(Request request) {
    const std::string host = QY_TRY(allowed_host(request.url));
    // Nothing has been sent yet, so the cancellation is told as a failed connection, the kind
    // `classify_failure` also uses when no byte went out.
    if (request.stop.stop_requested()) return std::unexpected(HttpError::connect_failed("request cancelled"));

    auto t = std::make_unique<Transfer>();
    t->impl = impl_;
    // The lane comes before the setters, which all write to its handle. From here on, an early
    // return destroys the transfer, and that puts the lane back in the pool.
    t->lane = impl_->checkout();
    if (!t->lane) return std::unexpected(HttpError::other("libcurl handle could not be created"));
    t->url = with_query(std::move(request.url), request.query);
    t->set_connection(impl_->options, impl_->share, request, is_loopback_host(host));
    t->set_time_limits(impl_->options, request);
    QY_TRY_VOID(t->set_headers(request.headers));
    QY_TRY_VOID(t->set_method(request));
    QY_TRY_VOID(t->await_head());
    return Response(std::move(t));
}

HttpError classify_failure(const FailureFacts& f) {
    const std::string& text = f.text;
    switch (f.code) {
    case CURLE_ABORTED_BY_CALLBACK:
        if (f.stalled) return HttpError::timed_out("operation timed out: no data moved", !f.connected);
        // A cancelled request counts as sent only if it was connected and some bytes went out;
        // otherwise it is told as a connection failure, so callers can see that the server did not
        // receive it.
        if (!f.connected || !f.wrote) return HttpError::connect_failed("request cancelled: " + text);
        return HttpError::send_failed("request cancelled: " + text);
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::timed_out("operation timed out: " + text, !f.connected);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return HttpError::connect_failed("error trying to connect: " + text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        if (!f.connected) return HttpError::connect_failed("error trying to connect: " + text);
        // Connected, but not one byte of the request went out: the server
        // cannot have seen it.
        if (!f.wrote) return HttpError::connect_failed("nothing sent: " + text);
        return HttpError::send_failed("error sending request or reading response: " + text);
    // Other codes, including the one `pump` sets when the multi handle fails, say nothing about
    // whether the request was sent.
    default:
        return HttpError::other(text);
    }
}

bool is_long_transfer(const Request& request) {
    // A body of exactly `kLargeBodyBytes` still counts as small and gets a deadline.
    return request.streamed || (request.body && request.body->size() > kLargeBodyBytes);
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are taken as unsigned: a negative `char` is invalid for `std::isalnum` and would index
    // outside `kHex`. `a b/c` becomes `a+b%2Fc`, as the slash is 0x2F, and each byte of a UTF-8
    // character is escaped separately.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_body(const Pairs& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // The pairs q=`a b` and n with an empty value give `q=a+b&n=`. Even an empty first key
        // leaves its `=` in `out`, so the separator test holds.
        if (!out.empty()) out += '&';
        out += form_encode(k);
        out += '=';
        out += form_encode(v);
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    // Both IPv6 forms are accepted because libcurl returns such a host in brackets while other
    // callers may pass it bare.
    if (iequals_ascii(host, "localhost") || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted decimal.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        std::size_t end = host.find('.', pos);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(pos, end - pos);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || part.size() > 3 || ec != std::errc{} || p != part.data() + part.size() || v > 255)
            return false;
        ++parts;
        pos = end + 1;
    }
    // Exactly four parts are needed: `127.1` has two and fails, and `127.0.0.1.example` has
    // already failed at its last part, so a name that merely begins like a loopback address does
    // not gain plain http.
    return parts == 4;
}

}  // namespace core::http
