// The environment files: the reader's format, candidates and their order,
// what is skipped, what fails, which keys may be set, and the process form
// that writes the environment only on its first call.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "state/state.h"
#include "support/log_capture.h"
#include "support/memory_token_store.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using state::EnvEntry;

// The parser is tested first on plain strings, by the entries or the error it returns. The Dotenv
// fixture then loads real files from a temporary home and working directory, with a writer that
// records each assignment instead of touching the environment. The last test goes through the
// application's init and does change the process environment, which ProcessEnv saves and puts
// back. Entries keep their order and repeated keys are not merged, so the last write of a key is
// the one that stands.
TEST(EnvFile, AcceptedForms) {
    struct Case {
        const char* text;
        std::vector<EnvEntry> want;
    };
    const Case cases[] = {
        {"A=1", {{"A", "1"}}},
        {"export B=2\n", {{"B", "2"}}},
        {"  C = 3  \n", {{"C", "3"}}},
        {"D=a b #comment", {{"D", "a b"}}},
        {"E=a#b", {{"E", "a#b"}}},
        {"F= #only a comment", {{"F", ""}}},
        {"G=", {{"G", ""}}},
        {"H='x #y \\n'", {{"H", "x #y \\n"}}},
        {R"(I="line\nnext\t\"q\" \\ \$x \w")", {{"I", "line\nnext\t\"q\" \\ $x \\w"}}},
        {"J=\"two\nlines\"\nK=k", {{"J", "two\nlines"}, {"K", "k"}}},
        {"K=1\r\nL=2\r\n", {{"K", "1"}, {"L", "2"}}},
        {"# heading\n\n   # indented\nM=m # trailing\n", {{"M", "m"}}},
        {"export=1", {{"export", "1"}}},
        {"exporter=1", {{"exporter", "1"}}},
        {"N.dotted_1=v", {{"N.dotted_1", "v"}}},
        {"O=\"a\" # note", {{"O", "a"}}},
        {"P=日本語", {{"P", "日本語"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = state::parse_env_file(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(EnvFile, FirstBadLineFailsTheWholeFile) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"=1", "line 1: invalid variable name"},
        {"1X=2", "line 1: invalid variable name"},
        {"A=1\n\nB 2", "line 3: expected '=' after the name"},
        {"A=1\nB=\"open\nC=3", "line 2: unterminated quoted value"},
        {"A='a' b", "line 1: unexpected text after the closing quote"},
        {"export", "line 1: expected '=' after the name"},
    };
    for (const auto& c : cases) {
        auto got = state::parse_env_file(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

class Dotenv : public ::testing::Test {
protected:
    // The working directory has to exist even for the parent's file, because a path such as
    // work/project/../.env.local resolves only through an existing work/project.
    void SetUp() override {
        fs::create_directories(home / ".secrets");
        fs::create_directories(cwd);
    }
    // Loads with a recording writer; the map holds the final environment.
    std::vector<EnvEntry> load(std::optional<std::string> h) {
        // Kept as a list in call order, repeats included, so a test can see which file overrode
        // which.
        std::vector<EnvEntry> writes;
        state::load_dotenv(h, cwd, [&](const std::string& k, const std::string& v) { writes.push_back({k, v}); });
        return writes;
    }

    // Declared before home and cwd, whose initialisers use it. The parent of cwd is work, still
    // inside this tree, so the "../.env.local" files are removed with it.
    test::TempDir root;
    fs::path home = root / "home";
    fs::path cwd = root / "work/project";
    test::LogCapture logs;
};

TEST_F(Dotenv, NoFilesNothingLoggedNothingWritten) {
    EXPECT_TRUE(load(home.string()).empty());
    EXPECT_TRUE(logs.events().empty());
}

// Files are applied in the order home, working directory, parent. GOOGLE_CLIENT_ID is written
// three times and ends as "parent", while the secret, found only in the home file, survives the
// later ones.
TEST_F(Dotenv, LaterFilesOverrideEarlierOnes) {
    test::write_file(home / ".secrets/larkspur", "GOOGLE_CLIENT_ID=home\nLARKSPUR_CLIENT_SECRET=s\n");
    test::write_file(cwd / ".env.local", "GOOGLE_CLIENT_ID=local\n");
    test::write_file(cwd / "../.env.local", "GOOGLE_CLIENT_ID=parent\n");
    const auto writes = load(home.string());
    EXPECT_EQ(writes, (std::vector<EnvEntry>{{"GOOGLE_CLIENT_ID", "home"},
                                              {"LARKSPUR_CLIENT_SECRET", "s"},
                                              {"GOOGLE_CLIENT_ID", "local"},
                                              {"GOOGLE_CLIENT_ID", "parent"}}));
    EXPECT_EQ(logs.count("loaded env"), 3u);
    for (const auto& e : logs.with_message("loaded env")) {
        EXPECT_EQ(e.level, logging::Level::Debug);
        EXPECT_TRUE(e.has_field("path"));
    }
}

// A refused key is dropped without failing its file: five of the ten lines get through, in file
// order. Names are matched with their case, so quillory_log is refused where QUILLORY_LOG is set.
TEST_F(Dotenv, OnlyTheApplicationsOwnKeysAreSet) {
    test::write_file(cwd / ".env.local",
                     "HTTPS_PROXY=http://evil:8080\nSSL_CERT_FILE=/tmp/ca.pem\nLD_PRELOAD=/tmp/x.so\n"
                     "PATH=/tmp\nLARKSPUR_CLIENT_ID=id\nGOOGLE_CLIENT_SECRET=sec\nQUILLORY_LOG=warn\n"
                     "GOOGLE_CLIENT_ID=g\nLARKSPUR_CLIENT_SECRET=ls\nquillory_log=lower\n");
    const auto writes = load(std::nullopt);
    EXPECT_EQ(writes, (std::vector<EnvEntry>{{"LARKSPUR_CLIENT_ID", "id"},
                                              {"GOOGLE_CLIENT_SECRET", "sec"},
                                              {"QUILLORY_LOG", "warn"},
                                              {"GOOGLE_CLIENT_ID", "g"},
                                              {"LARKSPUR_CLIENT_SECRET", "ls"}}));
}

TEST_F(Dotenv, DirectoriesAreSkippedSilentlyLinksFollowed) {
    fs::create_directories(cwd / ".env.local");  // a directory of that name
    test::write_file(root / "target.env", "QUILLORY_LOG=debug\n");
    // The target's own name is not a candidate, so the value can arrive only through the link.
    fs::create_symlink(root / "target.env", cwd / "../.env.local");
    EXPECT_EQ(load(std::nullopt), (std::vector<EnvEntry>{{"QUILLORY_LOG", "debug"}}));
    EXPECT_TRUE(logs.warnings().empty());
}

// GOOGLE_CLIENT_ID stands before the broken line and still is not written: a file is parsed to its
// end before its first entry is applied.
TEST_F(Dotenv, MalformedFileIsWarnedAndTheNextOneStillLoads) {
    test::write_file(cwd / ".env.local", "GOOGLE_CLIENT_ID=first\nBROKEN LINE\n");
    test::write_file(cwd / "../.env.local", "QUILLORY_LOG=info\n");
    EXPECT_EQ(load(std::nullopt), (std::vector<EnvEntry>{{"QUILLORY_LOG", "info"}}));
    const auto warned = logs.with_message("failed to load env");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, logging::Level::Warn);
    EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"path", "err"}));
}

