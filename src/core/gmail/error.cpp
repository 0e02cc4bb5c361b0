// Classification of failed Gmail requests and answers into GmailError.
#include "core/gmail/error.h"
#include "core/gmail/error_internal.h"

#include <algorithm>
#include <array>

#include "core/json.h"
#include "core/sentences.h"
#include "core/text.h"

namespace core::gmail::error {

namespace {

using Json = nlohmann::json;

using core::text::ascii_lower;

// Turns failed sends, unsuccessful HTTP answers, token errors and limiter refusals into one
// GmailError, then renders that error as readable or debug text. An HTTP answer passes through the
// quota checks first, then the search for a guidance text, and falls back to Google's own message
// or the raw body. Both searches draw on the reasons gathered from the error JSON. The kind
// decides which other fields carry meaning, so a constructor or factory has to set the kind and
// its payload together.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool has_reason(const std::vector<std::string>& reasons, std::string_view r) {
    return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

std::string transport_text(const http::HttpError& e) {
    return sentence(e.is_timeout() ? Sentence::GmailTimeout : Sentence::GmailConnectionLost);
}

// Any one of three signals is enough: a listed reason (compared exactly), the status
// RESOURCE_EXHAUSTED, or a phrase in the message (case ignored). The test is needed because Gmail
// uses 403 for exhausted quotas as well as for missing permissions, and only the former should
// become RateLimited.
bool is_quota_error(const Json& err) {
    static constexpr std::array<std::string_view, 6> kQuotaReasons = {
        "quotaExceeded",       "QUOTA_EXCEEDED", "rateLimitExceeded", "dailyLimitExceeded",
        "RATE_LIMIT_EXCEEDED", "userRateLimitExceeded",
    };
    for (const auto& r : collect_reasons(err))
        if (std::find(kQuotaReasons.begin(), kQuotaReasons.end(), r) != kQuotaReasons.end()) return true;
    if (!err.is_object()) return false;
    if (auto it = err.find("status"); it != err.end() && it->is_string() && it->get_ref<const std::string&>() == "RESOURCE_EXHAUSTED")
        return true;
    if (auto it = err.find("message"); it != err.end() && it->is_string()) {
        const std::string lower = ascii_lower(it->get_ref<const std::string&>());
        // "user rate limit exceeded" is covered by "rate limit exceeded".
        if (contains(lower, "quota exceeded") || contains(lower, "rate limit exceeded")) return true;
    }
    return false;
}

// The "error" member of a JSON object body, if any.
const Json* error_member(const Json& body) {
    // The result points into `body`, so the parsed document must outlive every use of it.
    if (!body.is_object()) return nullptr;
    auto it = body.find("error");
    return it == body.end() ? nullptr : &*it;
}

}  // namespace

// The kind starts as Auth and changes only when the token request itself failed on the network. In
// that case auth_ stays empty and auth_error() gives null. text() and debug() dereference auth_
// without a check for Kind::Auth, so that kind must never be left without it.
GmailError::GmailError(auth::AuthError e) : kind_(Kind::Auth) {
    if (const auto* h = e.http_error(); h && (h->is_timeout() || h->is_connect() || h->is_request())) {
        kind_ = Kind::NotDispatched;
        message_ = transport_text(*h);
        return;
    }
    auth_.emplace(std::move(e));
}

GmailError::GmailError(http::HttpError e) : kind_(Kind::Transport), message_(transport_text(e)) {}

GmailError::GmailError(limiter::Refusal r)
    : GmailError(r.kind == limiter::Refusal::Kind::RateLimited ? rate_limited(r.retry_after_secs)
                                                               : not_dispatched(std::move(r.text))) {
    // Set after delegation because the factories don't know who refused. It makes is_unsent() true
    // for a local RateLimited, while a 429 from Gmail with the same kind stays false.
    refused_locally_ = true;
}

GmailError GmailError::from_request_send(http::HttpError e) {
    std::string text = transport_text(e);
    // Only a failed connection proves that nothing was sent. Any other failure becomes Transport,
    // which is_outcome_uncertain() reports as possibly applied, so a timeout after connecting is
    // not mistaken for an unsent request.
    if (e.is_connect()) return not_dispatched(std::move(text));
    return transport(std::move(text));
}

// Only 429 and quota-related 403 answers get a kind of their own. Other statuses, 401 and 404
// included, come out as Http with the status kept, so is_not_found() is false for a 404 built
// here.
GmailError GmailError::from_http(std::uint16_t status, std::string_view body) {
    if (status == 429) return rate_limited();

    auto parsed = core::json::parse(body);
    if (status == 403) {
        if (!parsed) {
            // A body that is not JSON, such as a plain text page, can still reveal a quota
            // refusal, but only through this one phrase.
            if (contains(ascii_lower(body), "quota exceeded")) return rate_limited();
        } else if (const Json* err = error_member(*parsed); err && is_quota_error(*err)) {
            return rate_limited();
        }
    }

    const Json* err = parsed ? error_member(*parsed) : nullptr;
    if (!err) return http(status, std::string(body));

    std::string message;
    if (err->is_object())
        if (auto it = err->find("message"); it != err->end() && it->is_string()) message = it->get<std::string>();
    // Guidance is tried before the empty-message test, since a reason alone can select it. An
    // "error" that is a plain string yields neither message nor reasons, so the raw body is kept.
    if (auto guidance = friendly_google_error(message, collect_reasons(*err))) return http(status, std::move(*guidance));
    if (message.empty()) return http(status, std::string(body));
    return http(status, std::move(message));
}

// The first matching group wins, so a disabled API is reported ahead of a missing scope, and that
// ahead of denied access.
std::optional<std::string> friendly_google_error(std::string_view message, const std::vector<std::string>& reasons) {
    if (has_reason(reasons, "SERVICE_DISABLED") || contains(message, "has not been used in project") ||
        contains(message, "is disabled"))
        return sentence(Sentence::GmailApiDisabled);
    if (has_reason(reasons, "insufficientPermissions") || has_reason(reasons, "ACCESS_TOKEN_SCOPE_INSUFFICIENT") ||
        contains(message, "insufficient authentication scopes") || contains(message, "Insufficient Permission"))
        return sentence(Sentence::GmailMissingScope);
    if (has_reason(reasons, "ACCESS_DENIED") || contains(message, "Access denied") ||
        contains(message, "The caller does not have permission"))
        return sentence(Sentence::GmailAccessDenied);
    return std::nullopt;
}

std::vector<std::string> collect_reasons(const nlohmann::json& error) {
    std::vector<std::string> out;
    if (!error.is_object()) return out;
    if (auto it = error.find("reason"); it != error.end() && it->is_string()) out.push_back(it->get<std::string>());
    // Google's older error form puts reasons under "errors", the newer one under "details", so
    // both are read. Repeated reasons are kept, which does not matter to callers that only search
    // the list.
    for (const char* list : {"errors", "details"}) {
        auto it = error.find(list);
        if (it == error.end() || !it->is_array()) continue;
        for (const auto& el : *it) {
            if (!el.is_object()) continue;
            if (auto r = el.find("reason"); r != el.end() && r->is_string()) out.push_back(r->get<std::string>());
        }
    }
    return out;
}

std::string_view GmailError::name(Kind k) {
    switch (k) {
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::RateLimited: return "RateLimited";
        case Kind::NotFound: return "NotFound";
        case Kind::Http: return "Http";
        case Kind::Transport: return "Transport";
        case Kind::NotDispatched: return "NotDispatched";
        case Kind::Auth: return "Auth";
        case Kind::Response: return "Response";
        case Kind::Invalid: return "Invalid";
    }
    return "Unknown";
}

std::string GmailError::text() const {
    switch (kind_) {
        case Kind::Unauthorized: return "unauthorized";
        case Kind::RateLimited: return sentence(Sentence::GmailRateLimited);
        case Kind::NotFound: return "not found";
        case Kind::Http: return "http " + std::to_string(status_) + ": " + message_;
        case Kind::Transport: return "transport: " + message_;
        case Kind::NotDispatched: return "not dispatched: " + message_;
        case Kind::Auth: return "auth: " + auth_->text();
        case Kind::Response: return "response: " + message_;
        case Kind::Invalid: return message_;
    }
    return {};
}

// Examples: RateLimited(Some(30)), RateLimited(None), Http(500, "text"). Unauthorized and NotFound
// have no payload and print the bare name.
std::string GmailError::debug() const {
    std::string out(name(kind_));
    switch (kind_) {
        case Kind::RateLimited:
            out += retry_after_ ? "(Some(" + std::to_string(*retry_after_) + "))" : "(None)";
            break;
        case Kind::Http: out += "(" + std::to_string(status_) + ", \"" + message_ + "\")"; break;
        case Kind::Transport:
        case Kind::NotDispatched:
        case Kind::Response:
        case Kind::Invalid: out += "(\"" + message_ + "\")"; break;
        case Kind::Auth: out += "(" + auth_->debug() + ")"; break;
        default: break;
    }
    return out;
}

}  // namespace core::gmail::error
