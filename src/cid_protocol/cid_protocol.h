// Inline images served through the "mail-cid" scheme: a process-wide table of
// short-lived random tokens, each naming one cached image file under the
// attachment cache, its canonical image type and its expiry on the monotonic
// clock. The thread view registers images and writes the returned URLs into
// the message page; the scheme handler answers each "mail-cid" request with
// respond(), a plain function from request to response.
//
// Tokens are lower-case v4 UUIDs, live 30 minutes from registration (never
// extended by use), and at most 2048 exist: a registration evicts the oldest
// ones first. Nothing is stored on disk.
//
// Thread-safety: CidResourceRegistry is a handle; copies share one table
// behind one reader-writer lock, a leaf lock that is never held while
// waiting for anything else. Files are opened before the lock is taken,
// except by revoke_unavailable, which checks each entry's file under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/fs/safe_files.h"
#include "core/thread_safety.h"

namespace cid_protocol {

inline constexpr std::uint64_t kMaxImageBytes = 8'388'608;
inline constexpr std::size_t kMaxEntries = 2048;
inline constexpr std::chrono::seconds kTimeToLive{1800};
inline constexpr std::string_view kUrlPrefix = "mail-cid://localhost/";
inline constexpr std::string_view kScheme = "mail-cid";

// One registered image, handed out as a copy.
struct CidResource {
    std::filesystem::path root;  // the cache root given at registration
    std::filesystem::path path;  // absolute: as given, or root joined with it
    core::SteadyTime expires_at;
    std::string_view mime;  // one of the five canonical image types (static text)
};

// The table. Invariant after every operation: `order` holds exactly the keys
// of `entries`, oldest registration first.
struct RegistryInner {
    std::unordered_map<std::string, CidResource> entries;
    std::deque<std::string> order;
};

// Drops the entries that expire at or before `now`, then their tokens.
void prune(RegistryInner& inner, core::SteadyTime now);

class CidResourceRegistry {
public:
    // The clock must outlive every copy of the handle.
    explicit CidResourceRegistry(const core::Clock& clock = core::system_clock());

    // Registers a cached image (path absolute, or relative to `root`) and
    // answers its "mail-cid" URL; nothing when the type is not one of the
    // five image types, the file is not a plain file under root/"attachments"
    // reached without links, or it holds more than 8 MiB. ("register" itself
    // is a reserved word.)
    std::optional<std::string> register_image(const std::filesystem::path& root, const std::filesystem::path& path,
                                              std::string_view mime) const;
    // Prunes, then answers a copy of the token's resource.
    std::optional<CidResource> get(std::string_view token) const;
    // Drops every entry whose file can no longer be opened as at
    // registration (after a clean-up deleted cache files). Expired entries
    // are left to the next prune.
    void revoke_unavailable() const;

    // Live entries (expired ones count until the next prune) and the tokens
    // in registration order, for inspection.
    std::size_t size() const;
    std::vector<std::string> tokens() const;

private:
    struct Shared {
        explicit Shared(const core::Clock& c) : clock(&c) {}
        const core::Clock* clock;
        mutable core::SharedMutex mutex;
        RegistryInner inner QY_GUARDED_BY(mutex);
    };
    std::shared_ptr<Shared> shared_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request of the web view. Only the method and the URI are looked at.
struct Request {
    std::string method;
    std::string uri;  // as the web view hands it over
    Headers headers;
    std::vector<unsigned char> body;
};

struct Response {
    int status = 200;
    Headers headers;  // in the order they are sent
    std::vector<unsigned char> body;
};

// The whole file when it holds at most 8 MiB; none on a read error or when
// more came. Consumes (closes) the file.
std::optional<std::vector<unsigned char>> read_bounded(core::fs::safe_files::Fd file);

// Test seam: runs after the size check and before the body is read.
struct RespondHooks {
    std::function<void(const std::filesystem::path&)> before_read;
};

// Answers one "mail-cid" request; never fails. GET or HEAD (else 405) of
// exactly "mail-cid://localhost/<token>" with no query and a token in its
// lower-case hyphenated form (else 404) that is registered and alive and
// whose file still opens as at registration with at most 8 MiB (else 404):
// 200 with Content-Type, Content-Length, Cache-Control "no-store" and
// X-Content-Type-Options "nosniff", and for GET the bytes; a file that grew
// past the limit while being read 413.
Response respond(const CidResourceRegistry& registry, const Request& request, const RespondHooks& hooks = {});

}  // namespace cid_protocol
