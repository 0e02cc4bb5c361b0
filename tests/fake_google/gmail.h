// A stand-in for the Gmail REST API v1 under "/gmail/v1/users/me/" and its
// upload route "/upload/gmail/v1/users/me/", mounted on the fake Google
// server: one mailbox per account (labels, threads, messages with their
// payload trees and raw forms, drafts, sent mail, a history id counter with
// a record for every change), bearer checks against the access tokens
// FakeGoogle issued, every request held against its method as Google
// publishes it (gmail_api.h) with the refusals kept, quota units counted per
// account, switchable faults, a request log and a detector for overlapping
// requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "fake_google/gmail_api.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace test::fake_google {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Serves `handler` for every HTTP method on the paths matching `pattern`.
void on_every_method(httplib::Server& server, const std::string& pattern,
                     std::function<void(const httplib::Request&, httplib::Response&)> handler);

struct GmailRequest {
    std::string account;  // empty when the bearer token was not accepted
    std::string method;
    bool upload = false;                 // sent to the upload route
    std::string raw_path;                // as sent, still percent-encoded
    std::vector<std::string> segments;   // decoded, after "users/me/"
    QueryPairs query;                    // decoded, in order
    std::string body;
    std::string operation;  // "threads.get", "messages.send", ...; empty when unknown
    // Of a refused request (refusals()): the status and Google's message.
    int status = 0;
    std::string refusal;
    // A request to a resumable upload's session URI has the operation
    // "upload": the method its session serves, and its Content-Range
    // ("bytes */N" asks for the status). Its body is not kept here.
    std::string session_of{};
    std::string content_range{};
};

// What goes wrong in a resumable upload, at the session URI.
struct UploadFault {
    enum class Kind {
        DropAt,             // the chunk that reaches `offset` (of the message) is cut there: what arrived is kept
                            // in whole granules, the connection dropped without an answer
        DropAfterComplete,  // the last chunk arrives and the method runs, then the connection is dropped
        ForgetSession,      // the session is gone from its next status query on (404), as after its week
        DropStatusQuery,    // a status query is dropped without an answer
        IgnoreChunk,        // a chunk is answered 308 with none of its bytes taken
    };
    Kind kind;
    std::uint64_t offset = 0;  // DropAt
    int times = 1;
};

// One resumable upload session as the fake saw it.
struct UploadStats {
    std::string operation;           // the method it serves
    std::optional<std::uint64_t> total;  // announced at its start
    std::uint64_t body_bytes = 0;    // every chunk byte that arrived, a re-sent one each time
    std::uint64_t chunks = 0;        // chunk requests, broken ones included
    std::uint64_t status_queries = 0;
    bool complete = false;
};

struct LabelColor {
    std::string text, background;  // "#RRGGBB"
};

enum class GmailFaultKind {
    Unauthorized,     // 401
    RateLimited,      // 429, Retry-After when given
    QuotaForbidden,   // 403 with a quota reason, Retry-After when given
    ServerError,      // status (default 500), Retry-After when given
    BadRequest,       // 400 invalid argument
    NotFound,         // 404
    Slow,             // waits slow_delay, then answers normally
    DropBeforeApply,  // connection closed without answer, nothing changed
    DropAfterApply,   // change applied, then connection closed without answer
    DropMidBody,      // change applied, head sent, connection lost mid-body
    UndecodableBody,  // change applied, 200 with a body that is not JSON
    ServerErrorAfterApply,  // change applied, then status (default 500) answered
    StallAfterApply,        // change applied, then the answer held back for slow_delay (or until stop)
};

// One injected fault: what goes wrong, how often, and for which operation
// and id. The kinds are reachable as GmailFault::Http and so on.
struct GmailFault {
    using enum GmailFaultKind;
    GmailFault(GmailFaultKind f, int times = 1, std::string operation = {}, std::string target = {}, int status = 0,
                   std::optional<std::string> retry_after = std::nullopt, std::string reason = "rateLimitExceeded")
        : fault(f),
          times(times),
          operation(std::move(operation)),
          target(std::move(target)),
          status(status),
          retry_after(std::move(retry_after)),
          reason(std::move(reason)) {}

    GmailFaultKind fault;
    int times;              // matching requests that meet it; -1: all
    std::string operation;  // empty: any operation
    std::string target;     // empty: any request; else a path segment (an id) it must name
    int status;             // ServerError: default 500
    std::optional<std::string> retry_after;
    std::string reason;  // QuotaForbidden
    std::string message{};  // RateLimited, QuotaForbidden: the error's message in place of the usual one
    // Pads the error answer's body to this many bytes, streamed: the answer
    // stays open until the client has read or dropped it (open_answers()).
    std::size_t body_bytes = 0;
    // Matching requests let through before the fault applies (a fault of
    // the second history page alone: skip 1, times 1).
    int skip = 0;
};

