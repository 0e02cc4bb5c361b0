// Resolving and creating the application directories.
#include "core/fs/app_dirs.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/fs/safe_files.h"
#include "core/thread_safety.h"

namespace core::fs::app_dirs {

namespace safe_files = core::fs::safe_files;

XdgBases XdgBases::from_glib() {
    return XdgBases{g_get_user_data_dir(), g_get_user_cache_dir(), g_get_user_state_dir(), g_get_user_config_dir()};
}

std::string_view name(AppDir dir) {
    switch (dir) {
        case AppDir::Data: return "data";
        case AppDir::Cache: return "cache";
        case AppDir::Log: return "log";
        case AppDir::Config: return "config";
    }
    return "unknown";
}

std::filesystem::path path_of(const XdgBases& bases, AppDir dir) {
    const std::filesystem::path* base = &bases.data;
    switch (dir) {
        case AppDir::Data: base = &bases.data; break;
        case AppDir::Cache: base = &bases.cache; break;
        case AppDir::Log: base = &bases.state; break;
        case AppDir::Config: base = &bases.config; break;
    }
    return *base / std::string(kAppDirName);
}

[[nodiscard]] std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir) {
    if (auto made = safe_files::create_dir_all(dir); !made) return made;
    auto fd = safe_files::open_dir(dir);
    if (!fd) return std::unexpected(fd.error());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // An older run (or a hand-made directory) may have left it readable by
    // others; a directory of another user cannot be narrowed and fails here.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0)
        return std::unexpected(IoError::from_errno(errno));
    return {};
}

[[nodiscard]] std::expected<std::filesystem::path, IoError> ensure(const XdgBases& bases, AppDir dir) {
    std::filesystem::path p = path_of(bases, dir);
    if (!p.is_absolute()) return std::unexpected(safe_files::unsafe_path());
    {
        // Registering resolves the existing prefix once; repeating it would
        // only add duplicate entries.
        struct Registered {
            core::Mutex mutex;
            std::set<std::filesystem::path> paths QY_GUARDED_BY(mutex);
        };
        static Registered registered;
        core::Lock lock(registered.mutex);
        if (registered.paths.insert(p).second) safe_files::register_trusted_base(p);
    }
    if (auto made = ensure_private_dir(p); !made) return std::unexpected(made.error());
    return p;
}

}  // namespace core::fs::app_dirs
