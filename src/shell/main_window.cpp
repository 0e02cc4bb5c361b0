// The main window, its web view and the view's safety rules.
#include "shell/main_window.h"

#include <gdk/gdkx.h>

#include <string_view>

#include "logging/logging.h"
#include "shell/assets.h"

namespace shell {

namespace {

// Builds the window around one web view and confines that view to the application's page. The page
// callbacks need no state and are connected with null data; the window's callbacks and the view's
// close get `this` and forward to the on_* methods. Those methods track what the window system
// reports, and state(), visible() and the toggles answer from these records rather than asking GTK
// for the maximised, fullscreen or minimised state. Construction leaves the window hidden, so
// restore() can set the geometry before show().
constexpr std::string_view kLogTarget = "larkspur_lib::shell";

// Positions are saved and restored on X11 alone, since Wayland gives a client no global window
// coordinates.
bool on_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// Subframes of the page (the reader's message frame) are srcdoc documents.
bool allowed_navigation(std::string_view uri) {
    // This test does not know which frame is navigating, so about:blank passes for the main frame
    // too; load_changed then brings that frame back.
    return assets::is_own_page(uri) || uri == "about:srcdoc" || uri == "about:blank";
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default handler,
// which lets the load go on.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr || !allowed_navigation(uri)) {
                LOG_DEBUG("navigation refused");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // What the view cannot show would become a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
    }
    return FALSE;
}

// Backstop to the policy: a main frame that got anywhere else is taken home.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Earlier events may still be followed by a redirect; at commit the URI is the one really
    // loaded. kPageUrl must itself pass is_own_page, or each reload would trigger the next.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !assets::is_own_page(uri)) {
        LOG_WARN("main frame left the page; reloading it");
        webkit_web_view_load_uri(view, std::string(assets::kPageUrl).c_str());
    }
}

// The view widget outlives its web process, and loading a URI starts a new one. What the page held
// only in memory is lost.
void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    LOG_WARN("web process ended; reloading the page");
    webkit_web_view_load_uri(view, std::string(assets::kPageUrl).c_str());
}

// Null tells WebKit that no new view was made, so a script's window.open() gets no window.
GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Entries that would navigate, download, open a window or inspect.
gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    static constexpr WebKitContextMenuAction kRemoved[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    };
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. Only the
    // copy's links are freed afterwards, not the items.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        // Read before any removal, because the menu then drops its reference to the item; the rest
        // of the inner loop compares this value alone.
        const auto action = webkit_context_menu_item_get_stock_action(item);
        for (auto removed : kRemoved)
            if (action == removed) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
}

gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<MainWindow*>(self)->on_close_requested();
    return TRUE;  // never destroyed: closing only hides
}

// A script's window.close() takes the same path as the title bar's close button.
void view_close(WebKitWebView*, gpointer self) { static_cast<MainWindow*>(self)->on_close_requested(); }

// FALSE lets GTK go on with its own handling of the event.
gboolean configure_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<MainWindow*>(self)->on_configure();
    return FALSE;
}

gboolean window_state_event(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    static_cast<MainWindow*>(self)->on_window_state(e->new_window_state);
    return FALSE;
}

// The caller owns the returned reference and drops it once the view holds its own.
WebKitSettings* page_settings() {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
#ifdef QUILLORY_INSPECTOR
    webkit_settings_set_enable_developer_extras(s, TRUE);
#else
    webkit_settings_set_enable_developer_extras(s, FALSE);
#endif
    return s;
}

}  // namespace

