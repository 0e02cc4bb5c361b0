// The opener's scope: which addresses and paths the page and the commands
// may hand to the desktop's default handlers.
#include <gtest/gtest.h>

#include <string>

#include "platform/opener.h"
#include "platform/opener_internal.h"

namespace {

using platform::opener::check_path;
using platform::opener::check_url;

struct UrlCase {
    std::string url;
    bool allowed;
};

TEST(Opener, UrlScopeTable) {
    const UrlCase cases[] = {
        {"https://example.com/", true},
        {"https://example.com/a?b=c&d=%E3%81%82#frag", true},
        {"http://example.com", true},
        {"http://[::1]:8080/x", true},
        {"mailto:someone@example.com", true},
        {"mailto:someone@example.com?subject=%E4%BB%B6%E5%90%8D", true},
        {"mailto:", true},
        {"https://例え.jp/パス", true},
        // Outside the three schemes.
        {"tel:+81312345678", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<p>x</p>", false},
        {"ftp://example.com/", false},
        {"quillory://localhost/index.html", false},
        {"about:blank", false},
        {"", false},
        // The scope's patterns are lower case, and exact at the start.
        {"HTTPS://example.com/", false},
        {" https://example.com/", false},
        {"https:example.com", false},
        // User information disguises the host.
        {"https://user:pw@example.com/", false},
        {"https://bank.example@evil.example/", false},
        {"http://host\\@evil.example/", false},
        // No host, or a mail address with one.
        {"https:///path", false},
        {"mailto://evil.example/", false},
        // Control characters and blanks anywhere.
        {"https://example.com/\r\nX-Injected: 1", false},
        {"https://example.com/\n", false},
        {"https://example.com/\ttab", false},
        {"https://example.com/a b", false},
        {"https://ho st/", false},
        {"https://example.com/\x7f", false},
        {"https://example.com/\xc2\x85", false},  // U+0085, a C1 control
        {std::string("https://example.com/\0x", 22), false},
        // Not a well-formed address, or not UTF-8.
        {"https://example.com:99999/", false},
        {"https://example.com/%zz", false},
        {"https://example.com/\xff", false},
    };
    for (const auto& c : cases) {
        auto r = check_url(c.url);
        EXPECT_EQ(r.has_value(), c.allowed) << c.url;
        if (!r) {
            EXPECT_EQ(r.error(), platform::opener::kRefusedUrlText) << c.url;
        }
    }
}

TEST(Opener, RefusedAddressIsNeverLaunched) {
    // open_url checks before it launches: a refusal comes back as the scope
    // text, not as a launcher's error.
    auto r = platform::opener::open_url("file:///etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform::opener::kRefusedUrlText);
}

TEST(Opener, PathScopeTable) {
    const std::pair<std::string, bool> cases[] = {
        {"/home/u/.cache/quillorydesk/attachments/a/請求書 2024.pdf", true},
        {"/tmp/x", true},
        {"relative/file.pdf", false},
        {"", false},
        {"/tmp/a\nb", false},
        {"/tmp/a\rb", false},
        {"/tmp/\xff", false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(check_path(path).has_value(), allowed) << path;
}

}  // namespace
