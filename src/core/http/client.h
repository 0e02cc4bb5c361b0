// The application's one HTTP client over libcurl, shared by every account
// session and Gmail client. A request returns as soon as the status and
// headers are in; the body is then pulled chunk by chunk. Redirects are
// never followed, and plain http is refused except to loopback hosts.
// Thread-safety: Client is safe for concurrent use; a Response belongs to
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/error.h"

namespace core::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Header {
    std::string name;
    std::string value;
    // A sensitive value (a bearer token) is never shown in a log line or
    // a debug form.
    bool sensitive = false;
};

struct Request {
    std::string method = "GET";  // GET, POST, PUT, PATCH or DELETE
    std::string url;
    Pairs query{};  // appended form-urlencoded, in order
    std::vector<Header> headers{};
    std::optional<std::string> body{};
    // A new connection, never a pooled one: libcurl then cannot resend the
    // request by itself when a reused connection turns out dead. For
    // requests that must reach the server at most once.
    bool fresh_connection = false;
    // The answer is read as a stream of unknown length (a download): like a
    // request with a large body, it is bounded by the stall time-out only
    // from the start, never by a whole-transfer limit.
    bool streamed = false;
    // A stop request aborts the transfer, also while it waits for the
    // answer or reads the body: it then fails as never connected (nothing
    // was sent) or as failed while sending or receiving.
    std::stop_token stop{};

    // Method, URL and headers with sensitive values masked.
    std::string debug() const;
};

// A transfer that is not small may take as long as its link needs: it fails
// only when no byte has moved for `stall_timeout`. Not small: a request body
// longer than this, a streamed answer, or an answer that declares more than
// this or has delivered more. A small transfer has `timeout` in total, until
// its answer proves large.
inline constexpr std::size_t kLargeBodyBytes = 64 * 1024;

struct ClientOptions {
    std::string user_agent = "quillory/0.1";
    std::chrono::milliseconds timeout{20'000};          // a small transfer in total, answer included
    std::chrono::milliseconds connect_timeout{10'000};  // establishing the connection
    std::chrono::milliseconds stall_timeout{30'000};    // no byte moved (any transfer that is not small)
};

struct Transfer;

// An answer whose status and headers have arrived. Dropping it abandons
// whatever of the body is unread.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // Every header in arrival order, names as sent.
    const Pairs& headers() const;
    // First header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
    // The declared Content-Length; none when absent or when the body is
    // decompressed (the declared length then counts other bytes).
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the body; none at its end.
    [[nodiscard]] std::expected<std::optional<std::string>, HttpError> chunk();
    // The rest of the body; fails when it would exceed `limit` bytes.
    [[nodiscard]] std::expected<std::string, HttpError> read_all(std::size_t limit);

private:
    friend class Client;
    explicit Response(std::unique_ptr<Transfer> t);
    std::unique_ptr<Transfer> t_;
};

class Client {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<Client>, HttpError> create(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the answer's status and headers.
    [[nodiscard]] std::expected<Response, HttpError> send(Request request);

    const ClientOptions& options() const;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded: space as "+", letters, digits and
// "*-._" kept, every other byte %XX.
std::string form_encode(std::string_view text);
std::string form_body(const Pairs& pairs);
// Hosts that may be reached over plain http: 127.0.0.0/8, ::1, localhost.
bool is_loopback_host(std::string_view host);

}  // namespace core::http
