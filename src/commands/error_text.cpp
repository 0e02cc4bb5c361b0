// The text the page shows for each kind of command failure, and the kind the
// page decides on.
#include "commands/error_text.h"

#include <cerrno>
#include <regex>

namespace commands {

std::string error_text(const Failure& f) {
    struct Text {
        // "sqlite: ", "pool: ", "io: ", "json: " or "invariant: " before the inner text.
        std::string operator()(const core::store::StoreError& e) const { return e.text(); }
        std::string operator()(const Failure::Unprefixed& e) const { return e.error.inner_text(); }
        std::string operator()(const Failure::Staging& e) const { return "mime: " + e.error.text(); }
        std::string operator()(const core::mime::build::BuildError& e) const { return e.text(); }
        std::string operator()(const core::IoError& e) const { return e.text(); }
        std::string operator()(const core::gmail::error::GmailError& e) const { return e.text(); }
        std::string operator()(const core::sync::initial::SyncError& e) const { return e.text(); }
        std::string operator()(const core::auth::AuthError& e) const { return e.text(); }
        std::string operator()(const core::auth::account_lifecycle::LifecycleError& e) const { return e.text(); }
        std::string operator()(const core::DesktopError& e) const { return e.text(); }
        std::string operator()(const Failure::Text& e) const { return e.text; }
    };
    return std::visit(Text{}, f.v_);
}

namespace {

using core::auth::AuthError;
using core::gmail::error::GmailError;
using core::store::StoreError;

constexpr int kSqliteFull = 13;

bool is_disk_full(const core::IoError& e) { return e.kind == core::IoError::Kind::Os && e.errnum == ENOSPC; }

// `named`: the text begins with the store's own prefix ("sqlite: ", "io: "),
// which is what says store or file; the inner text alone says neither.
ErrorKind store_kind(const StoreError& e, bool named) {
    switch (e.kind()) {
        case StoreError::Kind::Sqlite:
            if (e.sqlite()->code == kSqliteFull) return ErrorKind::DiskFull;
            return named ? ErrorKind::Store : ErrorKind::Unexpected;
        case StoreError::Kind::Pool:
            // The pool's own texts ("sqlite: …", the time-out) name the
            // store; behind "pool: " they are unexpected.
            return named ? ErrorKind::Unexpected : ErrorKind::Store;
        case StoreError::Kind::Io:
            if (is_disk_full(*e.io())) return ErrorKind::DiskFull;
            return named ? ErrorKind::Io : ErrorKind::Unexpected;
        case StoreError::Kind::Json:
        case StoreError::Kind::Invariant: break;
    }
    return ErrorKind::Unexpected;
}

// The page's words follow the outermost prefix: behind "auth: " every
// failure of a token is one of signing in, whatever its cause.
ErrorKind auth_kind(const AuthError& e, bool behind_gmail) {
    if (e.is_grant_revoked()) return ErrorKind::SignInAgain;
    if (e.io_error() && is_disk_full(*e.io_error())) return ErrorKind::DiskFull;
    if (e.kind() == AuthError::Kind::KeychainUnavailable) return ErrorKind::KeyringLocked;
    if (behind_gmail) return ErrorKind::Auth;
    switch (e.kind()) {
        case AuthError::Kind::NotSignedIn: return ErrorKind::Unexpected;
        case AuthError::Kind::Http:
        case AuthError::Kind::Url: return ErrorKind::Offline;
        case AuthError::Kind::Io: return ErrorKind::Io;
        default: return ErrorKind::Auth;
    }
}

ErrorKind gmail_kind(const GmailError& e) {
    switch (e.kind()) {
        case GmailError::Kind::Unauthorized: return ErrorKind::Auth;
        case GmailError::Kind::RateLimited: return ErrorKind::GmailUnavailable;
        case GmailError::Kind::Http:
            return e.status() >= 500 && e.status() <= 599 ? ErrorKind::GmailUnavailable : ErrorKind::Gmail;
        case GmailError::Kind::Transport:
        case GmailError::Kind::NotDispatched: return ErrorKind::Offline;
        case GmailError::Kind::Auth: return auth_kind(*e.auth_error(), true);
        case GmailError::Kind::NotFound:
        case GmailError::Kind::Response: return ErrorKind::Gmail;
        // The client's own refusals of a request or a reply it cannot take.
        case GmailError::Kind::Invalid: break;
    }
    return ErrorKind::Unexpected;
}

}  // namespace

ErrorKind error_kind(const Failure& f) {
    struct Kind {
        ErrorKind operator()(const StoreError& e) const { return store_kind(e, true); }
        ErrorKind operator()(const Failure::Unprefixed& e) const { return store_kind(e.error, false); }
        ErrorKind operator()(const Failure::Staging& e) const {
            return store_kind(e.error, true) == ErrorKind::DiskFull ? ErrorKind::DiskFull : ErrorKind::Unexpected;
        }
        ErrorKind operator()(const core::mime::build::BuildError&) const { return ErrorKind::Unexpected; }
        ErrorKind operator()(const core::IoError& e) const {
            return is_disk_full(e) ? ErrorKind::DiskFull : ErrorKind::Unexpected;
        }
        ErrorKind operator()(const GmailError& e) const { return gmail_kind(e); }
        ErrorKind operator()(const core::sync::initial::SyncError& e) const {
            if (e.store()) return store_kind(*e.store(), true);
            if (e.gmail()) return gmail_kind(*e.gmail());
            return ErrorKind::Gmail;  // an invalid history id or record of Gmail's
        }
        ErrorKind operator()(const AuthError& e) const { return auth_kind(e, false); }
        // Its fixed sentences say what to do; none of them is mended by
        // unlocking the keyring from the page.
        ErrorKind operator()(const core::auth::account_lifecycle::LifecycleError& e) const {
            return e.store_error() ? ErrorKind::Store : ErrorKind::Auth;
        }
        ErrorKind operator()(const core::DesktopError&) const { return ErrorKind::Unexpected; }
        ErrorKind operator()(const Failure::Text& e) const { return e.kind; }
    };
    return std::visit(Kind{}, f.v_);
}

Reply failure_reply(const Failure& f) { return Reply::failure(error_text(f), error_kind(f)); }

ErrorKind stored_failure_kind(std::string_view text) {
    // First match wins, in the order of error_kind's precedence.
    static const std::pair<std::regex, ErrorKind> kinds[] = {
        {std::regex("database or disk is full|no space left on device|\\bENOSPC\\b", std::regex::icase),
         ErrorKind::DiskFull},
        {std::regex("invalid_grant"), ErrorKind::SignInAgain},
        {std::regex("Keychain を利用できません。"), ErrorKind::KeyringLocked},
        {std::regex("^(auth|oauth|token store): |^unauthorized$|^authorization server returned error|^csrf state "
                    "mismatch"),
         ErrorKind::Auth},
        {std::regex("^(transport|not dispatched|http|url): "), ErrorKind::Offline},
        {std::regex("^http 5[0-9][0-9]: "), ErrorKind::GmailUnavailable},
        {std::regex("^http [0-9]+: |^response: |^not found$|^invalid Gmail "), ErrorKind::Gmail},
        {std::regex("^sqlite: |^timed out waiting for connection|^store: "), ErrorKind::Store},
        {std::regex("^io: "), ErrorKind::Io},
        {std::regex("^ipc: |^invalid args |^Command |^command |^poisoned lock"), ErrorKind::Internal},
    };
    const std::string s(text);
    for (const auto& [re, kind] : kinds)
        if (std::regex_search(s, re, std::regex_constants::match_not_null)) return kind;
    return ErrorKind::Unexpected;
}

std::vector<std::pair<std::string, std::string>> stored_failure_keys(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> keys{{"kind", std::string(kind_name(stored_failure_kind(text)))}};
    if (const auto form = text_form(text); form != TextForm::Raw) keys.emplace_back("form", form_name(form));
    return keys;
}

}  // namespace commands
