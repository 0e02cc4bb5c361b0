// Structured logging for the whole back end. An event has a level, a target
// (the module path under "larkspur_lib"), the source file and line, a message
// and named fields. The line written never holds the message, redacts every
// field except six named integers, and goes to standard error and app.log.
//
// Call sites: define `kLogTarget` in the file's namespace, then
//   LOG_WARN("failed to load env", {{"path", p}, {"err", e}});
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/fs/safe_files.h"
#include "core/io_error.h"

namespace logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named field. Only integers keep their value: every other value is
// redacted, so nothing is formatted or copied for it.
struct Field {
    std::string_view name;
    enum class Kind { Signed, Unsigned, Other } kind = Kind::Other;
    std::int64_t i = 0;
    std::uint64_t u = 0;

    template <class T>
    Field(std::string_view n, const T& v) : name(n) {
        using D = std::decay_t<T>;
        if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool> && !std::is_same_v<D, char>) {
            if constexpr (std::is_signed_v<D>) {
                kind = Kind::Signed;
                i = static_cast<std::int64_t>(v);
            } else {
                kind = Kind::Unsigned;
                u = static_cast<std::uint64_t>(v);
            }
        }
    }
};

struct Event {
    Level level;
    std::string_view target;
    const char* file;  // may be null
    int line;
    std::string_view message;
    std::initializer_list<Field> fields;
};

// One formatted line, without the time prefix check; used by both outputs.
// `now_ms` is the UTC time of the event in Unix milliseconds.
std::string format_line(const Event& e, std::int64_t now_ms);
// RFC 3339 UTC time with +00:00 and the fewest fraction digits (0, 3, 6, 9).
std::string rfc3339_utc(std::int64_t unix_nanos);

// Level filter: comma-separated directives, each "level" (every target) or
// "target=level" (that target and its "::" children); "off" disables.
// The most specific matching target wins.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view directives);
    static Filter default_filter();  // "larkspur_lib=debug"
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int max;             // most verbose level admitted; -1 = off
    };
    std::shared_ptr<const std::vector<Directive>> directives_;
};

// The log file's name in the log directory; its copies add ".1" to ".5".
inline constexpr std::string_view kLogFileName = "app.log";

// The file output: app.log in one directory, rotated by UTC day and 5 MiB
// into five numbered copies. A cheap handle; copies share one state.
class RotatingLog {
public:
    static constexpr std::uint64_t kMaxBytes = 5'242'880;
    static constexpr std::uint64_t kKeep = 5;

    [[nodiscard]] static std::expected<RotatingLog, core::IoError> open(const std::filesystem::path& dir);
    // Writes one line; returns bytes accepted (the whole line) or an error.
    // `now_ms` decides the UTC day; injectable for tests.
    [[nodiscard]] std::expected<std::size_t, core::IoError> write(std::string_view line, std::int64_t now_ms);
    [[nodiscard]] std::expected<std::size_t, core::IoError> write(std::string_view line);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Installs the process-wide pipeline: filter from QUILLORY_LOG (else the
// default), standard error, then the rotating file in `log_dir`.
[[nodiscard]] std::expected<void, core::IoError> init_tracing(const std::filesystem::path& log_dir);
// Standard error only (tools, tests). Filter as for init_tracing.
void init_stderr_only_for_testing();

bool enabled(Level level, std::string_view target);
void emit(const Event& e);

// Test hook: sees every event, message included, whatever the filter, before
// the outputs. The application never installs one. Null removes it.
using Observer = std::function<void(const Event&)>;
void set_observer_for_testing(Observer observer);

namespace detail {
inline void log(Level level, std::string_view target, const char* file, int line,
                std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(level, target)) emit(Event{level, target, file, line, message, fields});
}
}  // namespace detail

}  // namespace logging

#define LOG_AT(level, ...) ::logging::detail::log(level, kLogTarget, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_TRACE(...) LOG_AT(::logging::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(...) LOG_AT(::logging::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::logging::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) LOG_AT(::logging::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(::logging::Level::Error, __VA_ARGS__)
