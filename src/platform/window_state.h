// The main window's saved geometry, the Linux form of the window-state
// add-on: ".window-state.json" in the configuration directory holding
// {"w","h","x","y","maximized"}. Only size, position and the maximised
// state are kept (not visibility or full screen). A file that cannot be
// read or does not have that shape is ignored: the window then opens at
// its configured size.
// Thread-safety: stateless.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

struct WindowState {
    int width = 0;   // logical pixels, the size when not maximised
    int height = 0;
    std::optional<int> x;  // none where the display reports no position
    std::optional<int> y;
    bool maximized = false;
    bool operator==(const WindowState&) const = default;
};

// {"w":…,"h":…,"x":…|null,"y":…|null,"maximized":…}
std::string to_json(const WindowState& s);
// Sizes from 1 to 32767, positions within ±32767 or null, a boolean; any
// other shape (or text that is not JSON) gives none.
std::optional<WindowState> parse(std::string_view text);

// Reads `dir`/kFileName (at most 64 KiB, never through a link). None when
// it is missing or broken.
std::optional<WindowState> load(const std::filesystem::path& dir);
// Replaces the file whole.
[[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& dir, const WindowState& s);

}  // namespace platform::window_state
