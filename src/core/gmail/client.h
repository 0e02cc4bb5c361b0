// One account's client of the Gmail REST API v1: the single request pipeline
// (cool-down check, bearer token, token-bucket pacing, retries with back-off,
// one refresh on 401, quota cool-downs, capped bodies) and the typed REST
// operations on top of it.
// Thread-safety: a client holds shared handles only; any number of threads
// may run calls on clients of the same account at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/auth/session.h"
#include "core/clock.h"
#include "core/gmail/batch.h"
#include "core/gmail/error.h"
#include "core/gmail/quota_costs.h"
#include "core/limiter/limiter.h"
#include "core/records/types.h"
#include "core/http/client.h"
#include "core/io_error.h"

namespace core::gmail::client {

using error::GmailError;
template <class T>
using Result = std::expected<T, GmailError>;

// Ordered (name, value) pairs; a name may repeat.
using Query = http::Pairs;

enum class Method { Get, Post, Put, Delete };
enum class MessageFormat { Minimal, Metadata, Full, Raw };

inline constexpr std::string_view kDefaultGmailHost = "https://gmail.googleapis.com";
inline constexpr std::string_view kDefaultBatchHost = "https://www.googleapis.com";
inline constexpr std::size_t kErrorBodyLimit = 65'536;
inline constexpr std::size_t kBodyLimit = 67'108'864;
inline constexpr std::uint32_t kMaxRetryAttempt = 4;  // retries while the counter is at most this
inline constexpr std::string_view kEmptyCollectionIdText = "thread collection contains an empty id";
inline constexpr std::string_view kEmptyIdText = "empty id in request path";
// Refusals made before any request, for forms Gmail itself refuses.
inline constexpr std::string_view kRawThreadText = "threads.get offers no raw format; raw reads are per message";
inline constexpr std::string_view kEmptyLabelChangeText = "label change with nothing to add and nothing to remove";
inline constexpr std::string_view kPageSizeText = "page size must be 1 to 500";
inline constexpr std::string_view kNotBase64Text = "raw message is not Base64url";

// Gmail's list methods take maxResults from 1 to 500.
inline constexpr std::uint32_t kMaxPageSize = 500;
// A raw message (Base64url text) longer than this goes to Gmail through the
// upload route as bytes instead of inside a JSON body. 4 MiB of text is
// about 3 MiB of message: ordinary mail keeps the small JSON request, and
// the JSON body stays a fifth below the 5 MiB at which the JSON route is
// refused.
inline constexpr std::size_t kUploadThreshold = 4 * 1024 * 1024;
// The upload route takes at most 35 MiB of message.
inline constexpr std::uint64_t kUploadMaxBytes = 36'700'160;
// A message larger than this goes by Google's resumable upload: a session,
// the message in chunks, and after a break only what the session lacks.
// Google recommends it for large files and unreliable links and names 5 MB
// as where simple uploads stop being the right choice; below it one
// multipart request costs less than the session's extra round trips.
inline constexpr std::uint64_t kResumableThreshold = 5 * 1024 * 1024;
// One chunk of a resumable upload: a multiple of Google's 256 KiB granule.
// Four round trips for a 30 MB message; what a break costs is what the
// session had not kept, not the chunk.
inline constexpr std::uint64_t kUploadChunkBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kNoSessionText = "resumable upload answered without a session address of Google's";

// One URL path segment: letters, digits, "-" and "_" kept, every other byte
// %XX, so an id can never add a segment, a query or a fragment.
std::string encode_path_segment(std::string_view id);
// A label change Gmail refuses ("No label add or removes specified"): it
// changes nothing, so a caller finishes it without a request.
inline bool is_empty_label_change(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    return add.empty() && remove.empty();
}
// The first Retry-After header as whole seconds; none when absent, not
// visible ASCII, or neither a number nor an HTTP date.
std::optional<std::uint64_t> retry_after_secs(const http::Pairs& headers, std::int64_t now_ms);

// Reply of a draft creation or update.
struct DraftRef {
    std::string id;
    [[nodiscard]] static records::types::DecodeResult<DraftRef> from_json(std::string_view body);
};

struct ThreadFetchFailure {
    std::string thread_id;
    GmailError error;
};

// Every requested id ends up in exactly one of the two lists.
struct ThreadFetchBatch {
    std::vector<records::types::Thread> threads;
    std::vector<ThreadFetchFailure> failures;
};

struct Reply {
    std::uint16_t status = 0;
    http::Pairs headers;
    std::string body;
};

// Where a downloaded attachment's decoded bytes go: written in order, then
// cut to the number written (a file may have been made longer beforehand).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual std::expected<void, IoError> write(std::string_view bytes) = 0;
    [[nodiscard]] virtual std::expected<void, IoError> cut(std::uint64_t length) = 0;
};

