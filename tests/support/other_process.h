// What another process sees of a file this process uses: whether it could
// lock the whole file for writing now, as a process closing its last SQLite
// connection does before it deletes the write-ahead log.
#pragma once

#include <filesystem>

namespace test {

// Forks; the child only opens the file and asks for the lock.
[[nodiscard]] bool another_process_could_lock(const std::filesystem::path& file);

}  // namespace test
