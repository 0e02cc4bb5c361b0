// Pretends to stand in the message-format layer and reaches up into the
// store through a path relative to this file.
#include "../../src/core/store/mail_db.h"
