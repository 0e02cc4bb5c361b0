// The attachment stream decoder, and the client's attachment download that
// feeds it from the reply body and writes the bytes into a byte sink.
#include "core/gmail/attachment_stream.h"
#include "core/gmail/attachment_stream_internal.h"
#include "core/gmail/quota_costs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/gmail/client.h"
#include "core/records/record_reader.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/fs/safe_files.h"

namespace core::gmail::attachment_stream {

namespace {

// Base64url value of a character; -1 outside the alphabet.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// What is left of the reply once feed() has taken the content out. `data` is therefore expected to
// be empty, and `size` stays unset when the reply gives none.
struct Envelope {
    std::optional<std::uint64_t> size;
    std::string data;
};

bool read_value(records::types::JsonReader& r, Envelope& out) {
    static constexpr auto def =
        records::types::record("struct Envelope", records::types::field("size", &Envelope::size), records::types::field("data", &Envelope::data));
    return records::types::read_record(r, out, def);
}

}  // namespace

IoError invalid() { return IoError::other(sentence(Sentence::GmailAttachmentInvalid)); }
IoError too_large() { return core::fs::safe_files::too_large(); }

// Every started group of three bytes costs four characters: a limit of 4 gives 4 * (1 + 1) = 8,
// plus kEnvelopeCap. Dividing before rounding up keeps a very large limit from wrapping in an
// addition.
std::uint64_t wire_limit(std::uint64_t limit) { return 4 * (limit / 3 + (limit % 3 != 0)) + kEnvelopeCap; }

// feed() calls this on each full quartet and once more at the closing quote, where one to three
// characters may be pending. Two or three are accepted without padding; a single one cannot hold a
// byte and fails.
[[nodiscard]] std::expected<void, IoError> AttachmentDecoder::decode(std::string& out) {
    if (quartet_len_ == 0) return {};
    std::size_t chars = quartet_len_;
    std::size_t pads = 0;
    while (chars > 0 && quartet_[chars - 1] == '=') {
        --chars;
        ++pads;
    }
    // Padding only completes a quartet: "xx==" or "xxx=".
    if (chars < 2 || (pads > 0 && chars + pads != 4)) return std::unexpected(invalid());
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const int v = sextet(quartet_[i]);
        if (v < 0) return std::unexpected(invalid());  // "=" inside the quartet
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Two, three or four characters carry one, two or three bytes, leaving 4, 2 or 0 spare bits.
    const std::size_t bytes = chars - 1;
    const std::size_t spare = chars * 6 - bytes * 8;
    // Spare bits must be zero, so each content has one accepted encoding: "QQ" gives 16, 16 and
    // decodes to 65, while "QR" leaves 0001 in the low four bits and is rejected.
    if ((bits & ((1u << spare) - 1)) != 0) return std::unexpected(invalid());
    bits >>= spare;
    // Counted before anything is appended, so a quartet that crosses the limit adds no byte to
    // `out`.
    written_ += bytes;
    if (written_ > limit_) return std::unexpected(too_large());
    if (pads > 0) padded_ = true;
    for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    quartet_len_ = 0;
    return {};
}

[[nodiscard]] std::expected<std::string, IoError> AttachmentDecoder::feed(std::string_view chunk) {
    std::string out;
    // Up to three characters may be pending from the previous chunk, hence room for one extra
    // quartet.
    out.reserve(chunk.size() / 4 * 3 + 3);
    for (const char c : chunk) {
        if (in_data_) {
            // Both quotes of the data string go into the envelope but its characters do not, so
            // the envelope reads "data":"" and remains parseable JSON.
            if (c == '"') {
                QY_TRY_VOID(decode(out));
                in_data_ = false;
                envelope_.push_back(c);
                continue;
            }
            // A padded quartet ends the content; only the closing quote may follow.
            if (padded_) return std::unexpected(invalid());
            // A backslash fails here too, so the data string cannot contain JSON escapes. Whether
            // "=" stands in a valid place is left to decode().
            if (sextet(c) < 0 && c != '=') return std::unexpected(invalid());
            quartet_[quartet_len_++] = c;
            if (quartet_len_ == 4) QY_TRY_VOID(decode(out));
            continue;
        }
        if (envelope_.size() >= kEnvelopeCap) return std::unexpected(too_large());
        envelope_.push_back(c);
        if (in_string_) {
            if (escaped_) {
                key_.push_back(c);
                escaped_ = false;
            } else if (c == '"') {
                in_string_ = false;
                // Keys and string values both pass through here. A value "data" at depth 1 also
                // sets the flag, but the comma after it clears the flag before a colon can follow.
                // At greater depth a "data" member is ordinary envelope text.
                key_is_data_ = depth_ == 1 && key_ == "data";
            } else {
                // The key is kept in raw form, so one spelled with escapes does not match "data";
                // its value stays in the envelope, under the cap.
                if (c == '\\') escaped_ = true;
                key_.push_back(c);
            }
            continue;
        }
        switch (c) {
            case '"':
                if (after_colon_ && key_is_data_) {
                    // A second data string would be appended to the first one's bytes.
                    if (data_seen_) return std::unexpected(invalid());
                    in_data_ = data_seen_ = true;
                    key_is_data_ = after_colon_ = false;
                } else {
                    in_string_ = true;
                    key_.clear();
                    after_colon_ = false;
                }
                break;
            case ',': key_is_data_ = after_colon_ = false; break;
            case ':': after_colon_ = true; break;
            case '{':
            case '[':
                ++depth_;
                // A value that is an object or array is not the content string, so the pending
                // match is dropped before its members are read.
                key_is_data_ = false;
                break;
            case '}':
            case ']':
                --depth_;
                key_is_data_ = false;
                break;
            default: break;
        }
    }
    return out;
}

// Call this after the last chunk. An unclosed string means the reply was cut short, and a reply
// without a data string fails even if it is valid JSON.
[[nodiscard]] std::expected<void, IoError> AttachmentDecoder::finish() && {
    if (in_data_ || in_string_ || !data_seen_) return std::unexpected(invalid());
    auto envelope = records::types::decode_document<Envelope>(envelope_);
    // Non-empty data here means the parser found content that feed() did not recognise and decode.
    if (!envelope || !envelope->data.empty()) return std::unexpected(invalid());
    if (envelope->size && *envelope->size != written_) return std::unexpected(invalid());
    return {};
}

}  // namespace core::gmail::attachment_stream

