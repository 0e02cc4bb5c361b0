// HTML5 tokenizer states for tags, attributes, comments, doctypes and raw
// text, enough to find style elements and body attributes in message HTML.
#include "core/mime/html_tokenizer.h"

#include <gumbo.h>

#include <algorithm>

#include "core/text.h"

namespace core::mime::html {
namespace {

// Splits HTML into start tags, end tags and text in one forward pass and hands them to a
// TokenSink. Tokenizer::run() alternates between data(), which looks for markup, and raw_text(),
// which looks only for one end tag; the state returned by the sink's start_tag() picks between
// them. The methods share the cursor pos_, and each leaves it just past what it consumed, or at
// the end of input. Text reaches the sink undecoded, while attribute values are decoded on demand
// by Attribute::value() through Gumbo. A second entry point runs the same scanner only to locate
// attributes beyond the cap.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
using core::text::ascii_lower;

class Tokenizer {
public:
    Tokenizer(std::string_view s, std::size_t start, TokenSink& sink, bool ranges_only = false)
        : s_(s), sink_(sink), pos_(start), ranges_only_(ranges_only) {}

    void run() {
        while (pos_ < s_.size()) {
            if (state_ == TextState::Data) data();
            else raw_text();
        }
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }

    // The sink gets a view into the input, not a copy, and is not called for an empty range.
    void flush_text(std::size_t from, std::size_t to) {
        if (to > from) sink_.characters(s_.substr(from, to - from));
    }

    void data() {
        // Stays at the beginning of the text run while pos_ moves past lone "<" characters, so "a
        // < b" reaches the sink as one piece.
        std::size_t start = pos_;
        while (true) {
            std::size_t lt = s_.find('<', pos_);
            if (lt == std::string_view::npos) {
                flush_text(start, s_.size());
                pos_ = s_.size();
                return;
            }
            pos_ = lt + 1;
            // The input ends in "<", which is text; pos_ already equals the size, so run() stops.
            if (at_end()) {
                flush_text(start, s_.size());
                return;
            }
            char c = s_[pos_];
            if (is_alpha(c)) {
                flush_text(start, lt);
                start_tag();
                return;
            }
            if (c == '/') {
                if (pos_ + 1 >= s_.size()) {  // "</" at the end is text
                    flush_text(start, s_.size());
                    pos_ = s_.size();
                    return;
                }
                flush_text(start, lt);
                ++pos_;
                char n = s_[pos_];
                // After "</" a letter begins an end tag, "</>" yields nothing at all, and anything
                // else, such as "</3>", is skipped up to its ">".
                if (is_alpha(n)) end_tag();
                else if (n == '>') ++pos_;
                else bogus_comment();
                return;
            }
            if (c == '!') {
                flush_text(start, lt);
                ++pos_;
                markup_declaration();
                return;
            }
            if (c == '?') {
                flush_text(start, lt);
                bogus_comment();
                return;
            }
            // A lone "<" is text; keep scanning.
        }
    }

    void bogus_comment() {
        std::size_t gt = s_.find('>', pos_);
        pos_ = gt == std::string_view::npos ? s_.size() : gt + 1;
    }

    void markup_declaration() {
        if (s_.substr(pos_, 2) == "--") {
            pos_ += 2;
            comment();
            return;
        }
        bogus_comment();  // doctype, CDATA outside foreign content, and the rest
    }

    // After "<!--": ends at "-->", "--!>", or at once for "<!-->" and "<!--->".
    void comment() {
        if (s_.substr(pos_, 1) == ">") {
            ++pos_;
            return;
        }
        if (s_.substr(pos_, 2) == "->") {
            pos_ += 2;
            return;
        }
        while (pos_ < s_.size()) {
            std::size_t dash = s_.find("--", pos_);
            if (dash == std::string_view::npos) break;
            // Begins after the two dashes and runs over further ones. In "a--b-->" the first pair
            // is followed by "b", so the search resumes there and ends at the second pair.
            std::size_t p = dash + 2;
            while (p < s_.size() && s_[p] == '-') ++p;  // "--->" ends too
            if (p < s_.size() && s_[p] == '>') {
                pos_ = p + 1;
                return;
            }
            if (s_.substr(p, 2) == "!>") {
                pos_ = p + 2;
                return;
            }
            pos_ = p;
        }
        // An unclosed comment swallows the rest of the input.
        pos_ = s_.size();
    }

