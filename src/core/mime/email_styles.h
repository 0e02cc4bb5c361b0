// Reads message HTML once before sanitising and collects what the rendered
// page keeps of its styling: the text of every style element (with its media
// condition), the body element's style attribute and its id, dir and class
// attributes ready to be written on the page's own body element.
// Pure function; the sink is single-owner state of one extraction.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mime/html_tokenizer.h"

namespace core::mime::email_styles {

// Token sink of one extraction.
class Styles final : public html::TokenSink {
public:
    html::TextState start_tag(const html::Tag& tag) override;
    void end_tag(std::string_view name) override;
    void characters(std::string_view text) override;

    std::vector<std::pair<std::string, std::string>> styles;  // (media, css)

    std::string body_style;
    std::string body_attributes;
    bool in_style = false;
};

struct Extracted {
    // Per style element: its CSS, or "@media " + media + "{" + CSS + "}".
    std::vector<std::string> styles;
    std::string body_style;
    std::string body_attributes;
    html::Work work;
};

Extracted extract(std::string_view html);

}  // namespace core::mime::email_styles
