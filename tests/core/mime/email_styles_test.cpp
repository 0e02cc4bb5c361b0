// Style extraction: style elements with media, raw-text elements that hide
// tags, body attributes and their escaping.
#include "core/mime/email_styles.h"

#include <gtest/gtest.h>

namespace {

using core::mime::email_styles::extract;

// A media attribute turns into an @media block around the text of its element; without one the
// text is stored as it stands.
TEST(EmailStyles, StyleElementsInOrderWithMedia) {
    auto r = extract("<html><head><style>p{color:red}</style>"
                     "<style media=\"print\">q{}</style></head><body>x</body></html>");
    // ASSERT stops the test here, because indexing a shorter vector is undefined.
    ASSERT_EQ(r.styles.size(), 2u);
    EXPECT_EQ(r.styles[0], "p{color:red}");
    EXPECT_EQ(r.styles[1], "@media print{q{}}");
}

// Tags inside the element are plain text to the reader. The end tag matches in any case and with a
// space before its closing bracket; the d between the elements is not collected. The last </style
// has no closing bracket, so it is content and not an end tag.
TEST(EmailStyles, StyleContentIsRawTextUpToItsEndTag) {
    auto r = extract("<style>a<b>c</p></STYLE >d<style>e</style");
    ASSERT_EQ(r.styles.size(), 2u);
    EXPECT_EQ(r.styles[0], "a<b>c</p>");
    EXPECT_EQ(r.styles[1], "e</style");  // unclosed: takes the rest
}

struct HiddenCase {
    const char* html;
};

class HiddenStyle : public ::testing::TestWithParam<HiddenCase> {};

// Body style is checked as well, since two of the rows hide a body tag beside the style element.
TEST_P(HiddenStyle, IsNotCollected) {
    auto r = extract(GetParam().html);
    EXPECT_TRUE(r.styles.empty()) << GetParam().html;
    EXPECT_EQ(r.body_style, "") << GetParam().html;
}

INSTANTIATE_TEST_SUITE_P(
    EmailStyles, HiddenStyle,
    ::testing::Values(HiddenCase{"<noscript><style>p{}</style><body style=x></noscript>"},
                      HiddenCase{"<textarea><style>p{}</style><body style=x></textarea>"},
                      HiddenCase{"<title><style>p{}</style></title>"},
                      HiddenCase{"<script>'<style>p{}</style>'</script>"},
                      HiddenCase{"<xmp><style>p{}</style></xmp>"},
                      HiddenCase{"<iframe><style>p{}</style></iframe>"},
                      HiddenCase{"<!-- <style>p{}</style> -->"}));

// <!--> is a whole comment in HTML. A reader that looked for --> only after the opening would run
// to the end of input and lose the style.
TEST(EmailStyles, CommentEndingAtOnceDoesNotHideWhatFollows) {
    auto r = extract("<!--><style>p{}</style>");
    EXPECT_EQ(r.styles.size(), 1u);
}

// Each attribute is written with a leading space and double quotes, however it was quoted in the
// source, and a space in a value becomes &#32;. The style is kept apart in body_style, and bgcolor
// is left out.
TEST(EmailStyles, BodyAttributesInDocumentOrder) {
    auto r = extract("<body bgcolor=red class=\"a b\" style=\"color:red\" dir=rtl id='m'>");
    EXPECT_EQ(r.body_style, "color:red");
    EXPECT_EQ(r.body_attributes, " class=\"a&#32;b\" dir=\"rtl\" id=\"m\"");
}

// A second body tag replaces the style but appends its attributes, so id appears twice.
TEST(EmailStyles, LaterBodyStyleWinsAndAttributesRepeat) {
    auto r = extract("<body style=\"color:red\" id=a><p><body style=\"color:blue\" id=b>");
    EXPECT_EQ(r.body_style, "color:blue");
    EXPECT_EQ(r.body_attributes, " id=\"a\" id=\"b\"");
}

// Decoding must come first: escaping the source text directly would turn &quot; into &amp;quot;.
// The style is decoded but not escaped, so &#x72;ed gives red.
TEST(EmailStyles, AttributeValuesAreDecodedThenEscaped) {
    auto r = extract("<BODY ID='a\"b c' CLASS=\"x&quot;&amp;y&lt;\" STYLE=\"color:&#x72;ed\">");
    EXPECT_EQ(r.body_attributes, " id=\"a&quot;b&#32;c\" class=\"x&quot;&amp;y&lt;\"");
    EXPECT_EQ(r.body_style, "color:red");
}

// Within one tag the first value stays, unlike a style on a later body tag.
TEST(EmailStyles, DuplicateAttributeKeepsTheFirst) {
    auto r = extract("<body style=a style=b>");
    EXPECT_EQ(r.body_style, "a");
}

// A body tag cut off before its closing bracket yields nothing, even when its style value has
// begun.
TEST(EmailStyles, NothingToCollect) {
    for (const char* html : {"", "<p>hi</p>", "\xEF\xBB\xBF", "<", "</", "<body", "<body style=\"x"}) {
        auto r = extract(html);
        EXPECT_TRUE(r.styles.empty()) << html;
        EXPECT_EQ(r.body_style, "") << html;
        EXPECT_EQ(r.body_attributes, "") << html;
    }
}

TEST(EmailStyles, ByteOrderMarkIsSkipped) {
    auto r = extract("\xEF\xBB\xBF<style>p{}</style>");
    ASSERT_EQ(r.styles.size(), 1u);
    EXPECT_EQ(r.styles[0], "p{}");
}

}  // namespace
