// Records the log events raised while it lives (level, target, message and
// field names), so tests can check which lines a step writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace test {

struct LoggedEvent {
    logging::Level level;
    std::string target;
    std::string message;
    std::vector<std::string> fields;  // names, in order

    bool has_field(std::string_view name) const;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedEvent> events() const;
    // Events with exactly this message.
    std::vector<LoggedEvent> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const { return with_message(message).size(); }
    // Messages at WARN, in order.
    std::vector<std::string> warnings() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

}  // namespace test
