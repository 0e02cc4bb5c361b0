// The steps of keychain.cpp that tests reach directly, kept out of keychain.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/auth/keychain.h"

namespace core::auth::keychain {

// The item's label: names the account, never the secret.
std::string item_label(std::string_view account);
// A credential-store failure as the user sees it: a refusal of this program
// is KeychainOwner, anything else KeychainUnavailable. The failure's own
// text is dropped.
AuthError keychain_err(const GError* error);

}  // namespace core::auth::keychain
