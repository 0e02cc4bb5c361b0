/*
 * Makes random version 4 UUID text from 16 random bytes and checks that given text has the same
 * lower-case hyphenated shape, without looking at version or variant.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace core::uuid {

std::string v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // OpenSSL's generator failing is near impossible; fall back rather than abort.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The high four bits become the version: 0xff turns into 0x4f.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits become the variant 10, so this byte prints as 80 to bf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 36 characters plus the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

bool is_canonical(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        // Hyphens close the groups of 8, 4, 4 and 4 digits.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace core::uuid
