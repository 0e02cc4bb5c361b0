// Helper of bench/node/render_vs_dompurify.mjs: writes the 200 generated
// newsletters as files ("dump DIR"), or renders all of them N times
// ("run N") and prints each pass's CPU time in seconds, one line a pass.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/mime/sanitize.h"
#include "support/newsletter_corpus.h"

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    const auto& corpus = test::newsletter_corpus();
    if (mode == "dump") {
        for (std::size_t i = 0; i < corpus.documents.size(); ++i) {
            std::ofstream out(std::string(argv[2]) + "/" + std::to_string(1000 + i).substr(1) + ".html",
                              std::ios::binary);
            out << corpus.documents[i];
            if (!out) return 1;
        }
        return 0;
    }
    if (mode != "run") {
        std::fprintf(stderr, "usage: newsletter_pass dump DIR | run PASSES\n");
        return 2;
    }
    std::size_t bytes = 0;
    for (int pass = 0, n = std::atoi(argv[2]); pass < n; ++pass) {
        const double t = thread_cpu_seconds();
        for (const auto& page : corpus.documents) bytes += core::mime::sanitize::render(page, corpus.inline_images, false).html.size();
        std::printf("%.6f\n", thread_cpu_seconds() - t);
    }
    std::fprintf(stderr, "output bytes %zu\n", bytes);
    return 0;
}