// A sink over an open file it does not own: unbuffered writes, ftruncate.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, IoError> cut(std::uint64_t length) override;

private:
    int fd_;
};

struct ClientOptions {
    // Every back-off sleep reads this clock; the limiter and the session
    // keep their own.
    const Clock* clock = &system_clock();
    std::string gmail_host = std::string(kDefaultGmailHost);  // api_base = host + "/gmail/v1", uploads under
                                                              // host + "/upload/gmail/v1"
    std::string batch_host = std::string(kDefaultBatchHost);  // batch_base = host + "/batch/gmail/v1"
    // Ends limiter waits and back-off sleeps (the call then fails as not dispatched).
    std::stop_token stop{};
    // Uniform in [0, 1), drawn for each back-off's jitter; empty: a
    // generator of the process's own. Tests give a fixed sequence.
    std::function<double()> random{};
    // Told on the requesting thread, as it happens: true when a request
    // (or its token refresh) cannot reach Google, before any back-off
    // retry; false when an answer arrives, whatever its status. Not told
    // for limiter refusals or requests ended by `stop`.
    std::function<void(bool offline)> on_reachability{};
    // False: a failed attempt is answered at once, without the back-off
    // retries after transport failures and server errors. For callers that
    // hold an account's lock and keep their own schedule (the outbox, the
    // draft upload, an opening while offline): their waits happen outside it.
    bool retry_in_call = true;
};

// One request of the pipeline.
struct ApiRequest {
    Method method = Method::Get;
    std::string url{};
    Query query{};
    std::optional<std::string> body{};
    std::optional<std::string> content_type{};
    std::uint32_t cost = 0;  // quota units (quota_costs.h), taken before every attempt
    // Retried after transport failures and server errors; false: sent at
    // most once, over a new connection.
    bool retryable = true;
    // The answer is read as a stream (a download), bounded by the HTTP
    // client's stall time-out instead of a whole-transfer limit.
    bool streamed = false;
    limiter::Family family = limiter::Family::Any;
    // Headers beyond the pipeline's own.
    http::Pairs headers{};
    // A request to a resumable upload's session: 308 (bytes taken, not yet
    // all) counts as an answer, and it is sent once, over a connection of
    // its own; after a break the upload asks the session what it holds
    // instead of repeating the request.
    bool session_step = false;
};

class GmailClient {
public:
    GmailClient(std::shared_ptr<http::Client> http, std::shared_ptr<const auth::AccountSession> session,
                ClientOptions options = {});

    const std::string& api_base_for_testing() const { return api_base_; }
    const std::string& batch_base() const { return batch_base_; }

    // --- pipeline ---
    // A 2xx answer with its body unread, or the mapped failure.
    [[nodiscard]] Result<http::Response> send_response(const ApiRequest& request) const;
    // The answer read whole, at most kBodyLimit bytes.
    [[nodiscard]] Result<Reply> send_with_headers(const ApiRequest& request) const;
    // The body alone.
    [[nodiscard]] Result<std::string> send(const ApiRequest& request) const;
    [[nodiscard]] static Result<std::string> bounded_response(http::Response response, std::size_t limit);