// The next page token of every page of a complete listing (threads.list
// with spam and trash): as Gmail sends it, or, whatever follows, empty or
// the first page's token again. For the history (set_history_token) the
// pages before the last are honest and the last names, in place of ending,
// an empty token or the first page's token again (the listing goes round).
enum class ListingToken { Honest, Empty, Repeated };

class FakeGmail {
public:
    // Maps an access token to its account; none when it was not issued.
    using TokenCheck = std::function<std::optional<std::string>(const std::string& token)>;

    explicit FakeGmail(TokenCheck check);
    ~FakeGmail();
    FakeGmail(const FakeGmail&) = delete;
    FakeGmail& operator=(const FakeGmail&) = delete;
    void mount(httplib::Server& server);
    // Wakes slow requests so the server can stop.
    void stop();

    // --- mailbox model ---
    // A user label; returns its id ("Label_N").
    std::string add_label(const std::string& account, const std::string& name,
                          std::optional<LabelColor> color = std::nullopt);
    void set_label_color(const std::string& account, const std::string& id, std::optional<LabelColor> color);
    // Takes a label out of the mailbox's list (a system one too: a mailbox
    // with fewer inbox categories); messages keep what they carry.
    void remove_label(const std::string& account, const std::string& id);
    // Adds one RFC 822 message; threads with an earlier message it replies to
    // (In-Reply-To / References) unless a thread id is given. Returns its id.
    std::string add_message(const std::string& account, const std::string& rfc822,
                            std::vector<std::string> labels = {"INBOX", "UNREAD"},
                            std::optional<std::string> thread_id = std::nullopt);
    // A Gmail draft holding the RFC 822 message, as if made elsewhere (two
    // may carry one Message-ID). Returns the draft id.
    std::string add_draft(const std::string& account, const std::string& rfc822);
    // Every *.eml file of the directory, in name order, with the labels a
    // "<name>.labels" file beside it lists (else INBOX, UNREAD); returns the count.
    std::size_t seed_from_dir(const std::string& account, const std::filesystem::path& dir);
    // `threads` threads of `per_thread` plain-text messages each.
    void generate(const std::string& account, std::size_t threads, std::size_t per_thread);
    // The account's mailbox as JSON (labels, drafts, messages with their
    // labels and RFC 822 text, the counters), and a mailbox put back from it,
    // ids unchanged; false when the text does not read.
    nlohmann::json state(const std::string& account) const;
    bool restore(const std::string& account, const nlohmann::json& state);

    // --- forms a reader of the mailbox must cope with ---
    // The "full" form leaves out the data of the message's text parts (their
    // sizes stay), as Gmail does for some messages.
    void omit_text_data(const std::string& account, const std::string& message_id);
    // The "full" form carries the message's attachment bytes inside the
    // payload (body "data", no "attachmentId"), as Gmail does for small parts:
    // every attachment's, or only the one named `filename` (others keep
    // their attachment ids).
    void embed_attachment_data(const std::string& account, const std::string& message_id,
                               std::optional<std::string> filename = std::nullopt);
    // The "full" form carries the parts of the message's attached messages
    // (message/rfc822) as the children of their part, to any depth, as Gmail
    // does; their bodies are still an attachment of their own.
    void expand_attached_messages(const std::string& account, const std::string& message_id);
    // The "raw" form's "raw" member: left out (none), or this text as sent.
    void set_raw_member(const std::string& account, const std::string& message_id,
                        std::optional<std::string> member);
    // The payload declares `size` bytes for the attachment part named
    // `filename`; the attachment's bytes stay as they are.
    void set_declared_size(const std::string& account, const std::string& message_id, const std::string& filename,
                           std::uint64_t size);

    // --- drafts written elsewhere (another device, the web interface) ---
    // The draft edited in Gmail: a new message replaces its old one, as
    // Gmail does; returns the new message id.
    std::string replace_draft_message(const std::string& account, const std::string& draft_id,
                                      const std::string& rfc822);
    // A drafts.list page asked for with a token names that same token as
    // its next one, so a client that follows tokens blindly loops.
    void repeat_draft_page_token(bool on);
    // Gmail's search index lags behind: searches (a "q") do not find the
    // message yet; listings without a query still show it.
    void hide_from_search(const std::string& account, const std::string& message_id);