    std::string tag_name() {
        std::string name;
        while (!at_end()) {
            char c = s_[pos_];
            if (is_space(c) || c == '/' || c == '>') break;
            name += ascii_lower(c);
            ++pos_;
        }
        return name;
    }

    // Reads attributes up to and including ">". False at the end of input.
    bool attributes(Tag& tag) {
        // Used only in ranges_only_ mode, where nothing is stored and tag.attributes.size() would
        // stay 0.
        std::size_t count = 0;
        while (true) {
            while (!at_end() && is_space(s_[pos_])) ++pos_;
            if (at_end()) return end_of_input(tag);
            char c = s_[pos_];
            if (c == '>') {
                report_excess(pos_);
                ++pos_;
                return true;
            }
            if (c == '/') {
                ++pos_;
                if (!at_end() && s_[pos_] == '>') {
                    // pos_ is at ">", so the range stops before the "/" and leaves "/>" outside
                    // it.
                    report_excess(pos_ - 1);
                    tag.self_closing = true;
                    ++pos_;
                    return true;
                }
                continue;
            }
            const std::size_t attribute_begin = pos_;
            const bool kept = ranges_only_ ? count++ < kMaxAttributes : tag.attributes.size() < kMaxAttributes;
            Attribute a;
            // The first character may be "=" (kept as part of the name).
            const std::size_t name_begin = pos_;
            // Taking the first character unconditionally guarantees progress, even when it is "=".
            ++pos_;
            while (!at_end()) {
                char n = s_[pos_];
                if (is_space(n) || n == '/' || n == '>' || n == '=') break;
                ++pos_;
            }
            const bool stored = kept && !ranges_only_;
            if (stored) a.name = ascii_lower(s_.substr(name_begin, pos_ - name_begin));
            while (!at_end() && is_space(s_[pos_])) ++pos_;
            if (!at_end() && s_[pos_] == '=') {
                ++pos_;
                while (!at_end() && is_space(s_[pos_])) ++pos_;
                if (at_end()) return end_of_input(tag);
                char q = s_[pos_];
                if (q == '"' || q == '\'') {
                    std::size_t close = s_.find(q, pos_ + 1);
                    // Without a closing quote the value would run to the end of input, so the
                    // whole tag is given up.
                    if (close == std::string_view::npos) return end_of_input(tag);
                    a.quote = q;
                    if (stored) a.raw = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
                    pos_ = close + 1;
                } else if (q != '>') {
                    std::size_t start = pos_;
                    while (!at_end() && !is_space(s_[pos_]) && s_[pos_] != '>') ++pos_;
                    if (stored) a.raw = std::string(s_.substr(start, pos_ - start));
                }
            }
            if (!kept) {
                // Past the cap the rest is only read over: the HTML standard
                // lets a sanitiser drop attributes, and a linear duplicate
                // check is quadratic in a tag of thousands of them.
                if (excess_begin_ == std::string_view::npos) excess_begin_ = attribute_begin;
                continue;
            }
            if (ranges_only_) continue;
            bool duplicate = false;
            // The first of several equal names wins: "x=1 x=2" keeps 1. Names were lower-cased
            // when stored, so "X" and "x" are equal too. The cap bounds this scan, and
            // name_comparisons records its cost.
            for (const Attribute& o : tag.attributes) {
                ++work_.name_comparisons;
                if (o.name == a.name) {
                    duplicate = true;
                    break;
                }
            }
            if (!duplicate) tag.attributes.push_back(std::move(a));
        }
    }

    // Attributes past the cap, reported once the tag's end is known.
    void report_excess(std::size_t end) {
        if (excess_begin_ == std::string_view::npos) return;
        sink_.excess_attributes(excess_begin_, end);
        // Reset so that the next tag starts without a pending range.
        excess_begin_ = std::string_view::npos;
    }

    bool end_of_input(Tag&) {
        report_excess(s_.size());
        return false;
    }

    void start_tag() {
        Tag tag;
        tag.name = tag_name();
        // A tag cut off by the end of input is dropped: the sink never hears of it, and moving
        // pos_ to the end stops run().
        if (!attributes(tag)) {
            pos_ = s_.size();
            return;
        }
        state_ = sink_.start_tag(tag);
        // tag_name() has lower-cased the name, which raw_text() relies on when it compares.
        if (state_ != TextState::Data) raw_end_ = tag.name;
    }

    void end_tag() {
        Tag tag;
        tag.name = tag_name();
        // Attributes on an end tag are parsed only to find its real end, since a quoted value may
        // contain ">"; the sink receives just the name.
        if (!attributes(tag)) {
            pos_ = s_.size();
            return;
        }
        sink_.end_tag(tag.name);
    }

