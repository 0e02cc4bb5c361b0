// CSS filter: tables of style attributes and style sheets with the text the
// filter must write for them, plus the resolver and depth limits.
#include "core/mime/css.h"
#include "core/mime/css_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::mime::css::Css;

// One row of either table. The input goes through decls or sheet, and the whole result must equal
// output, so a missing semicolon or an extra space fails the row. An empty output means that
// nothing got through the filter.
struct Case {
    const char* input;
    const char* output;
};

// Refuses everything except addresses starting with "ok:", which it rewrites.
std::optional<std::string> test_resolver(std::string_view v) {
    // substr clips a view shorter than three characters, so an empty address is refused and not
    // out of range. For ok:a the prefix is cut and a is appended to the new one; nullopt refuses
    // the address and costs the declaration that holds it.
    if (v.substr(0, 3) == "ok:") return "mail-cid://localhost/" + std::string(v.substr(3));
    return std::nullopt;
}

// A fresh Css is built on each call, so no state passes from one row to the next. The resolver is
// a named local declared before css and is therefore destroyed after it.
std::string decls(std::string_view text) {
    Css::Resolver r = test_resolver;
    Css css(r);
    return css.declarations(text);
}

std::string sheet(std::string_view text) {
    Css::Resolver r = test_resolver;
    Css css(r);
    std::string out = css.stylesheet(text);
    // The nesting count must be back at zero once the sheet is done, whatever was dropped on the
    // way. EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
    // function that has a result.
    EXPECT_EQ(css.depth, 0u);
    return out;
}

class DeclarationCases : public ::testing::TestWithParam<Case> {};

TEST_P(DeclarationCases, Filters) { EXPECT_EQ(decls(GetParam().input), GetParam().output); }

// A refused declaration goes alone and the rest of the list is still written: position:fixed
// vanishes from between color and margin. A less-than sign is written as \3c and a space; the
// space ends the escape, since the b of a<b would otherwise be read as one more hex digit. In 1\65
// 5 the escape stays, because plain 1e5 would be a number, while 1\65 m can be written as 1em.
INSTANTIATE_TEST_SUITE_P(
    Css, DeclarationCases,
    ::testing::Values(
        Case{"COLOR:Red", "color:Red;"},
        Case{"color:red;position:fixed;margin:0", "color:red;margin:0;"},
        Case{"color: red", "color: red;"},  // leading white space of a value is written
        Case{"color:red  /* c */ ", "color:red;"},
        Case{"color:/* a */red", "color:/**/red;"},
        Case{"color:red !important", "color:red !important;"},
        Case{"background:url(ok:a) no-repeat",
             "background:url(\"mail-cid://localhost/a\") no-repeat;"},
        Case{"background:url('ok:b')", "background:url(\"mail-cid://localhost/b\");"},
        Case{"background:URL( \"ok:c\" )", "background:url(\"mail-cid://localhost/c\");"},
        Case{"background:url(javascript:alert(1))", ""},
        Case{"background:url(http://x/y);color:red", "color:red;"},
        Case{"background:url('ok:a' 'ok:b')", ""},
        Case{"background:url(ok:a\"b)", ""},  // bad url
        Case{"width:expression(alert(1))", ""},
        Case{"width:calc(100% - 2px)", "width:calc(100% - 2px);"},
        Case{"color:RGB(1,2,3)", "color:RGB(1,2,3);"},
        Case{"color:var(--x)", ""},
        Case{"font-family:\"a<b\"", "font-family:\"a\\3c b\";"},
        Case{"font-family:a<b", "font-family:a\\3c b;"},
        Case{"color:red;;;color:blue", "color:red;color:blue;"},
        Case{"-moz-binding:url(ok:x)", ""},
        Case{"behavior:url(ok:x)", ""},
        Case{"col\\6fr:red", "color:red;"},  // escaped name decodes before the test
        Case{"width:\\65xpression(1)", ""},
        Case{"color:red}", ""},
        Case{"color:{red}", ""},
        Case{"color:@x", ""},
        Case{"color red;margin:0", "margin:0;"},
        Case{"a{color:red};margin:1px", "margin:1px;"},  // nested rule dropped
        Case{"@media print{p{color:red}}margin:0", "@media print{p{color:red;}}margin:0;"},
        Case{"@import 'x';color:red", "color:red;"},
        Case{"color:\"unterminated\ncolor:blue", ""},
        Case{"color:#f00", "color:#f00;"},
        Case{"margin:-1.5e2px", "margin:-1.5e2px;"},
        Case{"margin:1\\65 m", "margin:1em;"},
        Case{"margin:1\\65 5", "margin:1\\65 5;"},
        Case{"width:50%", "width:50%;"},
        Case{"color:\"\\\"q\"", "color:\"\\\"q\";"},
        Case{"content:'x';color:red", "color:red;"},
        Case{"color:", "color:;"},
        Case{"", ""}));

