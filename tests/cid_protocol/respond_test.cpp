// Answering "mail-cid" requests on a fake monotonic clock: the served bytes
// and headers, the method and URI checks in their order, and what happens
// to tokens and files after registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cid_protocol/cid_protocol.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace cid_protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The headers of every error answer tested here, whatever its status: 404, 405 and 413 differ in
// the number alone, and the body is empty. Tests compare the complete header set, so an additional
// header in respond fails them too.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"}};

// For GET, size is the length of the body sent; for HEAD it is the length of the file, as no body
// goes out.
Headers image_headers(const std::string& mime, std::uint64_t size) {
    return {{"Content-Type", mime},
            {"Content-Length", std::to_string(size)},
            {"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"}};
}

// Distinct bytes at every position, so a shifted or cut body shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // i * 131 alone would repeat every 256 bytes; i / 251 moves the sequence on by one every 251
    // bytes. So s[0] is 0, while s[256] is 0 + 1 = 1.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

std::string text(const std::vector<unsigned char>& body) { return {body.begin(), body.end()}; }

// Files are registered straight with the registry, and respond then answers from that same
// registry, so a test can change the file, the clock or the table between the two steps.
class Respond : public ::testing::Test {
protected:
    fs::path image(const std::string& rel, const std::string& bytes) {
        fs::path p = root / "attachments" / rel;
        test::write_file(p, bytes);
        return p;
    }
    // Registers the file and answers its token.
    std::string token(const fs::path& file, const char* mime = "image/png") {
        auto url = registry.register_image(root, file, mime);
        // ASSERT cannot be used in a function that returns a value. A refused file is reported
        // here and gives an empty token, whose URL is the bare prefix and is answered with 404.
        EXPECT_TRUE(url) << file;
        return url ? url->substr(kUrlPrefix.size()) : std::string();
    }
    Response get(const std::string& uri, const char* method = "GET", const RespondHooks& hooks = {}) {
        // Every request asks for a range of two bytes and carries a body. The tests still expect
        // status 200 with the complete image, so both are ignored.
        return respond(registry, Request{method, uri, {{"Range", "bytes=0-1"}}, {'x'}}, hooks);
    }
    static std::string url(const std::string& token) { return std::string(kUrlPrefix) + token; }
    // Checks status, headers and empty body together; `what` names the failing case when many run
    // through one loop.
    void expect_error(const Response& r, int status, const std::string& what) {
        EXPECT_EQ(r.status, status) << what;
        EXPECT_EQ(r.headers, kErrorHeaders) << what;
        EXPECT_TRUE(r.body.empty()) << what;
    }

    test::TempDir dir;
    fs::path root = fs::canonical(dir.path()) / "cache";
    test::FakeClock clock;
    CidResourceRegistry registry{clock};
};

TEST_F(Respond, ServesTheLargestImageByteForByteWithItsFourHeaders) {
    const std::string bytes = pattern(kMaxImageBytes);
    // The type is put in canonical form at registration, so the header below reads "image/jpeg"
    // and not the string given here.
    const std::string t = token(image("acct/m1/big.jpg", bytes), "Image/JPG; name=big.jpg");

    const Response r = get(url(t));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, image_headers("image/jpeg", kMaxImageBytes));
    // Sizes are compared first, and the contents inside EXPECT_TRUE, so a mismatch does not print
    // two strings of 8 MiB.
    ASSERT_EQ(r.body.size(), bytes.size());
    EXPECT_TRUE(text(r.body) == bytes);

    // HEAD: the same headers (the length of the file), no body.
    const Response h = get(url(t), "HEAD");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.headers, image_headers("image/jpeg", kMaxImageBytes));
    EXPECT_TRUE(h.body.empty());

    // Serving neither consumes nor extends the registration.
    EXPECT_EQ(registry.tokens(), std::vector<std::string>{t});
    EXPECT_EQ(get(url(t)).status, 200);
}

TEST_F(Respond, MethodsOtherThanGetAndHeadAre405BeforeAnyOtherCheck) {
    const std::string t = token(image("acct/m1/a.png", "png"));
    // Lower-case "get" is refused because methods are compared with their case; the empty method
    // is refused as well.
    for (const char* method : {"POST", "PUT", "OPTIONS", "DELETE", "get", "PATCH", ""}) {
        expect_error(get(url(t), method), 405, method);
        expect_error(get("https://example.com/?x", method), 405, method);  // method first
    }
}

TEST_F(Respond, OnlyTheExactUrlOfALiveTokenIsServed) {
    const std::string t = token(image("acct/m1/a.png", "png"));
    // The upper-case, braced and hyphenless forms spell the same UUID, and a lenient parser would
    // accept them. The look-up goes by the exact text.
    std::string upper = t;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = t;
    std::erase(bare, '-');
    struct Case {
        std::string what, uri;
    };
    // Each URI but the unknown token and the empty one is built around the live token or its host,
    // so the spelling is what fails. In the percent-encoded case index 8 is the first hyphen:
    // decoding "%2D" would give the live token back, so the 404 shows that nothing is decoded.
    const std::vector<Case> cases = {
        {"upper-case token", url(upper)},
        {"braces", url("{" + t + "}")},
        {"no hyphens", url(bare)},
        {"empty query", url(t) + "?"},
        {"query", url(t) + "?size=1"},
        {"fragment", url(t) + "#top"},
        {"trailing slash", url(t) + "/"},
        {"port", "mail-cid://localhost:80/" + t},
        {"user information", "mail-cid://me@localhost/" + t},
        {"other host", "mail-cid://127.0.0.1/" + t},
        {"upper-case host", "mail-cid://LOCALHOST/" + t},
        {"other scheme", "https://localhost/" + t},
        {"upper-case scheme", "MAIL-CID://localhost/" + t},
        {"no authority", "mail-cid:/" + t},
        {"no path", "mail-cid://localhost"},
        {"root", "mail-cid://localhost/"},
        {"extra segment", "mail-cid://localhost/x/" + t},
        {"percent-encoded hyphen", url(t.substr(0, 8) + "%2D" + t.substr(9))},
        {"not a URI", t},
        {"unknown token", url("0f6e2b1c-2a8e-4c5e-9d3a-7b6f5e4d3c2b")},
        {"empty", ""},
    };
    for (const auto& c : cases) expect_error(get(c.uri), 404, c.what);
    // The token is still alive after all the refusals, so they came from the URIs and not from a
    // lost entry.
    EXPECT_EQ(get(url(t)).status, 200);
}

