// libFuzzer target: the CSS filter over arbitrary style sheets and style
// attributes; its output must never hold a "<".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/mime/css.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    core::mime::css::Css::Resolver resolver = [](std::string_view v) -> std::optional<std::string> {
        if (v.size() % 2) return std::string(v);
        return std::nullopt;
    };
    core::mime::css::Css css(resolver);
    std::string sheet = css.stylesheet(text);
    std::string decls = css.declarations(text);
    if (sheet.find('<') != std::string::npos || decls.find('<') != std::string::npos ||
        css.depth != 0)
        std::abort();
    return 0;
}
