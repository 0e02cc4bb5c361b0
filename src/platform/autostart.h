// Start at login on a Linux desktop: an XDG autostart entry
// "<config>/autostart/<entry name>" that names the running program. It
// counts as on while it is a regular file that the desktop would start
// (neither "Hidden=true" nor "X-GNOME-Autostart-enabled=false"); switching
// off deletes it. The entry is written whole through the safe file layer
// (no link followed, a temporary file renamed over), and the program's path
// is quoted so that the session runs exactly that file, whatever characters
// its path holds.
// Thread-safety: stateless apart from its fixed options; each call reads or
// replaces the file afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace platform::autostart {

inline constexpr std::string_view kEntryName = "app.quillory.Quillory.desktop";
inline constexpr std::string_view kDisplayName = "Quillory";
// The demo build's own entry (named after its application id), so it never
// switches the real one.
inline constexpr std::string_view kDemoEntryName = "app.quillory.Quillory.Demo.desktop";
inline constexpr std::string_view kDemoDisplayName = "Quillory Demo";

inline constexpr std::string_view kGroup = "Desktop Entry";

inline constexpr std::string_view kUnsafeProgramText =
    "autostart: the program's path holds a control character or is not UTF-8, so no login entry can name it";
inline constexpr std::string_view kDeletedProgramText =
    "autostart: the running program has been deleted or replaced; start the installed program and try again";

// The running program: the target of /proc/self/exe.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_program();

// Where the program lives, or why it cannot be named.
using ProgramSource = std::function<std::expected<std::filesystem::path, std::string>()>;

struct Options {
    std::filesystem::path directory;  // the autostart directory
    std::string entry_name = std::string(kEntryName);
    std::string display_name = std::string(kDisplayName);
    ProgramSource program = running_program;
};

class XdgAutostart {
public:
    explicit XdgAutostart(Options options) : options_(std::move(options)) {}

    // "$XDG_CONFIG_HOME/autostart" (GLib's user configuration directory),
    // registered once as a trusted base of the safe file layer so a linked
    // configuration directory works; the running program.
    static XdgAutostart for_user(std::string entry_name = std::string(kEntryName),
                                 std::string display_name = std::string(kDisplayName));

    std::filesystem::path entry_path() const { return options_.directory / options_.entry_name; }

    // True when the entry is a single-link regular file that reads as a
    // desktop entry and is not switched off. Anything else in its place (a
    // link, which is never followed, a directory, a broken file) is off.
    [[nodiscard]] std::expected<bool, std::string> enabled() const;
    // On: the entry written anew (the directory created when missing); the
    // program is checked before anything is written. Off: the entry deleted
    // (a link in its place goes, its target stays); already off is fine.
    [[nodiscard]] std::expected<void, std::string> set_enabled(bool on) const;

private:
    Options options_;
};

}  // namespace platform::autostart
