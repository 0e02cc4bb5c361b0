// Outgoing message composition: a message with its attachments to an
// RFC 5322 message (GMime, CRLF line ends), encoded as unpadded Base64url
// for the raw field of a Gmail draft or send request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/mime/address.h"

namespace core::mime::build {

using core::mime::address::Participant;

inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;
inline constexpr std::string_view kMessageIdDomain = "quillory.invalid";

// One attachment of an outgoing message; its size is data.size().
struct OutgoingAttachment {
    std::string filename;
    std::string mime_type;
    std::vector<std::uint8_t> data;
    bool operator==(const OutgoingAttachment&) const = default;
};

struct OutgoingMail {
    Participant from;
    std::vector<Participant> to, cc, bcc;
    std::string subject;
    std::string html;
    std::vector<OutgoingAttachment> attachments;
    std::optional<std::string> message_id;   // without angle brackets
    std::optional<std::string> in_reply_to;  // raw; ids are taken from it
    std::optional<std::string> references;   // raw; ids are taken from it
    // The Date header's instant (Unix ms), written in UTC; none writes no
    // Date (a draft's copy at Gmail). Every send carries the time it was sent.
    std::optional<std::int64_t> date_ms;
};

struct BuildError {
    struct NoRecipients {
        bool operator==(const NoRecipients&) const = default;
    };
    struct TooLarge {
        bool operator==(const TooLarge&) const = default;
    };
    // The builder's error text; also a header value that would break the
    // message (a line break or NUL, a malformed Message-ID).
    struct Mime {
        std::string message;
        bool operator==(const Mime&) const = default;
    };

    std::variant<NoRecipients, TooLarge, Mime> value;

    BuildError(NoRecipients v) : value(v) {}
    BuildError(TooLarge v) : value(v) {}
    BuildError(Mime v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // The sentence of NoRecipients or TooLarge, or "mime: {message}".
    std::string text() const;
    bool operator==(const BuildError&) const = default;
};

// "quillory-" + two FNV-1a 64 hashes of the local id + "@quillory.invalid".
std::string message_id_for(std::string_view local_id);

// The whole message as unpadded Base64url, with spare capacity of
// kRawRoomAround bytes.
inline constexpr std::size_t kRawRoomAround = 4096;
[[nodiscard]] std::expected<std::string, BuildError> build_draft_raw(const OutgoingMail& mail);

// The valid message ids (no brackets) of a References or In-Reply-To value,
// in order, without duplicates.
std::vector<std::string> message_ids(std::string_view raw);
// (display name, address); the address stands in for an empty name.
std::vector<std::pair<std::string, std::string>> addresses(const std::vector<Participant>& list);

// RFC 4648 URL-safe alphabet, no padding.
std::string base64url(std::string_view bytes);

}  // namespace core::mime::build
