// Renders every page of the hostile corpus to files for the browser check:
// NAME.blocked.html (remote images blocked), NAME.allowed.html, and
// NAME.raw.html (the unsanitised input, which shows the check can see a hit).
// Usage: render_hostile_fixtures <corpus dir> <output dir>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/mime/sanitize.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: render_hostile_fixtures <corpus dir> <output dir>\n";
        return 2;
    }
    const std::vector<core::mime::sanitize::InlineImage> images = {
        {"logo@example.com", "mail-cid://localhost/11111111-1111-4111-8111-111111111111"},
        {"banner@example.com", "mail-cid://localhost/22222222-2222-4222-8222-222222222222"},
        {"banner@example.jp", "mail-cid://localhost/33333333-3333-4333-8333-333333333333"},
    };
    std::error_code ec;
    fs::remove_all(argv[2], ec);
    fs::create_directories(argv[2]);
    int count = 0;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string html = ss.str();
        const std::string stem = entry.path().stem().string();
        auto write = [&](const std::string& suffix, const std::string& text) {
            std::ofstream out(fs::path(argv[2]) / (stem + suffix), std::ios::binary);
            out << text;
            return static_cast<bool>(out);
        };
        if (!write(".blocked.html", core::mime::sanitize::render(html, images, false).html) ||
            !write(".allowed.html", core::mime::sanitize::render(html, images, true).html) ||
            !write(".raw.html", html)) {
            std::cerr << "cannot write " << stem << "\n";
            return 1;
        }
        ++count;
    }
    std::cout << "rendered " << count << " pages\n";
    return count > 0 ? 0 : 1;
}
