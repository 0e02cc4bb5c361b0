// CSS Syntax Level 3 tokenizer, component-value and rule parser, and the
// allow-list filter that message styles pass through before they reach the
// rendered page.
#include "core/mime/css.h"
#include "core/mime/css_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/text.h"

namespace core::mime::css {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters because plain char may be signed: byte 0xC3 would then be negative and fail a
// direct comparison with 0x80.
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// Every byte from 0x80 up counts as a name character, so a multi-byte UTF-8 character passes
// through names one byte at a time and comes out whole.
bool is_name_start(char c) { return is_letter(c) || is_non_ascii(c) || c == '_'; }
bool is_name(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
// Carriage return and form feed are not listed because preprocess() has already turned both into
// "\n". Code that reads raw text, such as without_long_items(), has to test for them itself.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Tab and newline are left out because url_token() deals with them as white space first. A hit
// here turns an unquoted url( into a BadUrl.
bool is_non_printable(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
}

using core::text::ascii_lower;

// Length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
std::size_t utf8_len(char c) {
    // Only the lead byte is looked at, and continuation bytes are not checked. The result can
    // therefore reach past the end of the text, and callers clamp it to what is left.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0xF0 && u < 0xF8) return 4;
    if (u >= 0xE0) return u < 0xF0 ? 3 : 1;
    if (u >= 0xC0) return 2;
    return 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Normalises the input before tokenizing, so the tokenizer knows one newline character and never
// meets a NUL. "a\r\nb" becomes "a\nb", and a NUL becomes the three bytes of U+FFFD. The reserve
// is thus an estimate, which the output may outgrow.
std::string preprocess(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (c == '\f') {
            out += '\n';
        } else if (c == '\0') {
            out += kReplacement;
        } else {
            out += c;
        }
    }
    return out;
}

// Turns preprocessed text into tokens with one forward-moving position. run() calls next() until
// the input is used up; each call consumes at least one byte, which is what ends the loop. Names
// and strings are stored with their escapes already decoded, so later comparisons see the real
// characters.
class Tokenizer {
public:
    // Keeps a view, not a copy: the text must outlive the tokenizer. The tokens own their strings
    // and may outlive both.
    explicit Tokenizer(std::string_view s) : s_(s) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (pos_ < s_.size()) out.push_back(next());
        return out;
    }

private:
    // Reading past the end gives '\0' rather than failing. Since preprocess() removed real NULs,
    // '\0' matches no character tested here, but has() is still needed where "end of input" must
    // be told apart from "some other character".
    char at(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
    bool has(std::size_t off = 0) const { return pos_ + off < s_.size(); }

    // A backslash before a newline is not an escape, and neither is one at the very end of the
    // text. Takes an offset so that callers can look ahead without moving.
    bool valid_escape(std::size_t off = 0) const {
        return has(off) && at(off) == '\\' && has(off + 1) && at(off + 1) != '\n';
    }
    // Lookahead only; nothing is consumed. "-a", "--x" and "-\31 " start an identifier, while "-"
    // alone and "-5" do not.
    bool starts_ident(std::size_t off = 0) const {
        if (!has(off)) return false;
        char c = at(off);
        if (c == '-') {
            return (has(off + 1) && (is_name_start(at(off + 1)) || at(off + 1) == '-')) ||
                   valid_escape(off + 1);
        }
        if (is_name_start(c)) return true;
        return valid_escape(off);
    }
    // Accepts "5", ".5", "+5" and "-.5". A sign or a dot needs a digit behind it, so the "+" in "a
    // + b" and the "." in ".note" stay delimiters.
    bool starts_number(std::size_t off = 0) const {
        if (!has(off)) return false;
        char c = at(off);
        if (c == '+' || c == '-') {
            if (has(off + 1) && is_digit(at(off + 1))) return true;
            return has(off + 2) && at(off + 1) == '.' && is_digit(at(off + 2));
        }
        if (c == '.') return has(off + 1) && is_digit(at(off + 1));
        return is_digit(c);
    }

    // After the backslash.
    void consume_escape(std::string& out) {
        if (!has()) {
            out += kReplacement;
            return;
        }
        // Up to six hex digits form a code point: "\26 B" decodes to "&B", the space ending the
        // number before the "B", which is itself a hex digit. Six digits give at most 0xFFFFFF, so
        // the 32-bit value cannot overflow.
        if (is_hex(at())) {
            std::uint32_t cp = 0;
            int n = 0;
            while (n < 6 && has() && is_hex(at())) {
                char h = at();
                // OR-ing with 0x20 folds "A" to "F" onto "a" to "f", so one subtraction serves
                // both cases: "C" gives 12.
                cp = cp * 16 + static_cast<std::uint32_t>(
                                   is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                ++pos_;
                ++n;
            }
            // Exactly one white space character belongs to the escape. A second one is real white
            // space and is left for the next token.
            if (has() && is_ws(at())) ++pos_;
            // Zero, surrogates and values above the Unicode range have no valid UTF-8 form, so
            // they become U+FFFD instead of being encoded.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                out += kReplacement;
            else
                core::text::append_utf8(out, cp);
            return;
        }
        // Any other character stands for itself. The whole UTF-8 sequence is taken at once,
        // clamped because a truncated sequence may end the text.
        std::size_t len = std::min(utf8_len(at()), s_.size() - pos_);
        out.append(s_.substr(pos_, len));
        pos_ += len;
    }

    // Reads name characters and escapes for as long as they last and returns the decoded text. It
    // does not check how the name begins, so callers test starts_ident() first, except for "#",
    // where a leading digit is allowed. "u\72l" comes back as "url".
    std::string consume_name() {
        std::string out;
        while (has()) {
            if (is_name(at())) {
                out += at();
                ++pos_;
            } else if (valid_escape()) {
                ++pos_;
                consume_escape(out);
            } else {
                break;
            }
        }
        return out;
    }

    // Returns the number exactly as written, without converting it, so serializing loses no
    // precision. Callers have checked starts_number(); the sign is therefore taken without another
    // look.
    std::string consume_number_repr() {
        std::size_t start = pos_;
        if (at() == '+' || at() == '-') ++pos_;
        while (has() && is_digit(at())) ++pos_;
        // A dot is part of the number only when a digit follows: "5." yields "5" and leaves the
        // dot for the next token.
        if (has(1) && at() == '.' && is_digit(at(1))) {
            pos_ += 1;
            while (has() && is_digit(at())) ++pos_;
        }
        // "e" starts an exponent only when digits follow, with or without a sign. "1e3" is one
        // number, but in "1em" the "e" is left for numeric() to read as the unit.
        if ((at() == 'e' || at() == 'E') && has(1)) {
            if (is_digit(at(1))) {
                ++pos_;
                while (has() && is_digit(at())) ++pos_;
            } else if ((at(1) == '+' || at(1) == '-') && has(2) && is_digit(at(2))) {
                pos_ += 2;
                while (has() && is_digit(at())) ++pos_;
            }
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    // What directly follows the digits decides the type: "10px" becomes a Dimension with number
    // "10" and value "px", "10%" a Percentage, and "10 px" a Number, as the space stops the unit
    // from attaching.
    Token numeric() {
        Token t;
        t.number = consume_number_repr();
        if (starts_ident()) {
            t.type = TokenType::Dimension;
            t.value = consume_name();
        } else if (has() && at() == '%') {
            ++pos_;
            t.type = TokenType::Percentage;
        } else {
            t.type = TokenType::Number;
        }
        return t;
    }

    // Called after the opening quote has been consumed. Input that ends before the closing quote
    // still gives a normal String token holding what was read.
    Token string_token(char quote) {
        Token t{TokenType::String, {}, {}};
        while (has()) {
            char c = at();
            if (c == quote) {
                ++pos_;
                return t;
            }
            if (c == '\n') {
                // The newline is not consumed, so it becomes a Whitespace token and tokenizing
                // resumes on the next line. Filtering rejects any value that holds the BadString.
                t.type = TokenType::BadString;
                return t;
            }
            if (c == '\\') {
                // A backslash as the last character adds nothing to the string.
                if (!has(1)) {
                    ++pos_;
                    return t;
                }
                // A backslash before a newline continues the string on the next line; both
                // characters vanish from the value.
                if (at(1) == '\n') {
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                consume_escape(t.value);
                continue;
            }
            t.value += c;
            ++pos_;
        }
        return t;
    }

    // Recovers from a broken unquoted URL by skipping through the next ")". Escapes are consumed
    // as units so that "\)" does not end the skip too early.
    void bad_url_remnants() {
        while (has()) {
            if (at() == ')') {
                ++pos_;
                return;
            }
            if (valid_escape()) {
                ++pos_;
                std::string sink;
                consume_escape(sink);
            } else {
                ++pos_;
            }
        }
    }

    // Reads an unquoted address after "url(". White space is allowed only around the address, so
    // "url( a )" holds "a" while "url(a b)" becomes a BadUrl. As with strings, reaching the end of
    // the input is accepted.
    Token url_token() {
        Token t{TokenType::Url, {}, {}};
        while (has() && is_ws(at())) ++pos_;
        while (has()) {
            char c = at();
            if (c == ')') {
                ++pos_;
                return t;
            }
            if (is_ws(c)) {
                while (has() && is_ws(at())) ++pos_;
                if (!has()) return t;
                if (at() == ')') {
                    ++pos_;
                    return t;
                }
                bad_url_remnants();
                return Token{TokenType::BadUrl, {}, {}};
            }
            // A quote or "(" inside an unquoted address makes the whole URL bad.
            // bad_url_remnants() then eats the rest, so its leftovers are not read as separate
            // tokens.
            if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
                bad_url_remnants();
                return Token{TokenType::BadUrl, {}, {}};
            }
            if (c == '\\') {
                if (valid_escape()) {
                    ++pos_;
                    consume_escape(t.value);
                    continue;
                }
                bad_url_remnants();
                return Token{TokenType::BadUrl, {}, {}};
            }
            t.value += c;
            ++pos_;
        }
        return t;
    }

    // Reads a name, then decides between Ident, Function and Url. The "(" must follow directly:
    // "rgb (1)" gives an Ident, white space and a parenthesis block rather than a function.
    Token ident_like() {
        std::string name = consume_name();
        if (has() && at() == '(') {
            ++pos_;
            // Runs of white space after "url(" are cut down to one character, enough to see
            // whether a quote follows. A quoted address is returned as a Function named "url" with
            // its String as a later token, and an unquoted one as a single Url token.
            // Css::tokens() must therefore handle both forms.
            if (ascii_lower(name) == "url") {
                while (has(1) && is_ws(at()) && is_ws(at(1))) ++pos_;
                char c = at();
                bool quoted = has() && (c == '"' || c == '\'' ||
                                        (is_ws(c) && has(1) && (at(1) == '"' || at(1) == '\'')));
                if (!quoted) return url_token();
            }
            return Token{TokenType::Function, std::move(name), {}};
        }
        return Token{TokenType::Ident, std::move(name), {}};
    }

    Token simple(TokenType type, std::size_t len) {
        pos_ += len;
        return Token{type, {}, {}};
    }

    // Reads one token, with at least one character left on entry. The order of tests matters
    // wherever one token is a prefix of another; a case that finds no match breaks out to the
    // single-character Delim at the end.
    Token next() {
        char c = at();
        if (c == '/' && at(1) == '*' && has(1)) {
            std::size_t end = s_.find("*/", pos_ + 2);
            pos_ = end == std::string_view::npos ? s_.size() : end + 2;
            return Token{TokenType::Comment, {}, {}};
        }
        if (is_ws(c)) {
            while (has() && is_ws(at())) ++pos_;
            return Token{TokenType::Whitespace, {}, {}};
        }
        switch (c) {
            case '"':
            case '\'':
                ++pos_;
                return string_token(c);
            case '#':
                // Unlike an identifier, a hash may begin with a digit, as in "#123". A "#" with no
                // name behind it falls through to a Delim.
                if (has(1) && (is_name(at(1)) || valid_escape(1))) {
                    ++pos_;
                    return Token{TokenType::Hash, consume_name(), {}};
                }
                break;
            case '(': return simple(TokenType::LeftParen, 1);
            case ')': return simple(TokenType::RightParen, 1);
            case '[': return simple(TokenType::LeftBracket, 1);
            case ']': return simple(TokenType::RightBracket, 1);
            case '{': return simple(TokenType::LeftBrace, 1);
            case '}': return simple(TokenType::RightBrace, 1);
            case ',': return simple(TokenType::Comma, 1);
            case ':': return simple(TokenType::Colon, 1);
            case ';': return simple(TokenType::Semicolon, 1);
            case '+':
            case '.':
                if (starts_number()) return numeric();
                break;
            case '-':
                if (starts_number()) return numeric();
                // This test must come before starts_ident(), which also accepts "--" and would
                // read "-->" as an identifier followed by ">".
                if (at(1) == '-' && at(2) == '>' && has(2)) return simple(TokenType::Cdc, 3);
                if (starts_ident()) return ident_like();
                break;
            case '<':
                if (s_.substr(pos_, 4) == "<!--") return simple(TokenType::Cdo, 4);
                break;
            case '@':
                if (starts_ident(1)) {
                    ++pos_;
                    return Token{TokenType::AtKeyword, consume_name(), {}};
                }
                break;
            case '\\':
                if (valid_escape()) return ident_like();
                break;
            case '~':
                if (at(1) == '=' && has(1)) return simple(TokenType::IncludeMatch, 2);
                break;
            case '|':
                if (at(1) == '=' && has(1)) return simple(TokenType::DashMatch, 2);
                if (at(1) == '|' && has(1)) return simple(TokenType::Column, 2);
                break;
            case '^':
                if (at(1) == '=' && has(1)) return simple(TokenType::PrefixMatch, 2);
                break;
            case '$':
                if (at(1) == '=' && has(1)) return simple(TokenType::SuffixMatch, 2);
                break;
            case '*':
                if (at(1) == '=' && has(1)) return simple(TokenType::SubstringMatch, 2);
                break;
            default:
                if (is_digit(c)) return numeric();
                if (is_name_start(c)) return ident_like();
                break;
        }
        std::size_t len = std::min(utf8_len(c), s_.size() - pos_);
        Token t{TokenType::Delim, std::string(s_.substr(pos_, len)), {}};
        pos_ += len;
        return t;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The trailing space ends the escape, so a hex digit that follows is not drawn into it: 0x7F
// followed by "a" is written as "\7f a". The longest result is four characters plus the
// terminator, which fits the buffer.
void hex_escape(unsigned char c, std::string& out) {
    std::array<char, 8> buf{};
    std::snprintf(buf.data(), buf.size(), "\\%x ", c);
    out += buf.data();
}

// Serialises a name where every character must be a name character.
void serialize_name(std::string_view name, std::string& out) {
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u == 0) out += kReplacement;
        else if (u < 0x20 || u == 0x7F) hex_escape(u, out);
        else if (is_name(c)) out += c;
        else {
            out += '\\';
            out += c;
        }
    }
}

// Component-value parser over a token vector.
class ValueParser {
public:
    explicit ValueParser(std::vector<Token>& tokens) : t_(tokens) {}

    std::vector<ComponentValue> list() {
        std::vector<ComponentValue> out;
        while (i_ < t_.size()) out.push_back(value(0));
        return out;
    }

private:
    // A Function token includes its "(", so it shares the default case with LeftParen.
    static TokenType closer_of(TokenType open) {
        switch (open) {
            case TokenType::LeftBrace: return TokenType::RightBrace;
            case TokenType::LeftBracket: return TokenType::RightBracket;
            default: return TokenType::RightParen;
        }
    }
    static bool opens(TokenType t) {
        return t == TokenType::LeftBrace || t == TokenType::LeftBracket ||
               t == TokenType::LeftParen || t == TokenType::Function;
    }

    // Skips a block whose opener was consumed, matching nested openers.
    void skip_block(TokenType closer) {
        // An explicit stack takes the place of recursion, so very deep input cannot exhaust the
        // call stack here. For "( [ ] )" with the first "(" already consumed, the stack grows to
        // two and empties at the last ")". A closer that does not match the top is ignored.
        std::vector<TokenType> stack{closer};
        while (i_ < t_.size() && !stack.empty()) {
            TokenType t = t_[i_++].type;
            if (t == stack.back()) stack.pop_back();
            else if (opens(t)) stack.push_back(closer_of(t));
        }
    }

    // Consumes one value starting at the current token. Only the closer that matches ends a block;
    // another closer inside it, such as the "]" in "( ] )", becomes an ordinary child token. A
    // block still open at the end of the input is closed there.
    ComponentValue value(unsigned nesting) {
        Token& tok = t_[i_++];
        if (!opens(tok.type)) return ComponentValue{ComponentValue::Kind::Token, std::move(tok), {}};
        TokenType closer = closer_of(tok.type);
        // Bounds the recursion. The whole block is consumed but reduced to a TooDeep marker, so
        // parsing resumes after it and Css::tokens() rejects whatever contains it.
        if (nesting >= kMaxNesting) {
            skip_block(closer);
            return ComponentValue{ComponentValue::Kind::TooDeep, {}, {}};
        }
        ComponentValue cv{tok.type == TokenType::Function ? ComponentValue::Kind::Function
                                                          : ComponentValue::Kind::Block,
                          std::move(tok), {}};
        while (i_ < t_.size()) {
            if (t_[i_].type == closer) {
                ++i_;
                break;
            }
            cv.children.push_back(value(nesting + 1));
        }
        return cv;
    }

    std::vector<Token>& t_;
    std::size_t i_ = 0;
};

bool is_token(const ComponentValue& v, TokenType t) {
    return v.kind == ComponentValue::Kind::Token && v.token.type == t;
}
bool is_blank(const ComponentValue& v) {
    return is_token(v, TokenType::Whitespace) || is_token(v, TokenType::Comment);
}
bool is_brace_block(const ComponentValue& v) {
    return v.kind == ComponentValue::Kind::Block && v.token.type == TokenType::LeftBrace;
}

// Consumes an at-rule starting at values[i] (the at-keyword); returns the index after it.
std::size_t at_rule(Values values, std::size_t i, RuleHandler& handler) {
    std::string_view name = values[i].token.value;
    std::size_t start = ++i;
    while (i < values.size()) {
        if (is_token(values[i], TokenType::Semicolon)) {
            handler.at_rule(name, values.subspan(start, i - start), nullptr);
            return i + 1;
        }
        if (is_brace_block(values[i])) {
            handler.at_rule(name, values.subspan(start, i - start), &values[i]);
            return i + 1;
        }
        ++i;
    }
    handler.at_rule(name, values.subspan(start), nullptr);
    return i;
}

// Names are compared after lower-casing, so entries must be lower case. A property not listed,
// custom properties included, is dropped together with its value.
constexpr std::array<std::string_view, 87> kProperties = {
    "background", "background-clip", "background-color", "background-image",
    "background-origin", "background-position", "background-repeat", "background-size",
    "border", "border-bottom", "border-bottom-color", "border-bottom-left-radius",
    "border-bottom-right-radius", "border-bottom-style", "border-bottom-width",
    "border-collapse", "border-color", "border-left", "border-left-color",
    "border-left-style", "border-left-width", "border-radius", "border-right",
    "border-right-color", "border-right-style", "border-right-width", "border-spacing",
    "border-style", "border-top", "border-top-color", "border-top-left-radius",
    "border-top-right-radius", "border-top-style", "border-top-width", "border-width",
    "box-sizing", "clear", "color", "direction", "display", "float", "font",
    "font-family", "font-size", "font-style", "font-variant", "font-weight", "height",
    "letter-spacing", "line-height", "list-style", "list-style-position",
    "list-style-type", "margin", "margin-bottom", "margin-left", "margin-right",
    "margin-top", "max-height", "max-width", "min-height", "min-width", "object-fit",
    "object-position", "opacity", "overflow", "overflow-wrap", "overflow-x", "overflow-y",
    "padding", "padding-bottom", "padding-left", "padding-right", "padding-top",
    "table-layout", "text-align", "text-decoration", "text-indent", "text-overflow",
    "text-transform", "unicode-bidi", "vertical-align", "white-space", "width",
    "word-break", "word-spacing", "word-wrap",
};

// One list serves both values and selectors, hence "rgb" next to "nth-child". "url" is absent
// because Css::tokens() treats it separately and sends its address through url_value().
constexpr std::array<std::string_view, 17> kFunctions = {
    "calc", "clamp", "hsl", "hsla", "is", "linear-gradient", "max", "min", "not",
    "nth-child", "nth-of-type", "radial-gradient", "repeating-linear-gradient",
    "repeating-radial-gradient", "rgb", "rgba", "where",
};

// Css::tokens() runs this at every nesting level. The result holds no "<", so running it again on
// text that includes an inner result changes nothing there.
void replace_less_than(std::string& s) {
    if (s.find('<') == std::string::npos) return;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '<') out += "\\3c ";
        else out += c;
    }
    s = std::move(out);
}

// Collects accepted rules (and, in a declaration list, declarations) as text.
class Collector final : public RuleHandler {
public:
    Collector(Css& css, std::string& out) : css_(css), out_(out) {}

    void qualified_rule(Values prelude, Values block) override {
        // The selector is checked first because a rejected one drops the rule with its block. If
        // it passes but no declaration survives, the rule is still written, as in "p{}".
        auto p = css_.rule_prelude(prelude);
        if (!p) return;
        std::string body = css_.declarations(block);
        out_ += *p;
        out_ += '{';
        out_ += body;
        out_ += '}';
    }
    void at_rule(std::string_view name, Values prelude, const ComponentValue* block) override {
        auto media = css_.at_rule_prelude(name, prelude);
        // An at-rule without a block, such as "@media print;", yields nothing even when its
        // prelude is acceptable.
        if (!media || !block) return;
        out_ += css_.at_rule_block(*media, block->children);
    }
    void declaration(std::string_view name, Values value) override {
        if (auto d = css_.parse_value(name, value)) out_ += *d;
    }

private:
    Css& css_;
    std::string& out_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    // The normalised copy has to stay alive in a local while the tokenizer, which holds only a
    // view of it, runs.
    std::string pre = preprocess(text);
    return Tokenizer(pre).run();
}

namespace {
void serialize_identifier(std::string_view ident, std::string& out) {
    // A lone "-" would read back as a delimiter, so it is escaped.
    if (ident == "-") {
        out += "\\-";
        return;
    }
    for (std::size_t i = 0; i < ident.size(); ++i) {
        char c = ident[i];
        auto u = static_cast<unsigned char>(c);
        if (u == 0) out += kReplacement;
        else if (u < 0x20 || u == 0x7F) hex_escape(u, out);
        else if (is_digit(c) && (i == 0 || (i == 1 && ident[0] == '-'))) hex_escape(u, out);
        else if (is_name(c)) out += c;
        else {
            out += '\\';
            out += c;
        }
    }
}

// The output is double-quoted whatever the source used, so single quotes need no escape. Newlines
// are below 0x20 and become "\a ", since a raw one would end the string as a BadString.
void serialize_string(std::string_view value, std::string& out) {
    out += '"';
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u == 0) out += kReplacement;
        else if (u < 0x20 || u == 0x7F) hex_escape(u, out);
        else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else out += c;
    }
    out += '"';
}
}  // namespace

// Writes one token as CSS text that is meant to read back as the same token. Function writes its
// "(" but not the closing one, which the caller adds after the arguments.
void serialize_token(const Token& t, std::string& out) {
    switch (t.type) {
        case TokenType::Ident: serialize_identifier(t.value, out); break;
        case TokenType::Function:
            serialize_identifier(t.value, out);
            out += '(';
            break;
        case TokenType::AtKeyword:
            out += '@';
            serialize_identifier(t.value, out);
            break;
        case TokenType::Hash:
            out += '#';
            serialize_name(t.value, out);
            break;
        case TokenType::String: serialize_string(t.value, out); break;
        case TokenType::Url:
            out += "url(";
            serialize_string(t.value, out);
            out += ')';
            break;
        case TokenType::BadString:
        // Nothing is written for broken tokens; Css::tokens() rejects them before they get here.
        case TokenType::BadUrl: break;
        case TokenType::Delim:
            out += t.value;
            // A backslash is a delimiter only when it escapes nothing. The newline after it keeps
            // that so: without it, the backslash would turn the next character written into an
            // escape.
            if (t.value == "\\") out += '\n';
            break;
        case TokenType::Number: out += t.number; break;
        case TokenType::Percentage:
            out += t.number;
            out += '%';
            break;
        case TokenType::Dimension:
            out += t.number;
            // A unit starting with "e" would read back as an exponent.
            if (t.value.size() >= 2 && (t.value[0] == 'e' || t.value[0] == 'E') &&
                (is_digit(t.value[1]) ||
                 ((t.value[1] == '+' || t.value[1] == '-') && t.value.size() >= 3 &&
                  is_digit(t.value[2])))) {
                // Such a unit comes from an escape in the source: "1\65 3" is number "1" with unit
                // "e3". Written plainly it would be the number "1e3", so the "e" is escaped again,
                // giving "1\65 3".
                hex_escape(static_cast<unsigned char>(t.value[0]), out);
                serialize_name(std::string_view(t.value).substr(1), out);
            } else {
                serialize_identifier(t.value, out);
            }
            break;
        case TokenType::Whitespace: out += ' '; break;
        case TokenType::Comment: out += "/**/"; break;
        case TokenType::Cdo: out += "<!--"; break;
        case TokenType::Cdc: out += "-->"; break;
        case TokenType::Colon: out += ':'; break;
        case TokenType::Semicolon: out += ';'; break;
        case TokenType::Comma: out += ','; break;
        case TokenType::LeftBracket: out += '['; break;
        case TokenType::RightBracket: out += ']'; break;
        case TokenType::LeftParen: out += '('; break;
        case TokenType::RightParen: out += ')'; break;
        case TokenType::LeftBrace: out += '{'; break;
        case TokenType::RightBrace: out += '}'; break;
        case TokenType::IncludeMatch: out += "~="; break;
        case TokenType::DashMatch: out += "|="; break;
        case TokenType::PrefixMatch: out += "^="; break;
        case TokenType::SuffixMatch: out += "$="; break;
        case TokenType::SubstringMatch: out += "*="; break;
        case TokenType::Column: out += "||"; break;
    }
}

namespace {
std::vector<ComponentValue> parse_component_values(std::string_view text) {
    std::vector<Token> tokens = tokenize(text);
    return ValueParser(tokens).list();
}

// Walks a list of rules (a style sheet when `top_level`, or the contents of a
// block). White space, comments and (at top level) "<!--" / "-->" between
// rules are skipped; a qualified rule without a block is dropped.
void parse_rule_list(Values values, bool top_level, RuleHandler& handler) {
    std::size_t i = 0;
    while (i < values.size()) {
        const ComponentValue& v = values[i];
        if (is_blank(v) ||
            (top_level && (is_token(v, TokenType::Cdo) || is_token(v, TokenType::Cdc)))) {
            ++i;
            continue;
        }
        if (is_token(v, TokenType::AtKeyword)) {
            i = at_rule(values, i, handler);
            continue;
        }
        std::size_t start = i;
        while (i < values.size() && !is_brace_block(values[i])) ++i;
        if (i == values.size()) return;  // no block: dropped
        // Everything before the block is the prelude, a stray ";" included. For "a; b{}" the
        // prelude is "a; b", which Css::tokens() rejects because of the semicolon, so that whole
        // rule is lost.
        handler.qualified_rule(values.subspan(start, i - start), values[i].children);
        ++i;
    }
}

// Walks a declaration list: declarations, at-rules, and any other item
// dropped up to the next ";".
void parse_declaration_list(Values values, RuleHandler& handler) {
    std::size_t i = 0;
    while (i < values.size()) {
        const ComponentValue& v = values[i];
        if (is_blank(v) || is_token(v, TokenType::Semicolon)) {
            ++i;
            continue;
        }
        if (is_token(v, TokenType::AtKeyword)) {
            i = at_rule(values, i, handler);
            continue;
        }
        std::size_t start = i;
        while (i < values.size() && !is_token(values[i], TokenType::Semicolon)) ++i;
        // The index already stands on the ";" or at the end, so continuing picks up with the next
        // item. One malformed item costs only itself: in "5px; color:red" the second declaration
        // survives.
        if (!is_token(v, TokenType::Ident)) continue;  // dropped up to the ";"
        std::size_t j = start + 1;
        while (j < i && is_blank(values[j])) ++j;
        // White space and comments may stand between name and colon. With no colon, as in "color
        // red;", the item is dropped.
        if (j == i || !is_token(values[j], TokenType::Colon)) continue;
        handler.declaration(v.token.value, values.subspan(j + 1, i - j - 1));
    }
}

bool is_allowed_property(std::string_view lower_name) {
    return std::find(kProperties.begin(), kProperties.end(), lower_name) != kProperties.end();
}

bool is_allowed_function(std::string_view lower_name) {
    return std::find(kFunctions.begin(), kFunctions.end(), lower_name) != kFunctions.end();
}
}  // namespace

std::optional<std::string> without_long_items(std::string_view text) {
    // A selector of megabytes is a million tokens, each a value in the rule
    // tree: hundreds of megabytes and seconds before a filter sees it. An
    // item longer than the bound (the text between "{", "}" and ";" outside
    // strings and () or [] blocks, comments not counted) becomes an at-rule
    // that no filter keeps, so the rule or declaration it was is dropped whole.
    std::optional<std::string> out;
    // Everything before `done` has been copied or dropped, `start` is where the current item
    // begins, and `length` counts its bytes so far. Text is copied only when an item is dropped,
    // so kept items in between go over in one piece.
    std::size_t done = 0, start = 0, length = 0;
    std::string blocks;      // the open blocks' openers
    std::size_t parens = 0;  // "(" and "[" among them
    auto end_item = [&](std::size_t at) {
        // Were the bound 4, "a{}abcdef{}b{}" would give "a{}@dropped {}b{}". At the second "{" the
        // text before the item is copied, the marker takes the item's place, and `done` moves to
        // the brace, so that the block stays attached to the marker and goes with it.
        if (length > kMaxItemBytes) {
            if (!out) {
                out.emplace();
                out->reserve(text.size());
            }
            out->append(text.substr(done, start - done));
            out->append("@dropped ");
            done = at;
        }
        length = 0;
        start = at + 1;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            // An unescaped line break ends an unclosed string, as it does in the tokenizer. All
            // three kinds are tested because this text has not been through preprocess().
            while (j < text.size() && text[j] != c && text[j] != '\n' && text[j] != '\r' && text[j] != '\f')
                j += text[j] == '\\' ? 2 : 1;
            // Steps over the closing quote. The clamp covers an unclosed string and a final
            // backslash, whose two-byte step can overshoot.
            j = std::min(text.size(), j + 1);
            length += j - i;
            i = j;
        } else if (c == '\\') {
            length += 2;
            i += 2;
        } else if (c == '(' || c == '[' || c == '{') {
            // Inside () and [] blocks nothing ends an item.
            if (c == '{' && parens == 0) end_item(i);
            else ++length;
            blocks.push_back(c);
            if (c != '{') ++parens;
            ++i;
        } else if ((c == ')' || c == ']' || c == '}') && !blocks.empty() &&
                   blocks.back() == (c == ')' ? '(' : c == ']' ? '[' : '{')) {
            blocks.pop_back();
            if (c != '}') --parens;
            if (c == '}' && parens == 0) end_item(i);
            else ++length;
            ++i;
        } else if ((c == ';' || c == '}') && parens == 0) {
            end_item(i);
            ++i;
        } else {
            ++length;
            ++i;
        }
    }
    // The last item may have no terminator. If it is too long, `done` becomes the text's size and
    // the marker is the last thing in the output.
    end_item(text.size());
    if (out) out->append(text.substr(std::min(done, text.size())));
    // None means that nothing was too long, and the caller goes on with its own text without a
    // copy.
    return out;
}

