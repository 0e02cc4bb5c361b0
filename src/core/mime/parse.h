// Received-message parsing: Gmail API message records and raw RFC 822 mail to
// the addresses, subject, reference headers, bodies and attachments the thread
// view shows. Pure functions: no I/O, no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/types.h"
#include "core/mime/address.h"

namespace core::mime::parse {

using core::mime::address::Participant;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kTextBodyLimit = 2'097'152;           // text and HTML bodies
// The undecoded bytes of a text body: the limit counts the decoded text, and
// no charset takes more than four bytes for one byte of UTF-8 (UTF-32 does).
inline constexpr std::uint64_t kTextBytesLimit = 4 * kTextBodyLimit;
inline constexpr std::uint64_t kInlineAttachmentLimit = 8'388'608;   // inline parts' data
inline constexpr std::uint64_t kAttachmentLimit = 26'214'400;        // other parts, attached messages

// Subjects and display names are kept to this many bytes of UTF-8, cut at a
// character and marked with "…": values of megabytes are sent nowhere whole.
inline constexpr std::size_t kMaxSubjectBytes = 16'384;
inline constexpr std::size_t kMaxDisplayNameBytes = 8'192;

struct ParsedAttachment {
    std::string key;                        // attachmentId, else partId, else filename
    std::string filename;
    std::string mime_type;                  // normalised
    std::optional<std::string> content_id;  // normalised
    std::optional<Bytes> data;              // only when inline in the record and within the limit
    std::uint64_t size = 0;                 // declared size, 0 when absent
    bool is_inline = false;
    bool operator==(const ParsedAttachment&) const = default;
};

struct ParsedMessage {
    Participant from;
    std::vector<Participant> to, cc, bcc, reply_to;
    std::string subject;
    std::optional<std::string> date, message_id, references, in_reply_to;
    std::vector<ParsedAttachment> attachments;
    std::optional<std::string> text;
    std::optional<std::string> html;
    bool body_unavailable = false;
    bool operator==(const ParsedMessage&) const = default;
};

// Accumulator of one part walk; each body slot is filled at most once. The
// bodies of attached messages are kept apart: they stand in only for a kind
// of body the message itself lacks.
struct Collected {
    std::vector<ParsedAttachment> attachments;
    std::optional<std::string> text;
    std::optional<std::string> html;
    bool body_missing = false;
    std::optional<std::string> attached_text;
    std::optional<std::string> attached_html;
    // Named text parts without a disposition: the bodies only when none other is found.
    std::optional<std::string> named_text;
    std::optional<std::string> named_html;
};

struct ParseError {
    struct InvalidBase64 {
        bool operator==(const InvalidBase64&) const = default;
    };
    struct RawParse {
        bool operator==(const RawParse&) const = default;
    };
    struct TooLarge {
        std::uint64_t limit = 0;
        bool operator==(const TooLarge&) const = default;
    };

    std::variant<InvalidBase64, RawParse, TooLarge> value;

    ParseError(InvalidBase64 v) : value(v) {}
    ParseError(RawParse v) : value(v) {}
    ParseError(TooLarge v) : value(v) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // "invalid base64 body", "raw rfc822 parse failed", "decoded body exceeds N bytes"
    std::string text() const;
    bool operator==(const ParseError&) const = default;
};

template <class T>
using Result = std::expected<T, ParseError>;

// Never fails: oversize bodies become the MimeBodyOmitted sentence, missing ones are left out.
ParsedMessage parse_gmail_message(const core::records::types::Message& message);

[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::span<const std::uint8_t> raw);
[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::string_view raw);

// Gmail body data (Base64url, padded or not; standard alphabet accepted too).
// The size test runs before decoding; pass UINT64_MAX to disable it.
[[nodiscard]] Result<Bytes> decode_gmail_data_limited(std::string_view data, std::uint64_t limit);

// Canonical Content-ID: "<Logo@X>" and "cid:logo@x" both give "logo@x".
std::string normalize_cid(std::string_view cid);

// Raw-path address headers: the undecoded header value, encoded words in names
// decoded with the module's own decoder.
std::vector<Participant> addresses(std::string_view raw_header_value);

namespace detail {
// What the raw path hands GMime: of each header block only the fields that
// shape a part, bounded; no body of a part no text is read from; a missing
// blank line after a header block put in; the message cut past the limits on
// parts, fields and nesting. And where the shown fields stand in the message.
struct GmimeInput {
    std::optional<std::string> copy;  // only when a byte had to change
    std::size_t length = 0;           // of the copy, or of the original's prefix GMime reads
    bool cut = false;                 // parts, fields or nesting past the limits left out
    // [begin, end) of the value of the message's first From, To, Cc, Bcc and Subject.
    std::array<std::optional<std::pair<std::size_t, std::size_t>>, 5> shown;
};
}  // namespace detail

}  // namespace core::mime::parse
