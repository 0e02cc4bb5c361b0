// What travels through the command layer: the invocation (name, payload and
// a one-shot responder) and the reply, whose envelope the page's bridge and
// the test harness read: {"ok":true,"value":…} or
// {"ok":false,"error":"…","kind":"…"} (with "form" after "kind" unless the
// text is raw).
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

// What the page decides on for a failure, never its text: the sentence it
// puts before a raw text and what it offers (signing in again, unlocking
// the keyring). Written on the wire by kind_name.
enum class ErrorKind {
    Offline,           // Gmail or Google could not be reached
    SignInAgain,       // the account's sign-in expired or was revoked
    Auth,              // any other failure of Google sign-in or of a token
    KeyringLocked,     // the keyring keeps the token but cannot give it now
    GmailUnavailable,  // Gmail answered 5xx or refused for its quota
    Gmail,             // Gmail answered something else than expected
    DiskFull,
    Store,             // the mail store could not be read or written
    Io,                // a file could not be read or written
    Internal,          // the bridge, the dispatcher or an argument
    Unexpected,        // none of the above
};
// "offline", "sign_in_again", "auth", "keyring_locked", "gmail_unavailable",
// "gmail", "disk_full", "store", "io", "internal", "unexpected".
std::string_view kind_name(ErrorKind kind);

// How the page shows a failure's text, beside its kind: a raw text of a
// lower layer after the kind's sentence, a sentence written for the user as
// it comes. Some of those end with a hint that suits a list only (scrolling
// retries it), which a queued operation's failure bar leaves out. Written on
// the wire as "form" beside "kind", unless raw.
enum class TextForm { Raw, Sentence, SentenceWithListHint };
// "raw", "sentence", "sentence_with_list_hint".
std::string_view form_name(TextForm form);
// The back end writes its user sentences in Japanese; its lower layers' raw
// texts never are (the operation queue keeps the text alone, so the form is
// read from it).
TextForm text_form(std::string_view text);
// The hint at the end of the transport sentences.
inline constexpr std::string_view kListRetryHint = "一覧の末尾までスクロールすると再試行します。";

// Answer of a responder dropped before it answered.
inline constexpr std::string_view kDroppedText = "command ended without an answer";

struct Reply {
    bool ok = true;
    Json value;         // ok: the result (null for none)
    std::string error;  // not ok: the text shown to the user
    ErrorKind kind = ErrorKind::Unexpected;  // not ok: what the page decides on
    // ok, when not empty: the whole envelope, its result already written as
    // compact JSON in place of `value` (a long list is written as text, not
    // built as a tree, and not copied again into an envelope).
    std::string written;

    static Reply success(Json value) { return Reply{true, std::move(value), {}, ErrorKind::Unexpected, {}}; }
    // `envelope` begins with kEnvelopeHead, then the result, then "}".
    static Reply success_written(std::string envelope) {
        return Reply{true, nullptr, {}, ErrorKind::Unexpected, std::move(envelope)};
    }
    static Reply failure(std::string text, ErrorKind kind = ErrorKind::Unexpected) {
        return Reply{false, nullptr, std::move(text), kind, {}};
    }
    static constexpr std::string_view kEnvelopeHead = R"({"ok":true,"value":)";

    // The compact envelope; an error is always a JSON string. The second
    // form moves a written envelope out instead of copying it.
    std::string envelope() const&;
    std::string envelope() &&;
    bool operator==(const Reply&) const = default;
};

// A command's result written by the command as its whole envelope
// (Reply::kEnvelopeHead, the result's JSON, "}"): the dispatcher hands the
// text on as it is.
struct WrittenResult {
    std::string envelope;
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
    void reject(std::string text, ErrorKind kind = ErrorKind::Unexpected) {
        answer(Reply::failure(std::move(text), kind));
    }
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