std::string Css::stylesheet(std::string_view text) {
    // The counter is shared with at_rule_block(), so nested style sheets and nested @media blocks
    // use up one budget. Beyond it the sheet comes out empty.
    if (depth >= kMaxStylesheetDepth) return {};
    ++depth;
    // The shortened text must live as long as `text` views it, hence the named local. The same
    // applies in declarations() below.
    std::optional<std::string> bounded = without_long_items(text);
    if (bounded) text = *bounded;
    std::vector<ComponentValue> values = parse_component_values(text);
    std::string out = rule_list(values, true);
    --depth;
    return out;
}

std::string Css::declarations(std::string_view text) {
    std::optional<std::string> bounded = without_long_items(text);
    if (bounded) text = *bounded;
    std::vector<ComponentValue> values = parse_component_values(text);
    // The explicit span picks the overload that takes parsed values. That one does no length
    // check, as blocks inside a sheet were already covered when the whole text was checked.
    return declarations(Values(values));
}

std::string Css::rule_list(Values values, bool top_level) {
    std::string out;
    Collector c(*this, out);
    parse_rule_list(values, top_level, c);
    return out;
}

std::string Css::declarations(Values values) {
    std::string out;
    Collector c(*this, out);
    parse_declaration_list(values, c);
    return out;
}

