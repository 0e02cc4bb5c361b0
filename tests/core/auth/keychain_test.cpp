// The token store against a real Secret Service (gnome-keyring on the
// session bus started by the test command): save, load, overwrite, delete,
// odd account names, the stored item's attributes, label and collection, an
// unreachable service; and the classification of credential-store failures.
#include "commands/sentences.h"
#include "core/auth/keychain.h"
#include "core/auth/keychain_internal.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace core::auth::keychain {
namespace {

namespace texts = commands::sentences::auth;

// Names unique to this run, so a developer's own keyring is never touched.
std::string unique(std::string_view base) {
    static const std::string run = [] {
        std::random_device rd;
        return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    }();
    // Gives two calls with the same base different names, also when they come from different
    // threads.
    static std::atomic<int> n{0};
    return "kc" + run + "-" + std::to_string(n++) + "-" + std::string(base);
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// An item as the Secret Service holds it, read without the store under test.
struct RawItem {
    // The item's D-Bus object path, which lies below the path of its collection; the attribute
    // test relies on that.
    std::string path;
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
    std::string content_type;
};

// Returns an empty vector on failure as well as on no match, but a failure is also recorded with
// ADD_FAILURE, so a test expecting no items cannot pass because the service was unreachable.
std::vector<RawItem> find_items(std::string_view account) {
    std::vector<RawItem> out;
    GError* err = nullptr;
    // Secrets travel over a session with the service, so it is opened here along with the
    // connection.
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (svc == nullptr) {
        // ASSERT macros need a void function; this one returns a value, so it records the failure
        // and returns by hand.
        ADD_FAILURE() << (err ? err->message : "no service");
        if (err) g_error_free(err);
        return out;
    }
    // Gives the view a terminating NUL for the C API. The table below stores this pointer without
    // copying, so the string has to outlive the table.
    const std::string acct(account);
    // Created without destroy functions, so it borrows its keys and values and frees none of them.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService.data()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(acct.c_str()));
    // No schema: every item with these attributes, whoever made it.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    // ALL returns every match instead of the first, which the tests for a single item depend on.
    // LOAD_SECRETS fetches the values; without it the secret read in the loop would be null.
    GList* items = secret_service_search_sync(svc, nullptr, attrs, flags, nullptr, &err);
    g_hash_table_unref(attrs);
    // No early return is needed: on error the list is null, so the loop does not run and freeing
    // the list does nothing.
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
    }
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        RawItem r;
        r.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        // The label is a fresh allocation that the caller frees, whereas the object path above is
        // borrowed and copied.
        gchar* label = secret_item_get_label(item);
        r.label = label ? label : "";
        g_free(label);
        // Returns a new reference to the table, which is released once its entries have been
        // copied.
        GHashTable* a = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, a);
        while (g_hash_table_iter_next(&it, &k, &v))
            r.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(a);
        // Null when no secret was loaded; secret and content_type then stay empty.
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize len = 0;
            const gchar* data = secret_value_get(value, &len);
            // Copies by length, so NUL bytes and bytes that are not UTF-8 survive for comparison.
            r.secret.assign(data, len);
            r.content_type = secret_value_get_content_type(value);
            secret_value_unref(value);
        }
        out.push_back(std::move(r));
    }
    // The search hands over both the list and a reference to each item, so both are released here.
    g_list_free_full(items, g_object_unref);
    g_object_unref(svc);
    return out;
}

// Gives an empty string when the service or the default collection cannot be had, without
// recording a failure; callers must check for that themselves.
std::string default_collection_path() {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (svc == nullptr) {
        if (err) g_error_free(err);
        return {};
    }
    // Resolves the "default" alias to the real collection. The result can be null with no error
    // set, when no collection has the alias, so c and err are tested separately.
    SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                           nullptr, &err);
    std::string path;
    if (c != nullptr) {
        path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(c));
        g_object_unref(c);
    }
    if (err) g_error_free(err);
    g_object_unref(svc);
    return path;
}

