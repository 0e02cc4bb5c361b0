// Fuzz target for received-message parsing: raw RFC 822 input, the header-word
// and file-name decoders, every charset decoder, header unfolding, Base64 body
// data with a limit, and Gmail message JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mime/charset.h"
#include "core/mime/parse.h"
#include "core/mime/parse_internal.h"
#include "core/mime/text_decode.h"
#include "core/mime/text_decode_internal.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mp = core::mime::parse;
    namespace td = core::mime::text_decode;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    constexpr std::size_t kCap = core::mime::address::kMaxMailboxesPerHeader;
    if (auto m = mp::parse_raw_rfc822(std::span<const std::uint8_t>(data, size))) {
        if (m->html && m->html->size() > mp::kTextBodyLimit + 11) __builtin_trap();
        if (m->to.size() > kCap || m->cc.size() > kCap || m->bcc.size() > kCap) __builtin_trap();
    }
    (void)td::decode_header_words(text);
    // Every decoder over the whole of a large input would cost the target
    // most of its speed; their state machines are reached within a few KiB.
    namespace cs = core::mime::charset;
    const std::string_view head = text.substr(0, 4096);
    for (int e = 0; e <= static_cast<int>(cs::Encoding::XUserDefined); ++e) {
        auto out = cs::decode(head, static_cast<cs::Encoding>(e), cs::Errors::Replace);
        if (!out || !core::text::is_valid_utf8(*out)) __builtin_trap();
        (void)cs::decode(head, static_cast<cs::Encoding>(e), cs::Errors::Fail);
    }
    if (!core::text::is_valid_utf8(td::header_text_to_utf8(text))) __builtin_trap();
    (void)td::unfold_header(text);
    auto semi = text.find('\n');
    (void)td::filename_from_params(text.substr(0, semi), semi == std::string_view::npos ? "" : text.substr(semi + 1));
    (void)mp::decode_gmail_data_limited(text, 4096);
    (void)mp::normalize_cid(text);
    if (mp::address_list(std::string(text)).size() > kCap) __builtin_trap();
    if (auto msg = core::records::types::Message::from_json(text)) (void)mp::parse_gmail_message(*msg);
    return 0;
}
