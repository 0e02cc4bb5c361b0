// The page test harness: the built page served over loopback HTTP in front
// of the real command layer. The pieces below are its moving parts: a clock
// that tests can move forward, the hub that carries events to the page as
// server-sent events, the application handle that records what the commands
// asked of the desktop and plays the user's browser at sign-in, and the desk
// that logs every command and can hold or fail an answer.
// Test-only; never installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "commands/reply.h"
#include "core/clock.h"
#include "fake_google/server.h"
#include "support/recording_app_handle.h"

namespace harness {

// Real time plus an offset that only grows: /test/clock moves every reader
// forward at once, and sleepers whose deadline the jump passed wake. The
// wall clock alone can be set apart from real time, either way (a back end
// whose clock is behind the page's). With sleeps skipped, a sleeper moves
// the time to its deadline at once (retry back-offs take no real time).
class HarnessClock final : public core::Clock {
public:
    std::int64_t now_ms() const override;
    core::SteadyTime steady_now() const override;
    bool sleep_until(core::SteadyTime deadline, std::stop_token stop = {}) const override;

    void advance(std::chrono::milliseconds d);
    void set_wall_offset(std::chrono::milliseconds d) { wall_offset_ms_ = d.count(); }
    void skip_sleeps(bool on);
    // Held, both clocks stand still (only advance moves them), so no window
    // or deadline passes while a loaded machine runs the test's next step;
    // let go, they are real time again (plus the advances), as if the held
    // stretch had passed.
    void hold(bool on);

private:
    std::chrono::steady_clock::time_point base_steady() const;
    std::int64_t base_wall_ms() const;

    mutable std::atomic<std::int64_t> offset_ms_{0};
    // While held: the real times at the hold (read under mutex_ or atomically).
    std::atomic<bool> held_{false};
    std::atomic<std::chrono::steady_clock::rep> held_steady_{0};
    std::atomic<std::int64_t> held_wall_ms_{0};
    std::atomic<std::int64_t> wall_offset_ms_{0};
    bool skip_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any cv_;
    mutable std::uint64_t generation_ = 0;
};

// Server-sent event streams open on /events. An event pushed while no
// stream is open is lost, as in the app before the page listens.
class EventHub {
public:
    struct Stream {
        std::deque<std::string> queue;
        bool closed = false;
    };

