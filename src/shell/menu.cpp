// The menu bar's items, submenus and accelerators.
#include "shell/menu.h"

#include <memory>
#include <string>

namespace shell::menu {

namespace {

// What one item does: a menu event id, a hook, or an editing command.
struct Action {
    // Read when `editing` is null and `hook` is empty, so an action made by `event` needs no other
    // field.
    std::string id;
    std::function<void()> hook;
    // Tested first by `activate`. The pointer is stored without copying the text, so it has to
    // outlive the menu; the WebKit command macros are string literals and do.
    const char* editing = nullptr;
};

// State shared by the click handlers of one menu bar. They hold raw pointers into it, so it must
// not be moved or freed while an item can still be activated.
struct Built {
    Hooks hooks;
    WebKitWebView* view;
    GtkAccelGroup* accels;
    // Held through `unique_ptr` so that growth of the vector moves the pointers and not the
    // actions; the handlers keep the actions' addresses.
    std::vector<std::unique_ptr<Action>> actions;
};

// Runs for a click and for an accelerator alike. The first match wins: editing command, then hook,
// then menu event with the item's id.
void activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<std::pair<Built*, Action*>*>(data);
    auto [built, action] = *a;
    if (action->editing != nullptr) webkit_web_view_execute_editing_command(built->view, action->editing);
    else if (action->hook) action->hook();
    else if (built->hooks.on_menu_event) built->hooks.on_menu_event(action->id);
}

GtkWidget* add_item(Built& b, GtkWidget* submenu, const char* label, Action action, guint key = 0,
                    GdkModifierType mods = GDK_CONTROL_MASK) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    b.actions.push_back(std::make_unique<Action>(std::move(action)));
    // One pair per item, freed by the closure's destroy function when the handler goes away with
    // the item. The pair owns neither pointer.
    auto* data = new std::pair<Built*, Action*>(&b, b.actions.back().get());
    g_signal_connect_data(item, "activate", G_CALLBACK(activate), data,
                          +[](gpointer d, GClosure*) { delete static_cast<std::pair<Built*, Action*>*>(d); },
                          GConnectFlags{});
    // Key 0 means no accelerator. With the default modifier, GDK_KEY_n becomes Ctrl+N and is shown
    // beside the label.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", b.accels, key, mods, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
    return item;
}

void separator(GtkWidget* submenu) { gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new()); }

// Returns the inner menu, not the title item in the bar, since `add_item` and `separator` append
// to it.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
    GtkWidget* top = gtk_menu_item_new_with_label(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

Action event(const char* id) { return Action{id, {}, nullptr}; }
// An empty hook becomes a no-op. Left empty, it would make `activate` fall through and report a
// menu event without an id.
Action hook(const std::function<void()>& h) { return Action{{}, h ? h : [] {}, nullptr}; }
Action editing(const char* command) { return Action{{}, {}, command}; }

}  // namespace

GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* view, Hooks hooks) {
    // Lives as long as the window, which lives as long as the process.
    auto* b = new Built{std::move(hooks), view, gtk_accel_group_new(), {}};
    gtk_window_add_accel_group(window, b->accels);
    GtkWidget* bar = gtk_menu_bar_new();

    GtkWidget* app = submenu(bar, "Quillory");
    add_item(*b, app, "新規メッセージ", event("compose"), GDK_KEY_n);
    add_item(*b, app, "設定", event("settings"), GDK_KEY_comma);
    separator(app);
    // The hooks are read through `b` because the parameter was moved from above.
    add_item(*b, app, "終了", hook(b->hooks.quit), GDK_KEY_q);

    GtkWidget* edit = submenu(bar, "編集");
    add_item(*b, edit, "元に戻す", editing(WEBKIT_EDITING_COMMAND_UNDO));
    add_item(*b, edit, "やり直す", editing(WEBKIT_EDITING_COMMAND_REDO));
    separator(edit);
    add_item(*b, edit, "切り取り", editing(WEBKIT_EDITING_COMMAND_CUT));
    add_item(*b, edit, "コピー", editing(WEBKIT_EDITING_COMMAND_COPY));
    add_item(*b, edit, "貼り付け", editing(WEBKIT_EDITING_COMMAND_PASTE));
    add_item(*b, edit, "すべて選択", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));

    GtkWidget* message = submenu(bar, "メッセージ");
    add_item(*b, message, "アーカイブ", event("archive"));
    add_item(*b, message, "削除", event("trash"));
    separator(message);
    add_item(*b, message, "返信", event("reply"));
    add_item(*b, message, "全員に返信", event("replyAll"));
    add_item(*b, message, "転送", event("forward"));
    separator(message);
    add_item(*b, message, "送信", event("send"), GDK_KEY_Return);

    GtkWidget* show = submenu(bar, "表示");
    add_item(*b, show, "検索", event("search"), GDK_KEY_f);
    separator(show);
    add_item(*b, show, "キーボードショートカット", event("help"));

    GtkWidget* win = submenu(bar, "ウィンドウ");
    add_item(*b, win, "最小化", hook(b->hooks.minimize));
    add_item(*b, win, "最大化", hook(b->hooks.toggle_maximize));
    add_item(*b, win, "フルスクリーン", hook(b->hooks.toggle_fullscreen));
    separator(win);
    add_item(*b, win, "ウィンドウを閉じる", hook(b->hooks.close_window));
    return bar;
}

// `compose` is the same id as in the menu bar. `quit` is an id here, whereas the bar's entry calls
// the hook.
std::vector<platform::tray_icon::Item> tray_items() {
    return {{"show", "ウィンドウを表示"}, {"", ""}, {"compose", "新規メッセージ"}, {"sync", "今すぐ同期"}, {"", ""},
            {"quit", "終了"}};
}

}  // namespace shell::menu
