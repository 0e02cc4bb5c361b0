// A small HTML5 tokenizer (no tree building) for reading message HTML once
// before sanitising: tags with their attributes, comments and doctypes
// skipped, and raw-text / escapable-raw-text content switched on by the sink.
// Character data is delivered undecoded; attribute values are decoded on
// request. Not thread-safe per call; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// Attributes read per tag; the rest are dropped.
inline constexpr std::size_t kMaxAttributes = 256;

struct Tag {
    std::string name;  // lower-cased
    std::vector<Attribute> attributes;  // duplicates dropped, first wins, at most kMaxAttributes
    bool self_closing = false;
};

class TokenSink {
public:
    virtual ~TokenSink() = default;
    // Returns the state the tokenizer reads the following text in.
    virtual TextState start_tag(const Tag& tag) = 0;
    virtual void end_tag(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
    // The bytes [begin, end) of `html` that held a tag's attributes past
    // kMaxAttributes (end: the tag's closing "/>" or ">", or the input's end).
    virtual void excess_attributes(std::size_t /*begin*/, std::size_t /*end*/) {}
};

// The work one run did, for tests that bound its growth.
struct Work {
    std::uint64_t name_comparisons = 0;  // attribute names compared for duplicates
};

// Runs the tokenizer over the whole of `html` (a leading byte-order mark is
// skipped; offsets given to the sink count it).
Work tokenize(std::string_view html, TokenSink& sink);

// The byte ranges, in order, of attributes past kMaxAttributes in any tag,
// text in raw-text elements read as tags too (a parser in foreign content
// may).
std::vector<std::pair<std::size_t, std::size_t>> excess_attributes(std::string_view html, Work* work = nullptr);

}  // namespace core::mime::html
