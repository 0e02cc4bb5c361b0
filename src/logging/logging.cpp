// The logging pipeline: filter, line format and the rotating app.log.
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <span>

#include "core/fs/file_ops.h"
#include "core/result.h"
#include "core/text.h"
#include "core/thread_safety.h"

namespace logging {
namespace {

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
// Names whose integer values may appear in a line; format_line redacts other fields, so adding a
// name here exposes its values in the log.
constexpr std::string_view kShownIntegers[] = {"cost", "count", "bytes", "status", "attempt", "retry_after"};
// Written in place of a line longer than kMaxBytes; it carries its own newline because it replaces
// the whole line.
constexpr std::string_view kOversized = "[oversized log event omitted]\n";

std::int64_t utc_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Days since the epoch of the UTC date holding `ms`.
std::int64_t utc_day(std::int64_t ms) {
    std::int64_t d = ms / 86'400'000;
    // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives 0 and
    // becomes day -1.
    if (ms % 86'400'000 < 0) --d;
    return d;
}

std::string_view base_name(const char* file) {
    if (file == nullptr || *file == '\0') return "unknown";
    std::string_view f(file);
    auto slash = f.rfind('/');
    return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// Returns the numeric value of Level, or -1 for "off"; nullopt means the word is no level at all.
// Case is ignored.
std::optional<int> parse_level(std::string_view s) {
    const std::string l = core::text::ascii_lower(s);
    if (l == "off") return -1;
    if (l == "trace") return 0;
    if (l == "debug") return 1;
    if (l == "info") return 2;
    if (l == "warn") return 3;
    if (l == "error") return 4;
    return std::nullopt;
}

std::string_view trim(std::string_view s) { return core::text::trim_ascii(s); }

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    // The match must end at a module boundary: "larkspur_lib" covers "larkspur_lib::net" but not
    // "larkspur_library".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

using core::IoError;
using core::fs::safe_files::Fd;
using core::fs::safe_files::file_ops;

// The OS error with what was being done in front of its text.
IoError os_error(const char* what, int e) {
    IoError err = IoError::from_errno(e);
    err.message = std::string(what) + ": " + err.message;
    return err;
}

IoError with_context(const char* what, IoError err) {
    err.message = std::string(what) + ": " + err.message;
    return err;
}

// Filter and outputs installed as one unit and const from then on, so emitting threads can read it
// without a lock. An empty file means standard error only.
struct Pipeline {
    Filter filter = Filter::default_filter();
    std::optional<RotatingLog> file;
};

core::Mutex g_pipeline_mutex;
std::shared_ptr<const Pipeline> g_pipeline QY_GUARDED_BY(g_pipeline_mutex);  // null: events are dropped
// Lets current() skip the mutex until a pipeline has been installed.
std::atomic<bool> g_installed{false};

core::Mutex g_observer_mutex;
std::shared_ptr<const Observer> g_observer QY_GUARDED_BY(g_observer_mutex);
std::atomic<bool> g_observed{false};

// Hands out a shared reference, so the callback runs outside the lock and stays alive even if it
// is replaced meanwhile.
std::shared_ptr<const Observer> observer() {
    if (!g_observed.load(std::memory_order_acquire)) return nullptr;
    core::Lock lock(g_observer_mutex);
    return g_observer;
}

// As with observer(), an event under way keeps the pipeline it started with when install() swaps
// in another.
std::shared_ptr<const Pipeline> current() {
    if (!g_installed.load(std::memory_order_acquire)) return nullptr;
    core::Lock lock(g_pipeline_mutex);
    return g_pipeline;
}

Filter filter_from_env() {
    if (const char* v = std::getenv("QUILLORY_LOG")) {
        // An unparsable value is ignored as a whole and the default filter applies.
        if (auto f = Filter::parse(v)) return *f;
    }
    return Filter::default_filter();
}

void install(Pipeline p) {
    core::Lock lock(g_pipeline_mutex);
    g_pipeline = std::make_shared<const Pipeline>(std::move(p));
    // Set after the pointer is in place, so a thread that sees true finds a pipeline under the
    // mutex.
    g_installed.store(true, std::memory_order_release);
}

// Continues after partial writes and interrupted calls. Any other error drops the rest of the
// line, as there is nowhere left to report it.
void write_all_stderr(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_nanos) {
    std::int64_t secs = unix_nanos / 1'000'000'000;
    std::int64_t nanos = unix_nanos % 1'000'000'000;
    // Keeps the fraction non-negative for times before 1970: -1 ns becomes second -1 with
    // 999999999 ns, printed as 23:59:59.999999999 on 1969-12-31.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (nanos != 0) {
        char frac[16];
        // Picks the shortest group of three digits that loses nothing: 120000000 ns prints ".120",
        // 5000 ns prints ".000005" and 1500 ns needs all nine digits.
        if (nanos % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    out += "+00:00";
    return out;
}

// Builds time, level, target, file:line and then the fields, ending in a newline. The event's
// message is left out on purpose, and so is a field named "message".
std::string format_line(const Event& e, std::int64_t now_ms) {
    std::string line = rfc3339_utc(now_ms * 1'000'000);
    line += ' ';
    line += kLevelNames[static_cast<int>(e.level)];
    line += ' ';
    line += e.target;
    line += ' ';
    line += base_name(e.file);
    line += ':';
    // Without a file the place reads "unknown:0".
    line += std::to_string(e.file == nullptr ? 0 : e.line);
    for (const Field& f : e.fields) {
        if (f.name == "message") continue;
        line += ' ';
        line += f.name;
        bool shown = false;
        // A value is shown when it is an integer and its name is listed: count 3 gives "count=3",
        // while a string under the same name gives "count=[redacted]".
        if (f.kind != Field::Kind::Other) {
            for (auto n : kShownIntegers) shown = shown || n == f.name;
        }
        if (!shown) {
            line += "=[redacted]";
        } else if (f.kind == Field::Kind::Signed) {
            line += '=' + std::to_string(f.i);
        } else {
            line += '=' + std::to_string(f.u);
        }
    }
    line += '\n';
    return line;
}

// Splits on commas and skips blank parts, so "info,,larkspur_lib::net=off" holds two directives.
// One bad part rejects the whole text instead of leaving a half-applied filter.
std::optional<Filter> Filter::parse(std::string_view text) {
    auto list = std::make_shared<std::vector<Directive>>();
    std::string_view rest = text;
    while (true) {
        auto comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            // A part without "=" must be a level; a bare target name fails here.
            if (eq == std::string_view::npos) {
                auto lvl = parse_level(part);
                if (!lvl) return std::nullopt;
                list->push_back({"", *lvl});
            } else {
                std::string_view target = trim(part.substr(0, eq));
                auto lvl = parse_level(trim(part.substr(eq + 1)));
                if (!lvl || target.empty()) return std::nullopt;
                list->push_back({std::string(target), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Text with no directives is refused, so a parsed filter has at least one.
    if (list->empty()) return std::nullopt;
    Filter f;
    f.directives_ = std::move(list);
    return f;
}

// The dereference is unchecked because this literal parses; an edit to it must keep that true.
Filter Filter::default_filter() { return *parse("larkspur_lib=debug"); }

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : *directives_) {
        // The longest matching target wins whatever the order, and of two equally long the later
        // one does. With "info,larkspur_lib::net=trace", an event from larkspur_lib::net::http
        // follows the second directive.
        if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size()))
            best = &d;
    }
    // Higher numbers are more severe: with max 2, Warn (3) passes and Debug (1) does not. Off
    // needs its own test, since every level is at least -1. A target that no directive matches is
    // disabled.
    return best != nullptr && best->max >= 0 && static_cast<int>(level) >= best->max;
}

// Shared by the copies of a RotatingLog. The mutex keeps a line and a rotation from mixing; size
// and day describe the open file and decide when to rotate.
struct RotatingLog::State {
    core::Mutex mutex;
    Fd dir QY_GUARDED_BY(mutex);
    Fd file QY_GUARDED_BY(mutex);
    std::uint64_t size QY_GUARDED_BY(mutex) = 0;
    std::int64_t day QY_GUARDED_BY(mutex) = 0;
};

namespace {
// Opens "app.log" below the directory descriptor: append, no link following,
// regular files only ("unsafe log file"), mode forced to 0600.
[[nodiscard]] std::expected<Fd, IoError> open_log(int dir_fd) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the regular-file test below
    // runs on the descriptor itself, so it checks the very file that was opened.
    Fd fd(::openat(dir_fd, "app.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(os_error("open app.log", errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("stat app.log", errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("unsafe log file"));
    // The mode given to openat applies just to a newly created file, so an existing one is brought
    // to 0600 here.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error("chmod app.log", errno));
    return fd;
}
}  // namespace

[[nodiscard]] std::expected<RotatingLog, IoError> RotatingLog::open(const std::filesystem::path& dir) {
    namespace sf = core::fs::safe_files;
    if (auto r = sf::create_dir_all(dir); !r) return std::unexpected(with_context("create log directory", r.error()));
    auto dir_fd = sf::open_dir(dir);
    if (!dir_fd) return std::unexpected(with_context("open log directory", dir_fd.error()));
    auto state = std::make_shared<State>();
    core::Lock lock(state->mutex);  // not shared yet; taken for the analysis
    // Kept open so that later rotations work in this same directory even if its path is renamed.
    state->dir = std::move(*dir_fd);
    state->file = QY_TRY(open_log(state->dir.get()));
    struct stat st{};
    if (::fstat(state->file.get(), &st) != 0) return std::unexpected(os_error("stat app.log", errno));
    state->size = static_cast<std::uint64_t>(st.st_size);
    // Takes the day from the last modification, so a file left from an earlier day is rotated on
    // the first write after a restart.
    state->day = utc_day(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
    RotatingLog log;
    log.state_ = std::move(state);
    return log;
}

[[nodiscard]] std::expected<std::size_t, IoError> RotatingLog::write(std::string_view line) {
    return write(line, utc_now_ms());
}

// Rotates first if needed, then appends, all under one lock so that lines from several threads
// stay whole and in the right file.
[[nodiscard]] std::expected<std::size_t, IoError> RotatingLog::write(std::string_view line, std::int64_t now_ms) {
    const std::int64_t today = utc_day(now_ms);
    State& s = *state_;
    core::Lock lock(s.mutex);
    std::string_view payload = line.size() > kMaxBytes ? kOversized : line;
    std::uint64_t after = s.size + payload.size();
    // A sum that wrapped around is pinned to the maximum, which forces a rotation.
    if (after < s.size) after = UINT64_MAX;
    // A line may fill the file exactly: 5242800 + 80 stays, 5242800 + 100 rotates. Any change of
    // day counts, including a clock set back.
    if (s.day != today || after > kMaxBytes) {
        const int dir = s.dir.get();
        // A file already over the limit is deleted instead of becoming a numbered copy, which
        // keeps the copies within the limit.
        if (s.size > kMaxBytes && ::unlinkat(dir, "app.log", 0) != 0)
            return std::unexpected(os_error("remove app.log", errno));
        // Runs from the oldest down: copy 5 is deleted, 4 becomes 5, and so on to 1 becoming 2.
        // The other direction would overwrite copies not yet moved. Gaps in the numbering are
        // fine, hence ENOENT is accepted.
        for (std::uint64_t n = kKeep; n >= 1; --n) {
            std::string from = "app.log." + std::to_string(n);
            int rc = n == kKeep ? ::unlinkat(dir, from.c_str(), 0)
                                : file_ops().renameat(dir, from.c_str(), dir,
                                                      ("app.log." + std::to_string(n + 1)).c_str());
            if (rc != 0 && errno != ENOENT) return std::unexpected(os_error("rotate log", errno));
        }
        if (file_ops().renameat(dir, "app.log", dir, "app.log.1") != 0 && errno != ENOENT)
            return std::unexpected(os_error("rotate log", errno));
        Fd fd = QY_TRY(open_log(dir));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error("stat app.log", errno));
        // Replaced after the new file is open and measured; an earlier failure returns with the
        // old descriptor, size and day.
        s.file = std::move(fd);
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.day = today;
    }
    // A line goes in whole or not at all: when the disk fills in the middle
    // of it, the part that reached the file is taken back.
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    if (auto w = core::fs::safe_files::write_all(s.file.get(), bytes); !w) {
        (void)::ftruncate(s.file.get(), static_cast<off_t>(s.size));
        return std::unexpected(with_context("write app.log", std::move(w.error())));
    }
    // Advanced after a full write, so on failure s.size is still the length to cut back to.
    s.size += payload.size();
    // Reports the caller's length even when the shorter oversized notice was written in its place.
    return line.size();
}

[[nodiscard]] std::expected<void, IoError> init_tracing(const std::filesystem::path& log_dir) {
    // If the log cannot be opened, the error returns before install(), leaving whatever pipeline
    // was there.
    auto file = QY_TRY(RotatingLog::open(log_dir));
    install(Pipeline{filter_from_env(), std::move(file)});
    return {};
}

void init_stderr_only_for_testing() { install(Pipeline{filter_from_env(), std::nullopt}); }

void set_observer_for_testing(Observer o) {
    core::Lock lock(g_observer_mutex);
    g_observer = o ? std::make_shared<const Observer>(std::move(o)) : nullptr;
    // Changed under the same mutex as the pointer, so the two agree; an empty function clears
    // both.
    g_observed.store(g_observer != nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    // An observer wants events the filter would drop, so everything is let through to emit(),
    // which applies the filter again for the outputs.
    if (g_observed.load(std::memory_order_acquire)) return true;
    auto p = current();
    return p && p->filter.enabled(level, target);
}

// The observer sees the raw event first; then one formatted line goes to both outputs, so they
// carry the same time. Standard error comes first and does not depend on the file.
void emit(const Event& e) {
    if (auto o = observer()) (*o)(e);
    auto p = current();
    if (!p || !p->filter.enabled(e.level, e.target)) return;
    std::string line = format_line(e, utc_now_ms());
    write_all_stderr(line);
    if (p->file) {
        // The pipeline is const and write() is not, so a copy of the handle is used; it shares the
        // same State and lock.
        RotatingLog file = *p->file;
        (void)file.write(line);  // a failed write loses this one line
    }
}

}  // namespace logging
