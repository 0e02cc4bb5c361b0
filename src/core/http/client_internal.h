// The steps of client.cpp that tests reach directly, kept out of client.h,
// whose entry points the rest of the program uses.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/http/client.h"

namespace core::http {

// Whether the request is bounded by the stall time-out from the start
// instead of a total (its answer may still make it so later).
bool is_long_transfer(const Request& request);

// What is known of a failed transfer when it ends.
struct FailureFacts {
    CURLcode code = CURLE_OK;
    bool connected = false;  // a connection was made and the request was about to go
    bool stalled = false;    // ended for want of moving data
    bool wrote = false;      // some byte of the request (head or body) was handed to the connection
    std::string text;        // curl's description
};
// The error of a failed transfer: no connection, or connected but nothing
// written, is a connection failure (the server cannot have seen the
// request); a failure after bytes went out is a send failure.
HttpError classify_failure(const FailureFacts& facts);

}  // namespace core::http