class SheetCases : public ::testing::TestWithParam<Case> {};

TEST_P(SheetCases, Filters) { EXPECT_EQ(sheet(GetParam().input), GetParam().output); }

// A refused selector takes its whole rule with it, so p:has(a) goes with its block and q remains.
// A refused at-rule is skipped up to its semicolon, as with @import, or through its block, as with
// @font-face. A closing brace at the start spoils the rule after it. An open block at the end of
// input is closed in the output, but a selector without a block gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Css, SheetCases,
    ::testing::Values(
        Case{"p{color:red}", "p{color:red;}"},
        Case{"p { color: red; position: absolute }", "p{color: red;}"},
        Case{"a[href^=\"x\"]{}", "a[href^=\"x\"]{}"},
        Case{"p:not(.x):nth-child(2n+1){color:red}", "p:not(.x):nth-child(2n+1){color:red;}"},
        Case{"p:has(a){color:red}q{color:blue}", "q{color:blue;}"},
        Case{"p[x=url(a)]{color:red}", ""},
        Case{"p url(ok:a){color:red}", ""},
        Case{"p @x{color:red}", ""},
        Case{"@import url(ok:x);p{color:red}", "p{color:red;}"},
        Case{"@font-face{font-family:x;src:url(ok:x)}p{}", "p{}"},
        Case{"@keyframes k{from{color:red}}", ""},
        Case{"@charset \"utf-8\";p{}", "p{}"},
        Case{"@MEDIA screen and (max-width:600px){p{color:red}}",
             "@media screen and (max-width:600px){p{color:red;}}"},
        Case{"@media print;p{}", "p{}"},
        Case{"@media print{@import 'x';p{color:red}}", "@media print{p{color:red;}}"},
        Case{"/* c */p{}/* d */ q{}", "p{}q{}"},
        Case{"<!-- p{color:red} -->", "p{color:red;}"},
        Case{"p/**/.x{}", "p/**/.x{}"},
        Case{"p{color:red", "p{color:red;}"},
        Case{"p", ""},
        Case{"p<q{}", "p\\3c q{}"},
        Case{"}p{}", ""},
        Case{"p{background:url(ok:a)}", "p{background:url(\"mail-cid://localhost/a\");}"},
        Case{"p{behavior:url(x.htc);color:red}", "p{color:red;}"}));

TEST(Css, ResolverSeesEachUrlAndRefusalDropsOnlyItsDeclaration) {
    std::vector<std::string> seen;
    // The return type is spelled out because the two returns have different types. The answer for
    // good holds a quote, which must be written with a backslash or it would end the quoted
    // address early.
    Css::Resolver r = [&](std::string_view v) -> std::optional<std::string> {
        // The text is copied into a string, since the view need not outlive the call.
        seen.emplace_back(v);
        if (v == "good") return "GOOD\"X";
        return std::nullopt;
    };
    Css css(r);
    EXPECT_EQ(css.declarations("background:url(good);background-image:url('bad');color:red"),
              "background:url(\"GOOD\\\"X\");color:red;");
    // Both addresses arrive once, in source order and without their quotes.
    EXPECT_EQ(seen, (std::vector<std::string>{"good", "bad"}));
}

