// The menu bar and the tray icon in a real GTK window under the test
// display: the submenus and their items, the accelerators as key presses
// through the window, no accelerator on the edit items, and a tray icon
// that builds without any StatusNotifier host.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/tray_icon.h"
#include "shell/app_icon.h"
#include "shell/menu.h"
#include "support/temp_dir.h"

namespace {

// GTK is initialised on the first call and the result is kept, so each later test gets the same
// answer without trying again.
bool display() {
    static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    return ok;
}

// Works for the bar and for a submenu alike, as both are containers of menu items. A separator is
// a menu item too, so it has to be recognised first; it becomes "-", which lets the tests check
// where the groups are divided.
std::vector<std::string> labels(GtkWidget* shell) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l != nullptr; l = l->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) out.emplace_back("-");
        else out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
    }
    g_list_free(children);
    return out;
}

// The index counts from 0 along the bar and must exist, because past the end there is no item to
// ask. The item stays valid after the list is freed, since the bar holds it; only the list cells
// go.
GtkWidget* submenu_at(GtkWidget* bar, int index) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* item = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
    g_list_free(children);
    return gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
}

// A key press as the window manager would deliver it to the window.
void press(GtkWidget* window, guint keyval, GdkModifierType mods) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // The event owns a reference to its window and gives it up in gdk_event_free, so one is taken
    // here. The window must already be realized, or there is no GdkWindow to send to.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.state = mods;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    // GTK also looks at the hardware keycode when it matches accelerators, so the first key that
    // produces this keyval is filled in. If the keymap has none, the code stays 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
        n > 0)
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // A made-up event has no device of its own, and GTK looks for one while dispatching, so it is
    // given the seat's keyboard.
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // Dispatches the event directly instead of queueing it, so the window's handlers have run by
    // the time this returns.
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// Builds the bar above a real web view in a shown window and records what the items do: ids go to
// one list, the quit and window hooks to the other. Nothing is really closed or resized, so a
// single window serves a whole test.
class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display()) GTEST_SKIP() << "no display";
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        bar = shell::menu::build_menu_bar(
            GTK_WINDOW(window), view,
            shell::menu::Hooks{[this](std::string_view id) { events.emplace_back(id); }, [this] { actions.push_back("quit"); },
                               [this] { actions.push_back("minimize"); }, [this] { actions.push_back("maximize"); },
                               [this] { actions.push_back("fullscreen"); }, [this] { actions.push_back("close"); }});
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        // Showing the window also realizes it, which the key presses depend on; the loop after it
        // works off the events this causes.
        gtk_widget_show_all(window);
        while (gtk_events_pending()) gtk_main_iteration();
    }
    // Runs after a skipped SetUp too, when no window was made. Destroying the window takes the
    // box, the bar and the view with it.
    void TearDown() override {
        if (window != nullptr) gtk_widget_destroy(window);
    }

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* bar = nullptr;
    std::vector<std::string> events;
    std::vector<std::string> actions;
};

TEST_F(Menu, TheSubmenusAndTheirItems) {
    // The labels are compared in full and in order, so a moved separator fails just as a renamed
    // item does.
    EXPECT_EQ(labels(bar), (std::vector<std::string>{"Quillory", "編集", "メッセージ", "表示", "ウィンドウ"}));
    EXPECT_EQ(labels(submenu_at(bar, 0)), (std::vector<std::string>{"新規メッセージ", "設定", "-", "終了"}));
    EXPECT_EQ(labels(submenu_at(bar, 1)),
              (std::vector<std::string>{"元に戻す", "やり直す", "-", "切り取り", "コピー", "貼り付け", "すべて選択"}));
    EXPECT_EQ(labels(submenu_at(bar, 2)),
              (std::vector<std::string>{"アーカイブ", "削除", "-", "返信", "全員に返信", "転送", "-", "送信"}));
    EXPECT_EQ(labels(submenu_at(bar, 3)), (std::vector<std::string>{"検索", "-", "キーボードショートカット"}));
    EXPECT_EQ(labels(submenu_at(bar, 4)),
              (std::vector<std::string>{"最小化", "最大化", "フルスクリーン", "-", "ウィンドウを閉じる"}));
}

