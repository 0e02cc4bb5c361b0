// The name a saved attachment is offered under, which its tests table.
#pragma once

#include "commands/messages.h"

namespace commands::messages {

// The last component of a stored file name ("docs/report.pdf" gives
// "report.pdf"); "attachment" when there is none, it is "..", or the name
// is not UTF-8 text.
std::string save_name(std::string_view filename);

}  // namespace commands::messages
