// The fake notification server's thread, bus name and methods.
#include "fake_notifications.h"
#include "support/eventually.h"

#include <chrono>
#include <functional>

namespace test {

namespace {

// Plays the notification server on a thread with its own main context, and listens for launcher
// signals on the default one. run() sets up the bus side and then loops; GDBus hands incoming
// calls to on_call there, which records them under mutex_ for the test thread to copy out. Signals
// go the other way, emitted from the caller's thread on the same connection. GDBus checks method
// names and argument types against this XML before it calls on_call, so the format strings there
// must agree with it.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// Returns only once run() has set ready_. The predicate covers a thread that gets ready before the
// wait begins, and taking mutex_ makes the context_, loop_ and bus_ written by that thread visible
// here.
FakeNotificationServer::FakeNotificationServer(std::vector<std::string> caps) : caps_(std::move(caps)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
}

FakeNotificationServer::~FakeNotificationServer() {
    // Queued as a source on the server's context instead of quitting directly: if the thread has
    // reported ready but not yet entered g_main_loop_run, a direct quit would be lost, while the
    // source waits for the loop.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
}

void FakeNotificationServer::run() {
    context_ = g_main_context_new();
    // Must come before the object is registered, because GDBus delivers method calls to the
    // context that is the thread default at registration.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own, so its calls are served on this thread.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The message bus flag makes GDBus send the initial Hello, without which the bus would not
    // accept the RequestName call below.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that finds the name owned also finds
    // the object. Calls arriving before the loop runs wait in the context.
    g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kInterface, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    // Writes out replies and signals still queued before the connection is let go.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Runs on the server's thread; data is the server passed at registration. Each branch answers the
// invocation exactly once, which also gives up its reference, and a synchronous caller stays
// blocked until then.
void FakeNotificationServer::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        // Read without the lock, as caps_ is set before the thread starts and not changed
        // afterwards. An empty list still yields a valid array, because the builder has its type.
        for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The &s strings point into params and are not freed, while the actions iterator and the
        // hints are owned here and released below.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        // The values follow the field order of NotifyCall, where the icon comes after the actions.
        // The id 0 only holds the place until the lock is taken.
        NotifyCall call{0, app, summary, body, {}, icon, std::nullopt};
        const gchar* a = nullptr;
        while (g_variant_iter_next(actions, "&s", &a)) call.actions.emplace_back(a);
        g_variant_iter_free(actions);
        const gchar* entry = nullptr;
        // Fails when the hint is absent or not a string, leaving desktop_entry empty. The text
        // belongs to hints, so it is copied before hints is released.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
        g_variant_unref(hints);
        {
            // Recorded before the reply is sent, so a test whose synchronous Notify has returned
            // finds the call in notify_calls(). Ids count up from 1.
            std::lock_guard lock(self->mutex_);
            call.id = self->next_id_++;
            self->notifies_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
    } else if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        {
            std::lock_guard lock(self->mutex_);
            // Only records the request; NotificationClosed is not sent until the test calls
            // close().
            self->closes_.push_back(id);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

std::vector<NotifyCall> FakeNotificationServer::notify_calls() const {
    // Hands out a copy made under the lock, since the server's thread may grow the vector at any
    // time.
    std::lock_guard lock(mutex_);
    return notifies_;
}

std::vector<std::uint32_t> FakeNotificationServer::close_calls() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

void FakeNotificationServer::invoke_action(std::uint32_t id, const std::string& action,
                                           const std::string& activation_token) {
    // The token goes first because a client needs it by the time it handles ActionInvoked, and
    // signals from one connection arrive in the order sent.
    if (!activation_token.empty())
        g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "ActivationToken",
                                      g_variant_new("(us)", id, activation_token.c_str()), nullptr);
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
    g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, "NotificationClosed",
                                  g_variant_new("(uu)", id, reason), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

LauncherEntryListener::LauncherEntryListener() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    // No sender or path is given, so signals from any of them match. The callback runs in the
    // context that is the thread default here, and updates_ has no lock, so construct and read the
    // listener on the thread that turns that context.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            const gchar* uri = nullptr;
            GVariant* props = nullptr;
            g_variant_get(params, "(&s@a{sv})", &uri, &props);
            LauncherUpdate u{uri};
            gint64 count = -1;
            gboolean visible = FALSE;
            // A count of another type than int64 is treated as absent and leaves -1; a missing
            // count-visible leaves visible false.
            if (g_variant_lookup(props, "count", "x", &count)) u.count = count;
            if (g_variant_lookup(props, "count-visible", "b", &visible)) u.visible = visible != FALSE;
            g_variant_unref(props);
            static_cast<LauncherEntryListener*>(self)->updates_.push_back(std::move(u));
        },
        this, nullptr);
}

LauncherEntryListener::~LauncherEntryListener() {
    if (bus_ == nullptr) return;
    // The subscription holds a bare pointer to this object, so it must end before the object does.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
}

bool pump_until(const std::function<bool()>& done) {
    // Wakes the loop now and then: what `done` looks at may change on
    // another thread without any source of this context firing.
    const guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Each iteration blocks until some source fires, so the 10 ms tick limits how long a change
    // made elsewhere goes unseen.
    const bool ok = eventually(done, {.between = [] { g_main_context_iteration(nullptr, TRUE); }});
    // The tick asks to continue each time, so it would stay in the default context after the
    // return if not removed here.
    g_source_remove(tick);
    return ok;
}

}  // namespace test
