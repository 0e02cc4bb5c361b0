// GTK's prefer-dark setting from the page's theme.
#include "shell/theme.h"

#include <gtk/gtk.h>

namespace shell::theme {

void apply(std::string_view theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    // The desktop's own choice, read before the first change, is what
    // "auto" goes back to.
    static const gboolean desktop = [settings] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark;
    }();
    const gboolean dark = theme == "dark" ? TRUE : theme == "light" ? FALSE : desktop;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace shell::theme
