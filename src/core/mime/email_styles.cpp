// Style extraction from message HTML, on the small HTML tokenizer.
#include "core/mime/email_styles.h"

#include "core/mime/sanitize.h"

namespace core::mime::email_styles {

// Gathers a message's styling in a single tokenizer pass. extract() runs html::tokenize() with a
// Styles sink, then moves what the callbacks collected into the result. A style start tag opens an
// entry and sets in_style, characters() appends to the newest entry while that flag holds, and
// end_tag() clears it. The text state returned from start_tag() steers the tokenizer, so markup
// inside scripts, titles and the like is not taken for tags.
html::TextState Styles::start_tag(const html::Tag& tag) {
    const std::string& n = tag.name;
    if (n == "style") {
        in_style = true;
        std::string media;
        for (const auto& a : tag.attributes)
            if (a.name == "media") media = a.value();
        // Added even if no text follows, so an empty style element still yields an entry.
        styles.emplace_back(std::move(media), std::string());
        return html::TextState::RawText;
    }
    if (n == "script" || n == "iframe" || n == "noembed" || n == "noframes" || n == "noscript" ||
        n == "xmp")
        return html::TextState::RawText;
    if (n == "title" || n == "textarea") return html::TextState::RcData;
    if (n == "body") {
        for (const auto& a : tag.attributes) {
            if (a.name == "style") {
                body_style = a.value();
            } else if (a.name == "id" || a.name == "dir" || a.name == "class") {
                body_attributes += ' ';
                body_attributes += a.name;
                body_attributes += "=\"";
                // value() has decoded the character references, so the text is escaped again
                // before it goes between the quotes.
                body_attributes += sanitize::escape_text(a.value());
                body_attributes += '"';
            }
        }
    }
    return html::TextState::Data;
}

void Styles::end_tag(std::string_view name) {
    if (name == "style") in_style = false;
}

void Styles::characters(std::string_view text) {
    if (in_style && !styles.empty()) styles.back().second += text;
}

Extracted extract(std::string_view html) {
    Styles sink;
    Extracted out;
    out.work = html::tokenize(html, sink);
    out.styles.reserve(sink.styles.size());
    for (auto& [media, css] : sink.styles) {
        // With media "print" and CSS "p{}" the entry becomes "@media print{p{}}"; without a
        // condition the CSS is passed on unwrapped.
        if (media.empty()) out.styles.push_back(std::move(css));
        else out.styles.push_back("@media " + media + "{" + css + "}");
    }
    out.body_style = std::move(sink.body_style);
    out.body_attributes = std::move(sink.body_attributes);
    return out;
}

}  // namespace core::mime::email_styles
