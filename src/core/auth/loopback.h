// The receiver of the sign-in redirect: a small HTTP/1.1 listener on
// 127.0.0.1 at a port the system picks, serving its connections side by side
// (an idle one never holds up another) until a request on "/callback"
// decides the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/error.h"
#include "core/clock.h"

namespace core::auth::loopback {

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The bytes sent on the wire, with Content-Length and Connection: close.
    std::string serialize() const;
};

// The query pairs of a request target, form-decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

class LoopbackServer {
public:
    [[nodiscard]] static std::expected<LoopbackServer, AuthError> bind(const Clock& clock = system_clock());

    LoopbackServer(LoopbackServer&& o) noexcept;
    LoopbackServer& operator=(LoopbackServer&& o) noexcept;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    // "http://127.0.0.1:<port>/callback".
    const std::string& redirect_uri() const { return redirect_uri_; }
    std::uint16_t port() const { return port_; }

    // Serves requests until one decides the outcome or the time-out passes.
    [[nodiscard]] std::expected<std::string, AuthError> wait_for_code(std::string_view expected_state,
                                                        std::chrono::milliseconds timeout);

private:
    LoopbackServer(int fd, std::uint16_t port, const Clock& clock);

    std::string redirect_uri_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    const Clock* clock_;
};

}  // namespace core::auth::loopback
