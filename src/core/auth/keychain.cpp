// The refresh-token store over the Secret Service. The service is reached
// directly over D-Bus (never libsecret's file backend), so a token is kept
// only by the desktop's keyring.
#include "core/auth/keychain.h"

#include <libsecret/secret.h>

#include <memory>

#include "core/text.h"
#include "logging.h"

namespace core::auth::keychain {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::auth::keychain";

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
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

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
    std::string text = g_quark_to_string(e->domain);
    text += ": ";
    text += e->message != nullptr ? e->message : "";
    text += " (" + std::to_string(e->code) + ")";
    LOG_WARN("keychain call failed", {{"op", op}, {"status", e->code}});
    return keychain_err(text);
}

[[nodiscard]] std::expected<ServicePtr, AuthError> service() {
    GError* raw = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (svc == nullptr) {
        if (err) return std::unexpected(from_gerror("connect", err.get()));
        return std::unexpected(keychain_err("secret service unavailable"));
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

}  // namespace

std::string item_label(std::string_view account) { return "Quillory sign-in for " + std::string(account); }

AuthError keychain_err(std::string_view display_text) {
    const std::string lowered = core::text::ascii_lower(display_text);
    if (lowered.find("invalid attempt to change the owner") != std::string::npos ||
        lowered.find("errsecinvalidowneredit") != std::string::npos ||
        display_text.find("-25244") != std::string_view::npos)
        return AuthError::keychain_owner();
    return AuthError::keychain_unavailable();
}

[[nodiscard]] std::expected<void, AuthError> KeychainStore::save(std::string_view account, std::string_view secret) {
    if (!valid_text(account)) return std::unexpected(keychain_err("account text refused"));
    if (!valid_text(secret)) return std::unexpected(keychain_err("secret is not UTF-8 text"));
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
        return std::unexpected(keychain_err("store refused"));
    }
    return {};
}

[[nodiscard]] std::expected<std::optional<std::string>, AuthError> KeychainStore::load(std::string_view account) {
    if (!valid_text(account)) return std::unexpected(keychain_err("account text refused"));
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    const std::string acct(account);
    auto attrs = attributes(service_, acct);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(svc->get(), schema(), attrs.get(), nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror("load", err.get()));
    if (!value) return std::optional<std::string>{};
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    std::string_view bytes(data != nullptr ? data : "", data != nullptr ? len : 0);
    if (!valid_text(bytes)) return std::unexpected(keychain_err("stored secret is not UTF-8 text"));
    return std::optional<std::string>(std::string(bytes));
}

[[nodiscard]] std::expected<void, AuthError> KeychainStore::remove(std::string_view account) {
    if (!valid_text(account)) return std::unexpected(keychain_err("account text refused"));
    auto svc = service();
    if (!svc) return std::unexpected(svc.error());
    const std::string acct(account);
    auto attrs = attributes(service_, acct);
    GError* raw = nullptr;
    // False without an error: nothing matched, which is success.
    (void)secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(from_gerror("delete", err.get()));
    return {};
}

}  // namespace core::auth::keychain
