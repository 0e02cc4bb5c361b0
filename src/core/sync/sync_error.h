// The error of every synchronisation step and of the thread view: a store
// error, a Gmail error, or an invalid history id or record. Its text is the
// wrapped error's own text or a fixed prefix followed by the detail.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/gmail/error.h"
#include "core/store/error.h"

namespace core {
struct DesktopError;
}
namespace core::json {
struct Error;
}
namespace core::auth {
class AuthError;
}
namespace core::auth::account_lifecycle {
class LifecycleError;
}

namespace core::sync::initial {

class SyncError {
public:
    enum class Kind { Store, Gmail, InvalidHistoryId, InvalidHistoryRecord };

    // Store and Gmail errors convert wherever a step passes them on.
    SyncError(store::StoreError e) : v_(std::move(e)) {}
    SyncError(gmail::error::GmailError e) : v_(std::move(e)) {}
    static SyncError invalid_history_id(std::string text) { return SyncError(HistoryId{std::move(text)}); }
    static SyncError invalid_history_record(std::string text) { return SyncError(HistoryRecord{std::move(text)}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const store::StoreError* store() const { return std::get_if<store::StoreError>(&v_); }
    const gmail::error::GmailError* gmail() const { return std::get_if<gmail::error::GmailError>(&v_); }
    // A Gmail transport failure or a request that never left the machine.
    bool is_offline() const { return gmail() && gmail()->is_offline(); }
    // Gmail's quota refusal (the warm-up back-off is recorded for it).
    bool is_rate_limited() const { return gmail() && gmail()->is_rate_limited(); }
    // The offending text of the two history variants; empty for the others.
    const std::string& detail() const;

    // The wrapped error's text, or "invalid Gmail history id: " /
    // "invalid Gmail history record: " followed by the detail.
    std::string text() const;

private:
    struct HistoryId {
        std::string text;
    };
    struct HistoryRecord {
        std::string text;
    };
    explicit SyncError(HistoryId e) : v_(std::move(e)) {}
    explicit SyncError(HistoryRecord e) : v_(std::move(e)) {}

    std::variant<store::StoreError, gmail::error::GmailError, HistoryId, HistoryRecord> v_;
};

}  // namespace core::sync::initial

namespace core::sync {

// The fixed name of an error's kind ("Sqlite", "Transport",
// "InvalidHistoryId", …) for a log field: never the error's text, which may
// quote the mailbox.
std::string_view log_kind(const store::StoreError& e);
std::string_view log_kind(const gmail::error::GmailError& e);
std::string_view log_kind(const initial::SyncError& e);
// "Io" for a file step.
std::string_view log_kind(const IoError& e);
// "Json" for a payload that could not be read.
std::string_view log_kind(const json::Error& e);
std::string_view log_kind(const auth::AuthError& e);
std::string_view log_kind(const auth::account_lifecycle::LifecycleError& e);
std::string_view log_kind(const DesktopError& e);

}  // namespace core::sync
