// The steps of quarantine.cpp that tests reach directly, kept out of
// quarantine.h, whose entry points the rest of the program uses.
#pragma once

#include "core/fs/quarantine.h"

namespace core::fs::quarantine {

// "0081;" + lower-case hex Unix seconds + ";Quillory;".
std::string value_for(std::int64_t unix_seconds);

}  // namespace core::fs::quarantine
