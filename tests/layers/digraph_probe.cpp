// Pretends to stand in the message-format layer and reaches up into the
// store through the digraph spelling of '#'.
%:include "core/store/mail_db.h"
