// Test helper: Gmail message records from JSON written in tests, and Base64url.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/types.h"

namespace test::gmail_json {

// Three bytes make 24 bits, read as four groups of six. For the single byte a (0x61), v is
// 0x610000: v >> 18 is 24, or Y, and the next six bits are 16, or Q, giving YQ.
inline std::string b64url(std::string_view bytes, bool pad = false) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Adding to i keeps an empty input from wrapping, as size() - 2 would. The casts to unsigned
    // char stop bytes from 0x80 up being sign-extended into an index far outside the alphabet.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63]};
        if (pad) out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes give three characters whose unused low bits are zero, as a strict decoder
        // demands.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
        if (pad) out += "=";
    }
    return out;
}

// Through the real record decoder, so the cases read as Gmail sends them.
inline core::records::types::Message message_from(std::string_view text) {
    auto m = core::records::types::Message::from_json(text);
    // The exception makes the test fail with the decoder's own message.
    if (!m) throw std::runtime_error(m.error().text());
    return std::move(*m);
}

// The part is returned by value, before the temporary message that holds it is destroyed.
inline core::records::types::Part part_from(const nlohmann::json& j) {
    return *message_from(nlohmann::json{{"id", "m"}, {"payload", j}}.dump()).payload;
}

}  // namespace test::gmail_json
