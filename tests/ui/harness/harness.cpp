// The harness's clock, event hub, application handle, command desk and main
// thread.
#include "harness/harness.h"

#include <algorithm>
#include <cstdio>

#include "core/http/client.h"
#include "shell/demo.h"

namespace harness {

// ---- clock ----

std::chrono::steady_clock::time_point HarnessClock::base_steady() const {
    // The atomic holds a bare tick count, from which the frozen instant is rebuilt. hold() stores
    // it before setting held_, so a reader without the mutex never sees held_ set with no instant
    // behind it.
    if (held_.load()) return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(held_steady_.load()));
    return std::chrono::steady_clock::now();
}

std::int64_t HarnessClock::base_wall_ms() const {
    return held_.load() ? held_wall_ms_.load() : core::system_clock().now_ms();
}

// With a base of 1000, an advance of 500 and a wall offset of -200 this gives 1300. steady_now()
// leaves the wall offset out, so setting it moves no deadline.
std::int64_t HarnessClock::now_ms() const {
    return base_wall_ms() + offset_ms_.load() + wall_offset_ms_.load();
}

core::SteadyTime HarnessClock::steady_now() const {
    return base_steady() + std::chrono::milliseconds(offset_ms_.load());
}

// True once the deadline is reached, false on a stop request; the stop is checked first and wins
// when both hold. Each wake-up goes round the loop and reads the clock afresh.
bool HarnessClock::sleep_until(core::SteadyTime deadline, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto now = steady_now();
        if (now >= deadline) return true;
        if (skip_) {
            // Rounded up because the offset counts whole milliseconds: with 1.2 ms left it grows
            // by 2, where cutting to 1 would leave the clock short of the deadline. The jump moves
            // time for the other sleepers too, so they are woken to look again.
            offset_ms_ += std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ++generation_;
            cv_.notify_all();
            return true;
        }
        // Read under the lock that the wait gives up, so a change made after the deadline check
        // can't slip by unnoticed.
        const std::uint64_t seen = generation_;
        // A held clock does not approach the deadline by itself, so there is no timeout: only a
        // new generation or a stop request ends this wait.
        if (held_.load()) {
            cv_.wait(lock, stop, [&] { return generation_ != seen; });
            continue;
        }
        // The deadline is in harness time, which runs ahead by the offset. After an advance of
        // 5000 ms, a deadline 200 ms away must take 200 real ms, not 5200, so only the remainder
        // is added to the real clock.
        const auto real_deadline = std::chrono::steady_clock::now() + (deadline - now);
        cv_.wait_until(lock, stop, real_deadline, [&] { return generation_ != seen; });
    }
}

void HarnessClock::skip_sleeps(bool on) {
    {
        std::lock_guard lock(mutex_);
        skip_ = on;
        ++generation_;  // sleepers now waiting skip too
    }
    cv_.notify_all();
}

// Offset and generation change under the mutex, so a sleeper between its check and its wait can't
// miss them. Sleepers with a later deadline wait again for the shorter rest.
void HarnessClock::advance(std::chrono::milliseconds d) {
    {
        std::lock_guard lock(mutex_);
        offset_ms_ += d.count();
        ++generation_;
    }
    cv_.notify_all();
}

void HarnessClock::hold(bool on) {
    {
        std::lock_guard lock(mutex_);
        // A repeated hold(true) must not take new base times, or the frozen clocks would jump.
        if (on == held_.load()) return;
        if (on) {
            held_steady_ = std::chrono::steady_clock::now().time_since_epoch().count();
            held_wall_ms_ = core::system_clock().now_ms();
        }
        held_ = on;
        // Letting go makes the clocks leap by the held stretch, so sleepers have to work out their
        // waits again.
        ++generation_;
    }
    cv_.notify_all();
}

// ---- event hub ----

std::shared_ptr<EventHub::Stream> EventHub::open() {
    auto s = std::make_shared<Stream>();
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(s);
    }
    cv_.notify_all();
    return s;
}

// The reader may still be inside next() with its own pointer to the stream; the flag, not the
// removal from the list, is what ends its wait.
void EventHub::close(const std::shared_ptr<Stream>& s) {
    {
        std::lock_guard lock(mutex_);
        s->closed = true;
        std::erase(streams_, s);
    }
    cv_.notify_all();
}

void EventHub::close_all() {
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) s->closed = true;
        streams_.clear();
    }
    cv_.notify_all();
}

void EventHub::push(std::string_view event, std::string_view payload_json) {
    // Compact JSON has no line breaks, so the payload is one data line.
    std::string chunk = "event: " + std::string(event) + "\ndata: " + std::string(payload_json) + "\n\n";
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) s->queue.push_back(chunk);
    }
    cv_.notify_all();
}