// Stores raw bytes under an account's attributes, as another program might.
void store_raw(std::string_view account, std::string_view bytes) {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    // A failed ASSERT leaves this helper but not the calling test, which is why the caller wraps
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(svc, nullptr);
    // Zeroing matters: libsecret reads attributes until it meets a null name, so the entry after
    // the two set below ends the list.
    SecretSchema schema{};
    schema.name = kSchemaName.data();
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    const std::string acct(account);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(kService.data()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(acct.c_str()));
    // The explicit length lets the value hold NUL bytes; passing -1 would make libsecret measure
    // it as a C string.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    gboolean ok = secret_service_store_sync(svc, &schema, attrs, SECRET_COLLECTION_DEFAULT, "raw test item", value,
                                            nullptr, &err);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    // The error is read for the message before it is freed on the next line, so these two steps
    // cannot be swapped.
    EXPECT_TRUE(ok) << (err ? err->message : "");
    if (err) g_error_free(err);
}

// Each test gets its own store and its own list of accounts, and goes through account() for the
// names it saves so that TearDown can remove them.
class KeychainStoreTest : public ::testing::Test {
protected:
    // An unset or empty address skips the test. An address that is set but leads nowhere is not
    // caught here, so the test runs and fails.
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0')
            GTEST_SKIP() << "no Secret Service reachable: DBUS_SESSION_BUS_ADDRESS is unset. Run under "
                            "dbus-run-session with an unlocked gnome-keyring (scripts/test.sh does).";
    }
    void TearDown() override {
        // Also runs after a skip or a failed assertion. Results are dropped because many accounts
        // were already removed by the test itself.
        for (const auto& a : used_) (void)store_.remove(a);
    }

    // Registers the name before anything is saved under it, so an assertion failing midway still
    // leaves it on the cleanup list. It returns a copy, since a reference into used_ would dangle
    // once the vector grows.
    std::string account(std::string_view base) {
        used_.push_back(unique(base));
        return used_.back();
    }

    KeychainStore store_;
    std::vector<std::string> used_;
};

TEST_F(KeychainStoreTest, SaveLoadOverwriteDelete) {
    const auto a = account("user@example.com");
    auto none = store_.load(a);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    // Two layers: the outer result says the lookup worked, and the inner nullopt says there was no
    // item. A missing item is not an error.
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(store_.save(a, "1//first-refresh-token"));
    EXPECT_EQ(store_.load(a).value(), "1//first-refresh-token");

    ASSERT_TRUE(store_.save(a, "1//second-refresh-token"));
    EXPECT_EQ(store_.load(a).value(), "1//second-refresh-token");
    // Looks past the store: load alone could return the new token while the old item still lay
    // beside it.
    auto items = find_items(a);
    ASSERT_EQ(items.size(), 1u) << "an overwrite keeps one item";
    EXPECT_EQ(items[0].secret, "1//second-refresh-token");

    ASSERT_TRUE(store_.remove(a));
    EXPECT_EQ(store_.load(a).value(), std::nullopt);
    EXPECT_TRUE(find_items(a).empty());
}

TEST_F(KeychainStoreTest, MissingItemLoadsAsNoneAndDeletesFine) {
    const auto a = account("never-saved@example.com");
    auto r = store_.load(a);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_FALSE(r->has_value());
    // Removal is idempotent: it succeeds for an account that was never saved, and again on the
    // second call.
    auto d1 = store_.remove(a);
    EXPECT_TRUE(d1.has_value()) << d1.error().debug();
    EXPECT_TRUE(store_.remove(a).has_value());
}

