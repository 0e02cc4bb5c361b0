// The application's own directories on a Linux desktop: the XDG data, cache,
// state (log) and config bases, each followed by "quillorydesk". They are
// registered as trusted bases of the safe file layer (a base may sit under a
// linked home directory), created without following links and kept private
// (0700), also when one of them already exists with a wider mode.
// Thread-safety: safe for concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/io_error.h"

namespace core::fs::app_dirs {

// The bundle identifier; the last component of every application directory.
inline constexpr std::string_view kAppDirName = "quillorydesk";

enum class AppDir { Data, Cache, Log, Config };

// The four XDG base directories the application directories live in.
struct XdgBases {
    std::filesystem::path data;    // g_get_user_data_dir()
    std::filesystem::path cache;   // g_get_user_cache_dir()
    std::filesystem::path state;   // g_get_user_state_dir(): the log lives here
    std::filesystem::path config;  // g_get_user_config_dir()

    // As GLib reports them (GLib reads the environment once per process).
    static XdgBases from_glib();
};

std::string_view name(AppDir dir);
// base / "quillorydesk", without touching the disk.
std::filesystem::path path_of(const XdgBases& bases, AppDir dir);

// Creates the directory and its missing parents (0700, never through a
// link) and narrows the directory itself to 0700 when it is wider.
[[nodiscard]] std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir);

// path_of, registered as a trusted base, then ensure_private_dir. A base
// that is not absolute is refused (GLib falls back to relative paths only
// when it cannot find a home directory).
[[nodiscard]] std::expected<std::filesystem::path, IoError> ensure(const XdgBases& bases, AppDir dir);

}  // namespace core::fs::app_dirs
