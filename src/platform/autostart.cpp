// The XDG autostart entry: quoting, writing, reading back.
#include "platform/autostart.h"
#include "platform/autostart_internal.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fs/safe_files.h"
#include "core/text.h"

namespace platform::autostart {

namespace {

namespace sf = core::fs::safe_files;

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct Free {
    void operator()(gchar* p) const { g_free(p); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Larger than any entry the desktop writes; the session reads such a file
// whole, so a bigger one is treated as damage.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;

std::string io_text(std::string_view what, const std::filesystem::path& path, const core::IoError& e) {
    return "autostart: cannot " + std::string(what) + " " + path.string() + ": " + e.text();
}

// A link (never followed), a non-regular file or a hard-linked one: the
// safe layer will not read it, and it is not an entry this program wrote.
bool not_an_entry(const core::IoError& e) {
    return e.kind == core::IoError::Kind::PermissionDenied || (e.kind == core::IoError::Kind::Os && e.errnum == ELOOP);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the session would start this entry: a key file with the entry
// group, not hidden and not switched off the GNOME way.
bool starts_at_login(std::string_view text) {
    KeyFile kf(g_key_file_new());
    if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return false;
    const std::string group(kGroup);
    if (!g_key_file_has_group(kf.get(), group.c_str())) return false;
    auto flag = [&](const char* key) -> std::optional<bool> {
        GError* raw = nullptr;
        const gboolean v = g_key_file_get_boolean(kf.get(), group.c_str(), key, &raw);
        std::unique_ptr<GError, ErrorFree> err(raw);
        if (err) return std::nullopt;  // missing or not a boolean: the desktop's default
        return v != FALSE;
    };
    if (flag("Hidden").value_or(false)) return false;
    if (!flag("X-GNOME-Autostart-enabled").value_or(true)) return false;
    return true;
}

}  // namespace

[[nodiscard]] std::expected<std::filesystem::path, std::string> program_from_link(std::string_view link_text,
                                                                                  const std::filesystem::path& self) {
    constexpr std::string_view kDeletedMark = " (deleted)";
    std::filesystem::path p{std::string(link_text)};
    if (!p.is_absolute()) return std::unexpected("autostart: cannot find the running program: " + std::string(link_text));
    // The kernel appends the mark once the file is unlinked (an update
    // replaced it); a path that really ends so names the running file.
    if (link_text.ends_with(kDeletedMark) && !same_file(p, self)) return std::unexpected(std::string(kDeletedProgramText));
    return p;
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> running_program() {
    const std::filesystem::path self = "/proc/self/exe";
    std::error_code ec;
    auto target = std::filesystem::read_symlink(self, ec);
    if (ec) return std::unexpected("autostart: cannot find the running program: " + ec.message());
    return program_from_link(target.native(), self);
}

[[nodiscard]] std::expected<std::string, std::string> exec_value(const std::filesystem::path& program) {
    const std::string& path = program.native();
    // A newline would end the Exec line and start a key of its own; other
    // controls and broken UTF-8 have no faithful form in a key file.
    if (!program.is_absolute() || !core::text::is_clean_text(path)) return std::unexpected(std::string(kUnsafeProgramText));
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // not a field code
        out += c;
    }
    out += '"';
    return out;
}

[[nodiscard]] std::expected<std::string, std::string> entry_text(const std::filesystem::path& program,
                                                                 std::string_view display_name) {
    auto exec = exec_value(program);
    if (!exec) return exec;
    const std::string name(display_name);
    if (!core::text::is_clean_text(name)) return std::unexpected("autostart: the entry's name is not clean text");
    KeyFile kf(g_key_file_new());
    const std::string group(kGroup);
    g_key_file_set_string(kf.get(), group.c_str(), "Type", "Application");
    g_key_file_set_string(kf.get(), group.c_str(), "Name", name.c_str());
    // set_string adds the key file's escaping (a backslash doubled) on top.
    g_key_file_set_string(kf.get(), group.c_str(), "Exec", exec->c_str());
    g_key_file_set_string(kf.get(), group.c_str(), "X-GNOME-Autostart-enabled", "true");
    gsize length = 0;
    std::unique_ptr<gchar, Free> data(g_key_file_to_data(kf.get(), &length, nullptr));
    return std::string(data.get(), length);
}

XdgAutostart XdgAutostart::for_user(std::string entry_name, std::string display_name) {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_config_dir()) / "autostart";
    // GLib reads its directories once per process, so one registration holds.
    static std::once_flag registered;
    std::call_once(registered, [&] { sf::register_trusted_base(dir); });
    return XdgAutostart(Options{dir, std::move(entry_name), std::move(display_name), running_program});
}

[[nodiscard]] std::expected<bool, std::string> XdgAutostart::enabled() const {
    const auto path = entry_path();
    auto file = sf::open_file(path);
    if (!file) {
        if (file.error().effective_kind() == core::IoError::Kind::NotFound || not_an_entry(file.error())) return false;
        return std::unexpected(io_text("read", path, file.error()));
    }
    auto bytes = sf::bounded_read(std::move(*file), kMaxEntryBytes);
    if (!bytes) {
        if (bytes.error().kind == core::IoError::Kind::Other) return false;  // oversized
        return std::unexpected(io_text("read", path, bytes.error()));
    }
    return starts_at_login(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

[[nodiscard]] std::expected<void, std::string> XdgAutostart::set_enabled(bool on) const {
    const auto path = entry_path();
    if (!on) {
        auto removed = sf::remove_file(path);
        if (!removed && removed.error().effective_kind() != core::IoError::Kind::NotFound)
            return std::unexpected(io_text("remove", path, removed.error()));
        return {};
    }
    auto program = options_.program();
    if (!program) return std::unexpected(program.error());
    auto text = entry_text(*program, options_.display_name);
    if (!text) return std::unexpected(text.error());
    if (auto made = sf::create_dir_all(options_.directory); !made)
        return std::unexpected(io_text("create", options_.directory, made.error()));
    if (auto written = sf::replace_file(path, *text); !written) return std::unexpected(io_text("write", path, written.error()));
    return {};
}

}  // namespace platform::autostart
