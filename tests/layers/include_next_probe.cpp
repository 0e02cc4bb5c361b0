// Pretends to stand in the message-format layer and reaches up into the
// store through #include_next (in a main file it searches like #include).
#include_next "core/store/mail_db.h"
