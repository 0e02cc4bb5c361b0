// The directory helpers shared by every AppHandle.
#include "commands/app_handle.h"

namespace commands {

state::DirectoryResolver AppHandle::directory_resolver() {
    return [this](AppDir dir) { return directory(dir); };
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> AppDirectories::get(AppDir dir) const {
    auto made = core::app_dirs::ensure(bases_, dir);
    if (!made)
        return std::unexpected("cannot use the " + std::string(core::app_dirs::name(dir)) + " directory " +
                               core::app_dirs::path_of(bases_, dir).string() + ": " + made.error().text());
    return *made;
}

}  // namespace commands
