// Reads a local draft and its staged attachments into the message to build.
#include "core/compose/outgoing.h"

#include "core/mime/address.h"
#include "core/result.h"
#include "core/store/staged_attachments.h"

namespace core::compose {
namespace sa = core::store::staged_attachments;
using core::mime::build::message_id_for;
using core::mime::build::OutgoingMail;
using core::mime::build::Participant;

[[nodiscard]] core::store::Result<OutgoingMail> outgoing_from_draft(core::store::Connection& conn, std::string_view account,
                                                             const core::store::drafts::DraftRow& draft) {
    auto refs = QY_TRY(sa::parse(draft.attachments_json));
    // The refs are checked against this account and draft before load reads any content, so the
    // order of parse, validate and load matters.
    QY_TRY_VOID(sa::validate(conn, account, draft.local_id, refs));
    auto loaded = QY_TRY(sa::load(conn, account, draft.local_id, refs));

    // An absent address list and one that does not parse both become an empty list, not an error.
    auto people = [](const std::optional<std::string>& text) {
        if (!text) return std::vector<Participant>{};
        return core::mime::address::participants_from_json(*text).value_or(std::vector<Participant>{});
    };
    OutgoingMail mail;
    // The account string fills both fields of the sender; no separate display name is looked up.
    mail.from = Participant{std::string(account), std::string(account)};
    mail.to = people(draft.to_json);
    mail.cc = people(draft.cc_json);
    mail.bcc = people(draft.bcc_json);
    // A draft may lack a subject or body; the message then carries an empty string.
    mail.subject = draft.subject.value_or("");
    mail.html = draft.body_html.value_or("");
    mail.attachments = std::move(loaded);
    // Derived from the draft's local id, so building the same draft again gives the same
    // Message-ID.
    mail.message_id = message_id_for(draft.local_id);
    mail.in_reply_to = draft.in_reply_to_message_id;
    mail.references = draft.references;
    return mail;
}

}  // namespace core::compose
