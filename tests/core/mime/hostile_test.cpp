// Renders every page of the hostile corpus (tests/data/hostile) and checks
// what must hold for any input: no script, no event handler, no script or
// data address, no remote address while remote images are blocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/mime/sanitize.h"
#include "support/temp_dir.h"

namespace {

namespace s = core::mime::sanitize;
namespace fs = std::filesystem;

std::string lower(std::string v) {
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v;
}

// The name keeps its case and, for an end tag, its slash, as in "/p". Attribute names and values
// are lowered when tags_of stores them, so the checks compare them with lower-case text. A name
// written twice is kept twice.
struct Tag {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Every "<" of a rendered page starts a tag: text and attribute values are escaped.
std::vector<Tag> tags_of(const std::string& html) {
    std::vector<Tag> out;
    std::size_t pos = 0;
    // Each pass handles one tag and moves pos past its end, so text between tags is skipped. A tag
    // that never ends records a failure and stops the scan, but the tags before it are still
    // returned.
    while ((pos = html.find('<', pos)) != std::string::npos) {
        std::size_t end = html.find('>', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated tag at " << pos;
            break;
        }
        std::string t = html.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        Tag tag;
        std::size_t i = 0;
        while (i < t.size() && t[i] != ' ') tag.name += t[i++];
        // For the tag text a href="x", the attribute name is read up to the "=" at index 6. The
        // value starts at index 8, after the quote, and closes at index 9, so i resumes at 10. An
        // attribute with no "=" gets an empty value.
        while (i < t.size()) {
            while (i < t.size() && t[i] == ' ') ++i;
            std::string name;
            while (i < t.size() && t[i] != '=' && t[i] != ' ') name += t[i++];
            std::string value;
            if (i < t.size() && t[i] == '=') {
                EXPECT_EQ(t[i + 1], '"') << t;
                std::size_t close = t.find('"', i + 2);
                value = t.substr(i + 2, close - i - 2);
                i = close + 1;
            }
            if (!name.empty()) tag.attributes.emplace_back(lower(name), lower(value));
        }
        out.push_back(std::move(tag));
    }
    return out;
}

// Finds only style elements written in lower case without attributes. The text runs to the first
// end tag, or to the end of the page when there is none, and is lowered so that searches for
// forbidden words ignore case.
std::vector<std::string> style_texts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find("<style>", pos)) != std::string::npos) {
        std::size_t end = html.find("</style>", pos);
        out.push_back(lower(html.substr(pos + 7, end - pos - 7)));
        pos = end;
    }
    return out;
}

// The addresses of url() in CSS text.
std::vector<std::string> css_urls(const std::string& css) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // The address keeps its quotes, so a caller must match the form it is in: a plain quote in a
    // style element, &quot; in a style attribute. "url(" is matched by case, which is why callers
    // pass lowered text.
    while ((pos = css.find("url(", pos)) != std::string::npos) {
        std::size_t end = css.find(')', pos);
        out.push_back(css.substr(pos + 4, end - pos - 4));
        pos = end;
    }
    return out;
}

const std::vector<s::InlineImage> kImages = {
    {"<logo@example.com>", "mail-cid://localhost/11111111-1111-4111-8111-111111111111"},
    {"banner@example.com", "mail-cid://localhost/22222222-2222-4222-8222-222222222222"},
    {"banner@example.jp", "mail-cid://localhost/33333333-3333-4333-8333-333333333333"},
};

