// The steps of attachment_cache.cpp that tests reach directly, kept out of
// attachment_cache.h, whose entry points the rest of the program uses.
#pragma once

#include "core/store/attachment_cache.h"

namespace core::store::messages {

// A single, non-empty, harmless path component made from a file name.
std::string sanitize_filename(std::string_view name);

}  // namespace core::store::messages

namespace core::store::attachment_cache {

// Evicts oldest files below `attachments_dir` until `incoming` more bytes fit.
[[nodiscard]] std::expected<void, IoError> make_room(const std::filesystem::path& attachments_dir, std::uint64_t incoming,
                                       const PathSet& in_use, const Limits& limits = {});
// Paths whose write has begun and not ended (copy, for tests and sweeps).
PathSet active_paths();

}  // namespace core::store::attachment_cache
