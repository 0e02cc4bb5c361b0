/*
 * Takes raw messages apart by plain string scanning, without a MIME parser. header searches the
 * list that top_headers builds, so each call scans the block again, and names must match in case.
 * from_base64url stands apart and yields bytes that the other two can read.
 */
#include "support/raw_message.h"

#include <glib.h>

namespace test {

std::vector<std::pair<std::string, std::string>> top_headers(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t end = raw.find("\r\n\r\n");
    // The added 2 keeps the last header's own CRLF. Without a blank line the whole text counts as
    // headers.
    std::string_view block = std::string_view(raw).substr(0, end == std::string::npos ? raw.size() : end + 2);
    while (!block.empty()) {
        std::size_t nl = block.find("\r\n");
        std::string_view line = block.substr(0, nl);
        block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 2);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            // Unfolding removes the CRLF but keeps the leading space or tab.
            out.back().second += std::string(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return out;
}

std::optional<std::string> header(const std::string& raw, std::string_view name) {
    for (auto& [n, v] : top_headers(raw))
        if (n == name) return v;
    return std::nullopt;
}

std::string from_base64url(std::string s) {
    // Restores the standard alphabet; padding then fills up to a multiple of four, so 6 characters
    // gain two "=".
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    gsize n = 0;
    guchar* d = g_base64_decode(s.c_str(), &n);
    std::string out(reinterpret_cast<const char*>(d), n);
    g_free(d);
    return out;
}

}  // namespace test