TEST_F(Menu, ItemsSendTheirIdsAndTheWindowItemsAct) {
    // Ten ids are expected: two from the first submenu, six from the message submenu and two from
    // the view submenu. Both lists are sorted, so the order does not matter, but an id sent twice
    // or not at all still shows.
    const char* ids[] = {"compose", "settings", "archive", "trash", "reply", "replyAll", "forward", "send", "search", "help"};
    auto activate_all = [](GtkWidget* menu) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* l = children; l != nullptr; l = l->next)
            if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data)) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
        g_list_free(children);
    };
    // Submenu 1, the edit items, is left out: it has no ids in the list above and no hook of its
    // own.
    for (int i : {0, 2, 3, 4}) activate_all(submenu_at(bar, i));
    std::vector<std::string> sorted_events = events, expected(std::begin(ids), std::end(ids));
    std::sort(sorted_events.begin(), sorted_events.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_events, expected);
    // Here the order does count: quit comes from the first submenu, the other four from the last
    // one in the order of its items.
    EXPECT_EQ(actions, (std::vector<std::string>{"quit", "minimize", "maximize", "fullscreen", "close"}));
}

TEST_F(Menu, AcceleratorsAsKeyPresses) {
    // One key press and what both lists must hold afterwards. Two empty lists mean that the press
    // reached none of the menu's hooks.
    struct Case {
        guint key;
        GdkModifierType mods;
        std::vector<std::string> events;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {GDK_KEY_n, GDK_CONTROL_MASK, {"compose"}, {}},
        {GDK_KEY_f, GDK_CONTROL_MASK, {"search"}, {}},
        {GDK_KEY_Return, GDK_CONTROL_MASK, {"send"}, {}},
        {GDK_KEY_comma, GDK_CONTROL_MASK, {"settings"}, {}},
        {GDK_KEY_q, GDK_CONTROL_MASK, {}, {"quit"}},
        // The edit keys stay the web view's; a plain key is no accelerator.
        {GDK_KEY_z, GDK_CONTROL_MASK, {}, {}},
        {GDK_KEY_c, GDK_CONTROL_MASK, {}, {}},
        {GDK_KEY_n, GdkModifierType(0), {}, {}},
    };
    for (const auto& c : cases) {
        // Adds the key's name to a failure, as the rows are otherwise hard to tell apart.
        SCOPED_TRACE(gdk_keyval_name(c.key));
        // Cleared for each row, so that a row is judged only by its own key press.
        events.clear();
        actions.clear();
        press(window, c.key, c.mods);
        while (gtk_events_pending()) gtk_main_iteration();
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(actions, c.actions);
    }
}

TEST(TrayIcon, BuildsWithoutAHostAndKnowsThereIsNone) {
    if (!display()) GTEST_SKIP() << "no display";
    test::TempDir cache;
    auto icon = shell::app_icon::install(cache.path());
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(*icon, cache.path() / "tray-icon.png");
    GError* error = nullptr;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(icon->c_str(), &error);
    // The message is read only when loading failed, which is also the only time GLib sets the
    // error.
    ASSERT_NE(png, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(png), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(png), 32);
    g_object_unref(png);

    std::vector<std::string> chosen;
    // Installing must succeed even with nothing there to display the icon; the missing host is
    // reported by host_connected and not as an error.
    auto tray = platform::tray_icon::install(platform::tray_icon::Options{
        "app.quillory.Quillory.Test", "Quillory", *icon, shell::menu::tray_items(),
        [&](std::string_view id) { chosen.emplace_back(id); }, nullptr});
    ASSERT_TRUE(tray) << tray.error();
    // Lets the icon's start-up work run, but for at most 50 rounds, so a source that is always
    // pending cannot keep the test here.
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration();
    EXPECT_FALSE((*tray)->host_connected());
    const auto items = shell::menu::tray_items();
    std::vector<std::string> ids;
    // An item with an empty id is a separator and is written as "-"; others become id and label,
    // as in "sync:今すぐ同期", so one comparison covers both along with the order.
    for (const auto& item : items) ids.push_back(item.id.empty() ? "-" : item.id + ":" + item.label);
    EXPECT_EQ(ids, (std::vector<std::string>{"show:ウィンドウを表示", "-", "compose:新規メッセージ", "sync:今すぐ同期", "-",
                                             "quit:終了"}));
}

}  // namespace