TEST_F(Respond, TokensEndByAgeAndByEviction) {
    const std::string old_one = token(image("acct/m1/old.png", "old"));
    // One second before the limit of 1800 s. The answer given here must not restart the count, or
    // the request two seconds later would succeed.
    clock.advance(1799s);
    EXPECT_EQ(get(url(old_one)).status, 200);
    clock.advance(2s);  // 1801 s after registration, the file still there
    expect_error(get(url(old_one)), 404, "expired");

    const fs::path file = image("acct/m1/a.gif", "gif");
    const std::string first = token(file, "image/gif");
    // With `first` this makes kMaxEntries + 1 registrations, so exactly the oldest, `first`, is
    // pushed out. The front of the list is then the first token made in this loop.
    for (std::size_t i = 0; i < kMaxEntries; ++i) (void)token(file, "image/gif");
    ASSERT_EQ(registry.size(), kMaxEntries);
    expect_error(get(url(first)), 404, "evicted");
    EXPECT_EQ(get(url(registry.tokens().front())).status, 200);
}

TEST_F(Respond, FilesThatChangeAfterRegistration) {
    // Deleted: 404, while the entry waits for revocation.
    const fs::path gone = image("acct/m1/gone.png", "gone");
    const std::string t_gone = token(gone);
    const std::string t_kept = token(image("acct/m1/kept.png", "kept"));
    fs::remove(gone);
    expect_error(get(url(t_gone)), 404, "deleted");
    // Answering 404 does not remove the entry; revoke_unavailable does that.
    EXPECT_EQ(registry.size(), 2u);
    registry.revoke_unavailable();
    EXPECT_EQ(registry.tokens(), std::vector<std::string>{t_kept});
    EXPECT_EQ(registry.size(), 1u);

    // Replaced by a link to another image: never followed.
    const fs::path linked = image("acct/m1/linked.png", "linked");
    const std::string t_linked = token(linked);
    fs::remove(linked);
    // The target is registered and can be served under its own token, so the 404 is caused by the
    // link.
    fs::create_symlink(root / "attachments/acct/m1/kept.png", linked);
    expect_error(get(url(t_linked)), 404, "link");

    // Grown past the limit before the size check: 404, for HEAD too.
    const fs::path grown = image("acct/m1/grown.png", "small");
    const std::string t_grown = token(grown);
    ASSERT_EQ(::truncate(grown.c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);
    expect_error(get(url(t_grown)), 404, "grown");
    expect_error(get(url(t_grown), "HEAD"), 404, "grown, HEAD");

    // Grown between the size check and the read: 413.
    const fs::path racing = image("acct/m1/racing.png", "small");
    const std::string t_racing = token(racing);
    RespondHooks grow;
    // The hook runs after the size check and before the read. The file passes the check with 5
    // bytes and is over the limit when read, which gives 413 where the earlier check gives 404.
    grow.before_read = [&](const fs::path& p) {
        EXPECT_EQ(p, racing);
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);
    };
    expect_error(get(url(t_racing), "GET", grow), 413, "racing");

    // Rewritten shorter in between: the length sent is that of the body.
    const fs::path shrinking = image("acct/m1/shrinking.png", "0123456789");
    const std::string t_shrinking = token(shrinking);
    RespondHooks shrink;
    // 10 bytes at the size check, 4 at the read: Content-Length must be 4, since a length of 10
    // would promise bytes that never come.
    shrink.before_read = [&](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 4), 0); };
    const Response r = get(url(t_shrinking), "GET", shrink);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, image_headers("image/png", 4));
    EXPECT_EQ(text(r.body), "0123");
}

TEST(ReadBounded, TakesAtMostTheLimit) {
    test::TempDir dir;
    const fs::path at = dir / "at";
    const fs::path over = dir / "over";
    test::write_file(at, "x");
    test::write_file(over, "x");
    ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kMaxImageBytes)), 0);
    ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);
    // Links in the temporary directory's path are resolved before the file is opened. The
    // descriptor is moved out of the result and handed on to read_bounded.
    auto open = [](const fs::path& p) {
        auto fd = core::fs::safe_files::open_file(fs::canonical(p));
        EXPECT_TRUE(fd) << p;
        return std::move(*fd);
    };
    auto read = read_bounded(open(at));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), kMaxImageBytes);
    // One byte over the limit is a failure, not a body cut to the limit.
    EXPECT_FALSE(read_bounded(open(over)));
}

}  // namespace
}  // namespace cid_protocol
