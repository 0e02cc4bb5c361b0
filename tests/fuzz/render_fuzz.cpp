// libFuzzer target: the message renderer (style extraction, gumbo, the
// allow-lists); the page must stay within its size limit and hold no script.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/mime/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    bool allow = data[0] & 1;
    std::string html(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<core::mime::sanitize::InlineImage> images = {
        {"a", "mail-cid://localhost/a"}, {"b", "mail-cid://localhost/b"}};
    auto r = core::mime::sanitize::render(html, images, allow);
    if (r.html.size() > core::mime::sanitize::kMaxHtmlBytes) std::abort();
    for (std::size_t i = 0; i + 7 <= r.html.size(); ++i) {
        if (r.html[i] != '<') continue;
        std::string t = r.html.substr(i + 1, 6);
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (t == "script") std::abort();
    }
    return 0;
}
