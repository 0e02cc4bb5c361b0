// Turns the HTML body of a received message into a complete, self-contained
// page for a sandboxed frame: its own content-security policy, no script, no
// forms, filtered styles, inline images through their cached "mail-cid"
// addresses, remote images only when allowed. Pure functions, safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace core::mime::sanitize {

struct RenderedBody {
    std::string html;
    std::uint32_t blocked_images = 0;   // remote images removed because not allowed
    std::uint32_t rejected_images = 0;  // neither inline nor an acceptable remote image
    bool resource_limit_hit = false;
};

inline constexpr std::size_t kMaxHtmlBytes = 2'097'152;  // the HTML given
// The page written: escaping grows an accepted input, by a bounded factor.
inline constexpr std::size_t kMaxPageBytes = 8 * kMaxHtmlBytes;
inline constexpr std::size_t kMaxStartTags = 10'000;
inline constexpr std::size_t kMaxInlineImages = 128;


// (content id, address) of one cached inline image; addresses use "mail-cid".
using InlineImage = std::pair<std::string, std::string>;

RenderedBody render(std::string_view html, std::span<const InlineImage> inline_images,
                    bool allow_remote_images);

// Escapes every character that could end or change an attribute value.
std::string escape_text(std::string_view text);

}  // namespace core::mime::sanitize
