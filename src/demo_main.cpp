// The demo executable: the application against the fake Google service.
#include <cstdio>
#include <cstdlib>

#include "shell/demo.h"

int main(int argc, char** argv) {
    auto options = shell::demo::parse_args(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quillory-demo: %s\n%s\n", options.error().c_str(), shell::demo::kUsage.data());
        return 2;
    }
    const int status = shell::run(shell::demo::run_options(*options));
    std::fflush(nullptr);
    std::_Exit(status);
}