// Builds n levels of brackets: n - 1 from the repeated string, one from the literal, then n
// closing ones. nested_parens(2) is width:calc((1px)). n must be at least 1, as n - 1 is cast to
// an unsigned size and would wrap.
std::string nested_parens(int n) {
    return "width:calc" + std::string(static_cast<std::size_t>(n - 1), '(') + "(" + "1px" +
           std::string(static_cast<std::size_t>(n), ')');
}

// The bracket of calc counts as a level, so sixteen means calc and fifteen plain brackets. In the
// row with 100000 open brackets the semicolon lies inside them, so color:red is not a declaration
// of its own and is lost too.
TEST(Css, TokenNestingReachesSixteenAndFailsAtSeventeen) {
    std::string sixteen = nested_parens(16);
    EXPECT_EQ(decls(sixteen), sixteen + ";");
    EXPECT_EQ(decls(nested_parens(17)), "");
    // Nesting far past the parser's own limit is rejected, not crashed on.
    EXPECT_EQ(decls("width:" + std::string(100000, '(') + ";color:red"), "");
    // The first brace opens a rule with an empty selector; all that is nested in it is dropped and
    // the closing brace is supplied.
    EXPECT_EQ(sheet(std::string(100000, '{')), "{}");
}

// The p rules stand at levels 0 to 15 and are written. The q rule stands at level 16, inside the
// sixteenth media block, and is dropped, while the braces of that block are kept.
TEST(Css, MediaNestedSixteenTimesKeepsOuterRulesAndEmptiesTheInnermost) {
    std::string in, expected;
    for (int i = 0; i < 16; ++i) {
        in += "p{color:red}@media print{";
        expected += "p{color:red;}@media print{";
    }
    in += "q{color:blue}";
    in += std::string(16, '}');
    expected += std::string(16, '}');
    EXPECT_EQ(sheet(in), expected);

    // The string starts with one block and the loop adds fourteen, which makes fifteen, so q
    // stands one level above the limit and is kept.
    std::string fifteen_in = "@media a{", fifteen_out = "@media a{";
    for (int i = 1; i < 15; ++i) fifteen_in += "@media a{", fifteen_out += "@media a{";
    EXPECT_EQ(sheet(fifteen_in + "q{}" + std::string(15, '}')),
              fifteen_out + "q{}" + std::string(15, '}'));
}

TEST(Css, StylesheetAtDepthLimitIsEmpty) {
    Css::Resolver r = test_resolver;
    Css css(r);
    // The count is set by hand to the limit, so the refusal is seen without building nested input.
    // The call must also leave the count at 16, even though it writes nothing.
    css.depth = 16;
    EXPECT_EQ(css.stylesheet("p{color:red}"), "");
    EXPECT_EQ(css.depth, 16u);
}

// A style element ends at the first </style in its text, so a less-than sign in the output could
// close it early. Both entry points read each input, including those that are malformed for one of
// them.
TEST(Css, OutputNeverHoldsALessThanSign) {
    for (const char* s :
         {"p{font-family:'</style><script>'}", "</style><img src=x onerror=alert(1)>{}",
          "p{color:red}</style>", "a<b{c:d}", "@media <x>{p{color:red}}"}) {
        EXPECT_EQ(sheet(s).find('<'), std::string::npos) << s;
        EXPECT_EQ(decls(s).find('<'), std::string::npos) << s;
    }
}

// The input is already in the form the serialiser writes, such as double quotes around the string,
// so equality can be asked for. Tokens are appended one after another to the same string, and a
// lost space or a wrongly split 1.5em would show.
TEST(Css, TokenizerSerialisesRoundTrip) {
    std::string out;
    for (const auto& t : core::mime::css::tokenize("a#b .c>d~=\"e\" 1.5em 10% -->"))
        core::mime::css::serialize_token(t, out);
    EXPECT_EQ(out, "a#b .c>d~=\"e\" 1.5em 10% -->");
}

}  // namespace
