// The inline-image registry (registration, look-up, pruning, revocation)
// and the answer to one "mail-cid" request.
#include "cid_protocol/cid_protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "core/fs/safe_files.h"
#include "core/text.h"
#include "core/uuid.h"

namespace cid_protocol {

namespace {
// Defined further down, next to the steps they serve.
Response error_response(int status);

// "image/png", "image/jpeg" (also for "image/jpg"), "image/gif",
// "image/webp" or "image/avif" for a received type in any letter case with
// optional parameters after ";"; none for every other type.
std::optional<std::string_view> canonical_image_type(std::string_view mime) {
    const std::string type = core::text::ascii_lower(core::text::trim_ascii(mime.substr(0, mime.find(';'))));
    if (type == "image/png") return "image/png";
    if (type == "image/jpeg" || type == "image/jpg") return "image/jpeg";
    if (type == "image/gif") return "image/gif";
    if (type == "image/webp") return "image/webp";
    if (type == "image/avif") return "image/avif";
    return std::nullopt;
}
}  // namespace

void prune(RegistryInner& inner, core::SteadyTime now) {
    std::erase_if(inner.entries, [&](const auto& e) { return e.second.expires_at <= now; });
    std::erase_if(inner.order, [&](const std::string& token) { return !inner.entries.contains(token); });
}

CidResourceRegistry::CidResourceRegistry(const core::Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

std::optional<std::string> CidResourceRegistry::register_image(const std::filesystem::path& root,
                                                               const std::filesystem::path& path,
                                                               std::string_view mime) const {
    const auto type = canonical_image_type(mime);
    if (!type) return std::nullopt;
    {
        // Only a check: the file is opened again whenever it is served.
        auto file = core::fs::safe_files::read_cached(root, path);
        if (!file) return std::nullopt;
        struct stat st{};
        if (::fstat(file->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
            return std::nullopt;
    }
    CidResource resource{root, path.is_absolute() ? path : root / path, {}, *type};
    std::string token = core::uuid::v4();

    core::WriteLock lock(shared_->mutex);
    RegistryInner& inner = shared_->inner;
    const core::SteadyTime now = shared_->clock->steady_now();
    prune(inner, now);
    while (inner.entries.size() >= kMaxEntries && !inner.order.empty()) {
        inner.entries.erase(inner.order.front());
        inner.order.pop_front();
    }
    resource.expires_at = now + kTimeToLive;
    // A token drawn twice replaces its entry; keep it once in the order.
    if (inner.entries.contains(token)) std::erase(inner.order, token);
    inner.order.push_back(token);
    inner.entries.insert_or_assign(token, std::move(resource));
    return std::string(kUrlPrefix) + token;
}

std::optional<CidResource> CidResourceRegistry::get(std::string_view token) const {
    core::WriteLock lock(shared_->mutex);  // a look-up prunes
    RegistryInner& inner = shared_->inner;
    prune(inner, shared_->clock->steady_now());
    auto it = inner.entries.find(std::string(token));
    if (it == inner.entries.end()) return std::nullopt;
    return it->second;
}

void CidResourceRegistry::revoke_unavailable() const {
    core::WriteLock lock(shared_->mutex);
    RegistryInner& inner = shared_->inner;
    // Under the lock, so no entry is judged on a file that changed between
    // the check and the removal.
    std::erase_if(inner.entries, [](const auto& e) {
        return !core::fs::safe_files::read_cached(e.second.root, e.second.path);
    });
    std::erase_if(inner.order,
                  [&](const std::string& token) QY_REQUIRES(shared_->mutex) { return !inner.entries.contains(token); });
}

std::size_t CidResourceRegistry::size() const {
    core::ReadLock lock(shared_->mutex);
    return shared_->inner.entries.size();
}

std::vector<std::string> CidResourceRegistry::tokens() const {
    core::ReadLock lock(shared_->mutex);
    return {shared_->inner.order.begin(), shared_->inner.order.end()};
}

namespace {

// The parts of an absolute URI as far as the checks need them. Nothing is
// decoded or normalised: the checks compare the bytes as they came.
struct UriParts {
    std::string_view scheme;
    std::optional<std::string_view> authority;  // none: no "//"
    std::string_view path;
    bool has_query = false;
};

std::optional<UriParts> split_uri(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    UriParts parts;
    parts.scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        parts.authority = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    // A fragment stays in the path, where it spoils the token.
    const std::size_t query = rest.find('?');
    parts.has_query = query != std::string_view::npos;
    parts.path = rest.substr(0, parts.has_query ? query : rest.size());
    return parts;
}

// The token named by a request URI, when every check before the look-up passes.
std::optional<std::string_view> requested_token(std::string_view uri) {
    const auto parts = split_uri(uri);
    if (!parts || parts->scheme != kScheme) return std::nullopt;
    if (parts->authority != std::optional<std::string_view>("localhost")) return std::nullopt;
    if (parts->has_query) return std::nullopt;
    const std::string_view token = parts->path.starts_with('/') ? parts->path.substr(1) : std::string_view();
    if (!core::uuid::is_canonical(token)) return std::nullopt;
    return token;
}

Response respond_checked(const CidResourceRegistry& registry, const Request& request, const RespondHooks& hooks) {
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return error_response(405);
    const auto token = requested_token(request.uri);
    if (!token) return error_response(404);
    const auto resource = registry.get(*token);
    if (!resource) return error_response(404);
    auto file = core::fs::safe_files::read_cached(resource->root, resource->path);
    if (!file) return error_response(404);
    struct stat st{};
    if (::fstat(file->get(), &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
        return error_response(404);
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

    Response r;
    if (!head) {
        if (hooks.before_read) hooks.before_read(resource->path);
        auto body = read_bounded(std::move(*file));
        if (!body) return error_response(413);
        r.body = std::move(*body);
        // A file rewritten since the size check: the length sent is that of
        // the bytes sent.
        length = r.body.size();
    }
    r.headers = {{"Content-Type", std::string(resource->mime)},
                 {"Content-Length", std::to_string(length)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}


// The status with Content-Type "text/plain; charset=utf-8", Cache-Control
// "no-store", X-Content-Type-Options "nosniff" and no body.
Response error_response(int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}
}  // namespace

std::optional<std::vector<unsigned char>> read_bounded(core::fs::safe_files::Fd file) {
    auto bytes = core::fs::safe_files::bounded_read(std::move(file), kMaxImageBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Response respond(const CidResourceRegistry& registry, const Request& request, const RespondHooks& hooks) {
    // The one failure left is running out of memory for a body: answered,
    // like every other outcome, with a status.
    try {
        return respond_checked(registry, request, hooks);
    } catch (const std::bad_alloc&) {
        return error_response(500);
    }
}

}  // namespace cid_protocol
