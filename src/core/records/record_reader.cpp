// The JSON reader behind the Gmail record decoders: lexing, UTF-8 checks,
// skipping of unknown members and the positioned error texts.
#include "core/records/record_reader.h"

#include <charconv>

#include "core/text.h"

namespace core::records::types {

namespace {

// Values quoted in error texts are cut to this many bytes.
constexpr std::size_t kQuoteLimit = 64;

// Compares with the ASCII digits directly, so the locale has no say and a byte of 0x80 or above is
// never a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view cut(std::string_view s) {
    if (s.size() <= kQuoteLimit) return s;
    // s[n] is the first byte that would be dropped. While it is a UTF-8 continuation byte the cut
    // moves back, so no character is split: with a three-byte character at bytes 63 to 65, n goes
    // from 64 to 63 and the whole character is left out.
    std::size_t n = kQuoteLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The string as a double-quoted literal with escapes, cut when long.
std::string quoted(std::string_view s) {
    // The limit counts bytes of the value before escaping, so the literal that comes out can be
    // longer than the limit.
    const std::string_view shown = cut(s);
    std::string q = "\"";
    for (char c : shown) {
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    constexpr char hex[] = "0123456789abcdef";
                    q += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10) q += '1';
                    q += hex[c & 0x0F];
                    q += '}';
                } else {
                    q += c;
                }
        }
    }
    if (shown.size() < s.size()) q += "...";
    q += '"';
    return q;
}

std::string number_text(std::string_view s) {
    std::string t(cut(s));
    if (t.size() < s.size()) t += "...";
    return t;
}

}  // namespace

// Records a failure and returns false, so callers can return its result directly. The first
// failure wins: later ones, raised while callers unwind, change neither text nor position. Code
// that wants another error reported has to clear err_message_ first.
bool JsonReader::fail(std::string message, std::size_t at) {
    if (err_message_.empty()) {
        err_message_ = std::move(message);
        err_pos_ = at;
    }
    return false;
}

// Line and column are worked out only here, by walking the input up to the failure, so successful
// reads pay nothing for them. Columns count characters, not bytes, because continuation bytes are
// passed over. For a failure at the x of "{", newline, two spaces, "x", the newline resets the
// column to 1 and the two spaces bring it to 3.
DecodeError JsonReader::error() const {
    DecodeError e;
    e.message = err_message_.empty() ? "EOF while parsing a value" : err_message_;
    const std::size_t end = std::min(err_pos_, in_.size());
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(in_[i]);
        if (c == '\n') {
            ++e.line;
            e.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++e.column;
        }
    }
    return e;
}

// Points at the key next_member read last. Call it before reading the member's value, since a
// nested object read through next_member overwrites key_pos_.
bool JsonReader::duplicate_field(std::string_view key) {
    return fail("duplicate field `" + std::string(key) + "`", key_pos_);
}

// Points at the closing brace that next_member saw last, so it is meant for the moment an object
// has ended and before another one is read.
bool JsonReader::missing_field(std::string_view key) {
    return fail("missing field `" + std::string(key) + "`", close_pos_);
}

// Drops any earlier error first, because fail would otherwise keep that one.
bool JsonReader::out_of_memory() {
    err_message_.clear();
    return fail("out of memory", pos_);
}

