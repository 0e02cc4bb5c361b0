// An AppHandle for tests: records every call and answers from a script.
// Directories are the real AppDirectories over the bases it is given (temp
// XDG directories in tests); each one can be made to fail. Dialogs answer
// from queues (cancelled when empty), and emit, the opener and start at
// login can be made to fail with a text.
// Thread-safety: safe for concurrent use (tasks call it from pool threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.h"

namespace test {

struct EmittedEvent {
    std::string event;
    commands::EmitTarget target;
    std::string payload;  // compact JSON as sent
};

class RecordingAppHandle final : public commands::AppHandle {
public:
    explicit RecordingAppHandle(core::fs::app_dirs::XdgBases bases);

    // --- AppHandle ---
    std::expected<void, core::DesktopError> emit(std::string_view event, commands::EmitTarget target,
                                          std::string payload_json) override;
    void set_badge(std::optional<std::int64_t> count) override;
    void apply_theme(std::string_view theme) override;
    void show_main() override;
    void request_exit(int code) override;
    void notify(commands::NotificationRequest request) override;
    commands::PickAnswer pick_files() override;
    commands::PickAnswer pick_save(std::string_view default_name) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    std::expected<bool, std::string> autostart_get() override;
    std::expected<void, std::string> autostart_set(bool enabled) override;
    std::expected<std::filesystem::path, core::DesktopError> directory(commands::AppDir dir) override;

    // --- what happened ---
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(std::string_view event) const;
    std::vector<std::optional<std::int64_t>> badges() const;
    std::vector<std::string> themes() const;
    int show_main_calls() const;
    std::vector<int> exit_requests() const;
    std::vector<commands::NotificationRequest> notifications() const;
    int pick_files_calls() const;
    std::vector<std::string> save_dialog_names() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> opened_paths() const;
    bool autostart_enabled() const;
    // Waits (really, with a generous limit) until n events were emitted.
    bool wait_for_events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(90)) const;

    // --- script ---
    void queue_pick_files(commands::PickAnswer answer);
    void queue_pick_save(commands::PickAnswer answer);
    // A text makes every later call fail with it; none restores success.
    void fail_emit(std::optional<std::string> text);
    void fail_open(std::optional<std::string> text);
    void fail_autostart(std::optional<std::string> text);
    void fail_directory(commands::AppDir dir, std::optional<std::string> text);
    // Plays the user's browser: sees every URL the opener accepted, after it
    // is recorded, on the opening thread and outside the handle's lock.
    void set_browser(std::function<void(const std::string& url)> browser);
    // Start at login through a real implementation (the XDG writer) in place
    // of the recorded flag; a failure set above still comes first. None
    // restores the flag.
    struct AutostartBackend {
        std::function<std::expected<bool, std::string>()> get;
        std::function<std::expected<void, std::string>(bool)> set;
    };
    void use_autostart(std::optional<AutostartBackend> backend);

    const commands::AppDirectories& directories() const { return dirs_; }

private:
    commands::AppDirectories dirs_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
    std::vector<std::optional<std::int64_t>> badges_;
    std::vector<std::string> themes_;
    int show_main_ = 0;
    std::vector<int> exits_;
    std::vector<commands::NotificationRequest> notifications_;
    int pick_files_ = 0;
    std::vector<std::string> save_names_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> paths_;
    bool autostart_ = false;
    std::deque<commands::PickAnswer> pick_files_answers_;
    std::deque<commands::PickAnswer> pick_save_answers_;
    std::optional<std::string> emit_failure_, open_failure_, autostart_failure_;
    std::map<commands::AppDir, std::string> dir_failures_;
    std::function<void(const std::string&)> browser_;
    std::optional<AutostartBackend> autostart_backend_;
};

}  // namespace test
