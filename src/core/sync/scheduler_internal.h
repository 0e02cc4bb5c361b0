// The outbox's steps that its tests reach directly: the text and query of
// the Message-ID search, the clean-up of a sent draft, the overlap check and
// one send.
#pragma once

#include "core/sync/scheduler.h"

namespace core::sync::scheduler {

enum class Cleanup { Done, NotYet };

// A failed dispatch: the error and whether Gmail may have applied some of it.
struct SendFailure {
    GmailError error;
    bool outcome_uncertain = false;
};

std::string unknown_outcome_text(std::string_view failure);

// Whether the value may go into a Gmail search as a Message-ID: optional
// angle brackets around one "@" with text on both sides, made only of
// letters, digits and .!#$%&'*+/=?^_`~- . A value with spaces, quotes,
// parentheses or braces could add search operators, so it is never searched.
bool searchable_message_id(std::string_view value);

// "in:sent rfc822msgid:" + the value as stored.
std::string sent_search_query(std::string_view message_id);

// The draft of a send known to have reached Gmail: its Gmail copy (a 404
// counts as deleted, a refusal for good leaves it with a warning), then the
// local row. Not yet when the Gmail copy could not be deleted for now (both
// stay for a later pass). Done at once for other kinds and for a send
// without a draft.
[[nodiscard]] core::store::Result<Cleanup> cleanup_sent_draft(const ConnectionPool& pool, std::string_view account,
                                                              const GmailClient& client,
                                                              const core::records::queue::Op& op, DrainReport& report);

// Whether an older open operation of the row's account overlaps it
// (rows whose payload does not read are passed over).
[[nodiscard]] core::store::Result<bool> has_older_overlap(core::store::Connection& conn, const QueueRow& row,
                                                          const core::records::queue::Op& op);

// The operation's requests, one per thread in stored order (a 404 counts as
// done) or the one send. Success: the sent message's id for a send.
[[nodiscard]] std::expected<std::optional<std::string>, SendFailure> send_op(const GmailClient& client,
                                                                             const core::records::queue::Op& op);

}  // namespace core::sync::scheduler
