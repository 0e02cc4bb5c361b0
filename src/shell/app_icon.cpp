// Rendering the icon and writing the tray's copy.
#include "shell/app_icon.h"

#include <gtk/gtk.h>

#include "core/fs/safe_files.h"
#include "shell/assets.h"

namespace shell::app_icon {

namespace {

// Turns one SVG text into a list of pixbufs for GTK and a PNG file for the tray, giving up at the
// first step that fails. The window icons are set before the PNG is encoded, so a failure in
// encoding or writing leaves them in place. render reads the text's bytes without copying them, so
// the string must outlive the call; the caller owns the pixbuf it gets back.
GdkPixbuf* render(const std::string& svg, int size, GError** error) {
    GInputStream* in = g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr);
    GdkPixbuf* p = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, error);
    g_object_unref(in);
    return p;
}

}  // namespace

[[nodiscard]] std::expected<std::filesystem::path, std::string> install(const std::filesystem::path& cache_dir) {
    const auto svg = assets::lookup("/favicon.svg");
    if (!svg) return std::unexpected(std::string("the application icon is missing"));
    GList* icons = nullptr;
    GdkPixbuf* tray = nullptr;
    for (int size : {256, 128, 64, 32}) {
        GError* error = nullptr;
        GdkPixbuf* p = render(*svg, size, &error);
        if (p == nullptr) {
            std::string text = error != nullptr ? error->message : "unreadable";
            g_clear_error(&error);
            g_list_free_full(icons, g_object_unref);
            return std::unexpected("the application icon cannot be drawn: " + text);
        }
        icons = g_list_prepend(icons, p);
        // tray takes no reference of its own and lives by the list's, so the list may be freed
        // only once the PNG is encoded.
        if (size == 32) tray = p;
    }
    gtk_window_set_default_icon_list(icons);

    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save_to_buffer(tray, &png, &png_size, "png", &error, nullptr);
    g_list_free_full(icons, g_object_unref);
    if (!saved) {
        std::string text = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        return std::unexpected("the tray icon cannot be written: " + text);
    }
    const auto path = cache_dir / kTrayIconFile;
    // The length goes along because PNG data contains zero bytes.
    auto written = core::fs::safe_files::replace_file(path, std::string_view(png, png_size));
    g_free(png);
    if (!written) return std::unexpected("the tray icon cannot be written: " + written.error().text());
    return path;
}

}  // namespace shell::app_icon
