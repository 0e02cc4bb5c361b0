// The reply envelope and the once-only responder.
#include "commands/reply.h"

#include <utility>

#include "core/json.h"

namespace commands {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Offline: return "offline";
        case ErrorKind::SignInAgain: return "sign_in_again";
        case ErrorKind::Auth: return "auth";
        case ErrorKind::KeyringLocked: return "keyring_locked";
        case ErrorKind::GmailUnavailable: return "gmail_unavailable";
        case ErrorKind::Gmail: return "gmail";
        case ErrorKind::DiskFull: return "disk_full";
        case ErrorKind::Store: return "store";
        case ErrorKind::Io: return "io";
        case ErrorKind::Internal: return "internal";
        case ErrorKind::Unexpected: break;
    }
    return "unexpected";
}

std::string Reply::envelope() const& {
    if (ok && !written.empty()) return written;
    // Written around the value rather than copying it into a new tree.
    if (ok) return std::string(kEnvelopeHead) + core::json::dump(value) + "}";
    return "{\"ok\":false,\"error\":" + core::json::dump(Json(error)) + ",\"kind\":\"" + std::string(kind_name(kind)) +
           "\"}";
}

std::string Reply::envelope() && {
    if (ok && !written.empty()) return std::move(written);
    return std::as_const(*this).envelope();
}

Responder& Responder::operator=(Responder&& o) noexcept {
    if (this != &o) {
        if (sink_) sink_(Reply::failure(std::string(kDroppedText), ErrorKind::Internal));
        sink_ = std::move(o.sink_);
        o.sink_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) sink_(Reply::failure(std::string(kDroppedText), ErrorKind::Internal));
}

void Responder::answer(Reply reply) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

}  // namespace commands
