// The Gmail body decoder against the reference decoder it replaced: a table of
// every strict rule, generated inputs with white space and errors at every
// place of the block loop, and the size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/mime/gmail_json.h"
#include "core/mime/parse.h"
#include "support/base64_reference.h"

namespace core::mime::parse {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// "ok:" + bytes, or the error's text.
std::string outcome(const Result<Bytes>& r) {
    if (!r) return r.error().text();
    return "ok:" + std::string(r->begin(), r->end());
}

std::string both(std::string_view input, std::uint64_t limit = kNoLimit) {
    const std::string now = outcome(decode_gmail_data_limited(input, limit));
    const std::string before = outcome(test::base64_reference::decode_gmail_data_limited(input, limit));
    EXPECT_EQ(now, before) << "input: " << input;
    return now;
}

constexpr const char* kInvalid = "invalid base64 body";

TEST(Base64, TableAgreesWithTheReference) {
    struct Case {
        const char* name;
        std::string input;
        std::string want;  // "ok:" + bytes, or the error text
    };
    const Case cases[] = {
        // The four accepted forms.
        {"url unpadded", "-_-_", "ok:\xfb\xff\xbf"},
        {"url padded one", "-_8=", "ok:\xfb\xff"},
        {"url padded two", "-w==", "ok:\xfb"},
        {"standard unpadded", "+/+/", "ok:\xfb\xff\xbf"},
        {"standard padded", "+/+/YQ==", "ok:\xfb\xff\xbf" "a"},
        {"common letters only", "SGVsbG8gd29ybGQ", "ok:Hello world"},
        {"empty", "", "ok:"},
        {"white space only", " \t\r\n\v\f", "ok:"},
        // White space anywhere, ASCII and Unicode.
        {"mime lines", "SGVs\r\nbG8g\r\nd29y\r\nbGQ=\r\n", "ok:Hello world"},
        {"inside a block", "SG Vs\tbG\n8", "ok:Hello"},
        {"ideographic space", "SGVs\u3000bG8", "ok:Hello"},
        {"no-break space and NEL", "SGVs\u00a0bG\u00858", "ok:Hello"},
        {"line separator", "SGVsbG8\u2028", "ok:Hello"},
        {"space before the padding", "YQ =\n=", "ok:a"},
        {"space after the padding", "YQ==\r\n ", "ok:a"},
        // Length and trailing bits.
        {"one character", "Y", kInvalid},
        {"five characters", "QUJDR", kInvalid},
        {"trailing bits after two", "YR", kInvalid},
        {"trailing bits after three", "YWK", kInvalid},
        {"trailing bits padded two", "YR==", kInvalid},
        {"trailing bits padded one", "YWK=", kInvalid},
        {"canonical after three", "YWI", "ok:ab"},
        // Alphabets never mix, however far apart.
        {"mixed in one block", "-/AA", kInvalid},
        {"mixed across blocks", "AAAAAAAAAAAAAAA-AAAAAAAAAAAAAAA+", kInvalid},
        {"mixed in the tail", "AAAAAAAAAAAAAAAAAA_/", kInvalid},
        // Padding: exactly what the short block needs, only at the end.
        {"one pad for two", "YQ=", kInvalid},
        {"two pads for three", "YWI==", kInvalid},
        {"pad after a full block", "QUJD=", kInvalid},
        {"two pads after a full block", "QUJD==", kInvalid},
        {"three pads", "YQ===", kInvalid},
        {"pads alone", "====", kInvalid},
        {"one pad alone", "=", kInvalid},
        {"padding inside", "YQ==YQ==", kInvalid},
        {"data after padding", "YQ==Q", kInvalid},
        {"pad inside a block", "Y=Q=", kInvalid},
        // Characters outside both alphabets.
        {"asterisk", "SGV*", kInvalid},
        {"dot", "SGV.", kInvalid},
        {"NUL", std::string("SGV\0", 4), kInvalid},
        {"vertical tab is space", "SG\vVs", "ok:Hel"},
        {"letter beyond ASCII", "SGVé", kInvalid},
        {"cut-off sequence", "SGVs\xe3\x80", kInvalid},
        {"lone lead byte", "SGVs\xc2", kInvalid},
        {"overlong space", "SGVs\xc0\xa0", kInvalid},
        {"four-byte character", "SGVs\xf0\x9f\x98\x80", kInvalid},
        {"invalid in a long block run", std::string(40, 'A') + "!" + std::string(23, 'A'), kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(both(c.input), c.want) << c.name;
}

TEST(Base64, SizeLimitThroughBoth) {
    // 8 characters estimate 6 bytes: a limit of 4 passes the estimate (4 + 2)
    // and fails on the 6 decoded bytes; 6 passes.
    EXPECT_EQ(both("AAAAAAAA", 4), "decoded body exceeds 4 bytes");
    EXPECT_EQ(both("AAAAAAAA", 6), std::string("ok:") + std::string(6, '\0'));
    // The estimate refuses before decoding, even text that is not Base64;
    // white space does not count, vertical tab does.
    EXPECT_EQ(both("!!!!!!!!!!!!", 3), "decoded body exceeds 3 bytes");
    EXPECT_EQ(both("AAAA    \n\n\n\n    ", 3), std::string("ok:") + std::string(3, '\0'));
    EXPECT_EQ(both("AAAA\v\v\v\v\v", 3), "decoded body exceeds 3 bytes");
    EXPECT_EQ(both("", 0), "ok:");
}

// Random bytes encoded every accepted way, with white space dropped in at
// random places, decode to themselves.
TEST(Base64, GeneratedEncodingsRoundTrip) {
    std::mt19937 rng(1215);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(rng() % 200, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::string text = test::gmail_json::b64url(bytes, round % 2 == 1);
        if (round % 3 == 2)
            for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
        if (round % 4 == 3) {
            static const char* const kSpaces[] = {"\r\n", " ", "\t", "\u3000", "\u00a0"};
            // Places in the encoded text, highest first, so no space splits another.
            std::vector<std::size_t> places;
            for (int k = 0; k < 4; ++k) places.push_back(rng() % (text.size() + 1));
            std::sort(places.rbegin(), places.rend());
            for (auto at : places) text.insert(at, kSpaces[rng() % 5]);
        }
        ASSERT_EQ(both(text), "ok:" + bytes) << text;
    }
}

// Short texts over an alphabet weighted towards the rules' edges: both
// decoders give the same bytes or the same error.
TEST(Base64, GeneratedTextsAgreeWithTheReference) {
    static const char* const kPieces[] = {"A", "Q", "w", "8", "-", "_", "+", "/", "=", " ",
                                          "\n", "\u3000", "\xc2", "*", "AAAA", "AAAAAAAAAAAAAAAA"};
    std::mt19937 rng(20261215);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        const int pieces = static_cast<int>(rng() % 12);
        for (int k = 0; k < pieces; ++k) text += kPieces[rng() % 16];
        both(text);
        if (HasFailure()) return;
    }
}

// One bad character at each place of a text long enough for the block loop,
// and white space at each place, which must not change the bytes.
TEST(Base64, EveryPlaceOfALongText) {
    std::string bytes;
    for (int i = 0; i < 60; ++i) bytes += static_cast<char>(i * 37);
    const std::string text = test::gmail_json::b64url(bytes);
    for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string spaced = text;
        spaced.insert(at, "\r\n");
        ASSERT_EQ(both(spaced), "ok:" + bytes) << at;
        std::string broken = text;
        broken.insert(at, "*");
        ASSERT_EQ(both(broken), kInvalid) << at;
        if (at < text.size()) {
            std::string other = text;
            other[at] = other[at] == '-' || other[at] == '_' ? 'A' : '+';
            both(other);  // an alphabet clash wherever the text holds "-" or "_"
        }
    }
}


// Every text length from 0 to 64 characters, padded and unpadded, in both
// alphabets: short outputs take the scalar path and long ones the run loop,
// and under ASan no write leaves the buffer (a 16-character text decodes to
// 12 bytes, less than the run loop's two eight-byte writes reach).
TEST(Base64, EveryLengthUpTo64Characters) {
    std::mt19937 rng(53);
    for (std::size_t chars = 0; chars <= 64; ++chars) {
        for (int alphabet = 0; alphabet < 2; ++alphabet) {
            // Any characters of the alphabet: valid or not, both decoders agree.
            std::string any;
            for (std::size_t k = 0; k < chars; ++k) {
                const int v = static_cast<int>(rng() % 64);
                any += v < 26 ? char('A' + v) : v < 52 ? char('a' + v - 26) : v < 62 ? char('0' + v - 52)
                     : alphabet == 0 ? (v == 62 ? '-' : '_') : (v == 62 ? '+' : '/');
            }
            both(any);
            both(std::string(chars, 'G'));
        }
    }
    for (std::size_t n = 0; n <= 48; ++n) {
        std::string bytes;
        for (std::size_t k = 0; k < n; ++k) bytes += static_cast<char>(rng());
        const std::string url = test::gmail_json::b64url(bytes);  // unpadded
        std::string padded = url;
        while (padded.size() % 4 != 0) padded += '=';
        std::string standard = padded;
        for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
        std::string standard_bare = url;
        for (auto& c : standard_bare) c = c == '-' ? '+' : c == '_' ? '/' : c;
        for (const auto& text : {url, padded, standard, standard_bare}) {
            ASSERT_EQ(both(text), "ok:" + bytes) << text;
        }
    }
}

}  // namespace
}  // namespace core::mime::parse