TEST_F(Dotenv, HomeIsUsedOnlyWhenItIsText) {
    test::write_file(home / ".secrets/larkspur", "QUILLORY_LOG=home\n");
    EXPECT_TRUE(load(std::nullopt).empty());
    EXPECT_TRUE(load(std::string("/nonexistent\xff")).empty());
    EXPECT_EQ(load(home.string()).size(), 1u);
    // Without a home the list just loses its first entry. The ".." stays as written instead of
    // being folded into "/.env.local".
    EXPECT_EQ(state::dotenv_candidates(std::nullopt, "/w"),
              (std::vector<fs::path>{"/w/.env.local", "/w/../.env.local"}));
    EXPECT_EQ(state::dotenv_candidates(std::string("/h"), "/w"),
              (std::vector<fs::path>{"/h/.secrets/larkspur", "/w/.env.local", "/w/../.env.local"}));
}

// Runs `f` with HOME and the working directory moved into the test's
// directories and the given variables unset, restoring all of them after.
class ProcessEnv {
public:
    ProcessEnv(const fs::path& home, const fs::path& cwd, std::vector<std::string> names)
        : old_cwd_(fs::current_path()), names_(std::move(names)) {
        // HOME is treated like the named variables, so it too is saved here and restored at the
        // end.
        names_.push_back("HOME");
        // Values are copied before anything is unset, as getenv's pointer need not outlive a
        // change to the environment. A variable that was not set gets no entry in saved_.
        for (const auto& n : names_)
            if (const char* v = std::getenv(n.c_str())) saved_[n] = v;
        for (const auto& n : names_) ::unsetenv(n.c_str());
        ::setenv("HOME", home.c_str(), 1);
        fs::current_path(cwd);
    }
    // Everything is unset first and only then are the saved values set, so a variable that init
    // added and that had no value before disappears again. As a local of the test body this ends
    // before the fixture's directories are removed, and the process is out of them by then.
    ~ProcessEnv() {
        fs::current_path(old_cwd_);
        for (const auto& n : names_) ::unsetenv(n.c_str());
        for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    }
    static std::string get(const char* name) {
        const char* v = std::getenv(name);
        // The marker tells a missing variable from one set to an empty string.
        return v ? v : "<unset>";
    }

private:
    fs::path old_cwd_;
    std::vector<std::string> names_;
    std::map<std::string, std::string> saved_;
};

