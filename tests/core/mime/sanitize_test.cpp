// Message HTML rendering: the page template, limits, allow-lists, the
// attribute filter with its image counters, and the address tests.
#include "core/mime/sanitize.h"
#include "core/mime/sanitize_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace s = core::mime::sanitize;
using s::InlineImage;

// Exact start of a page rendered with remote images blocked. With them allowed the img-src part
// differs, so whole-page comparisons against this constant need allow_remote false. It stops
// before the message's own <style> element, whose content varies.
const std::string kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; img-src mail-cid:; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none';\"><meta name=\"referrer\" content=\"no-referrer\"><style>html{color-scheme:"
    "light}body{font:14px -apple-system,BlinkMacSystemFont,'Hiragino Sans','Noto Sans JP',sans-serif;"
    "margin:0;overflow-wrap:break-word;color:#1f1f1f;background:#fff}img{max-width:100%}a{cursor:"
    "pointer;color:#1967d2;text-decoration:underline}</style>";
// The whole body of the page that replaces a message over a limit.
const std::string kNotice = "<p>このメールの本文は安全な表示上限を超えたため、省略されました。</p>";

// The body of a rendered page (between the page's body tags).
std::string body_of(const std::string& doc) {
    // The tag is searched without its ">" because a message's body attributes may follow.
    auto start = doc.find("</head><body");
    // 12 is the length of "</head><body". The next ">" closes the tag, which holds as long as no
    // attribute value contains a raw ">".
    start = doc.find('>', start + 12) + 1;
    auto end = doc.rfind("</body></html>");
    return doc.substr(start, end - start);
}

// Renders and keeps just the body. The counters and the limit flag are lost, so tests of those
// call render themselves.
std::string clean(std::string_view html, bool allow_remote = false,
                  std::vector<InlineImage> images = {}) {
    return body_of(s::render(html, images, allow_remote).html);
}

// Compares the page byte for byte. The empty <style></style> is written even when the message has
// no styles; the notice page is the one without it.
TEST(Render, WholePageTemplate) {
    auto r = s::render("<p>Hi</p>", {}, false);
    EXPECT_EQ(r.html, kHead + "<style></style></head><body><p>Hi</p></body></html>");
    EXPECT_EQ(r.blocked_images, 0u);
    EXPECT_EQ(r.rejected_images, 0u);
    EXPECT_FALSE(r.resource_limit_hit);
}

// Both style blocks join into one element, and the media attribute of the second becomes an @media
// rule around its content. Of the body attributes, id, dir, class and style are kept, now quoted,
// while bgcolor goes. position:fixed is removed in the sheet and in the attribute alike.
TEST(Render, StylesAndBodyAttributesJoinTheHead) {
    auto r = s::render(
        "<html><head><style>p{color:red;position:fixed}</style><style media=print>q{}</style>"
        "</head><body id=m dir=rtl class=c style=\"color:#123;position:fixed\" bgcolor=red>"
        "<p>x</p></body></html>",
        {}, false);
    EXPECT_EQ(r.html, kHead +
                          "<style>p{color:red;}@media print{q{}}</style></head><body id=\"m\" "
                          "dir=\"rtl\" class=\"c\" style=\"color:#123;\"><p>x</p></body></html>");
}

// Two steps show here. The style filter rewrites 'a b' as "a b", then attribute escaping turns the
// quotes into &quot; and the blank into &#32;. Without the second step the new double quote would
// end the attribute early.
TEST(Render, BodyStyleIsEscapedForTheAttribute) {
    auto r = s::render("<body style=\"font-family:'a b'\">x", {}, false);
    EXPECT_NE(r.html.find("<body style=\"font-family:&quot;a&#32;b&quot;;\">x</body>"),
              std::string::npos);
}

