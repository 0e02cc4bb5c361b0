// The step from a stored draft to an outgoing message: it reads the draft's
// staged attachments from the store, so it sits above both the store and
// the message builder.
#pragma once

#include <string_view>

#include "core/mime/build.h"
#include "core/store/drafts.h"
#include "core/store/mail_db.h"

namespace core::compose {

// The draft with its staged attachments read back, the account as sender
// and the draft's stable Message-ID.
[[nodiscard]] core::store::Result<core::mime::build::OutgoingMail> outgoing_from_draft(core::store::Connection& conn,
                                                                                      std::string_view account,
                                                                                      const core::store::drafts::DraftRow& draft);

}  // namespace core::compose