void JsonReader::skip_ws() {
    while (pos_ < in_.size()) {
        const char c = in_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

// Takes one level of nesting from the budget. kBudget - budget_ is the current depth and serves as
// the index in open_, where the bracket is kept so that cut_to can later tell objects from arrays.
// `at` must therefore be the index of the opening bracket. The level is given back when
// next_member or next_element meets the closing bracket.
bool JsonReader::enter(std::size_t at) {
    if (budget_ <= 1) {
        // Set only when this is the first failure; with an earlier error on record, cut_to must
        // not treat the situation as recoverable.
        over_budget_ = err_message_.empty();
        return fail("recursion limit exceeded", at);
    }
    open_[kBudget - budget_] = in_[at];
    --budget_;
    return true;
}

// Recovers from the recursion limit, and from no other error, by skipping the rest of what was
// opened since the mark. Returns false with the error left standing if the limit was not the cause
// or the mark lies deeper than the current level. With a mark at budget 5 and the refusal at
// budget 1, four containers are still open and are closed by the skip. With equal budgets only the
// refused container is skipped.
bool JsonReader::cut_to(Mark at) {
    if (!over_budget_ || at.budget < budget_) return false;
    // The reader stands at the container it could not enter; every one
    // opened since the mark is still open (a failure closes nothing).
    std::vector<bool> open;
    for (int depth = kBudget - at.budget; depth < kBudget - budget_; ++depth) open.push_back(open_[depth] == '{');
    // Cleared before skipping so that a syntax error found in the skipped text is reported as
    // itself and not hidden behind the recursion limit.
    err_message_.clear();
    over_budget_ = false;
    if (!skip_from(std::move(open), Want::Value)) return false;
    // The skip closes containers without touching the budget, so the levels they held are returned
    // here in one step.
    budget_ = at.budget;
    ++cuts_;
    return true;
}

bool JsonReader::finish() {
    skip_ws();
    if (!at_end()) return fail("trailing characters", pos_);
    return true;
}

// Matches a prefix only: in "nullx" the word is accepted and the x is left for the next read to
// reject.
bool JsonReader::scan_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("expected ident", pos_);
    pos_ += word.size();
    return true;
}

// Unlike the other readers, false here is not a failure: no error is recorded and only whitespace
// has been consumed, so the caller can go on to read the value as another type.
bool JsonReader::take_null() {
    skip_ws();
    if (in_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
}

// Describes the value at the current position for an "invalid type" error.
bool JsonReader::invalid_type(std::string_view expected) {
    skip_ws();
    // Describing the value moves the position past it, so its start is kept for the error. A value
    // that is itself malformed fails with its own syntax error instead of the type error.
    const std::size_t start = pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    std::string found;
    switch (in_[pos_]) {
        case '{': found = "map"; break;
        case '[': found = "sequence"; break;
        case '"': {
            std::string s;
            if (!scan_string(&s)) return false;
            found = "string " + types::quoted(s);  // not std::quoted, found by ADL
            break;
        }
        case 't':
            if (!scan_literal("true")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            if (!scan_literal("false")) return false;
            found = "boolean `false`";
            break;
        case 'n':
            if (!scan_literal("null")) return false;
            found = "null";
            break;
        default: {
            const char c = in_[pos_];
            if (c != '-' && !is_digit(c)) return fail("expected value", pos_);
            Number n;
            if (!scan_number(n)) return false;
            found = std::string(n.integral ? "integer `" : "floating point `") + number_text(n.text) + "`";
        }
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected), start);
}

bool JsonReader::begin_container(char open, std::string_view expected) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (in_[pos_] != open) return invalid_type(expected);
    // The position moves past the bracket only after the level is granted. On a refusal the reader
    // still stands at the bracket, which is where cut_to resumes.
    if (!enter(pos_)) return false;
    ++pos_;
    return true;
}

bool JsonReader::begin_object(std::string_view expected) { return begin_container('{', expected); }

// Steps through an object. With done false, the key is decoded and the reader stands after the
// colon, so the caller must read or skip the value before calling again. With done true, the
// closing brace is consumed and its level returned. Each object needs a fresh cursor, since
// cursor.first decides whether a comma is required.
bool JsonReader::next_member(Cursor& cursor, std::string& key, bool& done) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    char c = in_[pos_];
    if (c == '}') {
        close_pos_ = pos_;
        ++pos_;
        ++budget_;
        done = true;
        return true;
    }
    if (!cursor.first) {
        if (c != ',') return fail("expected `,` or `}`", pos_);
        ++pos_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value", pos_);
        c = in_[pos_];
        // The brace test above runs before the comma is consumed, so a brace after a comma needs
        // its own check.
        if (c == '}') return fail("trailing comma", pos_);
    }
    if (c != '"') return fail("key must be a string", pos_);
    key_pos_ = pos_;
    key.clear();
    if (!scan_string(&key)) return false;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (in_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    cursor.first = false;
    done = false;
    return true;
}

bool JsonReader::begin_array(std::string_view expected) { return begin_container('[', expected); }

// Array counterpart of next_member: with done false the reader stands at the element, which the
// caller must consume before the next call.
bool JsonReader::next_element(Cursor& cursor, bool& done) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (in_[pos_] == ']') {
        ++pos_;
        ++budget_;
        done = true;
        return true;
    }
    if (!cursor.first) {
        if (in_[pos_] != ',') return fail("expected `,` or `]`", pos_);
        ++pos_;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value", pos_);
        if (in_[pos_] == ']') return fail("trailing comma", pos_);
    }
    cursor.first = false;
    done = false;
    return true;
}

