// A small HTML5 tokenizer (no tree building) for reading message HTML once
// before sanitising: tags with their attributes, comments and doctypes
// skipped, and raw-text / escapable-raw-text content switched on by the sink.
// Character data is delivered undecoded; attribute values are decoded on
// request. Not thread-safe per call; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::mime::html {

enum class TextState { Data, RawText, RcData };

struct Attribute {
    std::string name;  // lower-cased
    std::string raw;   // as written, character references not decoded
    char quote = 0;    // '"', '\'' or 0 for unquoted or missing values

    // The value with character references decoded as in an attribute.
    std::string value() const;
};

struct Tag {
    std::string name;  // lower-cased
    std::vector<Attribute> attributes;  // duplicates dropped, first wins
    bool self_closing = false;
};

class TokenSink {
public:
    virtual ~TokenSink() = default;
    // Returns the state the tokenizer reads the following text in.
    virtual TextState start_tag(const Tag& tag) = 0;
    virtual void end_tag(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
};

// Runs the tokenizer over the whole of `html` (a leading byte-order mark is skipped).
void tokenize(std::string_view html, TokenSink& sink);

}  // namespace core::mime::html
