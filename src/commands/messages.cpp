// Thread view, remote-image and attachment commands.
#include "commands/messages.h"
#include "commands/messages_internal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "cid_protocol/cid_protocol.h"
#include "commands/account_lock.h"
#include "commands/events.h"
#include "core/fs/quarantine.h"
#include "core/fs/safe_files.h"
#include "core/gmail/client.h"
#include "core/store/attachment_cache.h"
#include "core/store/mail_db.h"
#include "core/store/messages.h"
#include "core/sync/thread.h"
#include "core/sync/thread_view.h"
#include "core/text.h"
#include "logging/logging.h"

namespace commands::messages {

namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::commands::messages";

namespace fs = std::filesystem;
namespace th = core::sync::thread;
namespace sf = core::fs::safe_files;
using core::gmail::client::GmailClient;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether the stored network state is offline; a store that cannot be read
// counts as online (the request then finds out).
bool known_offline(const state::AppState& state) {
    auto conn = state.pool.get();
    if (!conn) return false;
    auto value = core::store::get_kv(**conn, core::store::keys::kNetOffline);
    return value && *value && **value == "1";
}

[[nodiscard]] Answer view_answer(th::ViewResult<th::ThreadDetail> view) {
    if (!view) {
        if (const auto* s = view.error().store()) return std::unexpected(*s);
        return std::unexpected(*view.error().gmail());
    }
    Json j;
    to_json(j, *view);
    return j;
}

// The attachment's cache file: as it is when cached (no lock), else
// downloaded under the account's lock with the account's session.
[[nodiscard]] Outcome<fs::path> cached_file(const state::AppState& state, std::stop_token stop,
                                            const std::string& account, const std::string& message_id,
                                            const std::string& attachment_id, const fs::path& cache_dir) {
    auto hit = th::cached_attachment_path(state.pool, account, message_id, attachment_id, cache_dir);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) return fs::path(**hit);

    auto opened = open_account(state, stop, account);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto path = th::download_attachment(opened->client, state.pool, account, message_id, attachment_id, cache_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    return fs::path(*path);
}

// Extensions of what runs or installs when opened, lower case.
constexpr std::string_view kRunnableExtensions[] = {
    "desktop", "sh",  "bash", "zsh", "csh", "ksh", "fish", "py",  "pl",         "rb",   "run",
    "bin",     "so",  "elf",  "appimage", "exe", "com", "bat", "cmd", "msi", "scr", "pif",
    "lnk",     "jar", "deb",  "rpm", "flatpak", "flatpakref", "snap", "apk",
};

// Content types (with every type derived from them) of the same.
constexpr const char* kRunnableTypes[] = {
    "application/x-executable",     "application/x-sharedlib",        "application/x-desktop",
    "application/x-shellscript",    "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-msi",            "application/x-ms-shortcut",      "application/x-msdos-program",
    "application/vnd.microsoft.portable-executable", "application/x-java-archive",
    "application/vnd.debian.binary-package",         "application/x-rpm",
    "application/vnd.flatpak",      "application/vnd.flatpak.ref",    "application/vnd.flatpak.repo",
    "application/vnd.snap",         "application/vnd.appimage",       "application/x-iso9660-appimage",
};

bool runnable_type(const gchar* type) {
    if (type == nullptr) return false;
    for (const char* t : kRunnableTypes)
        if (g_content_type_is_a(type, t)) return true;
    return false;
}

// The guess for a name and/or bytes, and whether it is runnable.
bool guessed_runnable(const char* name, std::span<const unsigned char> head) {
    std::unique_ptr<gchar, decltype(&g_free)> type(
        g_content_type_guess(name, head.empty() ? nullptr : head.data(), head.size(), nullptr), g_free);
    return runnable_type(type.get());
}

// The first bytes of an open file, for the content sniffing.
std::vector<unsigned char> head_of(int fd) {
    std::vector<unsigned char> head(4096);
    ssize_t n = -1;
    do n = ::pread(fd, head.data(), head.size(), 0);
    while (n < 0 && errno == EINTR);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

}  // namespace

std::string save_name(std::string_view filename) {
    if (!core::text::is_valid_utf8(filename)) return std::string(kDefaultSaveName);
    // The last component that names something; "." ones and empty ones
    // (repeated or trailing "/") say nothing.
    std::string_view last;
    std::size_t start = 0;
    while (start <= filename.size()) {
        const std::size_t end = std::min(filename.find('/', start), filename.size());
        const std::string_view part = filename.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(kDefaultSaveName);
    return std::string(last);
}

std::string origin_url(std::string_view account, std::string_view message_id) {
    auto encode = [](std::string_view s) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
        return out;
    };
    return "https://mail.google.com/mail/u/" + encode(account) + "/#all/" + encode(message_id);
}

namespace {
// Whether a file of this name and these first bytes is a program, a script,
// a desktop entry, a Windows program, a Java archive or a package: things
// the desktop's default handler runs (or installs) instead of showing. By
// extension, and by the content type guessed from the name, from the bytes
// and from both.
bool runs_when_opened(std::string_view name, std::span<const unsigned char> head) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string ext = core::text::ascii_lower(name.substr(dot + 1));
        for (std::string_view e : kRunnableExtensions)
            if (ext == e) return true;
    }
    const std::string n(name);
    // Each alone as well as together: a guess from both lets the name win
    // over bytes that say "program".
    return guessed_runnable(n.c_str(), {}) || guessed_runnable(nullptr, head) || guessed_runnable(n.c_str(), head);
}
}  // namespace

