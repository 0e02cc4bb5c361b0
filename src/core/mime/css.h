// CSS for message bodies: a CSS Syntax Level 3 tokenizer and rule parser, and
// on it the `Css` filter that rewrites untrusted style sheets and style
// attributes into CSS that can only style (allow-listed properties and
// functions, @media only, every url() through a resolver, never a "<").
// Pure functions over their inputs; a `Css` value is single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::mime::css {

enum class TokenType : std::uint8_t {
    Ident, Function, AtKeyword, Hash, String, BadString, Url, BadUrl, Delim,
    Number, Percentage, Dimension, Whitespace, Comment, Cdo, Cdc, Colon, Semicolon,
    Comma, LeftBracket, RightBracket, LeftParen, RightParen, LeftBrace, RightBrace,
    IncludeMatch, DashMatch, PrefixMatch, SuffixMatch, SubstringMatch, Column,
};

struct Token {
    TokenType type = TokenType::Delim;
    // Ident/Function/AtKeyword/Hash name, String/Url value, Delim character
    // (UTF-8), Dimension unit.
    std::string value;
    // Number/Percentage/Dimension: the number as written.
    std::string number;
};

// Tokenizes `text` (after the standard preprocessing of newlines and NUL).
// Comments are kept as tokens.
std::vector<Token> tokenize(std::string_view text);

// A component value: a preserved token, a simple block ((), [] or {}) or a
// function with its arguments. Nesting beyond kMaxNesting is collapsed into
// one `too_deep` value, which no filter accepts.
struct ComponentValue {
    enum class Kind : std::uint8_t { Token, Block, Function, TooDeep };
    Kind kind = Kind::Token;
    Token token;  // Token: the token; Block: the opening token; Function: the Function token
    std::vector<ComponentValue> children;
};
inline constexpr unsigned kMaxNesting = 200;

using Values = std::span<const ComponentValue>;

// Callbacks of the rule parser. Each returns whether the item was accepted;
// rejected items are skipped by the parser without further notice.
class RuleHandler {
public:
    virtual ~RuleHandler() = default;
    virtual void qualified_rule(Values prelude, Values block) = 0;
    // `block` is null for an at-rule ended by ";" or the end of input.
    virtual void at_rule(std::string_view name, Values prelude, const ComponentValue* block) = 0;
    virtual void declaration(std::string_view name, Values value) = 0;
};

// Bytes of one selector (or at-rule prelude) or one declaration, name and
// value, read by the filter; a longer one is dropped.
inline constexpr std::size_t kMaxItemBytes = 8'192;

// The filter. `resolve_url` maps a url() address to the address to write, or
// refuses it.
class Css {
public:
    using Resolver = std::function<std::optional<std::string>(std::string_view)>;

    explicit Css(const Resolver& resolver) : resolve_url(resolver) {}

    // Filtered style sheet (possibly empty); never fails.
    std::string stylesheet(std::string_view text);
    // Filtered declaration list (a style attribute); never fails.
    std::string declarations(std::string_view text);
    // The same over parsed values (the contents of a rule block).
    std::string declarations(Values values);

    // The token filter: the filtered text, or nullopt to reject the item.
    std::optional<std::string> tokens(Values values, bool url_allowed, unsigned token_depth);
    std::optional<std::string> rule_prelude(Values prelude);
    std::optional<std::string> at_rule_prelude(std::string_view name, Values prelude);
    std::string at_rule_block(const std::string& media, Values block);
    std::optional<std::string> parse_value(std::string_view name, Values value);

    const Resolver& resolve_url;
    unsigned depth = 0;

    static constexpr unsigned kMaxStylesheetDepth = 16;
    static constexpr unsigned kMaxTokenDepth = 16;

private:
    std::string rule_list(Values values, bool top_level);
    std::optional<std::string> url_value(std::string_view address);
};

}  // namespace core::mime::css