bool JsonReader::read_string(std::string& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (in_[pos_] != '"') return invalid_type("a string");
    // Cleared only once a string is certain, so a type mismatch leaves out untouched. A failure
    // inside the string can leave a partial text in it.
    out.clear();
    return scan_string(&out);
}

bool JsonReader::read_u64(std::uint64_t& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    const std::size_t start = pos_;
    const char c = in_[pos_];
    if (c != '-' && !is_digit(c)) return invalid_type("u64");
    Number n;
    if (!scan_number(n)) return false;
    // Integral refers to the notation, not the value: 1.0 and 1e3 are refused although both are
    // whole numbers.
    if (!n.integral) {
        return fail("invalid type: floating point `" + number_text(n.text) + "`, expected u64", start);
    }
    const auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
    // 18446744073709551615 is accepted and one more is out of range. Any minus sign is refused, so
    // -0 fails too.
    if (n.negative || ec != std::errc{} || end != n.text.data() + n.text.size()) {
        return fail("invalid value: integer `" + number_text(n.text) + "`, expected u64", start);
    }
    return true;
}

// JSON number grammar; the position is at its first character.
bool JsonReader::scan_number(Number& n) {
    const std::size_t start = pos_;
    n = Number{};
    if (in_[pos_] == '-') {
        n.negative = true;
        ++pos_;
    }
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (in_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: 0 and 0.5 pass, while 01 fails at the 1.
        if (!at_end() && is_digit(in_[pos_])) return fail("invalid number", pos_);
    } else if (is_digit(in_[pos_])) {
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
    } else {
        return fail("invalid number", pos_);
    }
    if (!at_end() && in_[pos_] == '.') {
        n.integral = false;
        ++pos_;
        if (at_end()) return fail("EOF while parsing a value", pos_);
        if (!is_digit(in_[pos_])) return fail("invalid number", pos_);
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
    }
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        n.integral = false;
        ++pos_;
        if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (at_end()) return fail("EOF while parsing a value", pos_);
        if (!is_digit(in_[pos_])) return fail("invalid number", pos_);
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
    }
    n.text = in_.substr(start, pos_ - start);
    return true;
}

// Reads exactly four hex digits, so cp stays within 0xFFFF; 00e9 builds up as 0, 0, 14, 233. On a
// bad digit the position stays on it for the error.
bool JsonReader::hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return fail("EOF while parsing a string", pos_);
        const char c = in_[pos_];
        std::uint32_t v;
        if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail("invalid escape", pos_);
        cp = cp * 16 + v;
        ++pos_;
    }
    return true;
}

// One multi-byte UTF-8 sequence starting at the current position (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF).
bool JsonReader::utf8_sequence(std::string* out) {
    const std::size_t start = pos_;
    const auto b0 = static_cast<unsigned char>(in_[pos_]);
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The narrowed range applies to the second byte, where the forbidden forms show: E0 80 80
        // would be an overlong U+0000, and ED A0 80 would be the surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return fail("invalid unicode code point", start);
    }
    for (int i = 1; i < len; ++i) {
        if (start + i >= in_.size()) return fail("EOF while parsing a string", in_.size());
        const auto b = static_cast<unsigned char>(in_[start + i]);
        if (b < lo || b > hi) return fail("invalid unicode code point", start);
        // From the third byte on, the full continuation range applies again.
        lo = 0x80;
        hi = 0xBF;
    }
    if (out) out->append(in_.substr(start, len));
    pos_ = start + len;
    return true;
}

