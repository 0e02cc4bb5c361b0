// Pretends to stand in the message-format layer and reaches up into the store.
#include "core/store/mail_db.h"
