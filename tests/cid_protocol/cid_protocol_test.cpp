// The inline-image registry on a fake monotonic clock: which images it
// admits, the tokens and URLs it hands out, expiry and eviction.
#include "cid_protocol/cid_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace cid_protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts with an empty cache directory, a clock that moves only when told to and a
// registry reading that clock. The tests put a file below "attachments", pass it to
// register_image, cut the token from the returned URL and look it up with get. Limits of age and
// number are then reached by advancing the clock or by registering again, and size() and tokens()
// show what is left. Members are built in the order declared, so root must follow dir, and
// registry must follow clock.
class Registry : public ::testing::Test {
protected:
    // A file of `size` bytes below the cache's "attachments" directory.
    fs::path image(const std::string& rel, std::uint64_t size = 16) {
        fs::path p = root / "attachments" / rel;
        // The content is not a real image, yet it is admitted as one: the type comes from the
        // caller's string, not from the bytes.
        test::write_file(p, "img");
        // Cuts or extends the three bytes to the wanted size. The extension reads as zeros, so a
        // file of 8 MiB needs no buffer of that size.
        EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        return p;
    }
    // Expects a URL that starts with kUrlPrefix; substr throws when the URL is shorter than that.
    static std::string token_of(const std::string& url) { return url.substr(kUrlPrefix.size()); }

    test::TempDir dir;
    // The temporary directory's own path is resolved first, so a link in it cannot disturb the
    // link checks or the path comparisons. "cache" is added afterwards because canonical fails on
    // a path that does not exist yet.
    fs::path root = fs::canonical(dir.path()) / "cache";
    test::FakeClock clock;
    CidResourceRegistry registry{clock};
};

TEST_F(Registry, AdmitsTheFiveImageTypesInTheirCanonicalForm) {
    const fs::path file = image("acct/m1/logo.png");
    struct Case {
        const char* given;
        const char* canonical;  // nullptr: refused
    };
    // Parameters, outer blanks and case are dropped before the comparison: "IMAGE/PNG; name=a.png"
    // becomes "image/png", and "image/jpg" is turned into "image/jpeg". The whole name must match,
    // so "image/png2" is refused although it begins with an admitted type.
    const Case cases[] = {
        {"image/png", "image/png"},       {"IMAGE/PNG; name=a.png", "image/png"},
        {" image/jpg ", "image/jpeg"},    {"image/JPEG;x=y", "image/jpeg"},
        {"image/gif", "image/gif"},       {"image/webp", "image/webp"},
        {"image/avif", "image/avif"},     {"image/svg+xml", nullptr},
        {"text/html", nullptr},           {"", nullptr},
        {"image/png2", nullptr},          {"application/octet-stream", nullptr},
    };
    for (const auto& c : cases) {
        // The same good file serves every case, so only the type string can cause a refusal.
        auto url = registry.register_image(root, file, c.given);
        if (!c.canonical) {
            EXPECT_FALSE(url) << c.given;
            continue;
        }
        ASSERT_TRUE(url) << c.given;
        auto got = registry.get(token_of(*url));
        ASSERT_TRUE(got) << c.given;
        EXPECT_EQ(got->mime, c.canonical) << c.given;
        EXPECT_EQ(got->path, file);
        EXPECT_EQ(got->root, root);
    }
}

TEST_F(Registry, UrlNamesAFreshLowerCaseV4Token) {
    const fs::path file = image("acct/m1/a.png");
    auto first = registry.register_image(root, file, "image/png");
    auto second = registry.register_image(root, file, "image/png");
    ASSERT_TRUE(first && second);
    for (const auto& url : {*first, *second}) {
        ASSERT_TRUE(url.starts_with("mail-cid://localhost/")) << url;
        const std::string token = token_of(url);
        // 32 hex digits and 4 hyphens. In the 8-4-4-4-12 grouping the third group starts at
        // 8+1+4+1 = 14 and the fourth at 14+4+1 = 19, the two positions checked next.
        ASSERT_EQ(token.size(), 36u);
        EXPECT_EQ(token[14], '4') << token;                                // version 4
        EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos);  // RFC 4122 variant
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef-"), std::string::npos);
    }
    EXPECT_NE(*first, *second);  // every registration is new, even of one file
    EXPECT_EQ(registry.size(), 2u);
}

