// The indicator, its menu and the host's coming and going.
#include "platform/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace platform::tray_icon {

namespace {

// Puts an indicator with a menu in the tray and relays its events to the caller's callbacks.
// install allocates the object and build fills it, menu first and then the indicator; if build
// fails, the object is destroyed and the caller gets the error text. The GTK handlers hold the
// object's raw address, which stays the same while the unique_ptr moves. A click passes on the
// item's id, and a host change is recorded and then reported.
class Indicator final : public TrayIcon {
public:
    explicit Indicator(Options options) : options_(std::move(options)) {}
    ~Indicator() override {
        if (indicator_ != nullptr) g_object_unref(indicator_);
    }

    [[nodiscard]] std::expected<void, std::string> build() {
        menu_ = gtk_menu_new();
        for (const auto& item : options_.items) {
            GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
            if (!item.id.empty()) {
                // The widget owns this copy of the id and frees it through g_free, so the handler
                // does not depend on the items vector.
                g_object_set_data_full(G_OBJECT(w), "quillory-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                     auto* me = static_cast<Indicator*>(self);
                                     const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quillory-id"));
                                     if (me->options_.on_item && id != nullptr) me->options_.on_item(id);
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        }
        // Menu widgets start hidden, so the whole menu is shown before the indicator receives it.
        gtk_widget_show_all(menu_);

        indicator_ = app_indicator_new(options_.indicator_id.c_str(), options_.icon.c_str(),
                                       APP_INDICATOR_CATEGORY_COMMUNICATIONS);
        if (indicator_ == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
        app_indicator_set_icon_full(indicator_, options_.icon.c_str(), options_.title.c_str());
        app_indicator_set_title(indicator_, options_.title.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // A new indicator starts passive, which keeps it out of the tray.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                             auto* me = static_cast<Indicator*>(self);
                             // Stored before the callback runs, so host_connected already gives
                             // the new answer inside on_host_changed.
                             me->connected_ = connected != FALSE;
                             if (me->options_.on_host_changed) me->options_.on_host_changed(me->connected_);
                         }),
                         this);
        return {};
    }

    bool host_connected() const override { return connected_; }

private:
    Options options_;
    GtkWidget* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    // Until the signal reports a host, the answer is no.
    bool connected_ = false;
};

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> install(Options options) {
    auto icon = std::make_unique<Indicator>(std::move(options));
    if (auto built = icon->build(); !built) return std::unexpected(built.error());
    return icon;
}

}  // namespace platform::tray_icon
