// Rendering work grows linearly with the input: a tag of many attributes
// costs a bounded number of name comparisons per attribute, and the HTML
// parser never sees more than the cap of them in one tag.
#include <gtest/gtest.h>

#include <string>

#include "core/mime/css.h"
#include "core/mime/css_internal.h"
#include "core/mime/email_styles.h"
#include "core/mime/html_tokenizer.h"
#include "core/mime/sanitize.h"

namespace {

namespace html = core::mime::html;
namespace s = core::mime::sanitize;

std::string tag_with(std::size_t attributes, std::string_view last = "") {
    std::string out = "<p";
    for (std::size_t i = 0; i < attributes; ++i) out += " a" + std::to_string(i) + "=1";
    out += last;
    out += ">text</p>";
    return out;
}

TEST(RenderWork, AttributeComparisonsGrowLinearly) {
    std::uint64_t previous = 0;
    for (std::size_t n : {1'000, 4'000, 16'000, 64'000}) {
        auto extracted = core::mime::email_styles::extract(tag_with(n));
        std::uint64_t work = extracted.work.name_comparisons;
        // At most the cap of names held, whatever the tag's length.
        EXPECT_LE(work, html::kMaxAttributes * html::kMaxAttributes / 2) << n;
        if (previous) {
            EXPECT_LE(work, previous * 5) << n;  // four times the attributes
        }
        previous = work;
    }
    // Many tags: linear in their number.
    std::string many;
    for (int i = 0; i < 100; ++i) many += tag_with(300);
    EXPECT_LE(core::mime::email_styles::extract(many).work.name_comparisons,
              100 * html::kMaxAttributes * html::kMaxAttributes / 2);
}

TEST(RenderWork, AttributesPastTheCapAreDropped) {
    // One range per long tag, from the first attribute past the cap to its ">".
    for (std::size_t n : {html::kMaxAttributes, html::kMaxAttributes + 1, std::size_t{150'000}}) {
        std::string doc = tag_with(n);
        auto ranges = html::excess_attributes(doc);
        if (n <= html::kMaxAttributes) {
            EXPECT_TRUE(ranges.empty()) << n;
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u) << n;
        std::string cap = " a" + std::to_string(html::kMaxAttributes) + "=1";
        EXPECT_EQ(ranges[0].first, doc.find(cap) + 1);
        EXPECT_EQ(ranges[0].second, doc.find(">text"));
    }
    // Ends of input and raw text count as well: a parser may read them as tags.
    std::string unclosed = "<style>" + tag_with(2'000).substr(0, 9'000);
    auto ranges = html::excess_attributes(unclosed);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].second, unclosed.size());

    // A kept attribute before the cap is written; one after it is not.
    EXPECT_NE(s::render("<p title=\"first\"" + tag_with(300).substr(2), {}, false).html.find("title=\"first\""),
              std::string::npos);
    EXPECT_EQ(s::render(tag_with(300, " title=\"late\""), {}, false).html.find("late"), std::string::npos);
    EXPECT_NE(s::render(tag_with(150'000), {}, false).html.find("<p>text</p>"), std::string::npos);
}

TEST(RenderWork, LongSelectorsAndValuesAreDroppedBeforeParsing) {
    namespace css = core::mime::css;
    css::Css::Resolver resolver = [](std::string_view v) -> std::optional<std::string> { return std::string(v); };
    css::Css filter(resolver);
    auto selector = [](std::size_t bytes) {
        std::string s = ".a";
        while (s.size() < bytes) s += " .a";
        return s.substr(0, bytes - 1) + "b";
    };
    // At the bound the rule is read; one byte over, dropped whole, the next rule kept.
    std::string at = selector(css::kMaxItemBytes) + "{color:red}";
    EXPECT_FALSE(css::without_long_items(at).has_value());
    EXPECT_EQ(filter.stylesheet(at), selector(css::kMaxItemBytes) + "{color:red;}");
    std::string over = selector(css::kMaxItemBytes + 1) + "{color:red}p{color:blue}";
    EXPECT_EQ(filter.stylesheet(over), "p{color:blue;}");
    // A declaration: only it goes; a block's ";" ends it, one in parentheses does not.
    std::string value(css::kMaxItemBytes, 'x');
    EXPECT_EQ(filter.declarations("color:red;font-family:" + value + ";margin:0"), "color:red;margin:0;");
    EXPECT_EQ(filter.declarations("width:calc(" + value + ";color:red);margin:0"), "margin:0;");
    // Comments do not count; strings do.
    std::string commented = "/*" + value + "*/p{color:red}";
    EXPECT_FALSE(css::without_long_items(commented).has_value());
    EXPECT_TRUE(css::without_long_items("p{content:\"" + value + "\"}").has_value());
}

}  // namespace
