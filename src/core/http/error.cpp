// Debug form of the HTTP client's error.
#include "core/http/error.h"

namespace core::http {

std::string HttpError::debug() const {
    std::string out = "HttpError { ";
    out += timeout ? "timeout, " : "";
    out += connect ? "connect, " : "";
    out += request ? "request, " : "";
    out += "\"" + message + "\" }";
    return out;
}

}  // namespace core::http