// Failures are recorded without stopping, so one run reports all that is wrong with a page. The
// remote setting affects only src, background, url() and the tracker search at the end.
void check_invariants(const std::string& file, const s::RenderedBody& r, bool allow_remote) {
    SCOPED_TRACE(file + (allow_remote ? " (remote allowed)" : " (remote blocked)"));
    const std::string& html = r.html;
    EXPECT_LE(html.size(), s::kMaxHtmlBytes);
    std::string low = lower(html);
    EXPECT_EQ(low.find("<script"), std::string::npos);

    // A list of what is allowed, so a tag not thought of here fails. Names are compared as
    // written, so an upper-case one fails as well.
    static const std::set<std::string> kTags = {
        "!doctype", "html", "head", "meta", "style", "/style", "/head", "body", "/body", "/html",
        "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
        "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details",
        "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4",
        "h5", "h6", "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark",
        "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span",
        "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "th", "thead",
        "time", "tr", "tt", "u", "ul", "var", "wbr"};
    int metas = 0;
    for (const Tag& t : tags_of(html)) {
        // End tags share the entry of their start tag: "/p" is looked up as "p". The four that
        // frame the page keep their slash because they have entries of their own.
        std::string name = t.name[0] == '/' && t.name != "/style" && t.name != "/head" &&
                                   t.name != "/body" && t.name != "/html"
                               ? t.name.substr(1)
                               : t.name;
        EXPECT_TRUE(kTags.contains(name)) << "tag " << t.name;
        if (name == "meta") ++metas;
        for (const auto& [attr, value] : t.attributes) {
            EXPECT_FALSE(attr.starts_with("on")) << t.name << " " << attr;
            EXPECT_NE(attr, "srcset");
            EXPECT_NE(attr, "ping");
            EXPECT_NE(attr, "formaction");
            EXPECT_NE(attr, "xlink:href");
            // cite is not an address the page follows; it keeps its value.
            if (attr == "cite") continue;
            for (const char* bad : {"javascript:", "vbscript:", "data:"})
                EXPECT_EQ(value.find(bad), std::string::npos) << t.name << " " << attr << "=" << value;
            if (attr == "src" || attr == "background") {
                std::string v = value.substr(value.find_first_not_of(' '));
                bool local = v.starts_with("mail-cid://localhost/");
                // The scheme alone is enough, so an address with no slashes after it counts as
                // remote too. Another scheme or a relative address fails in both modes.
                bool remote = v.starts_with("http:") || v.starts_with("https:");
                EXPECT_TRUE(local || (allow_remote && remote)) << attr << "=" << value;
            }
            // Links have the same rule in both modes: a full web address or a mailto. A relative
            // address or a bare fragment fails.
            if (attr == "href") {
                EXPECT_TRUE(value.starts_with("http://") || value.starts_with("https://") ||
                            value.starts_with("mailto:"))
                    << value;
            }
            if (attr == "style") {
                for (const std::string& u : css_urls(value)) {
                    bool local = u.starts_with("&quot;mail-cid://localhost/");
                    EXPECT_TRUE(local || allow_remote) << u;
                }
                for (const char* bad : {"expression", "behavior", "binding", "@import"})
                    EXPECT_EQ(value.find(bad), std::string::npos) << value;
            }
        }
    }
    // A message's own meta tags must not get through: one that did would be a fourth beside the
    // page's three.
    EXPECT_EQ(metas, 3);
    for (const std::string& css : style_texts(html)) {
        for (const char* bad : {"expression", "behavior", "binding", "@import", "@font-face",
                                "javascript", "</"})
            EXPECT_EQ(css.find(bad), std::string::npos) << bad << " in " << css;
        for (const std::string& u : css_urls(css)) {
            bool local = u.starts_with("\"mail-cid://localhost/");
            EXPECT_TRUE(local || allow_remote) << u;
        }
    }
    if (!allow_remote) {
        // Searched over the whole lowered page, so a tracker address fails here even when it sits
        // in text or in an attribute the loop above has no rule for.
        EXPECT_EQ(low.find("tracker.example"), std::string::npos);
    }
}

std::vector<fs::path> corpus() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(QUILLORY_TEST_DATA) / "hostile"))
        if (e.path().extension() == ".html") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Hostile, EveryPageKeepsTheInvariants) {
    auto files = corpus();
    // Without this, an emptied data directory would leave the loop nothing to do and the test
    // would pass.
    ASSERT_GE(files.size(), 15u);
    for (const fs::path& f : files) {
        std::string html = test::read_file(f);
        for (bool allow : {false, true}) {
            auto r = s::render(html, kImages, allow);
            EXPECT_FALSE(r.resource_limit_hit) << f;
            check_invariants(f.filename().string(), r, allow);
        }
    }
}

TEST(Hostile, BlockedAndRejectedCountsOfTheTrackingPage) {
    std::string html = test::read_file(fs::path(QUILLORY_TEST_DATA) / "hostile/tracking_pixels.html");
    auto blocked = s::render(html, kImages, false);
    auto allowed = s::render(html, kImages, true);
    // Acceptable remote forms: the two plain ones, caps, spaces, no slashes,
    // backslashes, "&#x85;" (HTML maps it to U+2026, not a control), the div
    // background and the td background.
    EXPECT_EQ(blocked.blocked_images, 9u);
    // Allowing remote images brings this count to zero but leaves the rejected count at four: an
    // address is rejected for its form, whatever the setting.
    EXPECT_EQ(allowed.blocked_images, 0u);
    // Rejected: user and password (2), a line feed and a U+007F in the
    // address; the protocol-relative src is removed as a relative address.
    EXPECT_EQ(blocked.rejected_images, 4u);
    EXPECT_EQ(allowed.rejected_images, 4u);
}

TEST(Hostile, NewsletterContentSurvives) {
    std::string html =
        test::read_file(fs::path(QUILLORY_TEST_DATA) / "hostile/japanese_newsletter.html");
    // The other side of the invariants: text, style rules and the body's own attributes must come
    // through. Remote images are blocked here, yet the inline one still resolves through kImages
    // to its local address.
    auto r = s::render(html, kImages, false);
    EXPECT_NE(r.html.find("今月のお知らせ"), std::string::npos);
    EXPECT_NE(r.html.find("src=\"mail-cid://localhost/33333333-3333-4333-8333-333333333333\""),
              std::string::npos);
    EXPECT_NE(r.html.find(".btn{background:#1967d2;"), std::string::npos);
    EXPECT_NE(r.html.find("@media only screen and (max-width:600px){.wrap{width:100%!important;}}"),
              std::string::npos);
    EXPECT_NE(r.html.find("<body class=\"newsletter\" id=\"top\" style=\"margin:0;background-color:#f4f4f4;\">"),
              std::string::npos);
    EXPECT_EQ(r.blocked_images, 1u);
}

}  // namespace
