// The Gmail request pipeline and the REST operations built on it.
#include "core/gmail/client.h"
#include "core/gmail/client_internal.h"

#include <algorithm>
#include <array>
#include <exception>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/gmail/quota_costs.h"
#include "core/records/record_reader.h"
#include "core/gmail/retry_after.h"
#include "core/mime/parse.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/text.h"
#include "core/uuid.h"
#include "logging/logging.h"

namespace core::gmail::client {

// Carries Gmail calls from typed arguments to decoded records. The operations describe a request
// with its quota cost and pass it down to send_response_tracked, which waits on the limiter, adds
// the session's token, sends, and settles 401 answers, retries and failures. The answer's body is
// then read under a size limit and decoded from JSON. The limiter comes from the session, so a
// cooldown set by one failed answer also meets later requests of other operations. CallAuth
// carries the token and the one allowed refresh through a call.
constexpr std::string_view kLogTarget = "larkspur_lib::core::gmail::client";

namespace {

using Json = nlohmann::json;

// The message headers asked for with MessageFormat::Metadata; format_query sends each name as a
// metadataHeaders pair of its own. A header missing here is missing from metadata replies.
constexpr std::array<std::string_view, 8> kMetadataHeaders = {
    "From", "To", "Cc", "Subject", "Date", "Message-ID", "References", "In-Reply-To",
};

// The switch has no default, so a compiler can warn when a new Method is not handled. The return
// after it serves values outside the enumerators.
std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// Picks the transport failures worth another attempt. It says nothing about whether repeating the
// request is harmless; send_response_tracked checks the request's own flags for that.
bool retryable_transport(const http::HttpError& e) { return e.is_timeout() || e.is_connect() || e.is_request(); }

// Drops an answer unread. Its connection closes at once, so nothing is held
// open on the server through a back-off sleep or a token refresh.
void discard(http::Response&& response) { http::Response gone = std::move(response); }

// Gmail's maxResults runs from 1 to 500.
std::optional<GmailError> page_size_refusal(std::uint32_t page_size) {
    // Here nullopt means the size is accepted; otherwise the caller returns the error before a
    // request is made. Zero is refused as well.
    if (page_size >= 1 && page_size <= kMaxPageSize) return std::nullopt;
    return GmailError::invalid(std::string(kPageSizeText));
}

// The process's own jitter source, one generator per thread.
double process_random() {
    // The generator has no locking of its own, and get_threads_with_failures sends from two
    // threads at once. One generator per thread, each seeded by itself, avoids shared state. The
    // result lies in [0, 1).
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

constexpr std::string_view kJsonType = "application/json";

// A retried GET priced by its method.
ApiRequest api_get(std::string url, Query query, const quota::MethodCost& cost) {
    return {.method = Method::Get, .url = std::move(url), .query = std::move(query), .cost = cost.units};
}

// One attempt of a request as the HTTP client sends it.
http::Request http_request(const ApiRequest& request, const std::string& access, std::stop_token stop) {
    // Built anew for each attempt from the unchanged ApiRequest, with the token passed separately,
    // so an attempt after a refresh carries the new token and nothing else differs.
    http::Request req;
    req.method = std::string(method_name(request.method));
    req.url = request.url;
    req.query = request.query;
    req.headers.push_back({"Authorization", "Bearer " + access, true});
    req.headers.push_back({"Accept", "application/json", false});
    if (request.content_type) req.headers.push_back({"Content-Type", *request.content_type, false});
    for (const auto& [name, value] : request.headers) req.headers.push_back({name, value, false});
    req.body = request.body;  // a fresh copy per attempt
    // A session step too: libcurl would otherwise send a chunk cut off on a
    // reused connection again whole by itself, where the status query
    // sends only what the session lacks.
    req.fresh_connection = !request.retryable;
    req.streamed = request.streamed;
    req.stop = std::move(stop);
    return req;
}

// A quota answer: the wait Google names (header, message text or the daily
// reset), for the requests its limit covers.
GmailError quota_stop(const limiter::RateLimiter& limiter, const Clock& clock, const http::Pairs& headers,
                      std::string_view body) {
    const auto now = clock.now_ms();
    // Header and body are judged against the same `now`, so a date in either gives a wait measured
    // from one moment.
    const auto wait = retry_after::quota_wait(retry_after_secs(headers, now), body, now);
    // A limit on sending holds back just the Sending family, so reading mail can go on. Other
    // quota answers hold back requests of any family.
    limiter.defer(wait.cooldown_secs,
                  wait.scope == retry_after::QuotaScope::Sending ? limiter::Family::Sending : limiter::Family::Any);
    // The error carries the wait as quota_wait reports it, separately from the cooldown given to
    // the limiter; the two are distinct fields and need not be equal.
    return GmailError::rate_limited(wait.retry_after);
}

// The failure an answer that is neither 2xx nor retried maps to; a wait it
// names cools the limiter down.
GmailError answer_failure(http::Response response, bool retryable, const limiter::RateLimiter& limiter,
                          const Clock& clock) {
    // Status and headers are copied out first because reading or discarding the body below
    // consumes the response.
    const int status = response.status();
    const http::Pairs headers = response.headers();
    if (status == 429) {
        // Read: the message may name the time to retry.
        auto text = GmailClient::bounded_response(std::move(response), kErrorBodyLimit);
        // When the message cannot be read, an empty text stands in for it, and the answer still
        // counts as a quota stop with the wait from its headers.
        return quota_stop(limiter, clock, headers, text ? core::text::utf8_lossy(*text) : std::string());
    }
    // A 5xx that names a wait cools the limiter in both cases. A retryable request then reports a
    // rate limit, while one that must not be repeated goes on to the mapping below, so its caller
    // sees the server error.
    if (status >= 500 && status <= 599) {
        if (const auto secs = retry_after_secs(headers, clock.now_ms())) {
            if (retryable) {
                discard(std::move(response));
                // The cooldown is at least one second: Retry-After: 0 defers by 1, while the
                // returned error still carries 0.
                limiter.defer(std::max<std::uint64_t>(*secs, 1));
                return GmailError::rate_limited(secs);
            }
            limiter.defer(std::max<std::uint64_t>(*secs, 1));  // the body is still read below
        }
    }
    // The first 401 of a call is normally spent on a token refresh in send_response_tracked, so
    // one that gets this far came after the refresh.
    if (status == 401) return GmailError::unauthorized();
    if (status == 404) return GmailError::not_found();

    const auto code = static_cast<std::uint16_t>(status);
    auto text = GmailClient::bounded_response(std::move(response), kErrorBodyLimit);
    // When the body cannot be read, the error keeps the HTTP status and takes the read failure as
    // its text.
    if (!text) return GmailError::http(code, text.error().text());
    const std::string lossy = core::text::utf8_lossy(*text);
    GmailError mapped = GmailError::from_http(code, lossy);
    // A quota refusal can also come under another status, such as 403, and show in the body alone.
    // It then gets the same cooldown as a 429.
    if (mapped.is_rate_limited()) return quota_stop(limiter, clock, headers, lossy);
    return mapped;
}

// Serialises a request body; invalid UTF-8 fails instead of being altered.
[[nodiscard]] Result<std::string> serialise(const Json& j) {
    try {
        // With its default error handler dump throws on invalid UTF-8. The catch turns that into
        // an Invalid error, so the request is refused before it is sent.
        return j.dump();
    } catch (const std::exception& e) {
        return std::unexpected(GmailError::invalid(e.what()));
    }
}

// Decodes a reply through the type's own from_json and reports failure as Invalid. Changes that
// should not be repeated after a success use undecodable_reply instead, which tells the caller
// that the request itself went through.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view body) {
    auto r = T::from_json(body);
    if (!r) return std::unexpected(GmailError::invalid(r.error().text()));
    return std::move(*r);
}

// "quoted" with JSON escapes, for ids in failure texts.
std::string json_quoted(std::string_view s) {
    // Unlike serialise, this replaces invalid UTF-8 instead of throwing, because it runs while a
    // failure text is being built and the id comes from outside.
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds {"raw": ...}, with threadId added when there is one. Leaving the key out, rather than
// sending it empty, is what marks a message without a given thread.
Json draft_message(std::string_view raw, const std::optional<std::string>& thread_id) {
    Json m = {{"raw", std::string(raw)}};
    if (thread_id) m["threadId"] = *thread_id;
    return m;
}

// The label listing's reply; `labels` is required.
struct LabelList {
    std::vector<records::types::Label> items;
};
struct LabelsReply {
    LabelList labels;
};

// Reads straight into the wrapped vector, so the value under "labels" is the list itself, with no
// object around it.
bool read_value(records::types::JsonReader& r, LabelList& out) { return records::types::read_value(r, out.items); }
bool read_value(records::types::JsonReader& r, LabelsReply& out) {
    static constexpr auto def = records::types::record("struct Response", records::types::field("labels", &LabelsReply::labels));
    return records::types::read_record(r, out, def);
}

}  // namespace

// Waits half of a doubling step plus a random share of the other half, so clients that failed
// together do not return together. Attempt 0 gives 500 to 999 ms and attempt 2 gives 2000 to 3999
// ms. With attempt 1 and random 0.5 the wait is 1000 + 500 = 1500 ms. The attempt must stay small,
// as the shift has no bound here.
std::chrono::milliseconds backoff(std::uint32_t attempt, double random) {
    const std::int64_t step = std::int64_t{1000} << attempt;
    // The random source can be supplied through the client's options, so a value outside 0 to 1 is
    // pulled back in. At exactly 1.0 the min below keeps the result one millisecond short of the
    // full step.
    const double r = std::clamp(random, 0.0, 1.0);
    return std::chrono::milliseconds(step / 2 + std::min(static_cast<std::int64_t>(r * (step / 2)), step / 2 - 1));
}

// Takes just the id from a draft reply, which is what create_draft and update_draft return.
bool read_value(records::types::JsonReader& r, DraftRef& out) {
    static constexpr auto def = records::types::record("struct DraftRef", records::types::field("id", &DraftRef::id));
    return records::types::read_record(r, out, def);
}

[[nodiscard]] records::types::DecodeResult<DraftRef> DraftRef::from_json(std::string_view body) {
    return records::types::decode_document<DraftRef>(body);
}

namespace {
// "minimal", "metadata", "full" or "raw".
std::string_view format_name(MessageFormat f) {
    switch (f) {
        case MessageFormat::Minimal: return "minimal";
        case MessageFormat::Metadata: return "metadata";
        case MessageFormat::Full: return "full";
        case MessageFormat::Raw: return "raw";
    }
    return "full";
}
}  // namespace

// Other formats send the format pair alone. For Metadata the key metadataHeaders is repeated, so
// the query has to stay a list of pairs and could not become a map.
Query format_query(MessageFormat f) {
    Query q{{"format", std::string(format_name(f))}};
    if (f == MessageFormat::Metadata)
        for (auto h : kMetadataHeaders) q.emplace_back("metadataHeaders", std::string(h));
    return q;
}

// A category view is narrowed to the inbox: CATEGORY_SOCIAL gives INBOX and CATEGORY_SOCIAL, and
// Gmail returns threads that match both labels. Other labels are sent alone.
std::vector<std::string> view_label_ids(std::string_view label) {
    if (label.size() > 8 && label.starts_with("CATEGORY_")) return {"INBOX", std::string(label)};
    return {std::string(label)};
}

// Escapes every byte except ASCII letters, digits, "-" and "_", so an id cannot add a path level
// or start a query: "a/b?" becomes a%2Fb%3F. The input must be unescaped, since a "%" in it is
// escaped again.
std::string encode_path_segment(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    // Reading the bytes as unsigned keeps the table index within 0 to 15. The two UTF-8 bytes of
    // é, 0xC3 and 0xA9, come out as %C3%A9.
    for (unsigned char c : id) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The first Retry-After header decides, even when its value cannot be read; the result is then
// empty, as if there were no header.
std::optional<std::uint64_t> retry_after_secs(const http::Pairs& headers, std::int64_t now_ms) {
    for (const auto& [name, value] : headers) {
        if (!core::text::iequals_ascii(name, "retry-after")) continue;
        return retry_after::from_header(value, now_ms);
    }
    return std::nullopt;
}

// The session must not be null. limiter_ is read through the member session_, because the
// parameter has been moved from by then, so session_ has to be declared before limiter_ in the
// class. The hosts are joined with the paths as they stand.
GmailClient::GmailClient(std::shared_ptr<http::Client> http, std::shared_ptr<const auth::AccountSession> session,
                         ClientOptions options)
    : api_base_(options.gmail_host + "/gmail/v1"),
      upload_base_(options.gmail_host + "/upload/gmail/v1"),
      batch_base_(options.batch_host + "/batch/gmail/v1"),
      http_(std::move(http)),
      session_(std::move(session)),
      limiter_(session_->limiter()),
      clock_(options.clock),
      random_(options.random ? std::move(options.random) : std::function<double()>(process_random)),
      stop_(std::move(options.stop)),
      on_reachability_(std::move(options.on_reachability)),
      retry_in_call_(options.retry_in_call) {}

// Stays silent once a stop is requested, because a send that was cancelled fails without saying
// anything about the connection.
void GmailClient::tell_reachability(bool offline) const {
    if (on_reachability_ && !stop_.stop_requested()) on_reachability_(offline);
}

// Expects a path below the user's mailbox whose ids are already encoded: "labels/INBOX" becomes
// the API base, /users/me/ and then that path.
std::string GmailClient::url(std::string_view path) const { return api_base_ + "/users/me/" + std::string(path); }
std::string GmailClient::upload_url(std::string_view path) const {
    return upload_base_ + "/users/me/" + std::string(path);
}

// Starts with a fresh CallAuth, so this call may refresh the token once whatever earlier calls
// did.
[[nodiscard]] Result<http::Response> GmailClient::send_response(const ApiRequest& request) const {
    CallAuth auth;
    return send_response_tracked(request, auth);
}

// Sends until there is an answer to return or a failure to report. On success the body is still
// unread, and the caller has to read it within a limit. `auth` outlives the call so that
// send_batch can send again with the renewed token and without a second refresh.
[[nodiscard]] Result<http::Response> GmailClient::send_response_tracked(const ApiRequest& request,
                                                                        CallAuth& auth) const {
    // Checked before the token is fetched, so a request the limiter refuses does not cause a token
    // request first.
    QY_TRY_VOID(limiter_->check(request.family));
    // A token that cannot be had for want of a connection tells the caller so.
    const auto told = [this](std::expected<std::string, auth::AuthError> token) -> Result<std::string> {
        if (token) return std::move(*token);
        GmailError failed(std::move(token.error()));
        if (failed.is_not_dispatched()) tell_reachability(true);
        return std::unexpected(std::move(failed));
    };
    // Filled only when empty: a second send with the same `auth` keeps the token that was renewed
    // in between.
    if (!auth.token) auth.token = QY_TRY(told(session_->get_token()));
    std::uint32_t attempt = 0;

    for (;;) {
        // Inside the loop, so repeats pay their quota cost too. The place is taken afterwards, so
        // that none is held while waiting for quota.
        QY_TRY_VOID(limiter_->acquire(request.cost, stop_, request.family));
        auto place = QY_TRY(limiter_->enter(stop_));
        // The place is held until the answer's head: Gmail refuses a user's
        // requests beyond a few in flight at once.
        auto sent = http_->send(http_request(request, *auth.token, stop_));
        // Frees the place before the back-off sleeps and the token refresh below, which would
        // otherwise keep other requests waiting.
        place = {};
        if (!sent) {
            tell_reachability(true);
            // A transport failure does not show whether Gmail acted on the request, so one marked
            // not retryable is reported instead of repeated. The attempts start at 0 and are
            // counted together with those for server errors, which allows kMaxRetryAttempt + 1
            // repeats in all.
            if (retry_in_call_ && request.retryable && !request.session_step && attempt <= kMaxRetryAttempt &&
                retryable_transport(sent.error())) {
                LOG_WARN("retrying gmail transport", {{"attempt", attempt}});
                QY_TRY_VOID(back_off(attempt));
                continue;
            }
            return std::unexpected(GmailError::from_request_send(std::move(sent.error())));
        }

        http::Response response = std::move(*sent);
        // Any HTTP answer, even an error, shows that Gmail can be reached.
        tell_reachability(false);
        const int status = response.status();
        // Applies to requests marked not retryable as well, since a 401 means the request was
        // refused and not carried out. The flag allows one refresh; a second 401 falls through to
        // answer_failure. The back-off count is not raised.
        if (status == 401 && !auth.refreshed) {
            discard(std::move(response));
            auth.token = QY_TRY(told(session_->refresh_now(*auth.token)));
            auth.refreshed = true;
            continue;
        }
        // A 308 is a regular answer for a step of a resumable upload, where it means that the
        // upload is not complete yet. For other requests it is a failure.
        if ((status >= 200 && status <= 299) || (status == 308 && request.session_step)) return response;
        // A server error without a named wait is tried again after a back-off.
        if (status >= 500 && status <= 599 && retry_in_call_ && request.retryable && !request.session_step &&
            attempt <= kMaxRetryAttempt &&
            !retry_after_secs(response.headers(), clock_->now_ms())) {
            discard(std::move(response));
            QY_TRY_VOID(back_off(attempt));
            continue;
        }
        return std::unexpected(answer_failure(std::move(response), request.retryable, *limiter_, *clock_));
    }
}

// Takes the count by reference and raises it, so the next wait is drawn from a step twice as long.
// A sleep cut short by the stop token ends the whole request.
[[nodiscard]] Result<void> GmailClient::back_off(std::uint32_t& attempt) const {
    const bool slept = clock_->sleep_for(backoff(attempt, random_()), stop_);
    ++attempt;
    if (!slept) return std::unexpected(GmailError::not_dispatched("request cancelled"));
    return {};
}

[[nodiscard]] Result<Reply> GmailClient::send_with_headers(const ApiRequest& request) const {
    CallAuth auth;
    return send_with_headers_tracked(request, auth);
}

// Reads the body here, under kBodyLimit, so callers get a complete Reply. Status and headers are
// taken first because bounded_response consumes the response.
[[nodiscard]] Result<Reply> GmailClient::send_with_headers_tracked(const ApiRequest& request, CallAuth& auth) const {
    auto response = QY_TRY(send_response_tracked(request, auth));
    Reply reply;
    reply.status = static_cast<std::uint16_t>(response.status());
    reply.headers = response.headers();
    reply.body = QY_TRY(bounded_response(std::move(response), kBodyLimit));
    return reply;
}

[[nodiscard]] Result<std::string> GmailClient::send(const ApiRequest& request) const {
    return std::move(QY_TRY(send_with_headers(request)).body);
}

// Reads a body of at most `limit` bytes; a longer one is an error and is not cut short. One of
// exactly `limit` bytes is accepted.
[[nodiscard]] Result<std::string> GmailClient::bounded_response(http::Response response, std::size_t limit) {
    // Refuses a declared oversize before reading. The length may be absent, so the loop counts
    // what really arrives as well.
    if (auto declared = response.content_length(); declared && *declared > limit)
        return std::unexpected(GmailError::invalid(sentence(Sentence::GmailOversize)));
    std::string buffer;
    for (;;) {
        auto piece = response.chunk();
        if (!piece) return std::unexpected(GmailError(std::move(piece.error())));
        // A chunk without a value marks the end of the body.
        if (!*piece) return buffer;
        // Compared by subtraction, which cannot wrap because the buffer never exceeds the limit.
        // With a limit of 10 and 8 bytes held, a chunk of 3 is refused and one of 2 fits.
        if ((*piece)->size() > limit - buffer.size())
            return std::unexpected(GmailError::invalid(sentence(Sentence::GmailOversize)));
        buffer += **piece;
    }
}

// --- operations ---

[[nodiscard]] Result<records::types::Profile> GmailClient::get_profile() const {
    return decode<records::types::Profile>(QY_TRY(send(api_get(url("profile"), {}, quota::kGetProfile))));
}

// A reply that cannot be decoded is Invalid, while an empty list is passed on as a success;
// list_labels_with_counts is where emptiness becomes an error.
[[nodiscard]] Result<std::vector<records::types::Label>> GmailClient::list_labels() const {
    auto reply = records::types::decode_document<LabelsReply>(QY_TRY(send(api_get(url("labels"), {}, quota::kLabelsList))));
    if (!reply) return std::unexpected(GmailError::invalid(reply.error().text()));
    return std::move(reply->labels.items);
}

[[nodiscard]] Result<records::types::ThreadListPage> GmailClient::list_threads(std::string_view label,
                                                        const std::optional<std::string>& page_token,
                                                        std::uint32_t page_size) const {
    if (auto refused = page_size_refusal(page_size)) return std::unexpected(std::move(*refused));
    Query q{{"maxResults", std::to_string(page_size)}};
    // ALL stands for no label filter, so no labelIds pair is sent. A category gives two pairs.
    if (label != "ALL")
        for (auto& id : view_label_ids(label)) q.emplace_back("labelIds", std::move(id));
    if (page_token) q.emplace_back("pageToken", *page_token);
    return decode<records::types::ThreadListPage>(QY_TRY(send(api_get(url("threads"), q, quota::kThreadsList))));
}

[[nodiscard]] Result<records::types::ThreadListPage> GmailClient::search_threads(std::string_view query,
                                                          const std::optional<std::string>& page_token,
                                                          std::uint32_t page_size) const {
    if (auto refused = page_size_refusal(page_size)) return std::unexpected(std::move(*refused));
    // The query text goes to Gmail as it is, in Gmail's search syntax, without a label filter.
    Query q{{"maxResults", std::to_string(page_size)}, {"q", std::string(query)}};
    if (page_token) q.emplace_back("pageToken", *page_token);
    return decode<records::types::ThreadListPage>(QY_TRY(send(api_get(url("threads"), q, quota::kThreadsList))));
}

[[nodiscard]] Result<records::types::ThreadListPage> GmailClient::list_all_threads_including_spam_trash(
    const std::optional<std::string>& page_token) const {
    // Asks for the largest page Gmail allows. The size is fixed, so it needs no check.
    Query q{{"maxResults", "500"}, {"includeSpamTrash", "true"}};
    if (page_token) q.emplace_back("pageToken", *page_token);
    return decode<records::types::ThreadListPage>(QY_TRY(send(api_get(url("threads"), q, quota::kThreadsList))));
}

[[nodiscard]] Result<records::types::Thread> GmailClient::get_thread(std::string_view thread_id, MessageFormat format) const {
    // An empty id would turn the path into the thread listing.
    if (thread_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    // Gmail offers the raw format for single messages and not for threads, so this is refused
    // before quota is spent.
    if (format == MessageFormat::Raw) return std::unexpected(GmailError::invalid(std::string(kRawThreadText)));
    return decode<records::types::Thread>(
        QY_TRY(send(api_get(url("threads/" + encode_path_segment(thread_id)), format_query(format), quota::kThreadsGet))));
}

[[nodiscard]] Result<records::types::Thread> GmailClient::get_thread_for_collection(std::string_view thread_id,
                                                             MessageFormat format) const {
    // Differs from get_thread in the text for an empty id alone; the other checks are made there.
    if (thread_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyCollectionIdText)));
    return get_thread(thread_id, format);
}

// Files one fetch under threads or failures. A successful answer still has to prove itself: the
// thread id must equal the requested one, there must be messages, and each message must have an id
// and belong to that thread. One message that does not fit rejects the whole thread.
void GmailClient::file_result(ThreadFetchBatch& batch, const std::string& requested,
                              Result<records::types::Thread> result) const {
    if (!result) {
        batch.failures.push_back({requested, std::move(result.error())});
        return;
    }
    auto fail = [&](std::string text) { batch.failures.push_back({requested, GmailError::invalid(std::move(text))}); };
    if (requested.empty() || result->id != requested)
        return fail("thread metadata id mismatch: requested " + json_quoted(requested) + ", received " +
                    json_quoted(result->id));
    if (result->messages.empty()) return fail("thread metadata for " + requested + " contains no messages");
    for (const auto& m : result->messages)
        if (m.id.empty() || m.thread_id != requested)
            return fail("thread metadata for " + requested + " contains inconsistent message " + json_quoted(m.id));
    batch.threads.push_back(std::move(*result));
}

// Fetches two threads at a time and files results in the order requested. Each entry of
// `thread_ids` ends up once in threads or once in failures, also when a rate limit stops the run
// early. Apart from that stop, one failure does not keep the others from being fetched.
ThreadFetchBatch GmailClient::get_threads_with_failures(const std::vector<std::string>& thread_ids,
                                                        MessageFormat format) const {
    ThreadFetchBatch batch;
    batch.threads.reserve(thread_ids.size());
    for (std::size_t start = 0; start < thread_ids.size(); start += 2) {
        const std::string& first = thread_ids[start];
        if (start + 1 == thread_ids.size()) {
            if (first.empty())
                batch.failures.push_back({first, GmailError::invalid(std::string(kEmptyCollectionIdText))});
            else
                file_result(batch, first, get_thread(first, format));
        } else {
            const std::string& second = thread_ids[start + 1];
            // Empty until the worker fills it. It is declared outside the inner block because it
            // is read after the worker is gone.
            std::optional<Result<records::types::Thread>> other;
            {
                // At most two fetches in flight: this one and the one on the calling thread.
                std::jthread worker([&] { other.emplace(get_thread_for_collection(second, format)); });
                auto mine = get_thread_for_collection(first, format);
                // Joined before anything is filed, so `batch` is touched by the calling thread
                // alone and `other` is complete when it is read below.
                worker.join();
                file_result(batch, first, std::move(mine));
            }
            file_result(batch, second, std::move(*other));
        }

        auto limited = std::find_if(batch.failures.begin(), batch.failures.end(),
                                    [](const ThreadFetchFailure& f) { return f.error.is_rate_limited(); });
        if (limited != batch.failures.end()) {
            // Moves the rate limit to the front, where a caller that looks at the first failure
            // finds the reason for the stop; the others keep their order. Failures [A, limited]
            // become [limited, A].
            std::rotate(batch.failures.begin(), limited, limited + 1);
            // The rest is recorded as not dispatched. With five ids and a limit in the first pair,
            // the ids at 2, 3 and 4 are filed here without a request.
            for (std::size_t i = start + 2; i < thread_ids.size(); ++i)
                batch.failures.push_back(
                    {thread_ids[i], GmailError::not_dispatched(sentence(Sentence::GmailQuotaDeferred))});
            return batch;
        }
    }
    return batch;
}

// Drops the failures after logging their kind, so the result can be shorter than the list of ids
// and gives the caller no sign of it.
std::vector<records::types::Thread> GmailClient::get_threads_for_testing(const std::vector<std::string>& thread_ids,
                                                    MessageFormat format) const {
    auto batch = get_threads_with_failures(thread_ids, format);
    for (const auto& f : batch.failures)
        LOG_WARN("skipping thread metadata", {{"thread_id", f.thread_id}, {"error", GmailError::name(f.error.kind())}});
    return std::move(batch.threads);
}

[[nodiscard]] Result<records::types::Thread> GmailClient::post_json(const std::string& path, const std::string& json_body,
                                                           const quota::MethodCost& cost) const {
    // Uses send_response and not send, so that a failure before the 2xx stays apart from one while
    // reading the answer. The request is left retryable: repeating these thread changes leads to
    // the same state.
    auto response = QY_TRY(send_response({.method = Method::Post,
                                          .url = url(path),
                                          .body = json_body,
                                          .content_type = std::string(kJsonType),
                                          .cost = cost.units}));
    // A 2xx: Gmail made the change, whatever becomes of its answer.
    auto body = bounded_response(std::move(response), kBodyLimit);
    // Reported as undecodable_reply, so the caller does not take a change that was made for one
    // that failed.
    if (!body) return std::unexpected(GmailError::undecodable_reply(body.error().text()));
    auto thread = records::types::Thread::from_json(*body);
    if (!thread) return std::unexpected(GmailError::undecodable_reply(thread.error().text()));
    return std::move(*thread);
}

[[nodiscard]] Result<records::types::Thread> GmailClient::modify_thread(std::string_view thread_id, const std::vector<std::string>& add,
                                                 const std::vector<std::string>& remove) const {
    if (thread_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    // A change that adds and removes nothing is refused here, before it costs a request.
    if (is_empty_label_change(add, remove))
        return std::unexpected(GmailError::invalid(std::string(kEmptyLabelChangeText)));
    const auto body = QY_TRY(serialise(Json{{"addLabelIds", add}, {"removeLabelIds", remove}}));
    return post_json("threads/" + encode_path_segment(thread_id) + "/modify", body, quota::kThreadsModify);
}

[[nodiscard]] Result<records::types::Thread> GmailClient::trash_thread(std::string_view thread_id) const {
    if (thread_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    // The change is named by the path alone, so the JSON body is an empty object.
    return post_json("threads/" + encode_path_segment(thread_id) + "/trash", "{}", quota::kThreadsTrash);
}

[[nodiscard]] Result<records::types::Thread> GmailClient::untrash_thread(std::string_view thread_id) const {
    if (thread_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    return post_json("threads/" + encode_path_segment(thread_id) + "/untrash", "{}", quota::kThreadsUntrash);
}

[[nodiscard]] Result<records::types::HistoryPage> GmailClient::list_history(std::uint64_t start_history_id,
                                                     const std::optional<std::string>& page_token) const {
    // historyTypes is repeated once per kind of change, which is how the query asks for all four.
    // Gmail answers 404 when the start id is older than the history it keeps, and the caller sees
    // that as not-found.
    Query q{{"startHistoryId", std::to_string(start_history_id)},
            {"historyTypes", "messageAdded"},
            {"historyTypes", "messageDeleted"},
            {"historyTypes", "labelAdded"},
            {"historyTypes", "labelRemoved"}};
    if (page_token) q.emplace_back("pageToken", *page_token);
    return decode<records::types::HistoryPage>(QY_TRY(send(api_get(url("history"), q, quota::kHistoryList))));
}

// Accepts MessageFormat::Raw, unlike get_thread. An empty id is refused because the path would
// then name the message listing.
[[nodiscard]] Result<records::types::Message> GmailClient::get_message(std::string_view message_id, MessageFormat format) const {
    if (message_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    return decode<records::types::Message>(QY_TRY(
        send(api_get(url("messages/" + encode_path_segment(message_id)), format_query(format), quota::kMessagesGet))));
}

// Chooses how a message travels by its size: inside the JSON, as a multipart upload, or through a
// resumable session. `request` supplies the method, cost and retry rules, and `wrap` puts the
// message object into the form the endpoint expects, so sending and both draft changes share this
// path.
[[nodiscard]] Result<Reply> GmailClient::send_message_resource(ApiRequest request, std::string_view path,
                                                               std::string_view raw,
                                                               const std::optional<std::string>& thread_id,
                                                               const std::function<Json(Json)>& wrap) const {
    CallAuth auth;
    // Measures the encoded text, since that is what goes into the JSON. The later comparison with
    // kResumableThreshold measures the decoded bytes.
    if (raw.size() <= kUploadThreshold) {
        request.url = url(path);
        request.body = QY_TRY(serialise(wrap(draft_message(raw, thread_id))));
        request.content_type = std::string(kJsonType);
        return send_with_headers_tracked(request, auth);
    }

    // The size is checked before the text is decoded.
    auto bytes = mime::parse::decode_gmail_data_limited(raw, kUploadMaxBytes);
    if (!bytes) {
        const bool too_large = bytes.error().is<mime::parse::ParseError::TooLarge>();
        return std::unexpected(
            GmailError::invalid(too_large ? sentence(Sentence::GmailUploadTooLarge) : std::string(kNotBase64Text)));
    }
    // A view into `bytes`, not a copy. It must not be used after `bytes` is cleared below.
    const std::string_view message(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The upload forms carry the message apart from the JSON, so the metadata has no "raw". For a
    // draft in thread t1, wrap gives {"message": {"threadId": "t1"}}, with an id beside it on an
    // update.
    Json bare = Json::object();
    if (thread_id) bare["threadId"] = *thread_id;
    const auto metadata = QY_TRY(serialise(wrap(std::move(bare))));
    if (message.size() > kResumableThreshold) return upload_resumable(request, path, message, metadata);

    // A boundary the message itself never contains.
    std::string boundary;
    // Draws again until "--" and the boundary do not occur in the message, because a match inside
    // it would end the part early.
    do {
        boundary = uuid::v4();
        std::erase(boundary, '-');
        boundary.insert(0, "upload_");
    } while (message.find("--" + boundary) != std::string_view::npos);
    std::string body;
    // Leaves room to build the body without growing it. The boundary has 39 characters and is used
    // three times, 117 in all, and the fixed text takes 99; that makes 216 against the 284
    // reserved beyond the message and the metadata.
    body.reserve(message.size() + metadata.size() + 4 * boundary.size() + 128);
    body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata + "\r\n";
    body += "--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
    body += message;
    body += "\r\n--" + boundary + "--\r\n";
    // Gives the decoded copy back before the send, now that the body holds the message. Otherwise
    // both copies would stay in memory for the whole upload.
    bytes->clear();
    bytes->shrink_to_fit();
    request.url = upload_url(path);
    request.query = {{"uploadType", "multipart"}};
    request.body = std::move(body);
    request.content_type = "multipart/related; boundary=" + boundary;
    return send_with_headers_tracked(request, auth);
}

[[nodiscard]] Result<std::string> GmailClient::send_raw(std::string_view raw, const std::optional<std::string>& thread_id) const {
    // Not retryable, because a send whose answer was lost may have gone out, and a repeat would
    // deliver the mail twice. The Sending family makes it subject to limits on sending.
    const ApiRequest once{.method = Method::Post,
                          .cost = quota::kMessagesSend.units,
                          .retryable = false,
                          .family = limiter::Family::Sending};
    const auto reply = QY_TRY(send_message_resource(once, "messages/send", raw, thread_id, [](Json m) { return m; }));
    auto message = records::types::Message::from_json(reply.body);
    // The mail has been accepted by now, so an unreadable answer must not look like a failed send.
    if (!message) return std::unexpected(GmailError::undecodable_reply(message.error().text()));
    return std::move(message->id);
}

[[nodiscard]] Result<records::types::DraftListPage> GmailClient::list_drafts(const std::optional<std::string>& query,
                                                      const std::optional<std::string>& page_token) const {
    // Asks for pages of 100; the caller follows the page token for more. Drafts in spam and trash
    // are included.
    Query q{{"maxResults", "100"}, {"includeSpamTrash", "true"}};
    if (query) q.emplace_back("q", *query);
    if (page_token) q.emplace_back("pageToken", *page_token);
    return decode<records::types::DraftListPage>(QY_TRY(send(api_get(url("drafts"), q, quota::kDraftsList))));
}

[[nodiscard]] Result<records::types::RemoteDraft> GmailClient::get_draft(std::string_view draft_id, MessageFormat format) const {
    if (draft_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    // Sends the format alone and not format_query, so Metadata here names no metadataHeaders.
    Query q{{"format", std::string(format_name(format))}};
    return decode<records::types::RemoteDraft>(
        QY_TRY(send(api_get(url("drafts/" + encode_path_segment(draft_id)), q, quota::kDraftsGet))));
}

[[nodiscard]] Result<std::string> GmailClient::create_draft(std::string_view raw,
                                                            const std::optional<std::string>& thread_id) const {
    // Not retryable, because a repeat after a lost answer could leave two drafts.
    const ApiRequest once{.method = Method::Post, .cost = quota::kDraftsCreate.units, .retryable = false};
    const auto reply = QY_TRY(send_message_resource(once, "drafts", raw, thread_id,
                                                    [](Json m) { return Json{{"message", std::move(m)}}; }));
    auto ref = DraftRef::from_json(reply.body);
    if (!ref) return std::unexpected(GmailError::undecodable_reply(ref.error().text()));
    return std::move(ref->id);
}

[[nodiscard]] Result<std::string> GmailClient::update_draft(std::string_view draft_id, std::string_view raw,
                                              const std::optional<std::string>& thread_id) const {
    if (draft_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    const std::string id(draft_id);
    // Keeps its retries, unlike create_draft: a PUT replaces the draft's content, so sending it
    // twice leaves the same draft.
    const ApiRequest retried{.method = Method::Put, .cost = quota::kDraftsUpdate.units};
    const auto reply = QY_TRY(send_message_resource(retried, "drafts/" + encode_path_segment(draft_id), raw, thread_id,
                                                    [&id](Json m) { return Json{{"id", id}, {"message", std::move(m)}}; }));
    // An unreadable answer is a plain Invalid here, not undecodable_reply as in create_draft,
    // where a repeat would make another draft.
    return std::move(QY_TRY(decode<DraftRef>(reply.body)).id);
}

[[nodiscard]] Result<void> GmailClient::delete_draft(std::string_view draft_id) const {
    if (draft_id.empty()) return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    // The body of the answer is dropped; a 2xx is enough to report success.
    QY_TRY_VOID(send({.method = Method::Delete,
                      .url = url("drafts/" + encode_path_segment(draft_id)),
                      .cost = quota::kDraftsDelete.units}));
    return {};
}

}  // namespace core::gmail::client
