// The short-term tokenizer. LIKE compares characters, not bytes: it reads
// UTF-8 leniently (a lead byte takes every continuation byte after it, and a
// malformed sequence stands for U+FFFD), folds ASCII letters only and stops
// at a NUL. The tokenizer reads the same characters and writes each in one
// canonical byte form, so equal characters make equal tokens.
#include "core/store/short_terms.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "core/result.h"

namespace core::store::short_terms {
namespace {

// The value of the character at p, read as SQLite's LIKE reads it; p moves
// past it. Values past U+10FFFF are possible and kept.
std::uint32_t read_char(const unsigned char*& p, const unsigned char* end) {
    std::uint32_t c = *p++;
    if (c < 0xC0) return c;
    c = c < 0xE0 ? c - 0xC0 : c < 0xF0 ? c - 0xE0 : c < 0xF8 ? c - 0xF0 : c < 0xFC ? c - 0xF8 : c < 0xFE ? c - 0xFC : 0;
    while (p != end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    return c;
}

// One byte form per value, ASCII letters folded: UTF-8 for what UTF-8 can
// hold, and for larger values the old six-byte forms and a seventh beyond.
// No form is the start of another, so pairs stay apart too.
std::size_t encode(std::uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return 1;
    }
    int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : c < 0x80000000u ? 6 : 7;
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    for (int k = n - 1; k > 0; --k) {
        out[k] = static_cast<char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | c);
    return static_cast<std::size_t>(n);
}

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Documents: every character, and every pair of adjacent characters, of the
// text up to its first NUL. Queries: the whole text as one token (search
// asks only for one or two characters).
int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size, TokenFn token) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + (size > 0 ? size : 0);
    char buf[14];  // two characters of at most seven bytes
    if (flags & FTS5_TOKENIZE_QUERY) {
        std::string all;
        while (p != end && *p != 0) {
            const std::size_t n = encode(read_char(p, end), buf);
            all.append(buf, n);
        }
        if (all.empty()) return SQLITE_OK;
        return token(ctx, 0, all.data(), static_cast<int>(all.size()), 0, size);
    }
    std::size_t prev_len = 0;
    int prev_start = 0;
    while (p != end && *p != 0) {
        const int start = static_cast<int>(p - reinterpret_cast<const unsigned char*>(text));
        const std::uint32_t c = read_char(p, end);
        const int stop = static_cast<int>(p - reinterpret_cast<const unsigned char*>(text));
        const std::size_t n = encode(c, buf + prev_len);
        if (int rc = token(ctx, 0, buf + prev_len, static_cast<int>(n), start, stop); rc != SQLITE_OK) return rc;
        if (prev_len != 0)
            if (int rc = token(ctx, 0, buf, static_cast<int>(prev_len + n), prev_start, stop); rc != SQLITE_OK)
                return rc;
        // This character becomes the first of the next pair.
        for (std::size_t k = 0; k < n; ++k) buf[k] = buf[prev_len + k];
        prev_len = n;
        prev_start = start;
    }
    return SQLITE_OK;
}

// The tokenizer keeps no state: one instance serves every table.
int create(void*, const char**, int args, Fts5Tokenizer** out) {
    if (args != 0) return SQLITE_ERROR;
    static char instance;
    *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

}  // namespace

[[nodiscard]] Result<void> register_tokenizer(Connection& conn) {
    fts5_api* api = nullptr;
    {
        auto st = QY_TRY(conn.prepare("SELECT fts5(?1)"));
        if (sqlite3_bind_pointer(st.raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK)
            return std::unexpected(StoreError(conn.last_error()));
        QY_TRY(st.step());
    }
    if (api == nullptr || api->iVersion < 2)
        return std::unexpected(StoreError(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "fts5 is not available"}));
    static fts5_tokenizer tokenizer = {create, destroy, tokenize};
    const std::string name(kTokenizer);
    const int rc = api->xCreateTokenizer(api, name.c_str(), nullptr, &tokenizer, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(StoreError(conn.last_error()));
    return {};
}

std::optional<std::size_t> like_characters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::size_t n = 0;
    while (p != end) {
        if (*p == 0) return std::nullopt;
        read_char(p, end);
        ++n;
    }
    return n;
}

}  // namespace core::store::short_terms