    std::shared_ptr<Stream> open();
    void close(const std::shared_ptr<Stream>& s);
    void close_all();
    void push(std::string_view event, std::string_view payload_json);
    // The next chunk for a stream: an event, or a comment after `idle`;
    // none once the stream is closed.
    std::optional<std::string> next(const std::shared_ptr<Stream>& s, std::chrono::milliseconds idle);
    int streams() const;
    // Waits (really, up to `limit`) until at least n streams are open.
    bool wait_streams(int n, std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

// What the user's browser does with an authorisation address.
enum class BrowserMode { Consent, Deny, Ignore };

// The commands' application handle: a recording handle that also sends
// every event to the hub and answers the fake's authorisation address as
// the scripted browser.
class HarnessHandle final : public commands::AppHandle {
public:
    HarnessHandle(core::fs::app_dirs::XdgBases bases, EventHub& hub, test::fake_google::FakeGoogle& google);

    std::expected<void, core::DesktopError> emit(std::string_view event, commands::EmitTarget target,
                                                 std::string payload_json) override;
    void set_badge(std::optional<std::int64_t> count) override { rec_.set_badge(count); }
    void apply_theme(std::string_view theme) override { rec_.apply_theme(theme); }
    void show_main() override { rec_.show_main(); }
    void request_exit(int code) override { rec_.request_exit(code); }
    void notify(commands::NotificationRequest request) override { rec_.notify(std::move(request)); }
    commands::PickAnswer pick_files() override { return rec_.pick_files(); }
    commands::PickAnswer pick_save(std::string_view name) override { return rec_.pick_save(name); }
    std::expected<void, std::string> open_url(std::string_view url) override { return rec_.open_url(url); }
    std::expected<void, std::string> open_path(const std::filesystem::path& p) override { return rec_.open_path(p); }
    std::expected<bool, std::string> autostart_get() override { return rec_.autostart_get(); }
    std::expected<void, std::string> autostart_set(bool on) override { return rec_.autostart_set(on); }
    std::expected<std::filesystem::path, core::DesktopError> directory(commands::AppDir d) override {
        return rec_.directory(d);
    }

    void set_browser_mode(BrowserMode mode);
    test::RecordingAppHandle& recorder() { return rec_; }
    // Window commands of the page (drag bar), counted.
    std::atomic<int> dragging{0};
    std::atomic<int> maximize{0};

private:
    void browse(const std::string& url);

    test::RecordingAppHandle rec_;
    EventHub& hub_;
    test::fake_google::FakeGoogle& google_;
    std::mutex mutex_;
    BrowserMode mode_ = BrowserMode::Consent;
};

// Every invocation the page makes, in arrival order, with its answer; and
// the rules that hold or fail the next invocation of a command.
class CommandDesk {
public:
    struct Call {
        std::int64_t seq = 0;
        std::string cmd;
        nlohmann::json args;
        bool held = false;
        bool released = false;
        std::optional<std::string> release_error;  // the answer a release puts in place of the real one
        commands::ErrorKind release_kind = commands::ErrorKind::Unexpected;
        std::optional<commands::Reply> reply;      // the command's own answer
        // The envelope the page got, shared with the answer (a long list
        // is not copied on its way).
        std::shared_ptr<const std::string> delivered;
        std::promise<std::shared_ptr<const std::string>> promise;
    };

    // Logs the invocation; a fail rule answers it at once (the command never
    // runs: `runs` is false), a hold rule marks it held.
    std::shared_ptr<Call> begin(std::string cmd, nlohmann::json args, bool& runs);
    // The command answered.
    void replied(const std::shared_ptr<Call>& call, commands::Reply reply);

    // The rules apply to the next invocation of `cmd` whose arguments hold
    // every member of `match` (an object; empty matches any).
    void hold(const std::string& cmd, nlohmann::json match);
    void fail(const std::string& cmd, std::string error, nlohmann::json match, commands::ErrorKind kind);
    // Answers with `value` as a success; the command does not run (answers
    // the real command never gives: -1, a text, null).
    void answer(const std::string& cmd, nlohmann::json value, nlohmann::json match);
    // Lets the oldest held, undelivered invocation of `cmd` answer: with its
    // own answer, or with `error`. False when none is held.
    bool release(const std::string& cmd, std::optional<std::string> error, commands::ErrorKind kind);
    // Waits (really, up to `limit`) until `count` invocations of `cmd` were
    // received, answered, or (held) received and held.
    enum class Until { Received, Answered, Held };
    bool wait(const std::string& cmd, std::size_t count, Until until, std::chrono::milliseconds limit);
    nlohmann::json log(const std::string& cmd_filter) const;
    void clear();

private:
    void deliver(const std::shared_ptr<Call>& call, commands::Reply reply);

    struct Rule {
        bool hold = false;
        std::string error;
        nlohmann::json match;
        // The kind the failure carries beside `error`.
        commands::ErrorKind kind = commands::ErrorKind::Unexpected;
        // Answer with this envelope instead of `error`: written once, so a long
        // answer costs the harness a copy, not a JSON writing per call.
        std::optional<std::string> envelope;
    };
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Call>> calls_;
    std::map<std::string, std::deque<Rule>> rules_;
    std::int64_t seq_ = 0;
};

// The page's commands in the order it sent them, as the app's bridge hands
// them over: a request numbered n (within its page load) waits until the
// page's numbers before n were taken. A number that never comes (its
// request was lost) holds the next one back for `limit` only.
class SentOrder {
public:
    // Runs `step` (short, never waiting itself) in the page's order.
    void in_turn(const std::string& load, std::int64_t number, std::chrono::milliseconds limit,
                 const std::function<void()>& step);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, std::int64_t> next_;  // per page load: the number expected next
};

// One thread that runs jobs in arrival order: the harness's "main thread",
// where the synchronous commands run.
class MainThread {
public:
    MainThread();
    ~MainThread();
    void post(std::function<void()> job);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace harness
