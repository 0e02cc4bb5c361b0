// The embedded page and its scheme: what is served, with which types and
// headers, the policy text, and the script hash matching the script served.
#include <gtest/gtest.h>
#include <glib.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/assets_internal.h"

namespace {

namespace assets = shell::assets;

// The policy for a path that has no script hash. It is compared as a whole string, so directive
// order and spacing count, and PolicyGolden builds the index page's policy from it by insertion.
constexpr const char* kPolicyWithoutHash =
    "default-src 'none'; script-src 'self'; connect-src ipc: http://ipc.localhost; "
    "img-src 'self' mail-cid: https: http:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The name is matched exactly, case included, and the first match wins. A missing header gives an
// empty string, which RequestTable relies on to tell whether a policy was sent.
std::string header(const assets::Response& a, const std::string& name) {
    for (const auto& [n, v] : a.headers)
        if (n == name) return v;
    return {};
}

// Computes the hash independently of the code under test, in the form a policy's script source
// uses: the raw 32-byte digest in base64, not its hexadecimal text.
std::string sha256_base64(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    // The length goes in as the buffer's capacity and comes back as the number of bytes written,
    // which the encoder then uses.
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    // GLib allocates this text, so it is copied into a string before g_free releases it.
    gchar* b64 = g_base64_encode(digest, len);
    std::string out(b64);
    g_free(b64);
    return out;
}

// The page's script and style sheet, as index.html names them.
std::string linked(const std::string& html, const std::string& pattern) {
    // The match holds iterators into html rather than copies, so html must stay alive until the
    // captured text is copied out below.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(html, m, std::regex(pattern))) << pattern;
    // A failed search records a test failure but does not stop here: the match is then empty and
    // the caller gets an empty path. The pattern needs a capture group, as that is the part
    // returned.
    return m.size() > 1 ? m[1].str() : std::string();
}

TEST(PageAssets, PolicyGolden) {
    EXPECT_EQ(assets::content_security_policy("/other.html"), kPolicyWithoutHash);
    const auto hashes = assets::hash_sources("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(std::regex_match(hashes[0], std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << hashes[0];
    // 53 is two quotes, the 7 characters of "sha256-" and 44 of base64: 32 bytes encode to 43
    // characters and one "=".
    EXPECT_EQ(hashes[0].size(), 53u);
    // "script-src 'self'" is 17 characters long, so the offset lands just before the semicolon.
    // Replacing zero characters there inserts a blank and the hash and leaves the rest of the
    // policy as it was.
    const std::string with_hash = std::string(kPolicyWithoutHash)
                                      .replace(std::string(kPolicyWithoutHash).find("script-src 'self'") + 17, 0,
                                               " " + hashes[0]);
    EXPECT_EQ(assets::content_security_policy("/index.html"), with_hash);
    EXPECT_TRUE(assets::hash_sources("/favicon.svg").empty());
}

TEST(PageAssets, ServedScriptHashIsTheHeadersHash) {
    const auto index = assets::serve("GET", "quillory://localhost/index.html");
    ASSERT_EQ(index.status, 200);
    const std::string policy = header(index, "Content-Security-Policy");
    // The backslash before the last quote keeps the raw string from ending at the group's closing
    // parenthesis; the regular expression reads it as a plain quote.
    const std::string script = linked(index.body, R"(<script type="module" src="(/assets/index-[A-Za-z0-9]+\.js)\")");
    const auto served = assets::serve("GET", "quillory://localhost" + script);
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "text/javascript");
    // The closing quote and semicolon are part of the search, so the hash must be the last source
    // of its directive, with no other after it.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-" + sha256_base64(served.body) + "';"), std::string::npos) << policy;
}

TEST(PageAssets, IndexIsThePage) {
    const auto index = assets::serve("GET", "quillory://localhost/index.html");
    EXPECT_NE(index.body.find("<html lang=\"ja\""), std::string::npos);
    EXPECT_NE(index.body.find("<div id=\"app\"></div>"), std::string::npos);
    // The policy's script-src has no 'unsafe-inline', so a browser would block an inline script
    // whose hash is not listed.
    EXPECT_EQ(index.body.find("<script>"), std::string::npos) << "no inline script";
}

TEST(PageAssets, RequestTable) {
    const auto index = assets::serve("GET", "quillory://localhost/index.html");
    const std::string style = linked(index.body, R"(<link rel="stylesheet" href="(/assets/index-[A-Za-z0-9]+\.css)\")");
    struct Case {
        std::string method, uri;
        int status;
        std::string type;
        bool policy;
        bool body;
    };
    // The policy goes with the HTML page alone, HEAD included, though HEAD has no body. A query or
    // fragment does not change the file found, ".." is not resolved to the index, and the bare
    // host without a slash is a 404.
    const Case cases[] = {
        {"GET", "quillory://localhost/", 200, "text/html", true, true},
        {"GET", "quillory://localhost/index.html?x=1#top", 200, "text/html", true, true},
        {"HEAD", "quillory://localhost/index.html", 200, "text/html", true, false},
        {"GET", "quillory://localhost/favicon.svg", 200, "image/svg+xml", false, true},
        {"GET", "quillory://localhost" + style, 200, "text/css", false, true},
        {"GET", "quillory://localhost/script-hash.txt", 404, "text/plain", false, true},
        {"GET", "quillory://localhost/missing.js", 404, "text/plain", false, true},
        {"GET", "quillory://localhost/assets/", 404, "text/plain", false, true},
        {"GET", "quillory://localhost/assets/../index.html", 404, "text/plain", false, true},
        {"POST", "quillory://localhost/index.html", 405, "text/plain", false, true},
        {"GET", "quillory://evil.example/index.html", 404, "text/plain", false, true},
        {"GET", "quillory://localhost.evil.example/index.html", 404, "text/plain", false, true},
        {"GET", "quillory://localhost", 404, "text/plain", false, true},
    };
    for (const auto& c : cases) {
        const auto a = assets::serve(c.method, c.uri);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.uri;
        EXPECT_EQ(a.content_type, c.type) << c.uri;
        EXPECT_EQ(!header(a, "Content-Security-Policy").empty(), c.policy) << c.uri;
        EXPECT_EQ(!a.body.empty(), c.body) << c.uri;
        EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff") << c.uri;
        // The header is what a nosniff check reads.
        EXPECT_TRUE(header(a, "Content-Type").starts_with(c.type)) << c.uri;
    }
    // "/" is the index with its own policy, hash included.
    EXPECT_EQ(header(assets::serve("GET", "quillory://localhost/"), "Content-Security-Policy"),
              assets::content_security_policy("/index.html"));
}

}  // namespace
