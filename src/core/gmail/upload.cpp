// Google's resumable upload of a message: a session begun with the method's
// metadata, the message in chunks to the session's address, and after a
// break a status query and only what the session lacks. What the session
// knows decides how a failure is told: a session that holds less than the
// whole message cannot have run the method, so the failure is marked not
// applied; one whose last bytes went out and whose session cannot say keeps
// its uncertain kind.
#include "core/gmail/client.h"
#include "core/gmail/client_internal.h"

#include <charconv>

#include "core/result.h"
#include "core/text.h"

namespace core::gmail::client {

namespace {

// "scheme://authority" of an absolute URL.
std::string_view upload_origin(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

std::optional<std::string_view> header_of(const http::Pairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (core::text::iequals_ascii(n, name)) return std::string_view(v);
    return std::nullopt;
}

// The bytes a 308 answer says the session holds: the end of its
// "Range: bytes=0-LAST", 0 without one; none when unreadable.
std::optional<std::uint64_t> held_by_session(const http::Pairs& headers) {
    const auto range = header_of(headers, "Range");
    if (!range) return std::uint64_t{0};
    std::string_view v = core::text::trim_ascii(*range);
    if (!v.starts_with("bytes=0-")) return std::nullopt;
    v.remove_prefix(8);
    std::uint64_t last = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), last);
    if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
    return last + 1;
}

// A failure a status query may mend: the link broke, or the server failed.
bool upload_may_resume(const GmailError& e) {
    return e.is_offline() || e.kind() == GmailError::Kind::Response ||
           (e.kind() == GmailError::Kind::Http && e.status() >= 500 && e.status() <= 599);
}

// The session is gone (after its week, or forgotten): 404 or 410.
bool upload_session_gone(const GmailError& e) {
    return e.is_not_found() || (e.kind() == GmailError::Kind::Http && e.status() == 410);
}

}  // namespace

bool trusted_session_uri(std::string_view uri, std::string_view upload_base) {
    const std::string_view origin = upload_origin(upload_base);
    if (!origin.empty() && uri.starts_with(origin) && uri.substr(origin.size()).starts_with("/")) return true;
    if (!origin.starts_with("https://") || !origin.ends_with(".googleapis.com")) return false;
    const std::string_view other = upload_origin(uri);
    return other.starts_with("https://") && other.ends_with(".googleapis.com") &&
           other.find_first_of(":@", 8) == std::string_view::npos && uri.substr(other.size()).starts_with("/");
}

[[nodiscard]] Result<Reply> GmailClient::upload_resumable(const ApiRequest& request, std::string_view path,
                                                          std::string_view message,
                                                          const std::string& metadata) const {
    const std::uint64_t total = message.size();
    const std::string total_text = std::to_string(total);
    CallAuth auth;

    // The start carries none of the message: it may be repeated, and its
    // failure means the message never reached Gmail.
    const auto begin = [&]() -> Result<std::string> {
        ApiRequest start = request;
        start.url = upload_url(path);
        start.query = {{"uploadType", "resumable"}};
        start.body = metadata;
        start.content_type = "application/json; charset=UTF-8";
        start.headers = {{"X-Upload-Content-Type", "message/rfc822"}, {"X-Upload-Content-Length", total_text}};
        start.retryable = true;
        auto started = send_with_headers_tracked(start, auth);
        if (!started) return std::unexpected(std::move(started.error()).not_applied());
        const auto location = header_of(started->headers, "Location");
        if (!location || !trusted_session_uri(*location, upload_base_))
            return std::unexpected(GmailError::invalid(std::string(kNoSessionText)).not_applied());
        return std::string(*location);
    };
    // One request to the session: bytes [first, end) of the message, or
    // with `first` == `end` == none, the question how much it holds.
    const auto step = [&](const std::string& session, std::optional<std::uint64_t> first,
                          std::uint64_t end) -> Result<http::Response> {
        ApiRequest put{.method = Method::Put,
                       .url = session,
                       .content_type = std::string("message/rfc822"),
                       .cost = 0,  // the method's units were taken at the start
                       .retryable = false,
                       .family = request.family,
                       .session_step = true};
        if (first) {
            put.body = std::string(message.substr(*first, end - *first));
            put.headers = {{"Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(end - 1) + "/" +
                                                 total_text}};
        } else {
            put.body = std::string();
            put.headers = {{"Content-Range", "bytes */" + total_text}};
        }
        return send_response_tracked(put, auth);
    };
    // The method's reply once the session has the whole message.
    const auto finished = [](http::Response response) -> Result<Reply> {
        Reply reply;
        reply.status = static_cast<std::uint16_t>(response.status());
        reply.headers = response.headers();
        reply.body = QY_TRY(bounded_response(std::move(response), kBodyLimit));
        return reply;
    };

    for (bool restarted = false;; restarted = true) {
        const std::string session = QY_TRY(begin());
        std::uint64_t offset = 0;
        std::uint32_t attempt = 0;  // status queries since the session last took bytes
        // The failure being mended by asking the session; none while chunks go out.
        std::optional<GmailError> failed;
        // Whether a request holding the last byte failed without an answer
        // saying the method did not run: only the session can tell then.
        bool maybe_complete = false;
        bool gone = false;

        for (;;) {
            const bool asking = failed.has_value();
            if (asking && (attempt > kMaxRetryAttempt || !back_off(attempt))) break;
            const std::uint64_t end = std::min(total, offset + kUploadChunkBytes);
            auto answer = asking ? step(session, std::nullopt, 0) : step(session, offset, end);
            if (!answer) {
                GmailError e = std::move(answer.error());
                gone = upload_session_gone(e);
                if (!asking) {
                    maybe_complete = end == total && e.is_outcome_uncertain();
                    failed = std::move(e);
                }
                if (gone || !upload_may_resume(*failed) || (asking && !upload_may_resume(e))) break;
                continue;
            }
            if (answer->status() != 308) {
                // The method ran: its reply, whatever broke before.
                auto reply = finished(std::move(*answer));
                if (reply) return reply;
                // Done at Gmail, its reply lost on the way: the session
                // gives it again.
                maybe_complete = true;
                failed = std::move(reply.error());
                continue;
            }
            const auto held = held_by_session(answer->headers());
            if (!held || *held > total) {
                if (!failed) failed = GmailError::response("resumable upload answered an unreadable Range");
                break;
            }
            if (*held == total) {
                // Every byte, yet no answer of the method's: only the
                // session can tell, when asked again.
                maybe_complete = true;
                failed = GmailError::response("resumable upload holds the whole message without its reply");
                continue;
            }
            maybe_complete = false;  // the session lacks bytes: the method has not run
            const bool progress = *held > offset;
            offset = *held;
            if (progress) {
                attempt = 0;
                failed.reset();
            } else if (!asking) {
                // A chunk the session did not take: asked about after a
                // back-off, as after a break, and so given up in the end.
                failed = GmailError::response("resumable upload took none of a chunk");
            } else {
                failed.reset();
            }
        }

        // Google: a session that is gone is begun again; once in one call.
        if (gone && !maybe_complete && !restarted) continue;
        GmailError e = std::move(*failed);
        if (maybe_complete) return std::unexpected(std::move(e));
        return std::unexpected(std::move(e).not_applied());
    }
}

}  // namespace core::gmail::client
