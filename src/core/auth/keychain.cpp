// The refresh-token store over the Secret Service. The service is reached
// directly over D-Bus (never libsecret's file backend), so a token is kept
// only by the desktop's keyring.
#include "core/auth/keychain.h"
#include "core/auth/keychain_internal.h"

#include <libsecret/secret.h>

#include <memory>

#include "logging/logging.h"

namespace core::auth::keychain {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::auth::keychain";

// Defined further down, next to the steps they serve.
std::string_view fault_name(KeyringFault f);

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemsPtr = std::unique_ptr<GList, ListFree>;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = kSchemaName.data();
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// D-Bus carries only valid UTF-8 without NUL; anything else cannot name an
// item (or be read back as text).
bool valid_text(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != FALSE;
}

AuthError from_gerror(const char* op, const GError* e) {
    LOG_WARN("keychain call failed", {{"op", op},
                                      {"domain", g_quark_to_string(e->domain)},
                                      {"status", e->code},
                                      {"reason", fault_name(classify(e))}});
    return keychain_err(e);
}

[[nodiscard]] std::expected<ServicePtr, AuthError> service() {
    GError* raw = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (svc == nullptr) {
        if (err) return std::unexpected(from_gerror("connect", err.get()));
        return std::unexpected(AuthError::keychain_unavailable());
    }
    return ServicePtr(svc);
}

// The account's attributes. Both texts must outlive the table.
HashPtr attributes(const std::string& service, const std::string& account) {
    GHashTable* h = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(h, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(h, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return HashPtr(h);
}

// The account's items, unlocked where the service lets it (an unlock prompt
// may be shown). A locked item is kept in the answer: what it holds cannot be
// read or deleted, which is no answer that the item is missing.
[[nodiscard]] std::expected<ItemsPtr, AuthError> search(const char* op, SecretService* svc, const HashPtr& attrs,
                                                        int flags) {
    GError* raw = nullptr;
    ItemsPtr items(secret_service_search_sync(svc, schema(), attrs.get(),
                                              static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr,
                                              &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror(op, err.get()));
    return items;
}

AuthError still_locked(const char* op) {
    LOG_WARN("keychain call failed", {{"op", op}, {"reason", fault_name(KeyringFault::Locked)}});
    return AuthError::keychain_unavailable();
}

}  // namespace

std::string item_label(std::string_view account) { return "Quillory sign-in for " + std::string(account); }

KeyringFault classify(const GError* e) {
    if (e == nullptr) return KeyringFault::Other;
    // The service's own errors (org.freedesktop.Secret.Error.*) arrive in
    // libsecret's domain.
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED ? KeyringFault::Locked : KeyringFault::Other;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: return KeyringFault::AccessDenied;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_UNKNOWN_METHOD: return KeyringFault::NoService;
            default: return KeyringFault::Other;
        }
    }
    // No session bus to connect to (no address, or nothing listening).
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
            case G_IO_ERROR_NOT_FOUND:
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_INVALID_ARGUMENT: return KeyringFault::NoService;
            case G_IO_ERROR_PERMISSION_DENIED: return KeyringFault::AccessDenied;
            default: return KeyringFault::Other;
        }
    }
    return KeyringFault::Other;
}

namespace {
std::string_view fault_name(KeyringFault f) {
    switch (f) {
        case KeyringFault::Locked: return "locked";
        case KeyringFault::NoService: return "no service";
        case KeyringFault::AccessDenied: return "access denied";
        case KeyringFault::Other: break;
    }
    return "other";
}
}  // namespace

AuthError keychain_err(const GError* e) {
    // Secret Service items have no owning application; the nearest thing
    // to "this build may not use the item" is the bus refusing this program.
    if (classify(e) == KeyringFault::AccessDenied) return AuthError::keychain_owner();
    return AuthError::keychain_unavailable();
}

[[nodiscard]] std::expected<void, AuthError> KeychainStore::save(std::string_view account, std::string_view secret) {
    if (!valid_text(account)) return std::unexpected(AuthError::keychain_unavailable());
    if (!valid_text(secret)) return std::unexpected(AuthError::keychain_unavailable());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    const std::string acct(account);
    auto attrs = attributes(service_, acct);
    const std::string label = item_label(account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // Replaces an item with the same attributes in the collection.
    gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok) {
        if (err) return std::unexpected(from_gerror("save", err.get()));
        return std::unexpected(AuthError::keychain_unavailable());
    }
    return {};
}

[[nodiscard]] std::expected<std::optional<std::string>, AuthError> KeychainStore::load(std::string_view account) {
    if (!valid_text(account)) return std::unexpected(AuthError::keychain_unavailable());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    const std::string acct(account);
    auto attrs = attributes(service_, acct);
    // The first match, an unlocked one where there is one.
    auto items = search("load", svc->get(), attrs, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return std::unexpected(items.error());
    if (!*items) return std::optional<std::string>{};
    auto* item = static_cast<SecretItem*>((*items)->data);
    if (secret_item_get_locked(item)) return std::unexpected(still_locked("load"));
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return std::unexpected(AuthError::keychain_unavailable());
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    std::string_view bytes(data != nullptr ? data : "", data != nullptr ? len : 0);
    if (!valid_text(bytes)) return std::unexpected(AuthError::keychain_unavailable());
    return std::optional<std::string>(std::string(bytes));
}

[[nodiscard]] std::expected<void, AuthError> KeychainStore::remove(std::string_view account) {
    if (!valid_text(account)) return std::unexpected(AuthError::keychain_unavailable());
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    const std::string acct(account);
    auto attrs = attributes(service_, acct);
    auto items = search("delete", svc->get(), attrs, SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(items.error());
    // Nothing matched is success; a locked item stays and is a failure.
    bool locked = false;
    for (GList* l = items->get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        GError* raw = nullptr;
        const gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
        ErrorPtr err(raw);
        if (err) return std::unexpected(from_gerror("delete", err.get()));
        if (!ok) return std::unexpected(AuthError::keychain_unavailable());
    }
    if (locked) return std::unexpected(still_locked("delete"));
    return {};
}

}  // namespace core::auth::keychain
