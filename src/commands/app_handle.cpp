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
            // GLib's decoder: only "file:" URLs of this host; an encoded
            // NUL or a bad escape fails.
            std::unique_ptr<gchar, decltype(&g_free)> path(g_filename_from_uri(text.c_str(), nullptr, nullptr), g_free);
            if (path && path.get()[0] == '/') return std::filesystem::path(path.get());
        }
    }
    return std::unexpected(std::string(kNotALocalPathText));
}

state::DirectoryResolver AppHandle::directory_resolver() {
    return [this](AppDir dir) { return directory(dir); };
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> AppDirectories::get(AppDir dir) const {
    auto made = core::app_dirs::ensure(bases_, dir);
    if (!made)
        return std::unexpected("cannot use the " + std::string(core::app_dirs::name(dir)) + " directory " +
                               core::app_dirs::path_of(bases_, dir).string() + ": " + made.error().text());
    return *made;
}

}  // namespace commands
