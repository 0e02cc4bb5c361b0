// Pretends to stand in the message-format layer and reaches up into the
// store through an include whose name a macro spells.
#define QY_PROBE_HEADER "core/store/mail_db.h"
#include QY_PROBE_HEADER