Answer thread_get(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account,
                  std::string thread_id, std::optional<std::vector<std::string>> allowed_remote_message_ids,
                  std::optional<bool> cache_only) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    if (!state.cid_registry) return fail(kNoRegistryText);
    const auto& registry = *state.cid_registry;
    auto cached = [&] {
        return view_answer(
            th::load_cached_thread(state.pool, account, thread_id, *cache_dir, registry, allowed_remote_message_ids));
    };
    if (cache_only.value_or(false)) return cached();

    // Held from before the session look-up until the view is built; the
    // guard goes on every return. Offline (a request found Google out of
    // reach and none has answered since), whoever holds the lock (a send
    // waiting on a dead link) does not keep the user waiting: the store's
    // view at once, missing bodies shown as not downloaded.
    const bool offline = known_offline(state);
    std::optional<core::sync::coordinator::Guard> guard;
    if (offline) {
        guard = state.sync_coordinator->try_lock(account);
        if (!guard) return cached();
    } else {
        auto waited = lock_account(state, stop, account);
        if (!waited) return std::unexpected(std::move(waited.error()));
        guard = std::move(*waited);
    }
    auto session = state.session(account);
    if (!session) return cached();  // signed out: what the store has
    auto options = events::reporting_gmail_options(app, state, stop);
    // Offline still (or found so while the lock was awaited): one attempt,
    // no back-off retries; an answer brings the online state back.
    options.retry_in_call = !offline && !known_offline(state);
    const GmailClient client(state.http, *session, std::move(options));
    return view_answer(
        th::load_thread(client, state.pool, account, thread_id, *cache_dir, registry, allowed_remote_message_ids));
}

Answer images_always_allow(const state::AppState& state, std::string account, std::string message_id) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = core::store::messages::allow_images(**conn, account, message_id); !r)
        return std::unexpected(std::move(r.error()));
    return nullptr;
}

Answer attachment_open(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account,
                       std::string message_id, std::string attachment_id) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    auto path = cached_file(state, stop, account, message_id, attachment_id, *cache_dir);
    if (!path) return std::unexpected(path.error());
    {
        auto file = core::store::attachment_cache::touch(*cache_dir, *path);
        if (!file) return std::unexpected(std::move(file.error()));
        auto mark = core::fs::quarantine::mark(file->get(), state.clock);
        if (!mark) return std::unexpected(std::move(mark.error()));
        if (*mark == core::fs::quarantine::Mark::Unsupported)
            LOG_WARN("file system has no user extended attributes");
        // No Gatekeeper here: the mark protects nothing, and the default
        // handler of a program or package runs it.
        if (runs_when_opened(path->filename().string(), head_of(file->get()))) return fail(kRefusedTypeText);
    }
    if (auto opened = app.open_path(*path); !opened) return std::unexpected(opened.error());
    return nullptr;
}

Answer attachment_save(AppHandle& app, const state::AppState& state, BlockingPool& blocking, std::stop_token stop,
                       std::string account, std::string message_id, std::string attachment_id) {
    auto cache_dir = app.directory(AppDir::Cache);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    std::string default_name;
    {
        auto conn = connection(state);
        if (!conn) return std::unexpected(conn.error());
        auto row = core::store::messages::get_attachment(**conn, account, message_id, attachment_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return fail(kNoAttachmentText);
        default_name = save_name((*row)->filename);
    }

    // The dialog first: nothing is downloaded for a cancelled save.
    const PickAnswer picked = app.pick_save(default_name);
    if (picked.kind == PickAnswer::Kind::Cancelled) return nullptr;
    if (picked.kind == PickAnswer::Kind::Failed) return std::unexpected(picked.error);
    if (picked.entries.empty()) return fail(kNotALocalPathText);
    auto dest = chosen_path(picked.entries.front());
    if (!dest) return std::unexpected(dest.error());

    auto path = cached_file(state, stop, account, message_id, attachment_id, *cache_dir);
    if (!path) return std::unexpected(path.error());
    const std::string origin = origin_url(account, message_id);
    auto copied = blocking.run([&]() -> Outcome<void> {
        auto source = sf::read_cached(*cache_dir, *path);
        if (!source) return std::unexpected(std::move(source.error()));
        auto c = sf::copy_to(std::move(*source), *dest, origin);
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c == core::fs::quarantine::Mark::Unsupported)
            LOG_WARN("file system has no user extended attributes");
        return {};
    });
    if (!copied) return std::unexpected(copied.error().text);
    if (!*copied) return std::unexpected(copied->error());
    return nullptr;
}

}  // namespace commands::messages