std::optional<std::string> Css::url_value(std::string_view address) {
    // The address arrives with its CSS escapes decoded, and only what resolve_url() returns is
    // written. None makes the caller reject the entire value, not just the URL.
    std::optional<std::string> resolved = resolve_url(address);
    if (!resolved) return std::nullopt;
    std::string out = "url(";
    serialize_string(*resolved, out);
    out += ')';
    return out;
}

// Checks a list of values and writes it back out from the parsed tokens, never by copying source
// text. One unacceptable item rejects the entire list. Blanks at the end are trimmed at each
// level, leading ones stay: "rgb( 1, 2 )" becomes "rgb( 1, 2)".
std::optional<std::string> Css::tokens(Values values, bool url_allowed, unsigned token_depth) {
    if (token_depth > kMaxTokenDepth) return std::nullopt;
    std::size_t end = values.size();
    while (end > 0 && is_blank(values[end - 1])) --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        const ComponentValue& v = values[i];
        switch (v.kind) {
            case ComponentValue::Kind::TooDeep: return std::nullopt;
            case ComponentValue::Kind::Block: {
                // A "{}" block has no place in a selector, media query or accepted value. The
                // other two bracket kinds are checked recursively and closed even if the source
                // left them open.
                if (v.token.type == TokenType::LeftBrace) return std::nullopt;
                auto inner = tokens(v.children, url_allowed, token_depth + 1);
                if (!inner) return std::nullopt;
                bool paren = v.token.type == TokenType::LeftParen;
                out += paren ? '(' : '[';
                out += *inner;
                out += paren ? ')' : ']';
                break;
            }
            case ComponentValue::Kind::Function: {
                // Lower-casing is for the lookup only; the name is written out in its original
                // case.
                std::string name = ascii_lower(v.token.value);
                if (name == "url") {
                    if (!url_allowed) return std::nullopt;
                    const ComponentValue* arg = nullptr;
                    for (const ComponentValue& c : v.children) {
                        if (is_blank(c)) continue;
                        // Exactly one string is accepted, with blanks around it ignored. `url("a"
                        // "b")` and `url(a())` are not valid here, and an empty argument list is
                        // rejected below.
                        if (arg || !is_token(c, TokenType::String)) return std::nullopt;
                        arg = &c;
                    }
                    if (!arg) return std::nullopt;
                    auto u = url_value(arg->token.value);
                    if (!u) return std::nullopt;
                    out += *u;
                    break;
                }
                if (!is_allowed_function(name)) return std::nullopt;
                auto inner = tokens(v.children, url_allowed, token_depth + 1);
                if (!inner) return std::nullopt;
                serialize_token(v.token, out);
                out += *inner;
                out += ')';
                break;
            }
            case ComponentValue::Kind::Token:
                switch (v.token.type) {
                    case TokenType::Url: {
                        if (!url_allowed) return std::nullopt;
                        auto u = url_value(v.token.value);
                        if (!u) return std::nullopt;
                        out += *u;
                        break;
                    }
                    case TokenType::AtKeyword:
                    case TokenType::Semicolon:
                    case TokenType::BadUrl:
                    case TokenType::BadString:
                    case TokenType::RightParen:
                    case TokenType::RightBracket:
                    case TokenType::RightBrace:
                    case TokenType::LeftBrace:
                    case TokenType::LeftBracket:
                    case TokenType::LeftParen:
                    // A stray closer or semicolon written out would end the surrounding block or
                    // declaration early and change how the following text is read. The openers are
                    // listed for completeness, since ValueParser turns them into blocks or
                    // functions.
                    case TokenType::Function: return std::nullopt;
                    default: serialize_token(v.token, out); break;
                }
                break;
        }
    }
    replace_less_than(out);
    return out;
}