    // Text up to the end tag that matches the element that opened it.
    void raw_text() {
        std::size_t start = pos_;
        std::size_t from = pos_;
        while (true) {
            std::size_t lt = s_.find("</", from);
            if (lt == std::string_view::npos) {
                flush_text(start, s_.size());
                pos_ = s_.size();
                return;
            }
            std::size_t p = lt + 2;
            // lt + 2 never exceeds the size, so the subtraction cannot wrap; the test keeps the
            // comparison below inside the input.
            bool match = s_.size() - p >= raw_end_.size();
            for (std::size_t i = 0; match && i < raw_end_.size(); ++i)
                match = ascii_lower(s_[p + i]) == raw_end_[i];
            if (match) {
                std::size_t after = p + raw_end_.size();
                // The name must end here: inside a style element "</styles>" stays text, and so
                // does "</style" at the very end of input.
                if (after < s_.size() &&
                    (is_space(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
                    flush_text(start, lt);
                    // Goes back to the "</" so that data() reads it as an ordinary end tag and the
                    // sink gets its end_tag() call.
                    pos_ = lt;
                    state_ = TextState::Data;
                    return;
                }
            }
            from = lt + 1;
        }
    }

    // A view of the caller's text, which must outlive the tokenizer.
    std::string_view s_;
    TokenSink& sink_;
    std::size_t pos_ = 0;
    TextState state_ = TextState::Data;
    // Lower-case name of the element whose text is being read; meaningful only while state_ is not
    // Data.
    std::string raw_end_;
    bool ranges_only_ = false;
    // Start of the current tag's attributes past the cap, or npos when there are none.
    std::size_t excess_begin_ = std::string_view::npos;

public:
    Work work_;
};

}  // namespace

std::string Attribute::value() const {
    if (raw.find('&') == std::string::npos) return raw;
    // Character references in attributes follow the HTML5 rules (named
    // references, legacy ones without ";"): let the full parser decode the
    // value in the same quoting context it was written in.
    std::string doc = "<p a=";
    // The raw text cannot close its own value early: a quoted one holds no such quote, and an
    // unquoted one, where quote is zero, holds no space or ">".
    if (quote) doc += quote;
    doc += raw;
    if (quote) doc += quote;
    doc += ">";
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, doc.data(), doc.size());
    // The raw text is the fallback if the parse gives no usable attribute.
    std::string value = raw;
    if (out) {
        const GumboNode* body = nullptr;
        // Gumbo supplies the html, head and body elements itself, so the p is looked up as the
        // first child of body. For a raw value "a&amp;b" its attribute reads "a&b".
        const GumboVector& html_children = out->root->v.element.children;
        for (unsigned i = 0; i < html_children.length; ++i) {
            auto* n = static_cast<const GumboNode*>(html_children.data[i]);
            if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) body = n;
        }
        if (body && body->v.element.children.length > 0) {
            auto* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
            if (p->type == GUMBO_NODE_ELEMENT) {
                if (const GumboAttribute* a = gumbo_get_attribute(&p->v.element.attributes, "a"))
                    value = a->value;
            }
        }
        // Frees the whole tree including the attribute text, which has been copied into value by
        // now.
        gumbo_destroy_output(&options, out);
    }
    return value;
}

Work tokenize(std::string_view html, TokenSink& sink) {
    // Starts past a UTF-8 byte order mark, so it is not reported as text.
    Tokenizer t(html, html.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0, sink);
    t.run();
    return t.work_;
}

std::vector<std::pair<std::size_t, std::size_t>> excess_attributes(std::string_view html, Work* work) {
    struct Ranges final : TokenSink {
        // Answering Data for each tag means raw_text() is never entered on this pass.
        TextState start_tag(const Tag&) override { return TextState::Data; }
        void end_tag(std::string_view) override {}
        void characters(std::string_view) override {}
        void excess_attributes(std::size_t begin, std::size_t end) override { ranges.emplace_back(begin, end); }
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    } sink;
    // The mark is skipped by moving the start, not by cutting the text, so the reported offsets
    // count from the first byte of html.
    Tokenizer t(html, html.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0, sink, true);
    t.run();
    if (work) *work = t.work_;
    // A member of a local object is not moved implicitly on return, so without std::move the
    // vector would be copied.
    return std::move(sink.ranges);
}

}  // namespace core::mime::html
