// The orphan sweep over the attachment cache and the compose staging area.
// The immediate transaction keeps new attachment and staged rows out while
// the referenced lists are read and the files deleted.
#include "core/store/attachment_cleanup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/attachment_cache.h"
#include "core/fs/safe_files.h"
#include "core/store/staged_attachments.h"

namespace core::store::attachment_cleanup {
namespace {

namespace fs = std::filesystem;

// The real path with every link followed; none when it does not exist.
[[nodiscard]] std::expected<std::optional<fs::path>, IoError> real_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) != nullptr) return fs::path(buf);
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>{};
    return std::unexpected(IoError::from_errno(errno));
}

bool has_parent_component(const fs::path& p) {
    for (const auto& c : p)
        if (c == "..") return true;
    return false;
}

// The rest of `p` below `base`, when `p` lies under it.
std::optional<fs::path> below(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *bi) return std::nullopt;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    return rest;
}

[[nodiscard]] Result<std::uint64_t> sweep(Connection& conn, const fs::path& cache_dir) {
    std::vector<std::string> stored;
    {
        auto st = QY_TRY(conn.prepare("SELECT local_path FROM attachments WHERE local_path IS NOT NULL"));
        while (QY_TRY(st.step())) stored.push_back(QY_TRY(st.text(0)));
    }

    auto real_cache_found = real_path(cache_dir);
    if (!real_cache_found) return std::unexpected(StoreError(real_cache_found.error()));
    const fs::path real_cache = real_cache_found->value_or(cache_dir);

    attachment_cache::PathSet referenced;
    for (const auto& text : stored) {
        fs::path p(text);
        if (!p.is_absolute()) p = cache_dir / p;
        if (has_parent_component(p)) return std::unexpected(StoreError::invariant(sentence(Sentence::CleanupBadPath)));
        referenced.insert(p);
        // A path that reaches its file through a link protects the file too.
        auto real = real_path(p);
        if (!real) return std::unexpected(StoreError(real.error()));
        if (!*real) continue;
        if (auto rest = below(**real, real_cache)) referenced.insert(cache_dir / *rest);
    }

    std::set<std::string> handles;
    {
        auto st = QY_TRY(conn.prepare("SELECT handle FROM staged_attachments"));
        while (QY_TRY(st.step())) handles.insert(QY_TRY(st.text(0)));
    }

    auto cache_deleted = attachment_cache::prune_unreferenced(cache_dir, referenced);
    if (!cache_deleted) return std::unexpected(StoreError(cache_deleted.error()));

    const fs::path staging = QY_TRY(staged_attachments::root(conn));
    auto keep = [&](const fs::path& rel) {
        const std::string name = rel.filename().string();
        if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return true;
        if (!attachment_cache::canonical_handle(name)) return true;
        return handles.contains(name);
    };
    auto staged_deleted = core::fs::safe_files::prune_files(staging, 0, keep);
    if (!staged_deleted) return std::unexpected(StoreError(staged_deleted.error()));
    return *cache_deleted + *staged_deleted;
}

}  // namespace

[[nodiscard]] Result<std::uint64_t> remove_orphaned_files(Connection& conn, const std::filesystem::path& cache_dir) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    auto deleted = QY_TRY(sweep(conn, cache_dir));  // a failure rolls back with tx
    QY_TRY_VOID(tx.commit());
    return deleted;
}

}  // namespace core::store::attachment_cleanup