    // --- REST operations ---
    [[nodiscard]] Result<records::types::Profile> get_profile() const;
    [[nodiscard]] Result<std::vector<records::types::Label>> list_labels() const;
    // Page sizes outside 1..500 fail with Invalid without a request.
    [[nodiscard]] Result<records::types::ThreadListPage> list_threads(std::string_view label, const std::optional<std::string>& page_token,
                                               std::uint32_t page_size) const;
    [[nodiscard]] Result<records::types::ThreadListPage> search_threads(std::string_view query, const std::optional<std::string>& page_token,
                                                 std::uint32_t page_size) const;
    [[nodiscard]] Result<records::types::ThreadListPage> list_all_threads_including_spam_trash(
        const std::optional<std::string>& page_token) const;
    // Raw fails with Invalid without a request (threads.get has no raw form).
    [[nodiscard]] Result<records::types::Thread> get_thread(std::string_view thread_id, MessageFormat format) const;
    [[nodiscard]] Result<records::types::Thread> get_thread_for_collection(std::string_view thread_id, MessageFormat format) const;
    ThreadFetchBatch get_threads_with_failures(const std::vector<std::string>& thread_ids,
                                               MessageFormat format) const;
    // The same, logging and dropping the failures.
    std::vector<records::types::Thread> get_threads_for_testing(const std::vector<std::string>& thread_ids, MessageFormat format) const;
    // An empty change (is_empty_label_change) fails with Invalid without a
    // request. A 2xx whose answer cannot be read (cut short, not a Thread)
    // fails with Response: Gmail made the change.
    [[nodiscard]] Result<records::types::Thread> modify_thread(std::string_view thread_id, const std::vector<std::string>& add,
                                        const std::vector<std::string>& remove) const;
    [[nodiscard]] Result<records::types::Thread> trash_thread(std::string_view thread_id) const;
    [[nodiscard]] Result<records::types::Thread> untrash_thread(std::string_view thread_id) const;
    [[nodiscard]] Result<records::types::HistoryPage> list_history(std::uint64_t start_history_id,
                                            const std::optional<std::string>& page_token) const;
    [[nodiscard]] Result<records::types::Message> get_message(std::string_view message_id, MessageFormat format) const;
    // The raw message is Base64url text. Up to kUploadThreshold it travels
    // inside the JSON request, above it as bytes through the upload route
    // (at most kUploadMaxBytes, else Invalid without a request); costs,
    // retries and replies are the same either way.
    // Sent once; returns the new message's id.
    [[nodiscard]] Result<std::string> send_raw(std::string_view raw, const std::optional<std::string>& thread_id) const;
    [[nodiscard]] Result<records::types::DraftListPage> list_drafts(const std::optional<std::string>& query,
                                             const std::optional<std::string>& page_token) const;
    [[nodiscard]] Result<records::types::RemoteDraft> get_draft(std::string_view draft_id, MessageFormat format) const;
    // Sent once; returns the draft id.
    [[nodiscard]] Result<std::string> create_draft(std::string_view raw, const std::optional<std::string>& thread_id) const;
    [[nodiscard]] Result<std::string> update_draft(std::string_view draft_id, std::string_view raw,
                                     const std::optional<std::string>& thread_id) const;
    [[nodiscard]] Result<void> delete_draft(std::string_view draft_id) const;

