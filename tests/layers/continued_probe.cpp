// Pretends to stand in the message-format layer and reaches up into the
// store through a directive continued over a line.
#\
include "core/store/mail_db.h"
