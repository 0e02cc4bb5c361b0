// libnotify behind the notifier's interface.
#include "platform/notifier.h"

#include <libnotify/notify.h>
#include <libnotify/notify-features.h>

#include <cstring>

namespace platform::notifier {

namespace {

// Shows desktop notifications and tracks each one until it closes. show reads the server's
// capabilities, shapes the body by them and allocates a Pending that the callbacks share as their
// user data. After that the main loop drives it: a click reaches on_action, while closing or the
// time limit ends in Pending::finish, which frees it. A null capability list counts as no answer,
// and show then fails before allocating anything.
struct Capabilities {
    bool answered = false;
    bool body_markup = false;
    bool actions = false;
};

Capabilities server_caps() {
    Capabilities c;
    GList* caps = notify_get_server_caps();
    c.answered = caps != nullptr;
    for (GList* l = caps; l != nullptr; l = l->next) {
        const auto* cap = static_cast<const char*>(l->data);
        if (std::strcmp(cap, "body-markup") == 0) c.body_markup = true;
        if (std::strcmp(cap, "actions") == 0) c.actions = true;
    }
    g_list_free_full(caps, g_free);
    return c;
}

// Lives from show until the notification is closed (by the server, the user
// or the time limit); owns one reference to the object.
struct Pending {
    NotifyNotification* object = nullptr;
    std::function<void(std::string_view)> on_default;
    guint timer = 0;
    gulong closed_handler = 0;

    // Deletes this object, so callers must not touch it afterwards. The timer and the closed
    // handler both hold its address and are detached before the delete, so neither fires on freed
    // memory.
    void finish() {
        if (timer != 0) g_source_remove(timer);
        timer = 0;
        g_signal_handler_disconnect(object, closed_handler);
        g_object_unref(object);
        delete this;
    }
};

void on_action(NotifyNotification* n, char* action, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (action == nullptr || std::strcmp(action, "default") != 0 || !p->on_default) return;
    std::string token;
#if NOTIFY_CHECK_VERSION(0, 8, 0)
    // Valid only while the action is handled.
    if (const char* t = notify_notification_get_activation_token(n); t != nullptr) token = t;
#else
    (void)n;
#endif
    p->on_default(token);
}

void on_closed(NotifyNotification*, gpointer data) { static_cast<Pending*>(data)->finish(); }

gboolean on_time_limit(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    // Returning G_SOURCE_REMOVE already drops this source; clearing the id keeps finish from
    // removing it a second time.
    p->timer = 0;
    // Withdrawn from the server; a failure leaves it to the server's own
    // expiry. Either way this notification is done here.
    (void)notify_notification_close(p->object, nullptr);
    p->finish();
    return G_SOURCE_REMOVE;
}

std::string valid_utf8(std::string_view s) {
    gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out(v);
    g_free(v);
    return out;
}


// The body as a server with `body_markup` gets it.
std::string body_for_server(std::string_view body, bool body_markup) {
    std::string text = valid_utf8(body);
    if (!body_markup) return text;
    // Escaping comes after the UTF-8 repair because it expects valid text. One ampersand goes out
    // as a five-character entity.
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}
}  // namespace

[[nodiscard]] std::expected<void, std::string> show(Notification n) {
    if (!notify_is_initted() && !notify_init("Quillory")) return std::unexpected(std::string("libnotify did not start"));
    const Capabilities caps = server_caps();
    if (!caps.answered) return std::unexpected(std::string("no notification server answers"));

    const std::string title = valid_utf8(n.title);
    const std::string body = body_for_server(n.body, caps.body_markup);
    auto* p = new Pending{
        notify_notification_new(title.c_str(), body.c_str(), n.app_icon.empty() ? nullptr : n.app_icon.c_str()),
        std::move(n.on_default)};
    if (!n.desktop_entry.empty())
        notify_notification_set_hint(p->object, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    if (caps.actions)
        notify_notification_add_action(p->object, "default", std::string(kDefaultActionLabel).c_str(), on_action, p,
                                       nullptr);
    // Connected before the show call, so finish has a handler id to disconnect on the refusal path
    // too.
    p->closed_handler = g_signal_connect(p->object, "closed", G_CALLBACK(on_closed), p);

    GError* error = nullptr;
    if (!notify_notification_show(p->object, &error)) {
        std::string text = error != nullptr && error->message != nullptr ? error->message : "refused";
        g_clear_error(&error);
        // No timer has been started yet, so finish skips that step and releases the rest.
        p->finish();
        return std::unexpected("the notification server refused it: " + text);
    }
    // A negative limit becomes 0 and fires on the next turn of the main loop. A limit too large
    // for guint is cut: 60 days is 5184000000 ms and becomes 4294967295.
    const auto ms = std::max<std::int64_t>(n.close_after.count(), 0);
    p->timer = g_timeout_add(static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)), on_time_limit, p);
    return {};
}

}  // namespace platform::notifier
