// The application's icon, drawn from the page's embedded favicon.svg: the
// default window icons, and the 32×32 PNG the tray icon shows (the
// indicator takes a file), written into the cache directory.
// Thread-safety: main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace shell::app_icon {

inline constexpr const char* kTrayIconFile = "tray-icon.png";

// Sets the window icons; the PNG's path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install(const std::filesystem::path& cache_dir);

}  // namespace shell::app_icon
