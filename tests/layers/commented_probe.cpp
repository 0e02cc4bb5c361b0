// Pretends to stand in the message-format layer and reaches up into the
// store through a directive behind a comment.
/* up */ #include "core/store/mail_db.h"
