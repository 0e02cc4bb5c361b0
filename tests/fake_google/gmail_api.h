// The Gmail API v1 as Google's discovery document describes it (revision
// 20240520), for the methods the fake serves: each method's HTTP method and
// path, its query parameters with their types, enums and ranges, its request
// schema and its upload route. `check` holds one request against the method
// it names; it is the one place where the fake decides whether a request is
// well formed. What needs the mailbox (label ids, page tokens) is decided
// where the mailbox is, with the same Refusal.
// Error texts follow Google's wording where it is known; callers rely on the
// status, the reason and the shape, not on the words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test::fake_google::gmail_api {

inline constexpr std::string_view kRevision = "20240520";
inline constexpr std::string_view kApiPrefix = "/gmail/v1/users/me/";
inline constexpr std::string_view kUploadPrefix = "/upload/gmail/v1/users/me/";
// mediaUpload.maxSize of messages.send, drafts.create and drafts.update.
inline constexpr std::uint64_t kUploadMaxBytes = 36'700'160;
// Google refuses JSON request bodies far below the upload limit; the fake's
// default (configurable per FakeGmail).
inline constexpr std::size_t kDefaultJsonBodyLimit = 5 * 1024 * 1024;
// ModifyThreadRequest: "up to 100 labels with each update", each list.
inline constexpr std::size_t kMaxLabelsPerChange = 100;
// maxResults of the list methods: uint32, at most 500 (and at least 1).
inline constexpr std::uint64_t kMaxPageSize = 500;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Google's error body: {"error":{"code","message","errors":[{"message",
// "domain","reason"}],"status"}}.
nlohmann::json error_body(int code, std::string_view message, std::string_view reason, std::string_view status);

// A request the real service would refuse, with Google's answer.
struct Refusal {
    int code = 400;
    std::string message;
    std::string reason = "invalidArgument";
    std::string status = "INVALID_ARGUMENT";

    nlohmann::json body() const { return error_body(code, message, reason, status); }
};
Refusal invalid_argument(std::string message);  // 400
Refusal not_found();                            // 404
Refusal invalid_id();                           // 400 "Invalid id value"
Refusal invalid_thread_id();                    // 400, a threadId the mailbox does not hold

// Ids as Gmail issues them: message and thread ids are hex numbers, draft
// ids "r" and a decimal one (a sign allowed).
bool is_message_id(std::string_view id);
bool is_draft_id(std::string_view id);

// What Gmail refuses in a message it is to send: no header block, no
// recipient in To, Cc or Bcc ("Recipient address required"), and a
// recipient header with an entry that is no address ("Invalid To header").
std::optional<Refusal> check_sendable(std::string_view rfc822);

// The granule of a resumable upload: every chunk but the last is a multiple
// of it, and what a broken chunk leaves behind is kept in whole granules.
inline constexpr std::uint64_t kUploadGranule = 256 * 1024;

// A request as it arrived.
struct Request {
    std::string method;                 // GET, POST, PUT, PATCH, DELETE
    bool upload = false;                // under "/upload/gmail/v1/users/me/"
    std::vector<std::string> segments;  // decoded path segments after "users/me/"
    QueryPairs query;                   // decoded, in order
    std::string content_type;
    std::string_view body;
    // The start of a resumable upload names the media to come.
    std::optional<std::string> upload_content_type{};    // X-Upload-Content-Type
    std::optional<std::string> upload_content_length{};  // X-Upload-Content-Length
};

// A request that holds: what the mailbox acts on.
struct Call {
    std::string operation;         // "threads.get", "messages.send", ...
    std::vector<std::string> ids;  // the path's ids, in path order
    // The request resource with Google's camelCase member names (the
    // JSON body, or an upload's metadata part); an empty object when the
    // method takes none.
    nlohmann::json resource = nlohmann::json::object();
    std::optional<std::string> media;  // an uploaded message's bytes
    // The start of a resumable upload (uploadType=resumable): the method
    // runs once its media has arrived (complete_upload).
    bool resumable = false;
    std::optional<std::uint64_t> upload_length;  // as announced, when it was
};

// The operation the method and path name ("profile", "labels.get", ...), or
// empty when the fake serves no such method.
std::string operation_of(const Request& request);

// Holds the request against its method: 404 for a path or HTTP method the
// API does not have; 400 for unknown, repeated or mistyped parameters,
// values outside an enum or range, a malformed or mistyped body, a path id
// Gmail could never have issued ("Invalid id value"), an empty message, a
// send Gmail would not deliver (check_sendable) and the label-change rules
// that need no mailbox; 413 for a JSON body above
// `json_body_limit` or an upload above kUploadMaxBytes.
std::expected<Call, Refusal> check(const Request& request, std::size_t json_body_limit);

// The call a resumable upload began, with its media arrived: the checks of
// check() that need the message (present, sendable, within the limit).
std::expected<Call, Refusal> complete_upload(Call started, std::string media);

// Query values of a checked call (types already proven).
std::optional<std::string> first(const QueryPairs& query, std::string_view name);
std::vector<std::string> all(const QueryPairs& query, std::string_view name);

// Standard or URL-safe Base64, padding optional: how Google reads a bytes
// field.
std::optional<std::string> decode_bytes(std::string_view text);

}  // namespace test::fake_google::gmail_api
