// Display and debug forms of the authentication error.
#include "core/auth/error.h"

#include "core/sentences.h"

namespace core::auth {

namespace {
// Renders an AuthError in two forms: text() gives a readable message, debug() the case name with
// any payload in parentheses. Both choose by kind_ and then read the payload, through detail() for
// plain strings or a typed accessor for wrapped errors. Those accessors are dereferenced without a
// check, so kind_ and payload_ must agree.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}
}  // namespace

const std::string& AuthError::detail() const {
    // Static so that the returned reference stays valid when the payload holds no string; callers
    // get an empty text instead of a null.
    static const std::string empty;
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty;
}

std::string_view AuthError::name(Kind k) {
    // With no default case, compilers can warn when a new kind is not handled; the return after
    // the switch only serves values outside the enumeration.
    switch (k) {
        case Kind::MissingClientId: return "MissingClientId";
        case Kind::OAuth: return "OAuth";
        case Kind::Timeout: return "Timeout";
        case Kind::Csrf: return "Csrf";
        case Kind::Provider: return "Provider";
        case Kind::Cancelled: return "Cancelled";
        case Kind::BrowserOpen: return "BrowserOpen";
        case Kind::MissingRefreshToken: return "MissingRefreshToken";
        case Kind::Store: return "Store";
        case Kind::KeychainOwner: return "KeychainOwner";
        case Kind::KeychainUnavailable: return "KeychainUnavailable";
        case Kind::NotSignedIn: return "NotSignedIn";
        case Kind::Http: return "Http";
        case Kind::Url: return "Url";
        case Kind::Io: return "Io";
    }
    return "Unknown";
}

std::string AuthError::text() const {
    switch (kind_) {
        case Kind::MissingClientId: return sentence(Sentence::AuthMissingClientId);
        // The detail follows its prefix unescaped, while debug() quotes it: for the detail a"b
        // this gives oauth: a"b, and debug() gives OAuth("a\"b").
        case Kind::OAuth: return "oauth: " + detail();
        case Kind::Timeout: return sentence(Sentence::AuthTimeout);
        case Kind::Csrf: return std::string(texts::kCsrf);
        case Kind::Provider: return "authorization server returned error: " + detail();
        case Kind::Cancelled: return sentence(Sentence::AuthCancelled);
        case Kind::BrowserOpen: return sentence(Sentence::AuthBrowserOpen);
        case Kind::MissingRefreshToken: return sentence(Sentence::AuthMissingRefreshToken);
        case Kind::Store: return "token store: " + detail();
        case Kind::KeychainOwner: return sentence(Sentence::AuthKeychainOwner);
        case Kind::KeychainUnavailable: return sentence(Sentence::AuthKeychainUnavailable);
        case Kind::NotSignedIn: return "not signed in: " + detail();
        case Kind::Http: return "http: " + http_error()->text();
        case Kind::Url: return "url: " + url_error()->text();
        case Kind::Io: return "io: " + io_error()->text();
    }
    return {};
}

std::string AuthError::debug() const {
    std::string out(name(kind_));
    switch (kind_) {
        case Kind::OAuth:
        case Kind::Provider:
        case Kind::Store:
        case Kind::NotSignedIn: out += "(" + quoted(detail()) + ")"; break;
        // The HTTP error brings its own debug form and is not quoted again; the URL and I/O errors
        // below contribute their display text, which is quoted here.
        case Kind::Http: out += "(" + http_error()->debug() + ")"; break;
        case Kind::Url: out += "(" + quoted(url_error()->text()) + ")"; break;
        case Kind::Io: out += "(" + quoted(io_error()->text()) + ")"; break;
        // The remaining kinds print as the bare name, such as Timeout. A new kind with a payload
        // needs its own case above, or its detail is silently left out.
        default: break;
    }
    return out;
}

}  // namespace core::auth
