// A fake freedesktop notification server for tests: it owns
// org.freedesktop.Notifications on the session bus from a thread of its
// own (libnotify's calls are synchronous, so the server must not need the
// test's main loop), answers the capabilities it is given, records every
// Notify and CloseNotification call, and sends ActionInvoked and
// NotificationClosed on request.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct NotifyCall {
    std::uint32_t id;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, …
    std::string app_icon;
    std::optional<std::string> desktop_entry;  // the hint, when it was sent
};

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(std::vector<std::string> caps);
    ~FakeNotificationServer();

    std::vector<NotifyCall> notify_calls() const;
    std::vector<std::uint32_t> close_calls() const;
    // Sends the signal from the server's connection; with a token, first
    // the ActivationToken signal for it (as servers of version 1.2 do).
    void invoke_action(std::uint32_t id, const std::string& action, const std::string& activation_token = "");
    void close(std::uint32_t id, std::uint32_t reason = 2);

private:
    void run();
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);

    std::vector<std::string> caps_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::uint32_t next_id_ = 1;
    std::vector<NotifyCall> notifies_;
    std::vector<std::uint32_t> closes_;
    std::thread thread_;
};

// What one LauncherEntry "Update" signal carried.
struct LauncherUpdate {
    std::string uri;
    std::int64_t count = -1;  // -1: absent
    bool visible = false;
};

// Listens on the session bus for LauncherEntry "Update" signals from
// anyone; they arrive while the default main context turns.
class LauncherEntryListener {
public:
    LauncherEntryListener();
    ~LauncherEntryListener();
    LauncherEntryListener(const LauncherEntryListener&) = delete;
    LauncherEntryListener& operator=(const LauncherEntryListener&) = delete;

    const std::vector<LauncherUpdate>& updates() const { return updates_; }

private:
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::vector<LauncherUpdate> updates_;
};

// Runs the default main context until `done` answers true or about 20 s
// have passed (a safety net only); the last answer of `done`.
bool pump_until(const std::function<bool()>& done);

}  // namespace test
