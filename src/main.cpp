// The executable: the shell's run, then the process ends at once (tasks
// that are still running use objects that are never freed).
#include <cstdio>
#include <cstdlib>

#include "shell/app.h"

int main() {
    const int status = shell::run({});
    std::fflush(nullptr);
    std::_Exit(status);
}