std::optional<std::string> EventHub::next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds idle) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, idle, [&] { return s->closed || !s->queue.empty(); });
    // Closing wins over queued chunks, which are then dropped.
    if (s->closed) return std::nullopt;
    // A line that starts with a colon is a comment in an event stream, so the page sees no event.
    if (s->queue.empty()) return std::string(": idle\n\n");
    std::string chunk = std::move(s->queue.front());
    s->queue.pop_front();
    return chunk;
}

bool EventHub::wait_streams(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return static_cast<int>(streams_.size()) >= n; });
}

int EventHub::streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(streams_.size());
}

// ---- application handle ----

HarnessHandle::HarnessHandle(core::fs::app_dirs::XdgBases bases, EventHub& hub, test::fake_google::FakeGoogle& google)
    : rec_(std::move(bases)), hub_(hub), google_(google) {
    rec_.set_browser([this](const std::string& url) { browse(url); });
}

std::expected<void, core::DesktopError> HarnessHandle::emit(std::string_view event, commands::EmitTarget target,
                                                            std::string payload_json) {
    auto sent = rec_.emit(event, target, payload_json);
    // Only an event the recorder accepted reaches the page; a failed emit goes back to the command
    // and leaves the streams untouched.
    if (sent) hub_.push(event, payload_json);
    return sent;
}

void HarnessHandle::set_browser_mode(BrowserMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void HarnessHandle::browse(const std::string& url) {
    if (!url.starts_with(google_.auth_config().auth_url + "?")) return;  // any other address: recorded only
    BrowserMode mode;
    {
        std::lock_guard lock(mutex_);
        mode = mode_;
    }
    if (mode == BrowserMode::Ignore) return;  // the user never finishes: the sign-in waits
    // Set before the thread starts, so that the fake already knows the choice when the consent
    // request arrives.
    google_.set_deny_consent(mode == BrowserMode::Deny);
    // Like a browser launch: the opener returns at once, the page loads meanwhile.
    std::thread([url] {
        // Runs detached with its own copy of the address and no pointer to the handle, which may
        // be gone by then. Nobody waits for the outcome, so a failure is only printed.
        auto http = core::http::Client::create();
        auto done = http ? shell::demo::consent(**http, url) : std::unexpected("http: " + http.error().text());
        if (!done) std::fprintf(stderr, "ui_harness: browser at the fake failed: %s\n", done.error().c_str());
    }).detach();
}

// ---- command desk ----

std::shared_ptr<CommandDesk::Call> CommandDesk::begin(std::string cmd, nlohmann::json args, bool& runs) {
    // Arguments, number and rule are settled under one lock, so the log stays in sequence order
    // and two invocations can't use up the same rule.
    auto call = std::make_shared<Call>();
    std::optional<Rule> rule;
    {
        std::lock_guard lock(mutex_);
        call->seq = ++seq_;
        call->cmd = std::move(cmd);
        call->args = std::move(args);
        if (auto it = rules_.find(call->cmd); it != rules_.end()) {
            auto& rules = it->second;
            // A rule matching {"id":"a"} takes {"id":"a","n":2} but not {"id":"b"}. An empty match
            // has no members to fail on and takes anything.
            const auto matches = [&](const Rule& r) {
                for (const auto& [key, value] : r.match.items())
                    if (!call->args.is_object() || !call->args.contains(key) || call->args[key] != value) return false;
                return true;
            };
            // The oldest matching rule applies and is used up, so holding two invocations takes
            // two hold() calls.
            if (auto r = std::find_if(rules.begin(), rules.end(), matches); r != rules.end()) {
                rule = std::move(*r);
                rules.erase(r);
            }
        }
        call->held = rule && rule->hold;
        calls_.push_back(call);
    }
    cv_.notify_all();
    // A held command still runs; only its answer is kept back.
    runs = !(rule && !rule->hold);
    if (!runs) {
        std::lock_guard lock(mutex_);
        deliver(call, rule->envelope ? commands::Reply::success_written(std::move(*rule->envelope))
                                    : commands::Reply::failure(rule->error, rule->kind));
    }
    return call;
}

// The reply is stored even when held, for release() to deliver later. If the release came first,
// this call delivers, with the release's error in place of the reply if one was given.
void CommandDesk::replied(const std::shared_ptr<Call>& call, commands::Reply reply) {
    std::lock_guard lock(mutex_);
    call->reply = std::move(reply);
    if (!call->held || call->released)
        deliver(call, call->release_error ? commands::Reply::failure(*call->release_error, call->release_kind)
                                : std::move(*call->reply));
    // A held answer counts as answered for wait() although nothing is delivered.
    cv_.notify_all();
}

// Call with mutex_ held. The early return keeps the first answer, since setting a promise twice
// throws.
void CommandDesk::deliver(const std::shared_ptr<Call>& call, commands::Reply reply) {
    if (call->delivered) return;
    call->delivered = std::make_shared<const std::string>(std::move(reply).envelope());
    call->promise.set_value(call->delivered);
    cv_.notify_all();
}

void CommandDesk::hold(const std::string& cmd, nlohmann::json match) {
    // A match that is not an object, such as null, becomes an empty one and so fits any arguments.
    // Rule is filled by position here and in fail() and answer(), so its field order matters.
    std::lock_guard lock(mutex_);
    rules_[cmd].push_back(Rule{true, {}, match.is_object() ? std::move(match) : nlohmann::json::object(),
                               commands::ErrorKind::Unexpected, std::nullopt});
}

void CommandDesk::fail(const std::string& cmd, std::string error, nlohmann::json match, commands::ErrorKind kind) {
    std::lock_guard lock(mutex_);
    rules_[cmd].push_back(
        Rule{false, std::move(error), match.is_object() ? std::move(match) : nlohmann::json::object(), kind, std::nullopt});
}

void CommandDesk::answer(const std::string& cmd, nlohmann::json value, nlohmann::json match) {
    std::lock_guard lock(mutex_);
    // The envelope is joined as text: the head leaves the object open for the value, and the final
    // brace closes it.
    rules_[cmd].push_back(
        Rule{false, {}, match.is_object() ? std::move(match) : nlohmann::json::object(), commands::ErrorKind::Unexpected,
             std::string(commands::Reply::kEnvelopeHead) + value.dump() + "}"});
}

bool CommandDesk::release(const std::string& cmd, std::optional<std::string> error, commands::ErrorKind kind) {
    std::lock_guard lock(mutex_);
    for (auto& call : calls_) {
        // An invocation released while its command still runs is passed over, so a second release
        // goes to the next held one.
        if (call->cmd != cmd || !call->held || call->released || call->delivered) continue;
        call->released = true;
        call->release_error = std::move(error);
        call->release_kind = kind;
        // Without a reply yet, nothing is delivered here; replied() does it when the command
        // finishes.
        if (call->reply)
            deliver(call, call->release_error ? commands::Reply::failure(*call->release_error, call->release_kind)
                                : std::move(*call->reply));
        return true;
    }
    return false;
}

bool CommandDesk::wait(const std::string& cmd, std::size_t count, Until until, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        // Counts over the whole log, not from the time of the call: after two earlier invocations,
        // waiting for a new one means a count of 3. Held invocations still count as Held once
        // released.
        std::size_t n = 0;
        for (const auto& c : calls_) {
            if (c->cmd != cmd) continue;
            if (until == Until::Held ? c->held
                                     : until == Until::Received || c->delivered || (c->held && c->reply))
                ++n;
        }
        return n >= count;
    });
}