// The signal handlers keep a raw `this`, so the object must stay at its address for as long as the
// window can emit signals.
MainWindow::MainWindow(GtkApplication* app, WebKitWebContext* context, Options options)
    : options_(std::move(options)) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, "Quillory");
    gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_decorated(window_, TRUE);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = -1;  // no minimum height beyond the content's
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

    content_ = webkit_user_content_manager_new();
    WebKitSettings* settings = page_settings();
    // The context, content manager and automation flag are construct-only properties, so they have
    // to be passed here and cannot be set later.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                         "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // Packed from the end and expanding, so a menu bar added later sits above the view and the
    // view takes the remaining height.
    gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(box_));
    // The page takes no drops; a file dropped on the view would otherwise
    // be opened as a page.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(create_window), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(context_menu), nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(view_close), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(configure_event), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(window_state_event), this);
}

void MainWindow::restore(const std::optional<platform::window_state::WindowState>& saved) {
    if (!saved) return;
    normal_ = *saved;
    // A saved 500×700 comes back as 640×700.
    normal_.width = std::max(normal_.width, kMinWidth);
    gtk_window_set_default_size(window_, normal_.width, normal_.height);
    // Both coordinates are needed for a move. Otherwise they are cleared, so that state() does not
    // hand back a position that was never applied.
    if (on_x11() && saved->x && saved->y) gtk_window_move(window_, *saved->x, *saved->y);
    else normal_.x = normal_.y = std::nullopt;
    if (saved->maximized) gtk_window_maximize(window_);
}

platform::window_state::WindowState MainWindow::state() const {
    auto s = normal_;
    s.maximized = maximized_;
    return s;
}

void MainWindow::on_configure() {
    // Keeps the size to return to: a 900×700 window maximised to 1920×1080 is still saved as
    // 900×700, with the maximised flag beside it.
    if (maximized_) return;
    gtk_window_get_size(window_, &normal_.width, &normal_.height);
    if (on_x11()) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        normal_.x = x;
        normal_.y = y;
    }
}

void MainWindow::on_window_state(GdkWindowState state) {
    maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    const bool was_iconified = iconified_;
    iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Only a change from minimised to not minimised clears the request. An unrelated state event
    // arriving before the window manager has acted on iconify() leaves it standing.
    if (was_iconified && !iconified_) iconify_requested_ = false;  // restored from the task bar
}

void MainWindow::on_close_requested() {
    if (options_.close_requested) options_.close_requested();
}

void MainWindow::load_page() { webkit_web_view_load_uri(view_, std::string(assets::kPageUrl).c_str()); }

void MainWindow::show(std::string_view activation_token) {
    // Cleared here as well, since without a window manager no state event would come to do it.
    iconify_requested_ = false;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    // The token (xdg-activation on Wayland, a startup id with the click's
    // time on X11) is what lets the window take the focus from another
    // program; without one, the time of the event being handled.
    if (!activation_token.empty()) gtk_window_set_startup_id(window_, std::string(activation_token).c_str());
    // Outside an event handler this time is GDK_CURRENT_TIME.
    gtk_window_present_with_time(window_, gtk_get_current_event_time());
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void MainWindow::iconify() {
    iconify_requested_ = true;
    gtk_window_iconify(window_);
}

bool MainWindow::visible() const {
    // iconify() counts at once through the request flag, before the window manager confirms it.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE && !iconified_ && !iconify_requested_;
}

void MainWindow::set_menu_bar(GtkWidget* bar) {
    gtk_box_pack_start(box_, bar, FALSE, FALSE, 0);
    // The box was shown before the bar existed, so the bar and its items need showing themselves.
    gtk_widget_show_all(bar);
}

void MainWindow::toggle_fullscreen() {
    // fullscreen_ changes when the state event arrives, not here, so two calls before that event
    // ask for the same thing.
    if (fullscreen_) gtk_window_unfullscreen(window_);
    else gtk_window_fullscreen(window_);
}

void MainWindow::start_dragging() {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    // There is no GdkWindow until the widget is realised, and so nothing to drag.
    if (gdk_window == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager takes over the move from here; it needs root coordinates, which the
    // device query gives, and the button being held, here 1, the primary one.
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void MainWindow::toggle_maximize() {
    if (maximized_) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

}  // namespace shell