TEST(Render, NoticePageKeepsTheImagePolicyOfTheFlag) {
    for (bool allow : {false, true}) {
        // One byte over the input limit of 2 MiB (2,097,152).
        auto r = s::render(std::string(2'097'153, 'a'), {}, allow);
        EXPECT_TRUE(r.resource_limit_hit);
        EXPECT_EQ(r.html, s::limit_rendered(allow).html);
        EXPECT_NE(r.html.find(allow ? "img-src mail-cid: https: http:;" : "img-src mail-cid:;"),
                  std::string::npos);
        EXPECT_EQ(r.html.find("<style></style>"), std::string::npos);
        EXPECT_EQ(body_of(r.html), kNotice);
    }
    // Exactly at the input limit: rendered (the comment leaves an empty body).
    auto ok = s::render("<!--" + std::string(2'097'152 - 7, 'a') + "-->", {}, false);
    // "<!--" and "-->" take 7 bytes, so the input is exactly 2,097,152 bytes and still accepted.
    EXPECT_FALSE(ok.resource_limit_hit);
}

std::string tags(std::size_t n, std::string_view tag) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += tag;
    return out;
}

// 10,000 start tags pass and 10,001 do not. The count is stricter than an HTML parser, which reads
// "< b" as text: blanks and line ends after "<" do not hide a tag. End tags, "<!" and "<" before a
// digit are not counted.
TEST(Render, StartTagLimit) {
    EXPECT_FALSE(s::render(tags(10'000, "<b>"), {}, false).resource_limit_hit);
    EXPECT_TRUE(s::render(tags(10'001, "<b>"), {}, false).resource_limit_hit);
    EXPECT_TRUE(s::render(tags(10'001, "< \n\tb"), {}, false).resource_limit_hit);
    EXPECT_FALSE(s::render(tags(10'001, "</b>"), {}, false).resource_limit_hit);
    EXPECT_FALSE(s::render(tags(10'001, "<!b>"), {}, false).resource_limit_hit);
    EXPECT_FALSE(s::render(tags(10'001, "<1"), {}, false).resource_limit_hit);
}

TEST(Render, ParseThatOutgrowsItsMemoryBudgetGivesTheNoticePage) {
    // 4,001 start tags: unclosed formatting elements with distinct attributes
    // are rebuilt inside every later block, millions of nodes from 50 KB.
    std::string html = "<div>";
    // The number makes each attribute distinct. HTML parsers keep at most three identical open
    // formatting elements, so equal tags would not pile up. Each of the 2,000 later blocks
    // rebuilds these 2,000, about 4,000,000 elements, while 4,001 start tags stay far below the
    // tag limit.
    for (int i = 0; i < 2000; ++i) html += "<font a=" + std::to_string(i) + ">";
    html += "</div>";
    for (int i = 0; i < 2000; ++i) html += "<div>x</div>";
    auto r = s::render(html, {}, false);
    EXPECT_TRUE(r.resource_limit_hit);
    EXPECT_EQ(body_of(r.html), kNotice);
    // The same shape at a small size still renders.
    std::string small = "<div><font a=1><font a=2></div><div>x</div>";
    // font itself is not kept in the output, so just the two blocks remain.
    EXPECT_EQ(clean(small), "<div></div><div>x</div>");
}

TEST(Render, EscapingGrowthOfAnAcceptedInputStaysWithinThePageBound) {
    // Escaping grows ">" (as text, 1 byte) into "&gt;" (4 bytes): the page
    // of the largest accepted input is written, not the notice.
    auto r = s::render(std::string(s::kMaxHtmlBytes, '>'), {}, false);
    EXPECT_FALSE(r.resource_limit_hit);
    // The exact size shows that nothing was cut: 2,097,152 bytes become 8,388,608. The page bound
    // must leave room for this plus the head, so raising the input limit means raising the page
    // bound too.
    EXPECT_EQ(body_of(r.html).size(), 4 * s::kMaxHtmlBytes);
    EXPECT_LE(r.html.size(), s::kMaxPageBytes);
}

// Input and the expected body, rendered with remote images blocked and no inline images.
struct CleanCase {
    const char* input;
    const char* output;
};

class CleanCases : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanCases, Body) { EXPECT_EQ(clean(GetParam().input), GetParam().output); }

// script and style vanish with their content; form, object, svg, math, iframe and title lose their
// tags but keep their text. Links keep https and mailto targets, and rel is set by the renderer
// whatever the message says. An encoded tab inside "javascript:" does not help it through. Other
// rows pin repairs by the parser, such as misnested b and i or the added tbody. The rows have no
// name generator, so tests are numbered by position and a new row in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Render, CleanCases,
    ::testing::Values(
        CleanCase{"<script>alert(1)</script>x", "x"},
        CleanCase{"<style>p{}</style>x", "x"},
        CleanCase{"<form action=x><input value=1><button>b</button></form>", "b"},
        CleanCase{"<object data=x>o</object><embed src=x>", "o"},
        CleanCase{"<svg><a href=\"https://x/\">s</a><script>1</script></svg>", "s"},
        CleanCase{"<math><mi>m</mi></math>", "m"},
        CleanCase{"<p onclick=\"x\" class=c title=t lang=ja id=i>p</p>",
             "<p class=\"c\" title=\"t\" lang=\"ja\" id=\"i\">p</p>"},
        CleanCase{"<a href=\"https://e.com/?a=1&amp;b=2\" target=_blank>l</a>",
             "<a href=\"https://e.com/?a=1&amp;b=2\" rel=\"noopener noreferrer\">l</a>"},
        CleanCase{"<a href=\"mailto:a@b\">m</a>", "<a href=\"mailto:a@b\" rel=\"noopener noreferrer\">m</a>"},
        CleanCase{"<a href=\"javascript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
        CleanCase{"<a href=\"jav&#x09;ascript:alert(1)\">j</a>", "<a rel=\"noopener noreferrer\">j</a>"},
        CleanCase{"<a href=\"/relative\">r</a>", "<a rel=\"noopener noreferrer\">r</a>"},
        CleanCase{"<a href=\"cid:x\">c</a>", "<a rel=\"noopener noreferrer\">c</a>"},
        CleanCase{"<a href=\"data:text/html,x\">d</a>", "<a rel=\"noopener noreferrer\">d</a>"},
        CleanCase{"<a rel=opener ping=https://t/ href=https://x/>a</a>",
             "<a href=\"https://x/\" rel=\"noopener noreferrer\">a</a>"},
        CleanCase{"<p title=\"cid:x\">t</p>", "<p>t</p>"},
        CleanCase{"<p style=\"position:fixed\">s</p>", "<p>s</p>"},
        CleanCase{"<p style=\"COLOR:Red;position:fixed\">s</p>", "<p style=\"color:Red;\">s</p>"},
        CleanCase{"<!-- c --><p>x<!-- d --></p>", "<p>x</p>"},
        CleanCase{"<p>a &lt;b&gt; &amp; c &nbsp;</p>", "<p>a &lt;b&gt; &amp; c \xC2\xA0</p>"},
        CleanCase{"<b>x<i>y</b>z</i>", "<b>x<i>y</i></b><i>z</i>"},
        CleanCase{"<p>unclosed<div>x", "<p>unclosed</p><div>x</div>"},
        CleanCase{"<table><tr><td bgcolor=red width=1 nowrap>c</td></tr></table>",
             "<table><tbody><tr><td bgcolor=\"red\" width=\"1\">c</td></tr></tbody></table>"},
        CleanCase{"<img src=\"/x.png\" alt=a>", "<img alt=\"a\">"},
        CleanCase{"<br/><hr size=1><wbr>", "<br><hr size=\"1\"><wbr>"},
        CleanCase{"<noscript><img src=x onerror=alert(1)></noscript>", "<img>"},
        CleanCase{"<base href=\"https://evil/\"><meta http-equiv=refresh content=\"0;url=https://e/\">x", "x"},
        CleanCase{"<iframe src=\"https://e/\">f</iframe><frame>", "f"},
        CleanCase{"<title>t</title><p>x</p>", "t<p>x</p>"},
        CleanCase{"<bdo dir=rtl>b</bdo><q cite=\"https://c/\">q</q>",
             "<bdo dir=\"rtl\">b</bdo><q cite=\"https://c/\">q</q>"},
        CleanCase{"<p title='a\"b&lt;'>x</p>", "<p title=\"a&quot;b&lt;\">x</p>"},
        CleanCase{"<svg><head><title><table></table>x</body>", "<table></table>x"},
        CleanCase{"<math><html><mi><template></template>m</body></html>", "m"},
        CleanCase{"<svg><head title=\"a>b\">h</head><title><table></table>t</svg>", "h<table></table>t"},
        CleanCase{"<html><head><title>t</title></head><body><svg>s</svg></body></html>", "ts"},
        CleanCase{"", ""}));

// Content ids are compared without angle brackets and without regard to case, so the first and
// third pairs share one key and the later one wins: the first image gets address 3. An unknown id
// loses its src but the img stays, and it counts as neither blocked nor rejected.
TEST(Render, CidImagesResolveThroughTheMap) {
    std::vector<InlineImage> images = {{"<Logo@Example>", "mail-cid://localhost/1"},
                                       {"other", "mail-cid://localhost/2"},
                                       {"LOGO@example", "mail-cid://localhost/3"}};
    auto r = s::render("<img src=\" CID:<logo@EXAMPLE> \"><img src=\"cid:missing\">"
                       "<table background=\"cid:other\"><tr><td>x</td></tr></table>",
                       images, false);
    EXPECT_EQ(body_of(r.html),
              "<img src=\"mail-cid://localhost/3\"><img><table background=\"mail-cid://localhost/2\">"
              "<tbody><tr><td>x</td></tr></tbody></table>");
    EXPECT_EQ(r.blocked_images, 0u);
    EXPECT_EQ(r.rejected_images, 0u);
}

// c127 is the 128th pair and still resolves; c128 is the next and is ignored, as if it had not
// been given.
TEST(Render, OnlyTheFirst128PairsAreTaken) {
    std::vector<InlineImage> images;
    for (int i = 0; i < 130; ++i)
        images.emplace_back("c" + std::to_string(i), "mail-cid://localhost/" + std::to_string(i));
    EXPECT_EQ(clean("<img src=cid:c127><img src=cid:c128>", false, images),
              "<img src=\"mail-cid://localhost/127\"><img>");
}

// Blocking removes src and keeps the element with its size. The flag also changes the page's image
// policy, so filter and policy have to agree: an address kept by the one would not load under the
// other.
TEST(Render, RemoteImagesBlockedOrAllowed) {
    auto blocked = s::render("<img src=\"https://t.example/p.gif\" width=1 height=1>", {}, false);
    EXPECT_EQ(body_of(blocked.html), "<img width=\"1\" height=\"1\">");
    EXPECT_EQ(blocked.blocked_images, 1u);
    EXPECT_NE(blocked.html.find("img-src mail-cid:;"), std::string::npos);

    auto allowed = s::render("<img src=\"https://t.example/p.gif\">", {}, true);
    EXPECT_EQ(body_of(allowed.html), "<img src=\"https://t.example/p.gif\">");
    EXPECT_EQ(allowed.blocked_images, 0u);
    EXPECT_NE(allowed.html.find("img-src mail-cid: https: http:;"), std::string::npos);
}

// Remote images are allowed here, so what is refused is refused for its form: the address with a
// user name, the data: address and the mailto: address make three.
TEST(Render, RejectedImagesAreCounted) {
    auto r = s::render("<img src=\"http://user@t.example/p.gif\"><img src=\"/rel.gif\">"
                       "<table><tr><td background=\"data:image/png;base64,AAAA\">x</td></tr></table>"
                       "<img src=\"mailto:a@b\">",
                       {}, true);
    EXPECT_EQ(r.rejected_images, 3u);  // the relative src is removed before the filter
    EXPECT_EQ(r.blocked_images, 0u);
    EXPECT_EQ(r.html.find("user@"), std::string::npos);
    EXPECT_EQ(r.html.find("data:"), std::string::npos);
}

// The two https addresses, one in the style block and one in the attribute, make two blocked;
// javascript: makes one rejected. A declaration goes together with its address, which leaves the
// empty rules q{} and b{}. The cid in capitals still finds "bg".
TEST(Render, CssUrlsGoThroughTheSameCounters) {
    std::vector<InlineImage> images = {{"bg", "mail-cid://localhost/bg"}};
    auto r = s::render("<style>p{background:url(cid:BG)}q{background:url(https://t/x.png)}"
                       "b{background:url(javascript:x)}</style>"
                       "<p style=\"background:url('https://t/y.png');color:red\">x</p>",
                       images, false);
    EXPECT_NE(r.html.find("<style>p{background:url(\"mail-cid://localhost/bg\");}q{}b{}</style>"),
              std::string::npos);
    EXPECT_EQ(body_of(r.html), "<p style=\"color:red;\">x</p>");
    EXPECT_EQ(r.blocked_images, 2u);
    EXPECT_EQ(r.rejected_images, 1u);

    // Blanks inside the quoted address are trimmed, and the address is written again in double
    // quotes, escaped for the attribute.
    auto allowed = s::render("<p style=\"background:url(' https://t/y.png ')\">x</p>", {}, true);
    EXPECT_EQ(body_of(allowed.html), "<p style=\"background:url(&quot;https://t/y.png&quot;);\">x</p>");
}

// The limit counts references, not distinct images: there are just 100 ids, and the last two
// references, to c28 and c29, were resolved before but still lose their src. Unlike the other
// limits this one keeps the message and puts a notice in front.
TEST(Render, MoreThan128InlineReferences) {
    std::vector<InlineImage> images;
    std::string html;
    for (int i = 0; i < 130; ++i) {
        images.emplace_back("c" + std::to_string(i % 100), "mail-cid://localhost/" + std::to_string(i % 100));
        html += "<img src=\"cid:c" + std::to_string(i % 100) + "\">";
    }
    auto r = s::render(html, images, false);
    EXPECT_TRUE(r.resource_limit_hit);
    std::string body = body_of(r.html);
    // rfind with position 0 can match at the start alone, so this asks whether the body begins
    // with the notice.
    EXPECT_EQ(body.rfind("<p>一部のインライン画像は、安全な表示上限を超えたため省略されました。</p>", 0), 0u);
    std::size_t resolved = 0, pos = 0;
    while ((pos = body.find("src=\"mail-cid://", pos)) != std::string::npos) ++resolved, ++pos;
    EXPECT_EQ(resolved, 128u);
    EXPECT_TRUE(body.ends_with("<img><img>"));
}

// The style block is filtered before the body and shares its count. Its 128 uses of one image
// spend the whole allowance, so the single img is number 129 and loses its src.
TEST(Render, InlineCountStartsWithStyleBlocks) {
    std::vector<InlineImage> images = {{"a", "mail-cid://localhost/a"}};
    std::string css;
    for (int i = 0; i < 128; ++i) css += "p{background:url(cid:a)}";
    auto r = s::render("<style>" + css + "</style><img src=cid:a>", images, false);
    EXPECT_EQ(body_of(r.html), "<p>一部のインライン画像は、安全な表示上限を超えたため省略されました。</p><img>");
    EXPECT_TRUE(r.resource_limit_hit);
}

// With no inline images given, a cid address has nothing to resolve to and must not stay in the
// page as written.
TEST(Render, EmptyMapRemovesCidReferences) {
    EXPECT_EQ(clean("<img src=cid:a alt=x>"), "<img alt=\"x\">");
}

struct UrlCase {
    const char* value;
    bool remote;
};

class RemoteImage : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RemoteImage, Classifies) {
    EXPECT_EQ(s::is_remote_image(GetParam().value), GetParam().remote) << GetParam().value;
}

// What passes: http or https in either case, a host, a valid port, and blanks around the address.
// An empty user name before "@" is accepted, a user name or password is not. Port 99999 is above
// 65535. Control characters inside are refused, also 0x7F and U+0085, which is C2 85 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Render, RemoteImage,
    ::testing::Values(UrlCase{"https://a.example/x.png", true}, UrlCase{"HTTP://a.example", true},
                      UrlCase{"  https://a.example/x ", true}, UrlCase{"https://a.example:8443/", true},
                      UrlCase{"https://[::1]/x", true}, UrlCase{"https://@a.example/", true},
                      UrlCase{"https://u@a.example/", false}, UrlCase{"https://:p@a.example/", false},
                      UrlCase{"https://u:p@a.example/", false}, UrlCase{"https:///", false},
                      UrlCase{"https://", false}, UrlCase{"https://a.example:99999/", false},
                      UrlCase{"https://a b/", false}, UrlCase{"ftp://a.example/", false},
                      UrlCase{"//a.example/x", false}, UrlCase{"/x.png", false},
                      UrlCase{"data:image/png;base64,AA", false}, UrlCase{"javascript:x", false},
                      UrlCase{"https://a.example/\tx", false}, UrlCase{"https://a.\x7F/", false},
                      UrlCase{"https://a.example/\xC2\x85", false}, UrlCase{"", false}));

// Mail repeats one inline style on many elements: each copy is filtered the
// same, and every address a style holds is counted each time it appears,
// however its url() is written.
TEST(Render, RepeatedStyleAttributesCountEveryAddress) {
    const std::vector<InlineImage> images = {{"<a@x>", "mail-cid://localhost/1"}};
    std::string html;
    // "\72" is the CSS escape for "r", and "l" is no hex digit, so u\72l( reads as url(. A search
    // of the raw text for "url(" would miss it.
    for (int i = 0; i < 3; ++i)
        html += "<p style=\"color:red;position:fixed\">p</p>"
                "<b style=\"background:url(https://t.example/a.png)\">t</b>"
                "<div style=\"background:u\\72l(https://t.example/b.png);color:blue\">d</div>"
                "<span style=\"background:URL(cid:a@x)\">s</span>";
    auto r = s::render(html, images, false);
    // Two remote addresses in each of three copies. If a filtered style is reused for a repeated
    // attribute, its counts must be added again each time, or this would be 2.
    EXPECT_EQ(r.blocked_images, 6u);
    EXPECT_EQ(r.rejected_images, 0u);
    const std::string body = body_of(r.html);
    // b loses the whole style attribute because its one declaration is gone, while div keeps the
    // color that followed the blocked address.
    std::string want;
    for (int i = 0; i < 3; ++i)
        want += "<p style=\"color:red;\">p</p><b>t</b><div style=\"color:blue;\">d</div>"
                "<span style=\"background:url(&quot;mail-cid://localhost/1&quot;);\">s</span>";
    EXPECT_EQ(body, want);
    // Allowed, the same remote addresses stay in every copy.
    auto allowed = s::render(html, images, true);
    EXPECT_EQ(allowed.blocked_images, 0u);
    std::size_t kept = 0;
    for (std::size_t at = 0; (at = allowed.html.find("https://t.example/", at)) != std::string::npos; ++at) ++kept;
    EXPECT_EQ(kept, 6u);
}

// Trims blanks, takes off angle brackets or quotes, and lowers the case, which gives the form used
// to look up an image. The scheme must stand at the start and include its colon; otherwise there
// is no result.
TEST(Render, CidSrc) {
    EXPECT_EQ(s::cid_src(" CID:<Foo@Bar> "), "foo@bar");
    EXPECT_EQ(s::cid_src("cid:'x'"), "x");
    EXPECT_EQ(s::cid_src("cidx"), std::nullopt);
    EXPECT_EQ(s::cid_src("https://x/cid:a"), std::nullopt);
}

// The length 16 is needed because the second byte is zero. That byte becomes U+FFFD, written as
// &#65533;. Blanks and "/" are escaped too, which is more than ordinary page text gets.
TEST(Render, EscapeText) {
    EXPECT_EQ(s::escape_text(std::string("a\0\t\n\f\r \"'`/&=<>b", 16)),
              "a&#65533;&#9;&#10;&#12;&#13;&#32;&quot;&apos;&grave;&#47;&amp;&#61;&lt;&gt;b");
}

// Entities are decoded by the parser and escaped once on writing, so text that is already escaped
// and wrapped in <pre> comes out the same and not as "&amp;lt;".
TEST(Render, WrappedPlainTextPassesThrough) {
    EXPECT_EQ(clean("<pre>a &lt;script&gt; &amp; b</pre>"), "<pre>a &lt;script&gt; &amp; b</pre>");
}

}  // namespace
