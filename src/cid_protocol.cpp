// The inline-image registry: registration, look-up and pruning.
#include "cid_protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/fs/safe_files.h"
#include "core/text.h"
#include "core/uuid.h"

namespace cid_protocol {

std::optional<std::string_view> canonical_image_type(std::string_view mime) {
    // Parameters are cut off before trimming, so "Image/JPG ; q=1" becomes "image/jpg" and answers
    // "image/jpeg". Without a ';' the whole text is kept. The answers view string literals, not
    // `mime` or `type`, so an entry can hold them after both are gone.
    const std::string type = core::text::ascii_lower(core::text::trim_ascii(mime.substr(0, mime.find(';'))));
    if (type == "image/png") return "image/png";
    if (type == "image/jpeg" || type == "image/jpg") return "image/jpeg";
    if (type == "image/gif") return "image/gif";
    if (type == "image/webp") return "image/webp";
    if (type == "image/avif") return "image/avif";
    return std::nullopt;
}

void prune(RegistryInner& inner, core::SteadyTime now) {
    // An expiry equal to `now` already counts as expired. Entries go first, because the next step
    // finds stale tokens by their absence from the map.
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
        auto file = core::store::safe_files::read_cached(root, path);
        if (!file) return std::nullopt;
        struct stat st{};
        // Exactly kMaxImageBytes still passes. A negative size would become huge in the cast and
        // be refused as well.
        if (::fstat(file->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
            return std::nullopt;
    }
    // The expiry stays unset until the lock is held, where it is computed from the same `now` that
    // prunes.
    CidResource resource{root, path.is_absolute() ? path : root / path, {}, *type};
    std::string token = core::uuid::v4();

    std::unique_lock lock(shared_->mutex);
    RegistryInner& inner = shared_->inner;
    const core::SteadyTime now = shared_->clock->steady_now();
    prune(inner, now);
    // Runs after the prune, so a live image is evicted only when expired ones left no room. At
    // kMaxEntries entries one round drops the front, the oldest, and leaves space for the new one.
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
    std::unique_lock lock(shared_->mutex);  // a look-up prunes
    RegistryInner& inner = shared_->inner;
    prune(inner, shared_->clock->steady_now());
    auto it = inner.entries.find(std::string(token));
    if (it == inner.entries.end()) return std::nullopt;
    // Copied while the lock is held, so the caller's resource outlasts a later eviction.
    return it->second;
}

void CidResourceRegistry::revoke_unavailable() const {
    std::unique_lock lock(shared_->mutex);
    RegistryInner& inner = shared_->inner;
    // Under the lock, so no entry is judged on a file that changed between
    // the check and the removal.
    std::erase_if(inner.entries, [](const auto& e) {
        return !core::store::safe_files::read_cached(e.second.root, e.second.path);
    });
    // Without this, the eviction loop in register_image would pop tokens that free no entry, and
    // tokens() would list revoked images.
    std::erase_if(inner.order, [&](const std::string& token) { return !inner.entries.contains(token); });
}

std::size_t CidResourceRegistry::size() const {
    // A shared lock is enough because nothing is pruned here.
    std::shared_lock lock(shared_->mutex);
    return shared_->inner.entries.size();
}

std::vector<std::string> CidResourceRegistry::tokens() const {
    std::shared_lock lock(shared_->mutex);
    return {shared_->inner.order.begin(), shared_->inner.order.end()};
}

}  // namespace cid_protocol