TEST_F(KeychainStoreTest, AccountsAreIndependent) {
    const auto a = account("a@example.com");
    const auto b = account("b@example.com");
    ASSERT_TRUE(store_.save(a, "token-a"));
    ASSERT_TRUE(store_.save(b, "token-b"));
    EXPECT_EQ(store_.load(a).value(), "token-a");
    EXPECT_EQ(store_.load(b).value(), "token-b");

    // Account b is read again after a is overwritten and after a is removed, since either step
    // would damage b if it matched on the service attribute alone.
    ASSERT_TRUE(store_.save(a, "token-a2"));
    EXPECT_EQ(store_.load(b).value(), "token-b");
    ASSERT_TRUE(store_.remove(a));
    EXPECT_EQ(store_.load(a).value(), std::nullopt);
    EXPECT_EQ(store_.load(b).value(), "token-b");
}

TEST_F(KeychainStoreTest, OddAccountNamesAndSecretsRoundTrip) {
    struct Case {
        std::string account, secret;
    };
    // Covers characters that quoting or pattern matching could alter, text outside ASCII, and
    // size: the long name has a base of 300 + 12 = 312 characters and a 4096-character secret.
    // Calling account() in the rows also registers each name for cleanup.
    const std::vector<Case> cases = {
        {account("山田太郎@例え.jp"), "日本語の秘密"},
        {account("User.Name+tag@Example.COM"), "upper"},
        {account("user.name+tag@example.com"), "lower"},  // another item: ids are exact
        {account("quote\"back\\slash@example.com"), "q"},
        {account("glob*?[x]%_@example.com"), "g"},
        {account("spaces  and\ttab@example.com"), "s"},
        {account(std::string(300, 'x') + "@example.com"), std::string(4096, 'k')},
        {account("emoji😀@example.com"), "1//0g-._~+/="},
    };
    // All items are saved before any is loaded, so one that replaced another would show up below
    // as a wrong secret or a wrong item count.
    for (const auto& c : cases) ASSERT_TRUE(store_.save(c.account, c.secret)) << c.account;
    for (const auto& c : cases) {
        auto r = store_.load(c.account);
        ASSERT_TRUE(r.has_value()) << c.account << ": " << r.error().debug();
        EXPECT_EQ(*r, c.secret) << c.account;
        EXPECT_EQ(find_items(c.account).size(), 1u) << c.account;
    }
    for (const auto& c : cases) ASSERT_TRUE(store_.remove(c.account)) << c.account;
    for (const auto& c : cases) EXPECT_EQ(store_.load(c.account).value(), std::nullopt) << c.account;
}

TEST_F(KeychainStoreTest, StoredItemHasServiceAccountSchemaAndATokenFreeLabel) {
    const auto a = account("attrs@example.com");
    const std::string secret = "1//secret-refresh-token-value";
    ASSERT_TRUE(store_.save(a, secret));

    auto items = find_items(a);
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    // Written as a literal, not as kService, so that changing the constant fails here: a search
    // under a new service name would miss tokens already stored.
    EXPECT_EQ(item.attributes.at("service"), "quillorydesk.oauth");
    EXPECT_EQ(item.attributes.at("account"), a);
    // libsecret adds this attribute itself, from the schema's name.
    EXPECT_EQ(item.attributes.at("xdg:schema"), kSchemaName);
    std::set<std::string> names;
    for (const auto& [k, v] : item.attributes) names.insert(k);
    // Compares the full set of names, so an extra attribute fails too. Attributes serve for lookup
    // and are not protected as the secret is.
    EXPECT_EQ(names, (std::set<std::string>{"account", "service", "xdg:schema"}));

    EXPECT_EQ(item.label, item_label(a));
    EXPECT_NE(item.label.find(a), std::string::npos);
    EXPECT_EQ(item.label.find(secret), std::string::npos);
    // Looks for a fragment as well, because a shortened token in the label would pass the check
    // for the whole one.
    EXPECT_EQ(item.label.find("secret-refresh"), std::string::npos);
    EXPECT_EQ(item.secret, secret);
    EXPECT_EQ(item.content_type, "text/plain");

    const auto collection = default_collection_path();
    ASSERT_FALSE(collection.empty());
    // The added slash makes this a test for a child path: without it, an item in a collection
    // named login2 would also match one named login.
    EXPECT_TRUE(item.path.starts_with(collection + "/")) << item.path << " not in " << collection;
}