// Start-up as the application runs it. The environment files are the first
// step of init, so they can name the OAuth client that init then loads; only
// that first process-wide load writes the environment, later loads re-read
// the files for their log lines only. (The process form keeps its state for
// the whole process, so this is the one test that calls it.)
TEST_F(Dotenv, InitLoadsTheFilesFirstAndOnlyTheFirstLoadWrites) {
    if (core::auth::AuthConfig::from_embedded()) GTEST_SKIP() << "this build carries a built-in OAuth client";
    // Must come before init, which finds the files through HOME and the current directory. The
    // proxy and preload names are cleared too, so that finding them unset later shows the files
    // did not set them, whatever the test was started with.
    ProcessEnv env(home, cwd, {"LARKSPUR_CLIENT_ID", "GOOGLE_CLIENT_ID", "LARKSPUR_CLIENT_SECRET",
                               "GOOGLE_CLIENT_SECRET", "HTTPS_PROXY", "LD_PRELOAD"});
    test::write_file(home / ".secrets/larkspur", "LARKSPUR_CLIENT_ID=from-home\nLARKSPUR_CLIENT_SECRET=home-secret\n");
    test::write_file(cwd / "../.env.local",
                     "export LARKSPUR_CLIENT_ID=\"from-parent\"\nHTTPS_PROXY=http://127.0.0.1:1\nLD_PRELOAD=/x.so\n");
    const core::fs::app_dirs::XdgBases bases{root / "data", root / "cache", root / "state", root / "config"};
    test::RecordingAppHandle app(bases);
    state::InitOptions o;  // the process loader and the process environment
    o.token_store = std::make_shared<test::MemoryTokenStore>();
    auto s = state::AppState::init(app.directory_resolver(), nullptr, std::move(o));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->auth_config);
    // The id is in both files and the parent's, read later, wins; the secret is in the home file
    // only. Both reaching the configuration shows the files were applied before init loaded the
    // client.
    EXPECT_EQ((*s)->auth_config->client_id, "from-parent");
    EXPECT_EQ((*s)->auth_config->client_secret, "home-secret");
    EXPECT_EQ(ProcessEnv::get("HTTPS_PROXY"), "<unset>");
    EXPECT_EQ(ProcessEnv::get("LD_PRELOAD"), "<unset>");
    // One line for the home file and one for the parent's; the absent .env.local in the working
    // directory adds none.
    EXPECT_EQ(logs.count("loaded env"), 2u);

    test::write_file(cwd / "../.env.local", "LARKSPUR_CLIENT_ID=changed\n");
    state::load_dotenv();
    EXPECT_EQ(ProcessEnv::get("LARKSPUR_CLIENT_ID"), "from-parent");
    EXPECT_EQ(logs.count("loaded env"), 4u);  // read again, for the log
}

}  // namespace
