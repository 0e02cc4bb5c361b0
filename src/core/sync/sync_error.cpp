// Display texts of the synchronisation error.
#include "core/sync/sync_error.h"

#include "core/auth/account_lifecycle.h"
#include "core/auth/error.h"
#include "core/desktop_error.h"
#include "core/json.h"

namespace core::sync::initial {

// Turns the errors met during synchronisation into display text and into fixed names for log
// fields. An error that wraps another hands over to the wrapped error's own text or log_kind
// overload, so the log names the innermost kind and not the wrapper.
const std::string& SyncError::detail() const {
    // The method returns a reference, so the empty result needs storage that outlives the call.
    static const std::string kNone;
    if (const auto* h = std::get_if<HistoryId>(&v_)) return h->text;
    if (const auto* r = std::get_if<HistoryRecord>(&v_)) return r->text;
    return kNone;
}

std::string SyncError::text() const {
    if (const auto* s = store()) return s->text();
    if (const auto* g = gmail()) return g->text();
    if (const auto* h = std::get_if<HistoryId>(&v_)) return "invalid Gmail history id: " + h->text;
    // Only HistoryRecord is left once the three tests above fail; a further alternative without
    // its own branch would make std::get throw here.
    return "invalid Gmail history record: " + std::get<HistoryRecord>(v_).text;
}

}  // namespace core::sync::initial

namespace core::sync {

std::string_view log_kind(const store::StoreError& e) { return store::StoreError::name(e.kind()); }

std::string_view log_kind(const gmail::error::GmailError& e) { return gmail::error::GmailError::name(e.kind()); }

std::string_view log_kind(const initial::SyncError& e) {
    if (const auto* s = e.store()) return log_kind(*s);
    if (const auto* g = e.gmail()) return log_kind(*g);
    return e.kind() == initial::SyncError::Kind::InvalidHistoryId ? "InvalidHistoryId" : "InvalidHistoryRecord";
}

std::string_view log_kind(const IoError&) { return "Io"; }

std::string_view log_kind(const json::Error&) { return "Json"; }

std::string_view log_kind(const auth::AuthError& e) { return auth::AuthError::name(e.kind()); }

std::string_view log_kind(const auth::account_lifecycle::LifecycleError& e) {
    if (const auto* s = e.store_error()) return log_kind(*s);
    if (const auto* a = e.auth_error()) return log_kind(*a);
    // Reached when the error holds neither a store nor an auth error, so there is no inner kind to
    // name.
    return "Reregistered";
}

std::string_view log_kind(const DesktopError& e) { return DesktopError::name(e.kind); }

}  // namespace core::sync
