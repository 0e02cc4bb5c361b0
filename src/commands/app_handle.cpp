// The helpers shared by every AppHandle: dialog entries as paths and the
// application directories.
#include "commands/app_handle.h"

#include <glib.h>

#include <memory>

namespace commands {

[[nodiscard]] std::expected<std::filesystem::path, std::string> chosen_path(std::string_view entry) {
    const std::string text(entry);
    if (text.find('\0') == std::string::npos) {
        if (text.starts_with("/")) return std::filesystem::path(text);
        if (text.starts_with("file:")) {
            // GLib's decoder (an encoded NUL or a bad escape fails); it
            // answers the path of any host's URL, so only this host's pass:
            // no host or "localhost".
            gchar* host_out = nullptr;
            std::unique_ptr<gchar, decltype(&g_free)> path(g_filename_from_uri(text.c_str(), &host_out, nullptr), g_free);
            std::unique_ptr<gchar, decltype(&g_free)> host(host_out, g_free);
            const bool this_host = !host || std::string_view(host.get()) == "localhost";
            if (path && this_host && path.get()[0] == '/') return std::filesystem::path(path.get());
        }
    }
    return std::unexpected(std::string(kNotALocalPathText));
}

state::DirectoryResolver AppHandle::directory_resolver() {
    return [this](AppDir dir) { return directory(dir); };
}

[[nodiscard]] std::expected<std::filesystem::path, core::DesktopError> AppDirectories::get(AppDir dir) const {
    auto made = core::fs::app_dirs::ensure(bases_, dir);
    if (!made)
        return std::unexpected(core::DesktopError::directory(
            "cannot use the " + std::string(core::fs::app_dirs::name(dir)) + " directory " +
            core::fs::app_dirs::path_of(bases_, dir).string() + ": " + made.error().text()));
    return *made;
}

}  // namespace commands
