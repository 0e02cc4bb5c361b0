// What travels through the command layer: the invocation (name, payload and
// a one-shot responder) and the reply, whose envelope the page's bridge and
// the test harness read: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
// Thread-safety: a Responder belongs to one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands {

// Results keep the key order in which records write them.
using Json = nlohmann::ordered_json;

// Answer of a responder dropped before it answered.
inline constexpr std::string_view kDroppedText = "command ended without an answer";

struct Reply {
    bool ok = true;
    Json value;         // ok: the result (null for none)
    std::string error;  // not ok: the text shown to the user

    static Reply success(Json value) { return Reply{true, std::move(value), {}}; }
    static Reply failure(std::string text) { return Reply{false, nullptr, std::move(text)}; }

    // The compact envelope; an error is always a JSON string.
    std::string envelope() const;
    bool operator==(const Reply&) const = default;
};

// Answers an invocation exactly once: later answers are ignored, and a
// responder destroyed unanswered answers kDroppedText.
class Responder {
public:
    using Sink = std::move_only_function<void(Reply)>;

    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&& o) noexcept : sink_(std::move(o.sink_)) { o.sink_ = nullptr; }
    Responder& operator=(Responder&& o) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Reply reply);
    void resolve(Json value) { answer(Reply::success(std::move(value))); }
    void reject(std::string text) { answer(Reply::failure(std::move(text))); }
    bool answered() const { return !sink_; }

private:
    Sink sink_;
};

// The page always sends a JSON object; raw bytes are the framework's other
// form, which no command reads.
struct BytesPayload {
    std::vector<unsigned char> bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

struct Invocation {
    std::string name;
    Payload payload = nlohmann::json::object();
    Responder responder;
};

}  // namespace commands