    // --- batch label reads and the streamed attachment download ---
    // One batch of at most 50 GETs; a rate-limited part fails it all.
    [[nodiscard]] Result<std::vector<batch::BatchPart>> send_batch(const std::vector<batch::RequestPart>& parts) const;
    // At most 50 labels, with counts; a label answered 404 is left out. A
    // part that failed with 401 or a server error is read again alone
    // through the pipeline; a label whose read still fails (or whose part
    // failed otherwise) is left out and logged, unless the failure stops the
    // whole account (rate limit, no link, the sign-in), which fails the call.
    [[nodiscard]] Result<std::vector<records::types::Label>> batch_get_labels(const std::vector<std::string>& label_ids) const;
    // One label with its counts (labels.get).
    [[nodiscard]] Result<records::types::Label> get_label(std::string_view label_id) const;
    // The label listing with unread counts and colours of the single reads.
    [[nodiscard]] Result<std::vector<records::types::Label>> list_labels_with_counts() const;
    // Streams the attachment into `destination` (at most min(limit, 25 MiB)
    // decoded bytes) and answers the number of decoded bytes. On failure the
    // sink holds a partial content its owner drops.
    [[nodiscard]] Result<std::uint64_t> download_attachment_to(std::string_view message_id, std::string_view attachment_id,
                                                ByteSink& destination, std::uint64_t limit) const;

    // JSON POST with retries, the reply read as a Thread (Response when a
    // 2xx answer cannot be read).
    [[nodiscard]] Result<records::types::Thread> post_json(const std::string& path, const std::string& json_body,
                                                  const quota::MethodCost& cost) const;

private:
    // What one call keeps across its requests: the access token in use
    // (none before the first) and whether it was refreshed after a 401.
    struct CallAuth {
        std::optional<std::string> token;
        bool refreshed = false;
    };
    // The pipeline with the call's token kept by the caller: a call that
    // has already refreshed once gets Unauthorized for the next 401.
    [[nodiscard]] Result<http::Response> send_response_tracked(const ApiRequest& request, CallAuth& auth) const;
    [[nodiscard]] Result<Reply> send_with_headers_tracked(const ApiRequest& request, CallAuth& auth) const;
    // Sends a message resource (send, draft create or update) to `path` by
    // the JSON route or, when large, the upload route; `request` names the
    // method, cost, retries and family. `wrap` turns the message object into
    // the method's resource.
    [[nodiscard]] Result<Reply> send_message_resource(ApiRequest request, std::string_view path, std::string_view raw,
                                                      const std::optional<std::string>& thread_id,
                                                      const std::function<nlohmann::json(nlohmann::json)>& wrap) const;
    [[nodiscard]] Result<std::string> create_draft_once(std::string_view raw, const std::optional<std::string>& thread_id) const;
    // The resumable upload of `message` for the method of `request` at
    // `path`, with `metadata` (the method's resource without the message).
    // A failure that leaves the session without the whole message is marked
    // not applied; one whose last bytes may have completed the method
    // without the session saying so keeps its uncertain kind.
    [[nodiscard]] Result<Reply> upload_resumable(const ApiRequest& request, std::string_view path,
                                                 std::string_view message, const std::string& metadata) const;
    // api_base + "/users/me/" + path.
    std::string url(std::string_view path) const;
    // The upload route's URL of the same path.
    std::string upload_url(std::string_view path) const;
    void file_result(ThreadFetchBatch& batch, const std::string& requested, Result<records::types::Thread> result) const;

    std::string api_base_;
    std::string upload_base_;
    std::string batch_base_;
    std::shared_ptr<http::Client> http_;
    std::shared_ptr<const auth::AccountSession> session_;
    std::shared_ptr<limiter::RateLimiter> limiter_;
    // Calls on_reachability when set and the call is not being stopped.
    void tell_reachability(bool offline) const;

    // Sleeps before retry `attempt` (0-based) and raises the counter; fails
    // as not dispatched when the stop request ends the sleep.
    [[nodiscard]] Result<void> back_off(std::uint32_t& attempt) const;

    const Clock* clock_;
    std::function<double()> random_;
    std::stop_token stop_;
    std::function<void(bool offline)> on_reachability_;
    bool retry_in_call_;
};

}  // namespace core::gmail::client
