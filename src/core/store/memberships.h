// Label memberships of stored threads and messages (thread_labels and
// message_labels) and the flags a thread derives from them. Every function
// runs on the caller's connection, inside whatever transaction it holds, and
// never begins, commits or rolls back one; the label counters are the
// caller's to move (core/store/labels.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::memberships {

// Whether the account stores the thread.
[[nodiscard]] Result<bool> thread_stored(Connection& conn, std::string_view account, std::string_view thread_id);
// Whether the thread itself carries the label.
[[nodiscard]] Result<bool> thread_has_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                            std::string_view label_id);

// One stored message of a thread and whether it carries a label.
struct MessageLabelState {
    std::string message_id;
    bool has_label = false;
};
// Every stored message of the thread, by id, with whether it carries the label.
[[nodiscard]] Result<std::vector<MessageLabelState>> message_label_states(Connection& conn, std::string_view account,
                                                                          std::string_view thread_id,
                                                                          std::string_view label_id);

// The thread-level row alone; adding one present or removing one absent
// changes nothing.
[[nodiscard]] Result<void> add_thread_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                            std::string_view label_id);
[[nodiscard]] Result<void> remove_thread_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                               std::string_view label_id);
// The label on, or off, every stored message of the thread.
[[nodiscard]] Result<void> add_label_to_thread_messages(Connection& conn, std::string_view account,
                                                        std::string_view thread_id, std::string_view label_id);
[[nodiscard]] Result<void> remove_label_from_thread_messages(Connection& conn, std::string_view account,
                                                             std::string_view thread_id, std::string_view label_id);
// One stored message's row; a message not stored gets none.
[[nodiscard]] Result<void> add_message_label(Connection& conn, std::string_view account, std::string_view message_id,
                                             std::string_view label_id);
[[nodiscard]] Result<void> remove_message_label(Connection& conn, std::string_view account,
                                                std::string_view message_id, std::string_view label_id);

// Rewrites the thread's is_unread / is_starred from its own UNREAD and
// STARRED rows (the message rows are not consulted).
[[nodiscard]] Result<void> recompute_thread_flags(Connection& conn, std::string_view account,
                                                  std::string_view thread_id);

}  // namespace core::store::memberships
