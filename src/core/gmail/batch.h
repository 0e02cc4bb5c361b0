// Gmail's batch endpoint: up to 50 GET requests packed into one
// multipart/mixed POST, and the multipart/mixed reply taken apart again
// into one answered part per request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gmail/error.h"

namespace core::gmail::batch {

using error::GmailError;
template <class T>
using Result = std::expected<T, GmailError>;

inline constexpr std::size_t kMaxParts = 50;
inline constexpr std::string_view kLabelPathPrefix = "/gmail/v1/users/me/labels/";

inline constexpr std::string_view kMissingBoundaryText = "batch response missing boundary: ";
inline constexpr std::string_view kMissingStatusText = "batch part missing HTTP status";
inline constexpr std::string_view kBadStatusText = "bad status line: ";
inline constexpr std::string_view kTooManyPartsText = "batch holds more than 50 parts";
inline constexpr std::string_view kControlCharText = "batch part contains a control character";

// One embedded GET: its content id and its path from the host's root.
struct RequestPart {
    std::string content_id;
    std::string path;
};

struct EncodedBatch {
    std::string boundary;
    std::string body;
};

// One answered part of a batch reply.
struct BatchPart {
    std::string content_id;  // empty when the part carries none
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;
    std::string body;  // surrounding white space removed
    bool operator==(const BatchPart&) const = default;
};

}  // namespace core::gmail::batch