nlohmann::json CommandDesk::log(const std::string& cmd_filter) const {
    std::lock_guard lock(mutex_);
    auto out = nlohmann::json::array();
    for (const auto& c : calls_) {
        if (!cmd_filter.empty() && c->cmd != cmd_filter) continue;
        // Stays null until an answer was delivered, so a held invocation shows null even if its
        // command has finished.
        nlohmann::json answer = nullptr;
        if (c->delivered) answer = nlohmann::json::parse(*c->delivered);
        out.push_back({{"seq", c->seq}, {"cmd", c->cmd}, {"args", c->args}, {"held", c->held}, {"released", c->released},
                       {"answer", answer}});
    }
    return out;
}

void CommandDesk::clear() {
    std::lock_guard lock(mutex_);
    // Undelivered invocations stay, as a request may be waiting on the promise and release() must
    // still find them. The sequence is not reset, so numbers stay unique.
    std::erase_if(calls_, [](const auto& c) { return c->delivered != nullptr; });
    rules_.clear();
}

// ---- the page's order ----

void SentOrder::in_turn(const std::string& load, std::int64_t number, std::chrono::milliseconds limit,
                        const std::function<void()>& step) {
    std::unique_lock lock(mutex_);
    auto& next = next_.try_emplace(load, 1).first->second;  // map nodes stay put
    // The result is ignored on purpose: after the limit the step runs anyway. A number below the
    // expected one runs at once.
    cv_.wait_for(lock, limit, [&] { return next >= number; });
    // Runs under the mutex, which keeps the order but holds up the other page loads too; a step
    // that called in_turn() would deadlock.
    step();
    // If number 5 gives up waiting while 3 is expected, 6 is expected next; a late 4 must not turn
    // that back.
    next = std::max(next, number + 1);
    lock.unlock();
    cv_.notify_all();
}

// ---- main thread ----

MainThread::MainThread() {
    // The thread uses the other members at once, so thread_ has to stay the last one declared.
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Stopping wins over the queue: jobs not yet begun are dropped.
            if (stop_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Unlocked while the job runs, so that the job itself can call post().
            lock.unlock();
            job();
            lock.lock();
        }
    });
}

MainThread::~MainThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // Waits for a job in progress to finish, so the object must not be destroyed from one of its
    // own jobs.
    thread_.join();
}

void MainThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

}  // namespace harness
