// Errors of the application's HTTP client and of URL parsing. The client
// classifies each failure by three tests (time-out, no connection made,
// failure while sending or receiving); the Gmail and auth error models
// decide on those tests alone.
#pragma once

#include <string>

namespace core::http {

struct HttpError {
    bool timeout = false;  // the request or the connection ran out of time
    bool connect = false;  // no connection could be established
    bool request = false;  // failed while sending the request or receiving its answer
    std::string message;   // the client's own description

    static HttpError timed_out(std::string text, bool while_connecting = false) {
        return HttpError{true, while_connecting, false, std::move(text)};
    }
    static HttpError connect_failed(std::string text) { return HttpError{false, true, false, std::move(text)}; }
    static HttpError send_failed(std::string text) { return HttpError{false, false, true, std::move(text)}; }
    static HttpError other(std::string text) { return HttpError{false, false, false, std::move(text)}; }

    bool is_timeout() const { return timeout; }
    bool is_connect() const { return connect; }
    bool is_request() const { return request; }
    const std::string& text() const { return message; }
    // HttpError { timeout, connect, request, "message" }
    std::string debug() const;
};

struct UrlError {
    std::string message;
    const std::string& text() const { return message; }
};

}  // namespace core::http
