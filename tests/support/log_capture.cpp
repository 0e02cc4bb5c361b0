// The capturing observer of the logging pipeline.
#include "support/log_capture.h"

#include <algorithm>

namespace test {

bool LoggedEvent::has_field(std::string_view name) const {
    return std::find(fields.begin(), fields.end(), name) != fields.end();
}

LogCapture::LogCapture() {
    // The event is copied into owned strings before the lock is taken, so the mutex covers just
    // the append. The observer keeps `this`, so it must not outlive the object.
    logging::set_observer_for_testing([this](const logging::Event& e) {
        LoggedEvent le{e.level, std::string(e.target), std::string(e.message), {}};
        for (const auto& f : e.fields) le.fields.emplace_back(f.name);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(le));
    });
}

// Clears the observer instead of restoring an earlier one, so ending an inner capture also ends an
// outer one.
LogCapture::~LogCapture() { logging::set_observer_for_testing(nullptr); }

std::vector<LoggedEvent> LogCapture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<LoggedEvent> LogCapture::with_message(std::string_view message) const {
    std::vector<LoggedEvent> out;
    // Works on the copy from events(), so the lock is not held while comparing.
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

std::vector<std::string> LogCapture::warnings() const {
    std::vector<std::string> out;
    for (auto& e : events())
        if (e.level == logging::Level::Warn) out.push_back(e.message);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace test
