/*
 * Checks how an OAuth client id and secret are found in a config file, in the environment or in
 * built-in values, and how each source reports that it has none. Environment values come from a
 * map wrapped as a lookup function, and config files are written into temporary directories, so a
 * case depends on its own inputs. The load tests show bad sources being passed over until one
 * gives a usable id, while the from_file tests pin the error that each kind of bad file yields
 * when read directly. The client id decides whether a source counts; a secret may be empty.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "core/auth/config.h"
#include "core/auth/config_internal.h"
#include "support/temp_dir.h"

namespace core::auth {
namespace {

// An environment held in a map, so tests never touch the process's.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lambda owns the map by move, so the lookup stays valid after this function's parameter
    // is gone.
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // Unset and set-but-empty stay distinct here: in the FirstEnv test "Z" gives nullopt while
        // "A" gives an empty string, and the code under test has to skip both.
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Compared as whole vectors, so a changed order fails just as a missing scope does.
const std::vector<std::string> kScopes = {"https://www.googleapis.com/auth/gmail.modify",
                                          "https://www.googleapis.com/auth/userinfo.email"};

TEST(AuthConfig, GoogleFillsFixedEndpointsAndScopesInOrder) {
    const AuthConfig c = AuthConfig::google("id", "secret");
    EXPECT_EQ(c.client_id, "id");
    EXPECT_EQ(c.client_secret, "secret");
    EXPECT_EQ(c.scopes, kScopes);
    EXPECT_EQ(c.auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(c.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(c.userinfo_url, "https://www.googleapis.com/oauth2/v3/userinfo");
}

// One row of the table below: an optional file and an environment go in, and either an id and
// secret pair or MissingClientId comes out.
struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // config.json content; none: no file
    std::map<std::string, std::string> env;
    std::optional<std::pair<std::string, std::string>> expect;  // id, secret; none: MissingClientId
};

// The rows fix the order: the file's id first, then LARKSPUR_CLIENT_ID, then GOOGLE_CLIENT_ID. An
// unusable file is skipped as a whole, so {"client_secret":"x"} with GOOGLE_CLIENT_ID=g gives g
// with an empty secret, not "x".
TEST(AuthConfigLoad, PrecedenceAndFallThrough) {
    const LoadCase cases[] = {
        {"file trims id but not secret", R"({"client_id":"  abc  ","client_secret":" s "})", {},
         std::pair{"abc", " s "}},
        {"file wins over environment", R"({"client_id":"file-id","client_secret":"fs"})",
         {{"LARKSPUR_CLIENT_ID", "env-id"}, {"LARKSPUR_CLIENT_SECRET", "es"}}, std::pair{"file-id", "fs"}},
        {"file without secret", R"({"client_id":"a","extra":1})", {}, std::pair{"a", ""}},
        {"file secret not a string", R"({"client_id":"a","client_secret":null})", {}, std::pair{"a", ""}},
        {"file secret a number", R"({"client_id":"a","client_secret":5})", {}, std::pair{"a", ""}},
        {"file id empty", R"({"client_id":""})", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file id blank", R"({"client_id":" \t\u3000 "})", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file id a number", R"({"client_id":12})", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file id absent", R"({"client_secret":"x"})", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file not JSON", "{client_id:", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file a JSON array", R"(["client_id"])", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"file not UTF-8", "{\"client_id\":\"\xff\"}", {{"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"no file, larkspur variables", std::nullopt,
         {{"LARKSPUR_CLIENT_ID", " l "}, {"LARKSPUR_CLIENT_SECRET", " ls "}}, std::pair{"l", "ls"}},
        {"blank larkspur id falls to google id", std::nullopt,
         {{"LARKSPUR_CLIENT_ID", "   "}, {"GOOGLE_CLIENT_ID", "x"}}, std::pair{"x", ""}},
        {"larkspur id wins over google id", std::nullopt,
         {{"LARKSPUR_CLIENT_ID", "l"}, {"GOOGLE_CLIENT_ID", "g"}}, std::pair{"l", ""}},
        {"secret lists searched independently", std::nullopt,
         {{"LARKSPUR_CLIENT_ID", "l"}, {"LARKSPUR_CLIENT_SECRET", " "}, {"GOOGLE_CLIENT_SECRET", "gs"}},
         std::pair{"l", "gs"}},
        {"env id not UTF-8 is skipped", std::nullopt,
         {{"LARKSPUR_CLIENT_ID", "\xc3\x28"}, {"GOOGLE_CLIENT_ID", "g"}}, std::pair{"g", ""}},
        {"unicode spaces trimmed from env", std::nullopt, {{"GOOGLE_CLIENT_ID", "\u00a0id\u2003\n"}},
         std::pair{"id", ""}},
        {"secret alone is not a client", std::nullopt, {{"GOOGLE_CLIENT_SECRET", "s"}}, std::nullopt},
        {"nothing anywhere", std::nullopt, {}, std::nullopt},
        {"broken file and nothing else", "[]", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row keeps one row's config.json from being seen by the next,
        // which matters for the rows without a file.
        test::TempDir dir;
        if (c.file) test::write_file(dir / "config.json", *c.file);
        auto got = AuthConfig::load(dir.path(), env_of(c.env));
        // Rows without an expected pair must fail with MissingClientId, even when a broken file
        // was present: the file's own parse error does not surface from load.
        if (!c.expect) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), AuthError::Kind::MissingClientId);
            continue;
        }
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(got->client_id, c.expect->first);
        EXPECT_EQ(got->client_secret, c.expect->second);
        EXPECT_EQ(got->scopes, kScopes);
    }
}

// Both blocks share an environment whose id is "g", so getting "g" back shows that load went past
// the config.json it could not read.
TEST(AuthConfigLoad, DirectoryOrUnreadableConfigIsPassedOver) {
    const auto env = env_of({{"GOOGLE_CLIENT_ID", "g"}});
    {
        test::TempDir dir;
        std::filesystem::create_directory(dir / "config.json");
        auto got = AuthConfig::load(dir.path(), env);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->client_id, "g");
    }
    // Root can read a file whatever its mode bits say, so as root the chmod would not make it
    // unreadable and the id would be "file".
    if (::geteuid() != 0) {
        test::TempDir dir;
        test::write_file(dir / "config.json", R"({"client_id":"file"})");
        ::chmod((dir / "config.json").c_str(), 0);
        auto got = AuthConfig::load(dir.path(), env);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->client_id, "g");
    }
}

// Reads files directly, without fall-through: the conditions that load passes over appear here as
// distinct error kinds.
TEST(AuthConfigFromFile, ErrorsOfEachStep) {
    test::TempDir dir;
    auto missing = AuthConfig::from_file(dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AuthError::Kind::Io);
    // The pointer is asserted before it is dereferenced on the next line; a null would end the
    // test here instead of crashing it.
    ASSERT_NE(missing.error().io_error(), nullptr);
    EXPECT_EQ(missing.error().io_error()->effective_kind(), IoError::Kind::NotFound);

    std::filesystem::create_directory(dir / "sub");
    auto is_dir = AuthConfig::from_file(dir / "sub");
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error().kind(), AuthError::Kind::Io);

    test::write_file(dir / "bad.json", "not json");
    auto bad = AuthConfig::from_file(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AuthError::Kind::OAuth);
    // Pins the prefix and leaves the wording after it free to change.
    EXPECT_TRUE(bad.error().text().starts_with("oauth: "));

    test::write_file(dir / "blank.json", R"({"client_id":"  "})");
    auto blank = AuthConfig::from_file(dir / "blank.json");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), AuthError::Kind::MissingClientId);
}

TEST(AuthConfigBuiltIn, EmptyIdIsMissingAndIdIsTrimmed) {
    // This build carries no client unless one is configured.
    auto embedded = AuthConfig::from_embedded();
    // Both outcomes are accepted, so the test also passes in a build configured with a client; if
    // there is none, the kind must be MissingClientId.
    if (!embedded) {
        EXPECT_EQ(embedded.error().kind(), AuthError::Kind::MissingClientId);
    }

    // A secret without an id does not make a client, the same rule as in the load table.
    auto empty = AuthConfig::from_built_in("", "secret");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), AuthError::Kind::MissingClientId);
    auto blank = AuthConfig::from_built_in("  ", "");
    ASSERT_FALSE(blank);

    auto given = AuthConfig::from_built_in(" 123-abc.apps.example ", "sec");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->client_id, "123-abc.apps.example");
    EXPECT_EQ(given->client_secret, "sec");
    EXPECT_EQ(given->scopes, kScopes);
}

// Z is unset, A empty, B blank once trimmed and C invalid UTF-8, so D is the first usable value
// and comes back trimmed as "d"; E shows that the search keeps list order.
TEST(FirstEnv, SkipsUnsetBlankAndInvalid) {
    const auto env = env_of({{"A", ""}, {"B", " \t "}, {"C", "\xff"}, {"D", " d "}, {"E", "e"}});
    EXPECT_EQ(first_env({"Z", "A", "B", "C", "D", "E"}, env), "d");
    EXPECT_EQ(first_env({"A", "B", "C"}, env), std::nullopt);
    // An empty name list is valid input and gives nullopt, the same answer as a list with no
    // usable value.
    EXPECT_EQ(first_env({}, env), std::nullopt);
}

}  // namespace
}  // namespace core::auth
