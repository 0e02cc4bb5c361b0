// The pieces of the incremental synchronisation that its tests reach
// directly: which new message is announced, and how a faulty record is named.
#pragma once

#include "core/sync/history.h"

namespace core::sync::history {

// An unread inbox message that is not sent, a draft, spam or trash, and
// whose From address (when one can be read) is not the account's own.
bool should_notify_message(const core::records::types::Message& message, std::string_view account);

// Text of `text` in double quotes, with '"', '\' and control characters
// escaped by a backslash: how a faulty record names its message id.
std::string quoted_literal(std::string_view text);

}  // namespace core::sync::history