std::optional<std::string> Css::rule_prelude(Values prelude) {
    // URLs are refused in selectors. None tells the Collector to drop the whole rule.
    return tokens(prelude, false, 0);
}

std::optional<std::string> Css::at_rule_prelude(std::string_view name, Values prelude) {
    // "@media" in any letter case is the one at-rule kept. "@import", "@font-face" and the
    // "@dropped" marker of without_long_items() all end here.
    if (ascii_lower(name) != "media") return std::nullopt;
    auto p = tokens(prelude, false, 0);
    if (!p) return std::nullopt;
    return std::string(core::text::trim_ascii(*p, " \t\n"));
}

std::string Css::at_rule_block(const std::string& media, Values block) {
    std::string inner;
    // At the depth limit the block's contents are discarded but the wrapper is still written,
    // giving "@media print{}".
    if (depth < kMaxStylesheetDepth) {
        ++depth;
        inner = rule_list(block, false);
        --depth;
    }
    return "@media " + media + "{" + inner + "}";
}

std::optional<std::string> Css::parse_value(std::string_view name, Values value) {
    std::string lower = ascii_lower(name);
    if (!is_allowed_property(lower)) return std::nullopt;
    // Here alone are URLs allowed at the top call. The name comes out in lower case and the value
    // keeps its leading space: "COLOR : Red" becomes "color: Red;".
    auto v = tokens(value, true, 0);
    if (!v) return std::nullopt;
    return lower + ":" + *v + ";";
}

}  // namespace core::mime::css
