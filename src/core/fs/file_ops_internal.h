// The steps of file_ops.cpp that tests reach directly, kept out of file_ops.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/fs/file_ops.h"

namespace core::fs::safe_files {

// Installs `ops` for the whole process (nullptr: the real ones again) and
// answers the previous. For tests; install before the files are touched.
FileOps* install_file_ops(FileOps* ops);

}  // namespace core::fs::safe_files
