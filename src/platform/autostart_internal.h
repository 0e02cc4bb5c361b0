// The pieces of the autostart entry that its tests table: the entry's text,
// the quoted program, and the check of the link /proc shows.
#pragma once

#include "platform/autostart.h"

namespace platform::autostart {

// The check behind running_program (autostart.h), for a link text the kernel showed: an
// absolute path, refused with kDeletedProgramText when it carries the
// kernel's " (deleted)" mark (unless a file of that very name is `self`).
[[nodiscard]] std::expected<std::filesystem::path, std::string> program_from_link(std::string_view link_text,
                                                                                  const std::filesystem::path& self);

// The Exec value that runs `program` with no arguments, before the key
// file's own escaping: the path in double quotes, a backslash before '"',
// '`', '$' and '\', and '%' doubled. An absolute path that is clean text
// (core::text::is_clean_text), else kUnsafeProgramText.
[[nodiscard]] std::expected<std::string, std::string> exec_value(const std::filesystem::path& program);

// The whole entry: [Desktop Entry] with Type=Application, Name, Exec and
// X-GNOME-Autostart-enabled=true, written by GKeyFile.
[[nodiscard]] std::expected<std::string, std::string> entry_text(const std::filesystem::path& program,
                                                                 std::string_view display_name);

}  // namespace platform::autostart