TEST_F(KeychainStoreTest, TextsTheServiceCannotCarryAreRefused) {
    // Uses unique() directly, without registering the name, because the store refuses to remove
    // such accounts as well.
    const std::string bad_utf8 = unique("bad\xff\xfe@example.com");
    const std::string with_nul = unique(std::string("nul\0x@example.com", 17));
    for (const auto& a : {bad_utf8, with_nul}) {
        auto s = store_.save(a, "token");
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), AuthError::Kind::KeychainUnavailable);
        auto l = store_.load(a);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().kind(), AuthError::Kind::KeychainUnavailable);
        auto d = store_.remove(a);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind(), AuthError::Kind::KeychainUnavailable);
    }
    // A secret that is not UTF-8 text would never load back: refused, and
    // the item already stored stays as it was.
    const auto a = account("keeps@example.com");
    ASSERT_TRUE(store_.save(a, "good"));
    // \xc3 opens a two-byte UTF-8 sequence that the end of the string cuts short.
    auto s = store_.save(a, "bad\xc3");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), AuthError::Kind::KeychainUnavailable);
    EXPECT_EQ(store_.load(a).value(), "good");
}

// An item that exists but cannot be read as text must give an error, not the nullopt of a missing
// item, which would look like an account with no token.
TEST_F(KeychainStoreTest, StoredBytesThatAreNotUtf8AreUnavailable) {
    const auto a = account("binary@example.com");
    ASSERT_NO_FATAL_FAILURE(store_raw(a, std::string("\xff\xfe\x00z", 4)));
    auto r = store_.load(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AuthError::Kind::KeychainUnavailable);
    // Removal works without a readable secret, so such an item can still be cleared.
    ASSERT_TRUE(store_.remove(a));
    EXPECT_TRUE(find_items(a).empty());
}

