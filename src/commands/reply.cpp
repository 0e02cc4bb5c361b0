// The reply envelope and the once-only responder.
#include "commands/reply.h"

#include "core/json.h"

namespace commands {

std::string Reply::envelope() const {
    // Written around the value rather than copying it into a new tree.
    if (ok) return "{\"ok\":true,\"value\":" + core::json::dump(value) + "}";
    return "{\"ok\":false,\"error\":" + core::json::dump(Json(error)) + "}";
}

Responder& Responder::operator=(Responder&& o) noexcept {
    if (this != &o) {
        if (sink_) sink_(Reply::failure(std::string(kDroppedText)));
        sink_ = std::move(o.sink_);
        o.sink_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) sink_(Reply::failure(std::string(kDroppedText)));
}

void Responder::answer(Reply reply) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

}  // namespace commands