namespace core::gmail::client {

namespace {

// Bounds each decoded piece to about 6 KiB, however large the chunks from the transport are.
constexpr std::size_t kSlice = 8'192;

// Keeps only the text; the errno and kind of the I/O error are not carried over.
GmailError as_gmail(const IoError& e) { return GmailError::invalid(e.text()); }

}  // namespace

[[nodiscard]] std::expected<void, IoError> FileSink::write(std::string_view bytes) {
    return core::fs::safe_files::write_all(
        fd_, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Changes the length only; the file offset stays where the last write left it.
[[nodiscard]] std::expected<void, IoError> FileSink::cut(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// Bytes reach the destination before the reply is known to be complete. On any error after the
// first write they stay there without a cut, so only a successful return means the content is
// whole.
[[nodiscard]] Result<std::uint64_t> GmailClient::download_attachment_to(std::string_view message_id,
                                                                 std::string_view attachment_id,
                                                                 ByteSink& destination, std::uint64_t limit) const {
    namespace as = attachment_stream;
    // A caller can lower the limit but not raise it above kMaxAttachment.
    limit = std::min(limit, as::kMaxAttachment);
    if (message_id.empty() || attachment_id.empty())
        return std::unexpected(GmailError::invalid(std::string(kEmptyIdText)));
    auto response = QY_TRY(send_response(
        {.method = Method::Get,
         .url = url("messages/" + encode_path_segment(message_id) + "/attachments/" + encode_path_segment(attachment_id)),
         .cost = quota::kAttachmentsGet.units,
         .streamed = true}));

    const std::uint64_t wire = as::wire_limit(limit);
    // Refuses an oversized reply before reading its body. The length may be absent, so the loop
    // below also counts the bytes that arrive.
    if (auto declared = response.content_length(); declared && *declared > wire)
        return std::unexpected(as_gmail(as::too_large()));

    as::AttachmentDecoder decoder(limit);
    std::uint64_t total = 0;
    for (;;) {
        auto piece = response.chunk();
        if (!piece) return std::unexpected(GmailError(std::move(piece.error())));
        // An empty optional is the normal end of the body, distinct from the error above.
        if (!*piece) break;
        const std::string_view chunk = **piece;
        total += chunk.size();
        if (total > wire) return std::unexpected(as_gmail(as::too_large()));
        for (std::size_t at = 0; at < chunk.size(); at += kSlice) {
            auto bytes = decoder.feed(chunk.substr(at, kSlice));
            if (!bytes) return std::unexpected(as_gmail(bytes.error()));
            if (auto w = destination.write(*bytes); !w) return std::unexpected(as_gmail(w.error()));
        }
    }
    // Read before finish(), which takes the decoder as an rvalue.
    const std::uint64_t size = decoder.written();
    if (auto f = std::move(decoder).finish(); !f) return std::unexpected(as_gmail(f.error()));
    // What is left is to drop any length the file was created with beyond
    // the real content.
    if (auto c = destination.cut(size); !c) return std::unexpected(as_gmail(c.error()));
    return size;
}

}  // namespace core::gmail::client