// A string literal at the current position (the opening quote); `out` may be
// null when the value is only skipped.
bool JsonReader::scan_string(std::string* out) {
    ++pos_;
    for (;;) {
        // Plain ASCII is gathered as a run and appended in one go; only quotes, escapes, control
        // characters and multi-byte sequences leave the inner loop.
        const std::size_t run = pos_;
        while (pos_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (out) out->append(in_.substr(run, pos_ - run));
        if (at_end()) return fail("EOF while parsing a string", pos_);
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        if (c >= 0x80) {
            if (!utf8_sequence(out)) return false;
            continue;
        }
        // Escape.
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string", pos_);
        const char e = in_[pos_];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail("invalid escape", pos_);
        }
        ++pos_;
        if (plain != 0) {
            if (out) *out += plain;
            continue;
        }
        // Index of the backslash, as the position is now just past the u; surrogate errors point
        // there.
        const std::size_t esc = pos_ - 2;
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", esc);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.substr(pos_, 2) != "\\u") {
                // Input that ends where the second half should begin is reported as cut short;
                // other text in that place makes it a lone surrogate.
                if (pos_ >= in_.size() || (in_[pos_] == '\\' && pos_ + 1 >= in_.size())) {
                    return fail("EOF while parsing a string", in_.size());
                }
                return fail("lone leading surrogate in hex escape", esc);
            }
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", esc);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) core::text::append_utf8(*out, cp);
    }
}

// Skips one value iteratively, so nesting depth costs no stack.
bool JsonReader::skip_value() { return skip_from({}, Want::Value); }

// A small state machine in which `open` replaces the call stack, true for an object and false for
// an array, and `want` says what must come next. The skipped text is held to the full grammar,
// strings and numbers included. It leaves the budget, key_pos_ and close_pos_ alone, and on
// success whitespace after the value is consumed too.
bool JsonReader::skip_from(std::vector<bool> open, Want want) {
    for (;;) {
        skip_ws();
        switch (want) {
            case Want::Value: {
                if (at_end()) return fail("EOF while parsing a value", pos_);
                const char c = in_[pos_];
                if (c == '{' || c == '[') {
                    ++pos_;
                    skip_ws();
                    if (at_end()) return fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list", pos_);
                    // Empty containers are settled here, since the Key and Value states do not
                    // accept a closing bracket.
                    if (in_[pos_] == (c == '{' ? '}' : ']')) {
                        ++pos_;
                        want = Want::After;
                    } else {
                        open.push_back(c == '{');
                        want = c == '{' ? Want::Key : Want::Value;
                    }
                    continue;
                }
                if (c == '"') {
                    if (!scan_string(nullptr)) return false;
                } else if (c == 't') {
                    if (!scan_literal("true")) return false;
                } else if (c == 'f') {
                    if (!scan_literal("false")) return false;
                } else if (c == 'n') {
                    if (!scan_literal("null")) return false;
                } else if (c == '-' || is_digit(c)) {
                    Number n;
                    if (!scan_number(n)) return false;
                } else {
                    return fail("expected value", pos_);
                }
                want = Want::After;
                continue;
            }
            case Want::Key:
                if (at_end()) return fail("EOF while parsing an object", pos_);
                if (in_[pos_] != '"') return fail("key must be a string", pos_);
                if (!scan_string(nullptr)) return false;
                skip_ws();
                if (at_end()) return fail("EOF while parsing an object", pos_);
                if (in_[pos_] != ':') return fail("expected `:`", pos_);
                ++pos_;
                want = Want::Value;
                continue;
            case Want::After: {
                // Nothing left open means the value is complete. When cut_to passes in containers,
                // this is reached only after all of them have closed.
                if (open.empty()) return true;
                const bool object = open.back();
                if (at_end()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list", pos_);
                const char c = in_[pos_];
                if (c == (object ? '}' : ']')) {
                    ++pos_;
                    open.pop_back();
                    // The state stays at After, because a closed container is itself a finished
                    // value within its parent.
                    continue;
                }
                if (c != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
                ++pos_;
                skip_ws();
                if (at_end()) return fail("EOF while parsing a value", pos_);
                if (in_[pos_] == (object ? '}' : ']')) return fail("trailing comma", pos_);
                want = object ? Want::Key : Want::Value;
                continue;
            }
        }
    }
}

// Overloads picked by the target's type. Null is a type error in both, so a caller that allows it
// has to try take_null first.
bool read_value(JsonReader& r, std::string& out) { return r.read_string(out); }
bool read_value(JsonReader& r, std::uint64_t& out) { return r.read_u64(out); }

}  // namespace core::records::types
