// The token store against keyrings the test sets up itself, each on a
// private session bus: one with no Secret Service at all, and one whose
// gnome-keyring collection the test locks. That bus has no prompter to
// activate, so gnome-keyring dismisses every unlock prompt at once, as when
// the user closes it. Each test runs itself again in a process of its own on
// that bus (libsecret keeps one bus connection per process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/sentences.h"
#include "core/auth/keychain.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

extern char** environ;

namespace core::auth::keychain {
namespace {

namespace texts = commands::sentences::auth;

namespace fs = std::filesystem;
constexpr const char* kInside = "QUILLORY_PRIVATE_KEYRING";

bool inside(std::string_view mode) {
    const char* v = std::getenv(kInside);
    return v != nullptr && mode == v;
}

std::string current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test again on a private bus ("bare": nothing on it;
// "keyring": an unlocked gnome-keyring in directories of its own) and
// answers the run's exit status.
int run_on_private_bus(std::string_view mode) {
    test::TempDir dir;
    for (const char* d : {"services", "data", "runtime"}) fs::create_directories(dir / d);
    ::chmod((dir / "runtime").c_str(), 0700);
    const fs::path conf = dir / "bus.conf";
    test::write_file(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir=" +
                               dir.path().string() + "</listen><servicedir>" + (dir / "services").string() +
                               "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::string script =
        mode == "keyring"
            ? "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3; "
              "exec \"$0\" \"--gtest_filter=$1\""
            : "exec \"$0\" \"--gtest_filter=$1\"";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string test = current_test();
    std::vector<std::string> args = {"dbus-run-session", "--config-file=" + conf.string(), "--", "sh", "-c",
                                     script, self, test};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("GTEST_") ||
            v.starts_with(std::string(kInside) + "="))
            continue;
        env.emplace_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back(std::string(kInside) + "=" + std::string(mode));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void lock_default_collection() {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_NE(svc, nullptr) << (err ? err->message : "");
    SecretCollection* c =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    ASSERT_NE(c, nullptr) << (err ? err->message : "");
    GList* objects = g_list_append(nullptr, c);
    const gint locked = secret_service_lock_sync(svc, objects, nullptr, nullptr, &err);
    g_list_free(objects);
    g_object_unref(c);
    g_object_unref(svc);
    ASSERT_EQ(locked, 1) << (err ? err->message : "");
}

// gnome-keyring answers on the bus before its login collection stands; on a
// busy machine the first save could come first. Waits until the default
// collection is there and unlocked (90 s, a safety net only).
void wait_for_default_collection() {
    std::string last = "no answer";
    const auto ready_now = [&] {
        GError* err = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
        SecretCollection* c =
            svc ? secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err)
                : nullptr;
        const bool ready = c != nullptr && !secret_collection_get_locked(c);
        if (err) {
            last = err->message;
            g_error_free(err);
        }
        if (c) g_object_unref(c);
        if (svc) g_object_unref(svc);
        return ready;
    };
    const bool ready = test::eventually(ready_now, {.between = [] {
                                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        }});
    ASSERT_TRUE(ready) << "the private keyring's default collection never came: " << last;
}

// The account's items as the service lists them, without unlocking.
struct Found {
    std::size_t unlocked = 0, locked = 0;
};
Found items_of(std::string_view account) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    Found f;
    if (svc == nullptr) {
        ADD_FAILURE() << (err ? err->message : "");
        return f;
    }
    const std::string acct(account);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService.data()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(acct.c_str()));
    GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attrs);
    for (GList* l = items; l != nullptr; l = l->next)
        ++(secret_item_get_locked(static_cast<SecretItem*>(l->data)) ? f.locked : f.unlocked);
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    if (err) g_error_free(err);
    return f;
}

TEST(KeychainPrivateBus, WithoutASecretServiceEveryCallIsUnavailable) {
    if (!inside("bare")) {
        EXPECT_EQ(run_on_private_bus("bare"), 0);
        return;
    }
    // What libsecret reports on a bus where nothing provides the service.
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    ASSERT_EQ(svc, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(classify(err), KeyringFault::NoService) << g_quark_to_string(err->domain) << " " << err->code;
    g_error_free(err);

    KeychainStore store;
    auto s = store.save("user@example.com", "1//token");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AuthError::Kind::KeychainUnavailable);
    auto l = store.load("user@example.com");
    ASSERT_FALSE(l) << "no service is not an account without a token";
    EXPECT_EQ(l.error().kind(), AuthError::Kind::KeychainUnavailable);
    auto d = store.remove("user@example.com");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), AuthError::Kind::KeychainUnavailable);
}

TEST(KeychainPrivateBus, ALockedCollectionWhoseUnlockPromptIsDismissedIsUnavailable) {
    if (!inside("keyring")) {
        EXPECT_EQ(run_on_private_bus("keyring"), 0);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_default_collection());
    KeychainStore store;
    const auto saved = store.save("kept@example.com", "1//kept-token");
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_EQ(store.load("kept@example.com").value(), "1//kept-token");
    ASSERT_NO_FATAL_FAILURE(lock_default_collection());

    // The stored token cannot be read: unavailable, not "no token".
    auto l = store.load("kept@example.com");
    ASSERT_FALSE(l) << "a locked item read as " << (l->has_value() ? "a token" : "no item");
    EXPECT_EQ(l.error().kind(), AuthError::Kind::KeychainUnavailable);
    EXPECT_EQ(l.error().text(), texts::kKeychainUnavailable);

    // Nor deleted: a failure, and the item is still there.
    auto d = store.remove("kept@example.com");
    ASSERT_FALSE(d) << "a delete that left the item answered success";
    EXPECT_EQ(d.error().kind(), AuthError::Kind::KeychainUnavailable);
    const Found kept = items_of("kept@example.com");
    EXPECT_EQ(kept.locked, 1u);
    EXPECT_EQ(kept.unlocked, 0u);

    // Nor written: libsecret answers the locked error.
    auto s = store.save("new@example.com", "1//new-token");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AuthError::Kind::KeychainUnavailable);
    const Found added = items_of("new@example.com");
    EXPECT_EQ(added.locked + added.unlocked, 0u);

    // An account without an item is still told apart.
    EXPECT_EQ(store.load("never@example.com").value(), std::nullopt);
    EXPECT_TRUE(store.remove("never@example.com").has_value());
}

}  // namespace
}  // namespace core::auth::keychain
