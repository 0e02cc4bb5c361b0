// The error of every Gmail call, and the ways an outside failure becomes
// one: a failed send, an unsuccessful answer with its body, an
// authentication error, a broken body read and an unreadable 2xx reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/auth/error.h"
#include "core/http/error.h"
#include "core/limiter/refusal.h"

namespace core::gmail::error {

class GmailError {
public:
    enum class Kind {
        Unauthorized,
        RateLimited,
        NotFound,
        Http,
        Transport,
        NotDispatched,
        Auth,
        Response,
        Invalid,
    };

    static GmailError unauthorized() { return GmailError(Kind::Unauthorized, {}); }
    static GmailError rate_limited(std::optional<std::uint64_t> retry_after = std::nullopt) {
        GmailError e(Kind::RateLimited, {});
        e.retry_after_ = retry_after;
        return e;
    }
    static GmailError not_found() { return GmailError(Kind::NotFound, {}); }
    static GmailError http(std::uint16_t status, std::string message) {
        GmailError e(Kind::Http, std::move(message));
        e.status_ = status;
        return e;
    }
    static GmailError transport(std::string text) { return GmailError(Kind::Transport, std::move(text)); }
    static GmailError not_dispatched(std::string text) { return GmailError(Kind::NotDispatched, std::move(text)); }
    static GmailError response(std::string text) { return GmailError(Kind::Response, std::move(text)); }
    static GmailError invalid(std::string text) { return GmailError(Kind::Invalid, std::move(text)); }

    // A failed send of a request: NotDispatched when no connection was
    // made, else Transport. The client's own description is dropped.
    static GmailError from_request_send(http::HttpError e);
    // An unsuccessful answer: RateLimited (never with a retry-after; the
    // pipeline adds it from the header) or Http.
    static GmailError from_http(std::uint16_t status, std::string_view body);
    // A 2xx answer whose body does not decode as the expected record. The
    // request reached Gmail and may have taken effect, so this is Response
    // (uncertain), never Invalid.
    static GmailError undecodable_reply(std::string reader_message) { return response(std::move(reader_message)); }

    // Token refresh failed on the network -> NotDispatched; else Auth.
    GmailError(auth::AuthError e);
    // A failure of the HTTP client while a body is read -> Transport.
    GmailError(http::HttpError e);
    // The limiter's refusal: RateLimited with its remaining seconds, or
    // NotDispatched with its text.
    GmailError(limiter::Refusal r);

    Kind kind() const { return kind_; }
    // RateLimited's seconds.
    std::optional<std::uint64_t> retry_after() const { return retry_after_; }
    // Http's status; 0 for the other variants.
    std::uint16_t status() const { return status_; }
    // The text payload of Http, Transport, NotDispatched, Response, Invalid.
    const std::string& message() const { return message_; }
    const auth::AuthError* auth_error() const { return auth_ ? &*auth_ : nullptr; }

    // What synchronisation, the outbox and the commands tell apart.
    bool is_unauthorized_for_testing() const { return kind_ == Kind::Unauthorized; }
    bool is_rate_limited() const { return kind_ == Kind::RateLimited; }
    bool is_not_found() const { return kind_ == Kind::NotFound; }
    bool is_not_dispatched() const { return kind_ == Kind::NotDispatched; }
    // Transport or NotDispatched: the machine looks offline.
    bool is_offline() const { return kind_ == Kind::Transport || kind_ == Kind::NotDispatched; }
    // Nothing of the request reached Gmail: NotDispatched (no connection,
    // nothing written, cancelled before sending), or the limiter's own
    // cool-down refusing it. Whatever sends a request in another way (an
    // upload in parts) reports a failure before its first byte left as
    // NotDispatched, so it reads the same here.
    bool is_unsent() const { return kind_ == Kind::NotDispatched || refused_locally_; }
    // The request may have been applied by Gmail although it failed: an
    // unreadable reply, a broken transfer, or a 5xx answer; never one
    // marked not applied.
    bool is_outcome_uncertain() const {
        if (not_applied_) return false;
        return kind_ == Kind::Response || kind_ == Kind::Transport ||
               (kind_ == Kind::Http && status_ >= 500 && status_ <= 599);
    }
    // Marks a failure that certainly took no effect at Gmail, whatever its
    // kind: a resumable upload whose session holds less than the whole
    // message, or whose start never carried it.
    GmailError not_applied() && {
        not_applied_ = true;
        return std::move(*this);
    }
    bool is_not_applied_for_testing() const { return not_applied_; }

    std::string text() const;
    std::string debug() const;
    static std::string_view name(Kind k);

private:
    GmailError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}

    Kind kind_;
    std::optional<std::uint64_t> retry_after_;
    bool refused_locally_ = false;  // the limiter's refusal
    std::uint16_t status_ = 0;
    std::string message_;
    std::optional<auth::AuthError> auth_;
    bool not_applied_ = false;
};

// The "reason" of the error value, then those of its "errors" and its
// "details" elements, in that order; values of other types are skipped.
std::vector<std::string> collect_reasons(const nlohmann::json& error);

}  // namespace core::gmail::error
