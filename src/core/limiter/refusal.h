// The limiter's answer when a request may not be sent now.
#pragma once

#include <cstdint>
#include <string>

namespace core::limiter {

// Why a request may not go out now. The Gmail client turns it into its
// error (RateLimited or NotDispatched); the limiter sits below the client
// and the account session, so it has a small error of its own.
struct Refusal {
    enum class Kind { RateLimited, NotDispatched };
    Kind kind = Kind::RateLimited;
    std::uint64_t retry_after_secs = 0;  // RateLimited: remaining cool-down, rounded up
    std::string text;                    // NotDispatched: why

    static Refusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs, {}}; }
    static Refusal not_dispatched(std::string why) { return {Kind::NotDispatched, 0, std::move(why)}; }
    bool operator==(const Refusal&) const = default;
};

}  // namespace core::limiter
