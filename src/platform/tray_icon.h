// The tray icon: an Ayatana AppIndicator (StatusNotifierItem) with a small
// menu. The title "Quillory" stands in for a tooltip, which indicators do
// not have; the menu opens on any click. Without a StatusNotifier host
// (GNOME without its extension, a bare X server) the indicator stays
// invisible: that is no failure, and `host_connected` says so, so the
// window is never hidden where the tray cannot bring it back.
// Thread-safety: main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tray_icon {

// An empty id and label: a separator.
struct Item {
    std::string id;
    std::string label;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual bool host_connected() const = 0;
};

struct Options {
    std::string indicator_id;  // the StatusNotifierItem's id
    std::string title;
    std::filesystem::path icon;  // a PNG file
    std::vector<Item> items;
    std::function<void(std::string_view id)> on_item;
    std::function<void(bool connected)> on_host_changed;
};

[[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> install(Options options);

}  // namespace platform::tray_icon
