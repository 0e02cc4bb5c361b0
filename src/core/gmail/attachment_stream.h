// Streaming decoder of Gmail's attachment reply: a JSON object whose "data"
// member holds the content in Base64url. The data is decoded as it arrives;
// only the rest of the reply (the envelope, at most 16 KiB) is kept and
// checked at the end, so memory stays bounded whatever the attachment's size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace core::gmail::attachment_stream {

inline constexpr std::size_t kEnvelopeCap = 16'384;
inline constexpr std::uint64_t kMaxAttachment = 26'214'400;

// Malformed attachment data.
IoError invalid();
// The attachment oversize error (the same one the file layer and the cache use).
IoError too_large();

class AttachmentDecoder {
public:
    explicit AttachmentDecoder(std::uint64_t limit) : limit_(limit) {}

    // The bytes decoded from this chunk (possibly none). Chunks may split
    // the reply anywhere. After an error the decoder must be discarded.
    [[nodiscard]] std::expected<std::string, IoError> feed(std::string_view chunk);
    // Decodes and empties the pending quartet, appending to `out`.
    [[nodiscard]] std::expected<void, IoError> decode(std::string& out);
    // Checks the envelope once the reply has ended.
    [[nodiscard]] std::expected<void, IoError> finish() &&;

    std::uint64_t written() const { return written_; }
    std::size_t envelope_size_for_testing() const { return envelope_.size(); }
    // Largest envelope and key seen so far, for memory checks.
    std::size_t key_size_for_testing() const { return key_.size(); }

private:
    std::string envelope_;
    std::string key_;
    char quartet_[4] = {};
    std::size_t quartet_len_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t limit_;
    std::int32_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool in_data_ = false;
    bool data_seen_ = false;
    bool key_is_data_ = false;
    bool after_colon_ = false;
    bool padded_ = false;
};

}  // namespace core::gmail::attachment_stream
