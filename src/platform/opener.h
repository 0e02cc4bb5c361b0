// Opening addresses and files with the desktop's default application, the
// Linux side of the framework's opener: GIO's default handlers, never a
// shell. The page reaches it only through the checked "open URL" path;
// commands hand it paths of the application's own files.
// Thread-safety: safe to call from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::opener {

// Answer for an address outside the opener's scope.
inline constexpr std::string_view kRefusedUrlText = "url not allowed by the opener scope";
inline constexpr std::string_view kRefusedPathText = "path not allowed by the opener scope";

// The scope of the page's open-URL command: "https://…", "http://…" (with a
// host and no user information) or "mailto:…", written in lower case as
// the scope's patterns are; the whole text a well-formed URI without
// control characters or blanks.
[[nodiscard]] std::expected<void, std::string> check_url(std::string_view url);

// check_url, then the default handler of the scheme.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);
// check_path, then the default application of the file's type.
[[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& path);

}  // namespace platform::opener
