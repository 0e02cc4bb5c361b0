// The recording, scriptable application handle.
#include "support/recording_app_handle.h"

namespace test {

using commands::AppDir;
using commands::PickAnswer;

RecordingAppHandle::RecordingAppHandle(core::fs::app_dirs::XdgBases bases) : dirs_(std::move(bases)) {}

std::expected<void, core::DesktopError> RecordingAppHandle::emit(std::string_view event, commands::EmitTarget target,
                                                          std::string payload_json) {
    std::lock_guard lock(mutex_);
    // A scripted failure leaves no trace: the event is not recorded and no waiter wakes.
    if (emit_failure_) return std::unexpected(core::DesktopError::emit(*emit_failure_));
    events_.push_back(EmittedEvent{std::string(event), target, std::move(payload_json)});
    // Waiters may want different counts, so all of them are woken to check their own.
    changed_.notify_all();
    return {};
}

void RecordingAppHandle::set_badge(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    // An empty count is recorded as an entry of its own, so a cleared badge can be told from no
    // call.
    badges_.push_back(count);
}

void RecordingAppHandle::apply_theme(std::string_view theme) {
    std::lock_guard lock(mutex_);
    themes_.emplace_back(theme);
}

void RecordingAppHandle::show_main() {
    std::lock_guard lock(mutex_);
    ++show_main_;
}

void RecordingAppHandle::request_exit(int code) {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
}

void RecordingAppHandle::notify(commands::NotificationRequest request) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::move(request));
}

PickAnswer RecordingAppHandle::pick_files() {
    std::lock_guard lock(mutex_);
    // The call is counted before the queue is looked at, so a cancelled dialog counts too.
    ++pick_files_;
    if (pick_files_answers_.empty()) return PickAnswer::cancelled();
    PickAnswer a = std::move(pick_files_answers_.front());
    // Answers are used once, in the order queued; after the last one the dialog is cancelled
    // again.
    pick_files_answers_.pop_front();
    return a;
}

PickAnswer RecordingAppHandle::pick_save(std::string_view default_name) {
    std::lock_guard lock(mutex_);
    // The suggested name is recorded whatever the answer will be.
    save_names_.emplace_back(default_name);
    if (pick_save_answers_.empty()) return PickAnswer::cancelled();
    PickAnswer a = std::move(pick_save_answers_.front());
    pick_save_answers_.pop_front();
    return a;
}

std::expected<void, std::string> RecordingAppHandle::open_url(std::string_view url) {
    // The callback is copied under the lock and called after its release. It may then call back
    // into this handle, which would deadlock on the non-recursive mutex otherwise, and a
    // concurrent set_browser cannot replace it in mid-call.
    std::function<void(const std::string&)> browser;
    {
        std::lock_guard lock(mutex_);
        // A refused URL is neither recorded nor shown to the browser.
        if (open_failure_) return std::unexpected(*open_failure_);
        urls_.emplace_back(url);
        browser = browser_;
    }
    if (browser) browser(std::string(url));
    return {};
}

void RecordingAppHandle::set_browser(std::function<void(const std::string& url)> browser) {
    std::lock_guard lock(mutex_);
    browser_ = std::move(browser);
}

std::expected<void, std::string> RecordingAppHandle::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // Shares its failure text with open_url, so fail_open affects both.
    if (open_failure_) return std::unexpected(*open_failure_);
    paths_.push_back(path);
    return {};
}

std::expected<bool, std::string> RecordingAppHandle::autostart_get() {
    std::lock_guard lock(mutex_);
    if (autostart_failure_) return std::unexpected(*autostart_failure_);
    // Unlike the browser callback, the backend runs while the mutex is held, here and in
    // autostart_set. It must not call back into this handle, and a slow one holds up the other
    // calls.
    if (autostart_backend_) return autostart_backend_->get();
    return autostart_;
}

std::expected<void, std::string> RecordingAppHandle::autostart_set(bool enabled) {
    std::lock_guard lock(mutex_);
    if (autostart_failure_) return std::unexpected(*autostart_failure_);
    // The recorded flag is not touched when a backend is set, so autostart_enabled does not
    // reflect this change.
    if (autostart_backend_) return autostart_backend_->set(enabled);
    autostart_ = enabled;
    return {};
}

std::expected<std::filesystem::path, core::DesktopError> RecordingAppHandle::directory(AppDir dir) {
    {
        std::lock_guard lock(mutex_);
        // The lock covers just the failure table. dirs_ is set in the constructor and not replaced
        // afterwards, so the lookup below runs without it.
        if (auto it = dir_failures_.find(dir); it != dir_failures_.end())
            return std::unexpected(core::DesktopError::directory(it->second));
    }
    return dirs_.get(dir);
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
    std::lock_guard lock(mutex_);
    // This and the other list accessors return copies, so a test can go through one while pool
    // threads keep adding to the original.
    return events_;
}

std::vector<EmittedEvent> RecordingAppHandle::events_named(std::string_view event) const {
    std::vector<EmittedEvent> out;
    // events takes the lock and hands over a copy. Locking here as well would deadlock.
    for (auto& e : events())
        if (e.event == event) out.push_back(e);
    return out;
}

std::vector<std::optional<std::int64_t>> RecordingAppHandle::badges() const {
    std::lock_guard lock(mutex_);
    return badges_;
}

std::vector<std::string> RecordingAppHandle::themes() const {
    std::lock_guard lock(mutex_);
    return themes_;
}

int RecordingAppHandle::show_main_calls() const {
    std::lock_guard lock(mutex_);
    return show_main_;
}

std::vector<int> RecordingAppHandle::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

std::vector<commands::NotificationRequest> RecordingAppHandle::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

int RecordingAppHandle::pick_files_calls() const {
    std::lock_guard lock(mutex_);
    return pick_files_;
}

std::vector<std::string> RecordingAppHandle::save_dialog_names() const {
    std::lock_guard lock(mutex_);
    return save_names_;
}

std::vector<std::string> RecordingAppHandle::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::filesystem::path> RecordingAppHandle::opened_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

bool RecordingAppHandle::autostart_enabled() const {
    std::lock_guard lock(mutex_);
    return autostart_;
}

bool RecordingAppHandle::wait_for_events(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so events that came earlier count. The list is not
    // cleared, which makes n a total since construction, not a number of new events. The result is
    // false if the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

void RecordingAppHandle::queue_pick_files(PickAnswer answer) {
    std::lock_guard lock(mutex_);
    pick_files_answers_.push_back(std::move(answer));
}

void RecordingAppHandle::queue_pick_save(PickAnswer answer) {
    std::lock_guard lock(mutex_);
    pick_save_answers_.push_back(std::move(answer));
}

void RecordingAppHandle::fail_emit(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    emit_failure_ = std::move(text);
}

void RecordingAppHandle::fail_open(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}

void RecordingAppHandle::fail_autostart(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    autostart_failure_ = std::move(text);
}

void RecordingAppHandle::use_autostart(std::optional<AutostartBackend> backend) {
    // An empty value brings back the recorded flag with the value it had before the backend was
    // set.
    std::lock_guard lock(mutex_);
    autostart_backend_ = std::move(backend);
}

void RecordingAppHandle::fail_directory(AppDir dir, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    // Failures are kept per directory, so one can fail while the others still resolve. Clearing
    // one that was not set does nothing.
    if (text)
        dir_failures_[dir] = std::move(*text);
    else
        dir_failures_.erase(dir);
}

}  // namespace test
