// The dock badge on Linux: the Unity LauncherEntry signal, which docks and
// task bars that show counts (Dash to Dock, Plank, KDE's task manager…)
// read for the application whose desktop file the URI names. With no
// session bus, or a desktop that ignores the signal, it does nothing.
// Thread-safety: any thread (GDBus is).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::launcher_badge {

inline constexpr std::string_view kInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kObjectPath = "/app/quillory/Quillory/LauncherEntry";

// "application://<desktop id>.desktop"
std::string app_uri(std::string_view desktop_id);

// Shows `count` on the launcher entry, or no count at all for none.
void set_count(std::string_view app_uri, std::optional<std::int64_t> count);

}  // namespace platform::launcher_badge
