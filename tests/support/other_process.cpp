#include "support/other_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace test {

bool another_process_could_lock(const std::filesystem::path& file) {
    const std::string path = file.string();  // made before the fork: the child only calls what is safe there
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0 ? 0 : 1);
    }
    if (child < 0) return true;  // counts as the fault: the test fails rather than passes unseen
    int status = 0;
    pid_t waited;
    do waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) return true;  // as above
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test
