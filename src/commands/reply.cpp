// The reply envelope and the once-only responder.
#include "commands/reply.h"

#include <utility>

#include "core/json.h"

namespace commands {

// The literals go into the envelope without JSON escaping, so a new name must hold no quote or
// backslash. Unexpected leaves the switch and shares the last return with any value outside the
// enumerators.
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

std::string_view form_name(TextForm form) {
    switch (form) {
        case TextForm::Sentence: return "sentence";
        case TextForm::SentenceWithListHint: return "sentence_with_list_hint";
        case TextForm::Raw: break;
    }
    return "raw";
}

namespace {

// Kana, CJK ideographs and full-width forms: each three bytes in UTF-8.
bool holds_japanese(std::string_view text) {
    // Adding 2 to i, rather than subtracting from the unsigned size, keeps a text shorter than
    // three bytes from wrapping round; it skips the loop. Moving on by one byte is enough, since a
    // continuation byte never passes the lead-byte test.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if ((b0 & 0xF0) != 0xE0) continue;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
        // Joins 4 + 6 + 6 payload bits. For あ, bytes E3 81 82: 0x3000 | 0x40 | 0x02 = 0x3042,
        // inside the first range.
        const char32_t cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) | char32_t{b2 & 0x3Fu};
        if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xFF01 && cp <= 0xFF60))
            return true;
    }
    return false;
}

}  // namespace

// One Japanese character anywhere makes the whole text a sentence. The hint counts only as the
// exact ending, so a trailing space after it gives plain Sentence.
TextForm text_form(std::string_view text) {
    if (!holds_japanese(text)) return TextForm::Raw;
    return text.ends_with(kListRetryHint) ? TextForm::SentenceWithListHint : TextForm::Sentence;
}

std::string Reply::envelope() const& {
    if (ok && !written.empty()) return written;
    // Written around the value rather than copying it into a new tree.
    if (ok) return std::string(kEnvelopeHead) + core::json::dump(value) + "}";
    // Only the error is free text, so only it passes through dump, which adds the quotes and
    // escapes. A raw text "x" of kind Io gives {"ok":false,"error":"x","kind":"io"}.
    std::string out = "{\"ok\":false,\"error\":" + core::json::dump(Json(error)) + ",\"kind\":\"" +
                      std::string(kind_name(kind)) + "\"";
    if (const auto form = text_form(error); form != TextForm::Raw)
        out += ",\"form\":\"" + std::string(form_name(form)) + "\"";
    return out + "}";
}

// Leaves `written` moved from, so the reply must not be read afterwards. Every other case builds a
// new string through the const overload.
std::string Reply::envelope() && {
    if (ok && !written.empty()) return std::move(written);
    return std::as_const(*this).envelope();
}

// The invocation held so far is answered before its sink is overwritten, or its caller would wait
// for ever. A moved-from sink has no specified state, so the source is cleared explicitly;
// otherwise its destructor might answer too.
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

// The member is cleared before the call, so a sink that reaches this responder again finds it
// answered, and one that destroys it does not destroy the function being run.
void Responder::answer(Reply reply) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

}  // namespace commands