    // --- inspection ---
    // {draft id, message id} of every draft, oldest first.
    std::vector<std::pair<std::string, std::string>> drafts(const std::string& account) const;
    // The message a draft holds now.
    std::optional<std::string> draft_message(const std::string& account, const std::string& draft_id) const;
    // The RFC 822 bytes of a message as stored.
    std::optional<std::string> message_raw(const std::string& account, const std::string& message_id) const;
    std::vector<std::string> thread_ids(const std::string& account) const;
    // What threads.get answers for the thread in `format` ("metadata" with
    // these metadataHeaders), without a request or its quota; none when the
    // thread is unknown. For benchmarks that store a large mailbox directly.
    std::optional<nlohmann::json> thread_resource(const std::string& account, const std::string& thread_id,
                                                  std::string_view format,
                                                  const std::vector<std::string>& metadata_headers = {}) const;
    std::vector<std::string> message_ids(const std::string& account) const;
    std::optional<std::vector<std::string>> message_labels(const std::string& account, const std::string& id) const;
    std::size_t sent_count(const std::string& account) const;
    // Sends received so far carrying this Message-ID ("<>" trimmed either
    // side on both sides of the comparison), each one counted.
    std::size_t sends_with_message_id(const std::string& account, std::string_view message_id) const;
    std::size_t draft_count(const std::string& account) const;
    std::uint64_t history_id(const std::string& account) const;
    std::uint64_t quota_used(const std::string& account) const;
    // Largest number of one account's requests seen in flight at once, and
    // how many requests began while another of the same account was running.
    int max_in_flight(const std::string& account) const;
    std::uint64_t overlaps(const std::string& account) const;
    // Requests that began while a request of the same account under another
    // access token was in flight: each caller signed in on its own (one
    // session each) shows as a caller of its own, so a caller's parallel
    // requests do not count, two callers' overlapping ones do.
    std::uint64_t caller_overlaps(const std::string& account) const;

    // Padded error answers still being written (GmailFault::body_bytes).
    int open_answers() const;

    // --- resumable uploads ---
    void inject_upload(UploadFault fault);
    // The account's sessions, in the order they began.
    std::vector<UploadStats> uploads(const std::string& account) const;

    // --- Google's per-user limits ---
    // Every request of a user is held against two limits, as Gmail does:
    // its quota units within the last minute (Google's usage limits: 6,000
    // per user per minute for projects made since May 2026, the lower of
    // the two figures Google gives), refused 403 userRateLimitExceeded
    // "User-rate limit exceeded. Retry after …"; and its requests in flight
    // at once (Google publishes no figure; the fake takes 10), refused 429
    // rateLimitExceeded. A refused request costs no units.
    static constexpr std::uint64_t kUserUnitsPerMinute = 6'000;
    static constexpr int kUserConcurrentRequests = 10;
    // The minute is measured on this clock (the clients' own, so that time a
    // test's clock skips counts as time here too); the system clock by
    // default.
    void set_clock(const core::Clock* clock);
    void set_user_limits(std::uint64_t units_per_minute, int concurrent);
    // A test that exceeds the limits on purpose: its refusals are answered
    // as ever, but kept out of refusals() and of the suite's tally.
    void expect_limit_refusals(bool expected);
    // Requests of the account refused for a per-user limit so far.
    std::uint64_t limit_refusals(const std::string& account) const;

    // --- faults and limits ---
    void inject(GmailFault spec);
    void clear_faults();
    // Seeded random faults of one account: each of its requests that no
    // injected fault met meets, with probability p, one of `kinds`, drawn
    // evenly (their times, operation, target and skip are ignored). The
    // same seed gives the same draws for the same order of requests.
    void set_random_faults(const std::string& account, std::uint64_t seed, double p, std::vector<GmailFault> kinds);
    void clear_random_faults(const std::string& account);
    // Requests of the account that met a random fault so far.
    std::uint64_t random_faults_met(const std::string& account) const;
    void set_slow_delay(std::chrono::milliseconds delay);
    // drafts.list pages hold at most this many drafts, whatever maxResults
    // asks (0: no cap), so a short search can carry a next-page token.
    void set_drafts_page_size(std::size_t drafts);
    // JSON request bodies above this answer 413 (default 5 MiB).
    void set_json_body_limit(std::size_t bytes);

    // --- test peers ---
    // Makes the profile answer this "historyId" text for the account (any
    // text, also one that is not a number); none restores the counter.
    void set_profile_history_id(const std::string& account, std::optional<std::string> text);