TEST_F(KeychainStoreTest, ConcurrentCallsOnSeparateAccounts) {
    constexpr int kThreads = 6;
    std::vector<std::string> accounts;
    // The names are made before any thread starts, because account() appends to used_ without a
    // lock.
    for (int i = 0; i < kThreads; ++i) accounts.push_back(account("t" + std::to_string(i) + "@example.com"));
    std::atomic<int> failures{0};
    {
        // The inner scope joins the threads: each jthread joins when the vector is destroyed, so
        // the checks after it see finished work.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value because the loop variable changes while the thread runs; the
            // rest is shared by reference and outlives the threads.
            threads.emplace_back([&, i] {
                for (int round = 0; round < 5; ++round) {
                    const std::string secret = "tok-" + std::to_string(i) + "-" + std::to_string(round);
                    if (!store_.save(accounts[i], secret)) ++failures;
                    auto r = store_.load(accounts[i]);
                    // An error, a missing item and another thread's token each count as a failure.
                    // With 6 threads, 5 rounds and 2 checks, the count can reach 60.
                    if (!r || *r != secret) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i) {
        // Rounds run from 0 to 4, so the last token of thread 2 is tok-2-4.
        EXPECT_EQ(store_.load(accounts[i]).value(), "tok-" + std::to_string(i) + "-4");
        EXPECT_EQ(find_items(accounts[i]).size(), 1u);
    }
}

// Runs in a fresh process (re-executed, not forked: a forked copy would
// inherit a D-Bus connection whose worker thread is gone).
TEST(KeychainUnreachable, EveryCallIsUnavailableWithoutAService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The address is set in the child before its first connection, and the parent's environment is
    // left alone. Each call adds 1 if it succeeds or fails with another kind, so exit code 0 means
    // all three were unavailable. _Exit ends the child without running static destructors.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillory-test-bus", 1);
            KeychainStore store;
            int bad = 0;
            auto s = store.save("user@example.com", "token");
            bad += s || s.error().kind() != AuthError::Kind::KeychainUnavailable;
            auto l = store.load("user@example.com");
            bad += l || l.error().kind() != AuthError::Kind::KeychainUnavailable;
            auto d = store.remove("user@example.com");
            bad += d || d.error().kind() != AuthError::Kind::KeychainUnavailable;
            std::_Exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

// Checks two steps for each failure: classify sorts the GError into a fault, and keychain_err
// turns it into the error the user sees. Several faults share one kind: Locked, NoService and
// Other all become KeychainUnavailable, and AccessDenied becomes KeychainOwner.
TEST(KeychainErr, SecretServiceFailuresMapToTheirKinds) {
    struct Case {
        const char* what;
        GQuark domain;
        int code;
        KeyringFault fault;
        AuthError::Kind kind;
    };
    const Case kCases[] = {
        // org.freedesktop.Secret.Error.IsLocked: the collection stayed locked.
        {"locked collection", SECRET_ERROR, SECRET_ERROR_IS_LOCKED, KeyringFault::Locked,
         AuthError::Kind::KeychainUnavailable},
        {"no such object", SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, KeyringFault::Other,
         AuthError::Kind::KeychainUnavailable},
        {"protocol", SECRET_ERROR, SECRET_ERROR_PROTOCOL, KeyringFault::Other, AuthError::Kind::KeychainUnavailable},
        {"no Secret Service on the bus", G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, KeyringFault::NoService,
         AuthError::Kind::KeychainUnavailable},
        {"service gone", G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, KeyringFault::NoService,
         AuthError::Kind::KeychainUnavailable},
        {"activation failed", G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, KeyringFault::NoService,
         AuthError::Kind::KeychainUnavailable},
        {"no reply", G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, KeyringFault::NoService,
         AuthError::Kind::KeychainUnavailable},
        {"no session bus socket", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, KeyringFault::NoService,
         AuthError::Kind::KeychainUnavailable},
        {"bus refuses this program", G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, KeyringFault::AccessDenied,
         AuthError::Kind::KeychainOwner},
        {"unknown", G_IO_ERROR, G_IO_ERROR_FAILED, KeyringFault::Other, AuthError::Kind::KeychainUnavailable},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The text goes through "%s" so that it is not read as a format string.
        GError* e = g_error_new(c.domain, c.code, "%s", c.what);
        EXPECT_EQ(classify(e), c.fault);
        auto err = keychain_err(e);
        EXPECT_EQ(err.kind(), c.kind);
        EXPECT_EQ(err.detail(), "") << "the failure's own text is dropped";
        g_error_free(e);
    }
    // A null error, from a call that failed without giving a reason, is accepted and counts as
    // Other.
    EXPECT_EQ(classify(nullptr), KeyringFault::Other);
}

TEST(KeychainErr, ARemoteIsLockedReplyIsALockedCollection) {
    // The name gnome-keyring answers with; libsecret maps it into its domain
    // once the domain is registered.
    (void)SECRET_ERROR;
    // Builds the error from its D-Bus name, as a remote reply would, where the table above starts
    // from a ready domain and code. An unregistered name would become a generic I/O error and not
    // classify as Locked.
    GError* e = g_dbus_error_new_for_dbus_error("org.freedesktop.Secret.Error.IsLocked",
                                                "Cannot create an item in a locked collection");
    EXPECT_EQ(classify(e), KeyringFault::Locked);
    EXPECT_EQ(keychain_err(e).text(), texts::kKeychainUnavailable);
    g_error_free(e);
    // This name is built into GDBus and needs no registration. It must lead to the other sentence,
    // so a refusal is told apart from a locked keyring.
    e = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "refused");
    EXPECT_EQ(keychain_err(e).text(), texts::kKeychainOwner);
    g_error_free(e);
}

}  // namespace
}  // namespace core::auth::keychain
