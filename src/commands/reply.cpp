// The reply envelope and the once-only responder.
#include "commands/reply.h"

#include "core/json.h"

namespace commands {

std::string Reply::envelope() const {
    Json j = Json::object();
    j["ok"] = ok;
    if (ok)
        j["value"] = value;
    else
        j["error"] = error;
    return core::json::dump(j);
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
