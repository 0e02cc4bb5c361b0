// The steps of thread_metadata.cpp that tests reach directly, kept out of
// thread_metadata.h, whose entry points the rest of the program uses.
#pragma once

#include "core/store/thread_metadata.h"

namespace core::store::threads {

// True when the part or any part below it is an attachment (a file name, or
// a body fetched separately).
bool part_has_attachment(const core::records::types::Part& part);

}  // namespace core::store::threads