TEST_F(Registry, RelativePathsResolveAgainstTheRoot) {
    image("acct/m1/r.png");
    // The path is relative to root, not to the working directory, and the entry holds the joined
    // path.
    auto url = registry.register_image(root, "attachments/acct/m1/r.png", "image/png");
    ASSERT_TRUE(url);
    EXPECT_EQ(registry.get(token_of(*url))->path, root / "attachments/acct/m1/r.png");
}

TEST_F(Registry, SizeLimitIsEightMebibytesInclusive) {
    // 8 * 1024 * 1024 = 8388608 bytes is still admitted; one byte more is not, and the refusal
    // leaves no entry behind.
    EXPECT_TRUE(registry.register_image(root, image("acct/m1/at.png", 8'388'608), "image/png"));
    EXPECT_FALSE(registry.register_image(root, image("acct/m1/over.png", 8'388'609), "image/png"));
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(Registry, RefusesFilesOutsideTheAttachmentsOrThroughLinks) {
    const fs::path inside = image("acct/m1/ok.png");
    // Below root but beside "attachments": being in the cache is not enough.
    fs::path outside = root / "other" / "x.png";
    test::write_file(outside, "img");
    fs::create_directories(root / "attachments" / "acct");
    fs::create_directory_symlink(root / "other", root / "attachments" / "acct" / "linked");
    // The target is itself admissible, as the last line of this test shows, so the refusal is due
    // to the link alone.
    fs::create_symlink(inside, root / "attachments" / "acct" / "m1" / "link.png");

    EXPECT_FALSE(registry.register_image(root, outside, "image/png"));
    EXPECT_FALSE(registry.register_image(root, root / "attachments/acct/linked/x.png", "image/png"));
    EXPECT_FALSE(registry.register_image(root, root / "attachments/acct/m1/link.png", "image/png"));
    // The three ".." steps climb from m1 to root, so this names the existing other/x.png; it is
    // not refused for being absent.
    EXPECT_FALSE(registry.register_image(root, root / "attachments/acct/m1/../../../other/x.png", "image/png"));
    EXPECT_FALSE(registry.register_image(root, root / "attachments/acct/m1/missing.png", "image/png"));
    EXPECT_FALSE(registry.register_image(root, root / "attachments/acct", "image/png"));  // a directory
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.register_image(root, inside, "image/png"));
}

TEST_F(Registry, EntriesExpireThirtyMinutesAfterRegistration) {
    auto url = registry.register_image(root, image("acct/m1/e.png"), "image/png");
    ASSERT_TRUE(url);
    const std::string token = token_of(*url);
    clock.advance(1799s);
    ASSERT_TRUE(registry.get(token));  // use does not extend the lifetime
    clock.advance(1s);
    // This get also removes the expired entry, which is why the size is 0 afterwards.
    EXPECT_FALSE(registry.get(token));  // expiry is at 1800 s exactly
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.tokens().empty());
}

