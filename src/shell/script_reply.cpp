// The page's answers as reply texts.
#include "shell/script_reply.h"

namespace shell {

void answer_script_message(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace shell
