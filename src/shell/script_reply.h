// Answering a script message of the page, on the main thread.
//
// WebKit makes the values of script messages in a JavaScript context of
// this process and drops that context after some ten seconds without a
// message. A reply value made later from a context kept for it (or from a
// context of our own) leaves a second JavaScript VM beside the one WebKit
// makes next; tearing either down then corrupts WebKit's heap (the
// application died in its allocator with SIGILL). An answer therefore goes
// back as the reply's message text, which needs no JavaScript value in this
// process; the page reads it from its promise's rejection.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace shell {

// The text must hold no NUL (JSON text never does).
void answer_script_message(WebKitScriptMessageReply* reply, const std::string& text);

}  // namespace shell
