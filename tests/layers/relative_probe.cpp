// Pretends to stand in the message-format layer and reaches up into the
// store through a relative path.
#include "../store/mail_db.h"
