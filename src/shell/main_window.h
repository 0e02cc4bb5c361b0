// The window "main" and its web view: 1280×820 unless a saved state says
// otherwise, at least 640 wide, resizable, decorated and opaque, titled
// "Quillory". The view shows only the application's own page: navigation
// of the main frame stays on quillory://localhost/, frames on about:srcdoc
// and about:blank, new windows are refused, nothing may be dropped on it,
// there is no inspector (unless built with QUILLORY_INSPECTOR) and no
// context-menu entry that navigates, downloads or opens a window.
// Closing the window only reports the request; the owner decides.
// Thread-safety: main thread.
#pragma once

#include <string_view>

#include <functional>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window_state.h"

namespace shell {

inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 820;
inline constexpr int kMinWidth = 640;

class MainWindow {
public:
    struct Options {
        bool automation = false;  // the view is driven by WebDriver
        std::function<void()> close_requested;
    };

    MainWindow(GtkApplication* app, WebKitWebContext* context, Options options);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    WebKitUserContentManager* content() const { return content_; }

    // Size, maximised state and (on X11) position; before the first show.
    void restore(const std::optional<platform::window_state::WindowState>& saved);
    // The geometry to save: the last size and position while not maximised.
    platform::window_state::WindowState state() const;

    void load_page();
    // Un-minimised, shown and focused; a notification's activation token
    // lets it take the focus from another program.
    void show(std::string_view activation_token = {});
    void hide();
    // Minimised, where a window goes that must stay reachable.
    void iconify();
    // Shown and not minimised.
    bool visible() const;
    // The menu bar above the view.
    void set_menu_bar(GtkWidget* bar);
    void toggle_fullscreen();
    void start_dragging();
    void toggle_maximize();

    // Signal entry points (public for the C callbacks).
    void on_configure();
    void on_window_state(GdkWindowState state);
    void on_close_requested();

private:
    Options options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkBox* box_ = nullptr;
    platform::window_state::WindowState normal_{kDefaultWidth, kDefaultHeight, std::nullopt, std::nullopt, false};
    bool maximized_ = false;
    bool fullscreen_ = false;
    // Minimised by the window manager, or asked to be (a bare X server has
    // no window manager to carry it out).
    bool iconified_ = false;
    bool iconify_requested_ = false;
};

}  // namespace shell