    // --- the history, as test peers see it ---
    // History ids before this one are no longer kept: a listing that starts
    // earlier answers 404 (default: the mailbox's first id).
    void set_history_retained_from(const std::string& account, std::uint64_t first_id);
    // Records per history page when the request names no maxResults
    // (default 100).
    void set_history_page_size(const std::string& account, std::size_t records);
    // The last history page's "historyId": left out (none) or this text in
    // place of the counter, until restore_history_page_id.
    void override_history_page_id(const std::string& account, std::optional<std::string> text);
    void restore_history_page_id(const std::string& account);
    // Appends a record as given (its "id" is set to the next history id):
    // for records Gmail should never send. Returns that id.
    std::uint64_t append_history_record(const std::string& account, nlohmann::json record);
    // Changes and deletions made on the mailbox's side, recorded in the
    // history as Gmail does (a new message: add_message).
    void relabel_message(const std::string& account, const std::string& message_id,
                         const std::vector<std::string>& add, const std::vector<std::string>& remove);
    void delete_message(const std::string& account, const std::string& message_id);
    void set_listing_token(const std::string& account, ListingToken token);
    void set_history_token(const std::string& account, ListingToken token);
    // Test code run on the server's thread while a request is in flight:
    // after it was logged and counted, before any fault or change applies.
    // It sees the request, may block, and may call this fake or any store.
    using RequestHook = std::function<void(const GmailRequest&)>;
    // For requests of `operation` ("threads.get", ...; empty: every one).
    void on_request(std::string operation, RequestHook hook);
    // The same, run once the request has been carried out on the mailbox
    // (a change applied or refused), before its answer is written. Requests
    // that a fault answered before that point never reach it.
    void on_applied(std::string operation, RequestHook hook);
    void clear_request_hooks();

    // --- request log ---
    std::vector<GmailRequest> requests() const;
    // The requests the real service would refuse, with the fake's answer:
    // every 4xx but 401 that no injected fault caused.
    std::vector<GmailRequest> refusals() const;
    std::size_t count(std::string_view operation) const;
    void clear_log();  // also forgets the refusals

    // Which q terms the thread and draft searches understand.
    static constexpr std::string_view kSearchSubset =
        "is:unread is:read is:starred in:<label> label:<label> from: to: subject: rfc822msgid: and bare words, "
        "all ANDed";

    struct Message;
    struct Mailbox;

private:
    struct Outcome {
        int status = 200;
        std::string body;
        std::optional<std::string> refusal;  // the message of a refused request
    };

    void handle(const httplib::Request& req, httplib::Response& res, bool upload);
    // A request to a session URI; `read` delivers its body piece by piece
    // (null: the body is req.body).
    using BodyReader = std::function<bool(std::function<bool(const char*, std::size_t)>)>;
    void upload_step(const httplib::Request& req, httplib::Response& res, const BodyReader* read);
    // Holds a request of the account against the per-user limits and enters
    // it in flight; the refusal's answer when one is exceeded.
    std::optional<gmail_api::Refusal> admit(const std::string& account, const std::string& caller, std::uint64_t units);
    void leave(const std::string& account, const std::string& caller);
    // An admitted request, in flight until this is destroyed.
    struct InFlight {
        FakeGmail* self;
        std::string account;
        std::string caller;
        ~InFlight() { self->leave(account, caller); }
    };
    void note_limit_refusal(const GmailRequest& entry, const gmail_api::Refusal& r);
    // Carries out a checked request on the mailbox.
    Outcome dispatch(Mailbox& box, const gmail_api::Call& call, const QueryPairs& query);
    Mailbox& mailbox_locked(const std::string& account);
    // Without a thread id, a message threads with one it replies to when
    // `by_references` (mail received), else it starts its own thread.
    std::string add_message_locked(Mailbox& box, const std::string& rfc822, std::vector<std::string> labels,
                                   std::optional<std::string> thread_id, bool by_references);
    std::optional<GmailFault> take_fault(const std::string& account, const std::string& operation,
                                         const std::vector<std::string>& segments);
    void run_request_hooks(const GmailRequest& request);
    void run_applied_hooks(const GmailRequest& request);

    TokenCheck check_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<Mailbox>> boxes_;
    std::vector<GmailFault> faults_;
    struct RandomFaults {
        std::uint64_t state;  // xorshift64
        double p;
        std::vector<GmailFault> kinds;
        std::uint64_t met = 0;
    };
    std::map<std::string, RandomFaults> random_;
    std::chrono::milliseconds slow_delay_{30'000};
    std::size_t drafts_page_size_ = 0;
    std::size_t json_body_limit_ = gmail_api::kDefaultJsonBodyLimit;
    bool repeat_draft_token_ = false;
    int open_answers_ = 0;
    std::vector<GmailRequest> log_;
    std::vector<GmailRequest> refused_;
    std::vector<std::pair<std::string, RequestHook>> hooks_;
    std::vector<std::pair<std::string, RequestHook>> applied_hooks_;

    struct UploadSession;
    std::map<std::string, std::unique_ptr<UploadSession>> uploads_;  // by upload_id
    std::vector<UploadFault> upload_faults_;
    std::uint64_t upload_serial_ = 0;

    const core::Clock* clock_;
    std::uint64_t units_per_minute_ = kUserUnitsPerMinute;
    int concurrent_ = kUserConcurrentRequests;
    bool limit_refusals_expected_ = false;
    // Whether a gtest test was running when this fake was made: one that
    // meets unexpected limit refusals fails it.
    bool in_test_ = false;
    std::uint64_t unexpected_limit_refusals_ = 0;
};

}  // namespace test::fake_google