TEST_F(Registry, ALookUpAt1801SecondsFindsNothingThoughTheFileRemains) {
    const fs::path file = image("acct/m1/late.png");
    auto url = registry.register_image(root, file, "image/png");
    ASSERT_TRUE(url);
    clock.advance(1801s);
    EXPECT_FALSE(registry.get(token_of(*url)));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(Registry, The2049thRegistrationEvictsTheOldest) {
    const fs::path file = image("acct/m1/many.png");
    std::vector<std::string> tokens;
    // Registrations of one file are not merged, so 2049 of them overfill the table of 2048 by one
    // and only tokens[0] goes.
    for (int i = 0; i < 2049; ++i) {
        auto url = registry.register_image(root, file, "image/png");
        ASSERT_TRUE(url);
        tokens.push_back(token_of(*url));
    }
    EXPECT_EQ(registry.size(), 2048u);
    EXPECT_FALSE(registry.get(tokens.front()));
    EXPECT_TRUE(registry.get(tokens[1]));
    EXPECT_TRUE(registry.get(tokens.back()));
    // The order holds exactly the live tokens, oldest first.
    const std::vector<std::string> order = registry.tokens();
    EXPECT_EQ(order, std::vector<std::string>(tokens.begin() + 1, tokens.end()));
}

TEST_F(Registry, PruningBeforeEvictionSparesLiveEntries) {
    const fs::path file = image("acct/m1/p.png");
    auto old = registry.register_image(root, file, "image/png");
    clock.advance(1000s);
    std::vector<std::string> fresh;
    // One old entry and 2047 fresh ones fill the table to exactly 2048.
    for (int i = 0; i < 2047; ++i) fresh.push_back(token_of(*registry.register_image(root, file, "image/png")));
    clock.advance(800s);  // the first entry has expired, the others have not
    // At 1800 s the old entry is due and the fresh ones are 800 s old. Dropping the old one leaves
    // 2047, so the new entry fits as number 2048.
    auto last = registry.register_image(root, file, "image/png");
    ASSERT_TRUE(old && last);
    EXPECT_FALSE(registry.get(token_of(*old)));
    EXPECT_EQ(registry.size(), 2048u);  // nothing live was evicted
    EXPECT_TRUE(registry.get(fresh.front()));
    EXPECT_EQ(registry.tokens().size(), registry.size());
}

TEST_F(Registry, RevokeDropsEntriesWhoseFilesCannotBeOpenedAndKeepsTheOrder) {
    const fs::path kept = image("acct/m1/kept.png");
    const fs::path deleted = image("acct/m1/deleted.png");
    const fs::path linked = image("acct/m1/linked.png");
    const fs::path grown = image("acct/m1/grown.png");
    const fs::path expired = image("acct/m0/expired.png");
    // value() throws on a refused registration, which fails the test at once instead of going on
    // with a bad token.
    auto reg = [&](const fs::path& p) { return token_of(registry.register_image(root, p, "image/png").value()); };
    const std::string t_expired = reg(expired);
    // Sets the ages apart: after the later 800 s, t_expired is 1800 s old and the others 800 s.
    clock.advance(1000s);
    const std::string t_kept = reg(kept);
    const std::string t_deleted = reg(deleted);
    const std::string t_linked = reg(linked);
    const std::string t_deleted_again = reg(deleted);  // two tokens of one file
    const std::string t_grown = reg(grown);
    ASSERT_EQ(registry.size(), 6u);

    fs::remove(deleted);
    fs::remove(linked);
    fs::create_symlink(kept, linked);  // the name now reaches a file through a link
    ASSERT_EQ(::truncate(grown.c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);  // still opens
    clock.advance(800s);  // t_expired is due; nothing has pruned it yet
    registry.revoke_unavailable();

    // Revocation looks at whether the file opens, not at age or size, so the expired and the grown
    // entries stay. Both tokens of the deleted file and the linked one go: 6 - 3 = 3.
    EXPECT_EQ(registry.tokens(), (std::vector<std::string>{t_expired, t_kept, t_grown}));
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_TRUE(registry.get(t_kept));
    EXPECT_FALSE(registry.get(t_deleted));
    EXPECT_FALSE(registry.get(t_deleted_again));
    EXPECT_FALSE(registry.get(t_linked));
    EXPECT_EQ(registry.tokens(), (std::vector<std::string>{t_kept, t_grown}));  // get pruned the expired one
}

TEST_F(Registry, CopiesOfTheHandleShareOneTable) {
    CidResourceRegistry copy = registry;
    // The type given wins over the ".png" name, as the check of the mime below shows.
    auto url = copy.register_image(root, image("acct/m1/c.png"), "image/gif");
    ASSERT_TRUE(url);
    auto got = registry.get(token_of(*url));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mime, "image/gif");
    EXPECT_FALSE(registry.get("00000000-0000-4000-8000-000000000000"));
}

}  // namespace
}  // namespace cid_protocol
