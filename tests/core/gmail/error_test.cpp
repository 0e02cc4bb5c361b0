/*
 * Checks how a failure met while talking to Gmail becomes a GmailError, and what that error then
 * tells its caller. The failure enters by one of three ways: an HTTP answer with status and body,
 * a failed HTTP exchange, or a failed token refresh; the two helpers that read Google's error JSON
 * are also tested directly. Most tests run a table of cases through one conversion and compare
 * kind, text and flags. Nothing here touches a network or a clock, and the tests share no state,
 * so they may run in any order.
 */
#include <gtest/gtest.h>

#include "commands/sentences.h"
#include "core/gmail/error.h"
#include "core/gmail/error_internal.h"
#include "core/json.h"

namespace core::gmail::error {
namespace {

using namespace commands::sentences::gmail;

using Kind = GmailError::Kind;

// The expected kind decides which fields are compared: for RateLimited only the kind and the
// absence of a retry time, for the others also the status and the message.
struct HttpCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    Kind kind;
    std::string message;  // Http's message; ignored for RateLimited
};

// A 429 is decided by its status alone. A 403 becomes RateLimited through a reason, the
// RESOURCE_EXHAUSTED status or a quota phrase, while the same signs under 400 or 500 stay Http. An
// Http message is the guidance text if one matches, else error.message, else the whole body.
TEST(GmailErrorFromHttp, ClassifiesAnswers) {
    // The mixed case matters: a plain-text body is searched for quota wording regardless of case,
    // whereas reasons must match exactly, as the userratelimitexceeded row shows by staying Http.
    const std::string quota_plain = "Daily Limit: QUOTA Exceeded for project";
    // These bodies offer no usable message, so each serves twice in the table, as input and as the
    // expected message: the body must come back unchanged.
    const std::string no_error_member = R"({"status":"bad"})";
    const std::string empty_message = R"({"error":{"code":400,"message":""}})";
    const std::string non_string_message = R"({"error":{"code":400,"message":7}})";
    // Rows that carry two signs fix the order of the tests. In "first test wins" the reason speaks
    // of permissions and the message of a disabled API, and the API text must be chosen.
    const HttpCase cases[] = {
        {"429 ignores body", 429, "anything", Kind::RateLimited, ""},
        {"429 with JSON", 429, R"({"error":{"message":"boom"}})", Kind::RateLimited, ""},
        {"403 plain text quota in any case", 403, quota_plain, Kind::RateLimited, ""},
        {"500 plain text quota is Http with body", 500, quota_plain, Kind::Http, quota_plain},
        {"403 plain text other", 403, "forbidden", Kind::Http, "forbidden"},
        {"403 reason quotaExceeded", 403, R"({"error":{"errors":[{"reason":"quotaExceeded"}],"message":"x"}})",
         Kind::RateLimited, ""},
        {"403 reason QUOTA_EXCEEDED in details", 403, R"({"error":{"details":[{"reason":"QUOTA_EXCEEDED"}]}})",
         Kind::RateLimited, ""},
        {"403 reason rateLimitExceeded", 403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})",
         Kind::RateLimited, ""},
        {"403 reason dailyLimitExceeded", 403, R"({"error":{"errors":[{"reason":"dailyLimitExceeded"}]}})",
         Kind::RateLimited, ""},
        {"403 reason RATE_LIMIT_EXCEEDED own", 403, R"({"error":{"reason":"RATE_LIMIT_EXCEEDED"}})",
         Kind::RateLimited, ""},
        {"403 reason userRateLimitExceeded", 403,
         R"({"error":{"errors":[{"domain":"usageLimits"},{"reason":"userRateLimitExceeded"}],"message":"m"}})",
         Kind::RateLimited, ""},
        {"403 reason in lower case falls through", 403,
         R"({"error":{"errors":[{"reason":"userratelimitexceeded"}],"message":"Nope"}})", Kind::Http, "Nope"},
        {"403 status RESOURCE_EXHAUSTED", 403, R"({"error":{"status":"RESOURCE_EXHAUSTED","message":"m"}})",
         Kind::RateLimited, ""},
        {"400 status RESOURCE_EXHAUSTED", 400, R"({"error":{"status":"RESOURCE_EXHAUSTED","message":"m"}})",
         Kind::Http, "m"},
        {"403 message User Rate Limit Exceeded", 403, R"({"error":{"message":"User Rate Limit Exceeded"}})",
         Kind::RateLimited, ""},
        {"403 message Quota exceeded for", 403, R"({"error":{"message":"Quota exceeded for quota metric"}})",
         Kind::RateLimited, ""},
        {"400 message with quota phrase stays Http", 400, R"({"error":{"message":"Quota exceeded"}})", Kind::Http,
         "Quota exceeded"},
        {"403 SERVICE_DISABLED in details", 403,
         R"({"error":{"message":"Gmail API has been used before","details":[{"@type":"t","reason":"SERVICE_DISABLED"}]}})",
         Kind::Http, std::string(kApiDisabledText)},
        {"400 insufficient authentication scopes", 400,
         R"({"error":{"message":"Request had insufficient authentication scopes."}})", Kind::Http,
         std::string(kMissingScopeText)},
        {"lower-case insufficient permission does not match", 403,
         R"({"error":{"message":"insufficient Permission here"}})", Kind::Http, "insufficient Permission here"},
        {"first test wins", 403,
         R"({"error":{"errors":[{"reason":"insufficientPermissions"}],"message":"Gmail API is disabled"}})",
         Kind::Http, std::string(kApiDisabledText)},
        {"access denied reason", 403, R"({"error":{"reason":"ACCESS_DENIED"}})", Kind::Http,
         std::string(kAccessDeniedText)},
        {"caller lacks permission", 403, R"({"error":{"message":"The caller does not have permission"}})",
         Kind::Http, std::string(kAccessDeniedText)},
        {"empty message gives whole body", 400, empty_message, Kind::Http, empty_message},
        {"non-string message gives whole body", 400, non_string_message, Kind::Http, non_string_message},
        {"JSON without error member", 403, no_error_member, Kind::Http, no_error_member},
        {"JSON array body", 500, "[1,2]", Kind::Http, "[1,2]"},
        {"503 message", 503, R"({"error":{"message":"backend"}})", Kind::Http, "backend"},
        {"empty body", 502, "", Kind::Http, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GmailError e = GmailError::from_http(c.status, c.body);
        // A wrong kind ends the whole test, not just this case, because the comparisons below are
        // chosen by the expected kind and would only mislead.
        ASSERT_EQ(e.kind(), c.kind) << e.debug();
        if (c.kind == Kind::RateLimited) {
            // from_http is given no headers, so it cannot know a Retry-After value; the time stays
            // empty rather than becoming 0.
            EXPECT_FALSE(e.retry_after().has_value());
        } else {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// The argument is the inner error object, not the envelope around it. Entries without a string
// reason are skipped without ending the search: the bare domain, the number 5 and the string
// "junk" drop out, leaving a, b, c in that order.
TEST(GmailErrorReasons, CollectsOwnThenErrorsThenDetails) {
    auto err = core::json::parse(
        R"({"reason":"a","errors":[{"reason":"b"},{"domain":"x"},{"reason":5}],"details":[{"reason":"c"},"junk"]})");
    ASSERT_TRUE(err);
    EXPECT_EQ(collect_reasons(*err), (std::vector<std::string>{"a", "b", "c"}));

    // Members of the wrong type count as absent. The reason "x" is a valid string, but it sits in
    // an object where an array is expected, so it is not collected.
    auto odd = core::json::parse(R"({"reason":1,"errors":{"reason":"x"},"details":"no"})");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(collect_reasons(*odd).empty());
    // A value that is not an object must give an empty list; looking up a member by key on a JSON
    // string could otherwise throw.
    EXPECT_TRUE(collect_reasons(nlohmann::json("text")).empty());
}

// Message and reasons are each enough on their own to select a guidance text, so either may be
// empty. When neither matches, the result is nullopt, not an empty string.
TEST(GmailErrorFriendly, NoGuidanceForPlainErrors) {
    EXPECT_EQ(friendly_google_error("Invalid label", {"invalidArgument"}), std::nullopt);
    EXPECT_EQ(friendly_google_error("Access denied.", {}), std::string(kAccessDeniedText));
    EXPECT_EQ(friendly_google_error("", {"ACCESS_TOKEN_SCOPE_INSUFFICIENT"}), std::string(kMissingScopeText));
    EXPECT_EQ(friendly_google_error("Project 1 has not been used in project 1", {}), std::string(kApiDisabledText));
}

// size() counts bytes, not characters. The other tests compare with the constants themselves and
// would follow a changed wording; these numbers make an edit that alters the length show up.
TEST(GmailErrorTexts, FixedLengthsAndLink) {
    EXPECT_EQ(kTimeoutText.size(), 120u);
    EXPECT_EQ(kConnectionLostText.size(), 105u);
    const auto nl = kApiDisabledText.find('\n');
    // Without this stop a missing newline would go on unnoticed to substr: npos + 1 wraps to 0 and
    // would yield the whole text.
    ASSERT_NE(nl, std::string_view::npos);
    EXPECT_EQ(nl, 197u);
    // The link must be everything after the first newline, so not even a trailing full stop or
    // line break may follow it.
    EXPECT_EQ(kApiDisabledText.substr(nl + 1), "https://console.cloud.google.com/apis/library/gmail.googleapis.com");
    EXPECT_EQ(kMissingScopeText.size(), 300u);
    EXPECT_EQ(kAccessDeniedText.size(), 295u);
}

// The same HttpError is converted in two ways. While sending, a failure to connect proves that the
// request never left, hence NotDispatched; while reading a body the request is already out, so
// even a connect error becomes Transport.
TEST(GmailErrorTransport, RequestSendAndBodyReadFailures) {
    struct Case {
        const char* name;
        http::HttpError err;
        Kind send_kind;
        std::string_view text;
    };
    // The text depends only on whether the failure was a time-out; details such as "refused" or
    // "weird" do not reach the message. The second argument of timed_out marks a time-out while
    // connecting, which changes the kind but not the text.
    const Case cases[] = {
        {"connect failure", http::HttpError::connect_failed("refused"), Kind::NotDispatched, kConnectionLostText},
        {"connect time-out", http::HttpError::timed_out("t", true), Kind::NotDispatched, kTimeoutText},
        {"time-out after connecting", http::HttpError::timed_out("t"), Kind::Transport, kTimeoutText},
        {"send failure", http::HttpError::send_failed("reset"), Kind::Transport, kConnectionLostText},
        {"other failure", http::HttpError::other("weird"), Kind::Transport, kConnectionLostText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GmailError sent = GmailError::from_request_send(c.err);
        EXPECT_EQ(sent.kind(), c.send_kind);
        EXPECT_EQ(sent.message(), c.text);
        // This form needs the implicit conversion from HttpError, the one for body reads; an
        // explicit constructor would not compile here.
        const GmailError read = c.err;
        EXPECT_EQ(read.kind(), Kind::Transport);
        EXPECT_EQ(read.message(), c.text);
    }
}

// The failure here belongs to the token refresh, so the Gmail request itself was not sent. A send
// failure is therefore NotDispatched, though the same error on the Gmail request is Transport.
// Failures other than time-out, connect and send remain Auth.
TEST(GmailErrorFromAuth, NetworkRefreshFailuresAreNotDispatched) {
    struct Case {
        const char* name;
        auth::AuthError err;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"http time-out", http::HttpError::timed_out("slow"), Kind::NotDispatched,
         "not dispatched: " + std::string(kTimeoutText)},
        {"http connect", http::HttpError::connect_failed("down"), Kind::NotDispatched,
         "not dispatched: " + std::string(kConnectionLostText)},
        {"http send", http::HttpError::send_failed("reset"), Kind::NotDispatched,
         "not dispatched: " + std::string(kConnectionLostText)},
        {"http other", http::HttpError::other("tls"), Kind::Auth, "auth: http: tls"},
        {"cancelled", auth::AuthError::cancelled(), Kind::Auth, "auth: ログインをキャンセルしました"},
        {"oauth", auth::AuthError::oauth("invalid_grant"), Kind::Auth, "auth: oauth: invalid_grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GmailError e = c.err;
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.text(), c.text);
        // The pointer is null for the network failures, although they too began as an AuthError,
        // so callers must check it before use.
        EXPECT_EQ(e.auth_error() != nullptr, c.kind == Kind::Auth);
    }
}

// Most kinds put a prefix before their detail, but invalid shows its message bare, and the
// rate-limit text is fixed: the 30 seconds do not appear in it. An auth error keeps its own text
// behind the prefix.
TEST(GmailErrorDisplay, TextsOfEveryVariant) {
    struct Case {
        GmailError err;
        std::string text;
    };
    const Case cases[] = {
        {GmailError::unauthorized(), "unauthorized"},
        {GmailError::rate_limited(30), std::string(kRateLimitedText)},
        {GmailError::not_found(), "not found"},
        {GmailError::http(503, "backend"), "http 503: backend"},
        {GmailError::transport("x"), "transport: x"},
        {GmailError::not_dispatched("quota state unavailable"), "not dispatched: quota state unavailable"},
        {auth::AuthError::csrf(), "auth: csrf state mismatch"},
        {GmailError::response("bad json"), "response: bad json"},
        {GmailError::invalid("Gmail returned an empty label snapshot"), "Gmail returned an empty label snapshot"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
}

// Uncertain means that Gmail may have carried out the request although no usable answer came back.
// The two flags are independent: transport sets both, not_dispatched only offline, and a 5xx only
// uncertain. The rows 499, 500, 599 and 600 pin both ends of that range.
TEST(GmailErrorClassify, UncertainOutcomes) {
    struct Case {
        GmailError err;
        bool uncertain;
        bool offline;
    };
    const Case cases[] = {
        {GmailError::undecodable_reply("expected object"), true, false},
        {GmailError::transport("t"), true, true},
        {GmailError::http(500, "x"), true, false},
        {GmailError::http(599, "x"), true, false},
        {GmailError::http(499, "x"), false, false},
        {GmailError::http(600, "x"), false, false},
        {GmailError::not_dispatched("n"), false, true},
        {GmailError::invalid("i"), false, false},
        {GmailError::rate_limited(), false, false},
        {GmailError::unauthorized(), false, false},
        {GmailError::not_found(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.debug());
        EXPECT_EQ(c.err.is_outcome_uncertain(), c.uncertain);
        EXPECT_EQ(c.err.is_offline(), c.offline);
    }
    // An undecodable reply has the kind Response and is uncertain, unlike Invalid, which is not;
    // swapping one for the other would change what a caller concludes about a send.
    const GmailError reply = GmailError::undecodable_reply("expected object");
    EXPECT_EQ(reply.kind(), Kind::Response);
    EXPECT_TRUE(GmailError::rate_limited(5).is_rate_limited());
    EXPECT_EQ(GmailError::rate_limited(5).retry_after(), 5u);
    EXPECT_TRUE(GmailError::unauthorized().is_unauthorized_for_testing());
    EXPECT_TRUE(GmailError::not_found().is_not_found());
    EXPECT_TRUE(GmailError::not_dispatched("n").is_not_dispatched());
}

}  // namespace
}  // namespace core::gmail::error
