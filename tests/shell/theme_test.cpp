// GTK's prefer-dark setting follows the page's theme: what GTK draws around
// the page (the menu bar) is dark with the dark theme, light with the light
// one, and as the desktop had it otherwise.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "shell/gtk_loop.h"
#include "shell/theme.h"

namespace {

bool prefers_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
}

TEST(Theme, TheMenuBarFollowsThePagesTheme) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    const bool desktop = prefers_dark();
    struct Step {
        const char* theme;
        bool dark;
    };
    const Step steps[] = {
        {"dark", true}, {"light", false}, {"auto", desktop}, {"dark", true}, {"", desktop}, {"Dark", desktop},
    };
    for (const auto& s : steps) {
        shell::theme::apply(s.theme);
        EXPECT_EQ(prefers_dark(), s.dark) << '"' << s.theme << '"';
    }
    // A menu bar in a window draws with the setting.
    shell::theme::apply("dark");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_container_add(GTK_CONTAINER(window), bar);
    gtk_widget_show_all(window);
    // Adwaita's dark variant writes light text, its light one dark text;
    // the theme is reloaded as the main loop turns.
    const auto ink = [bar] {
        GdkRGBA c{};
        gtk_style_context_get_color(gtk_widget_get_style_context(bar), GTK_STATE_FLAG_NORMAL, &c);
        return c.red + c.green + c.blue;
    };
    EXPECT_TRUE(test::spin_until([&] { return ink() > 1.5; })) << ink();
    shell::theme::apply("light");
    EXPECT_TRUE(test::spin_until([&] { return ink() < 1.5; })) << ink();
    gtk_widget_destroy(window);
    shell::theme::apply("auto");
}

}  // namespace
