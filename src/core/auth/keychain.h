// Where refresh tokens live: one credential-store item per account, and the
// small interface the rest of the back end stores, reads and deletes them
// through. A token is never written to a file, the database or a log.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/error.h"

typedef struct _GError GError;

namespace core::auth::keychain {

// The application's bundle identifier followed by ".oauth".
inline constexpr std::string_view kService = "quillorydesk.oauth";
// The Secret Service schema of the items (their "xdg:schema" attribute).
inline constexpr std::string_view kSchemaName = "quillorydesk.oauth.RefreshToken";

// Implementations may be called from several threads at once. Every call
// may block (a system prompt can wait for the user).
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Replaces the account's secret, or adds an item for it.
    [[nodiscard]] virtual std::expected<void, AuthError> save(std::string_view account, std::string_view secret) = 0;
    // None when the account has no item.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, AuthError> load(std::string_view account) = 0;
    // Succeeds also when the account has no item.
    [[nodiscard]] virtual std::expected<void, AuthError> remove(std::string_view account) = 0;
};

// Over the desktop's Secret Service (libsecret), items of the default
// collection with the attributes "service" (kService) and "account". No
// state: every call addresses the item afresh.
class KeychainStore final : public TokenStore {
public:
    // Items under another service name keep a second installation (the
    // demo build) apart from the application's own.
    explicit KeychainStore(std::string service = std::string(kService)) : service_(std::move(service)) {}

    [[nodiscard]] std::expected<void, AuthError> save(std::string_view account, std::string_view secret) override;
    [[nodiscard]] std::expected<std::optional<std::string>, AuthError> load(std::string_view account) override;
    [[nodiscard]] std::expected<void, AuthError> remove(std::string_view account) override;

private:
    std::string service_;
};

// What a Secret Service failure means for the user. A dismissed unlock
// prompt leaves the collection locked: libsecret then answers a store with
// the locked error, and a search with items that are still locked.
enum class KeyringFault {
    Locked,        // the collection or item is locked (and stayed so)
    NoService,     // no session bus, or no Secret Service on it
    AccessDenied,  // the bus or the service refuses this program
    Other,
};
KeyringFault classify(const GError* error);

}  // namespace core::auth::keychain
