// Attachments of drafts being composed: each picked or forwarded file is
// copied once into "compose-attachments" beside the database under a fresh
// handle and registered in staged_attachments; drafts refer to it only by an
// AttachmentRef. All file work goes through safe_files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mime/build.h"
#include "core/store/mail_db.h"
#include "core/fs/safe_files.h"

namespace core::store::staged_attachments {

inline constexpr std::uint64_t kMaxFile = 26'214'400;        // one staged file
inline constexpr std::uint64_t kMaxList = 26'214'400;        // one draft or batch together
inline constexpr std::uint64_t kMaxTotal = 1'000'000'000;    // the whole staging area
inline constexpr std::string_view kDirName = "compose-attachments";


// One staged attachment as a draft (and the page) refers to it.
struct AttachmentRef {
    std::string handle;
    std::string filename;
    std::string mime;
    bool operator==(const AttachmentRef&) const = default;
};

// {"handle":…,"filename":…,"mime":…} in that order.
void to_json(nlohmann::ordered_json& j, const AttachmentRef& r);

// The staging directory of the connection's main database; nothing is created.
[[nodiscard]] Result<std::filesystem::path> root(Connection& conn);
bool canonical_handle(std::string_view text);
// A draft's attachments_json; absent means an empty list.
[[nodiscard]] Result<std::vector<AttachmentRef>> parse(const std::optional<std::string>& json_text);
// Every handle canonical and staged for this draft; sizes within 25 MiB together.
[[nodiscard]] Result<void> validate(Connection& conn, std::string_view account, std::string_view draft_id,
                      const std::vector<AttachmentRef>& list);
// Stages picked files, all or none, in one immediate transaction.
[[nodiscard]] Result<std::vector<AttachmentRef>> stage_batch(Connection& conn, std::string_view account, std::string_view draft_id,
                                               const std::vector<std::filesystem::path>& paths);
// Stages the cached attachments of a received message, all or none.
[[nodiscard]] Result<std::vector<AttachmentRef>> stage_received(Connection& conn, std::string_view account,
                                                  std::string_view draft_id, std::string_view message_id,
                                                  const std::filesystem::path& cache_dir, bool include_inline);
// Reads the staged bytes back, at most 25 MiB together, in list order.
[[nodiscard]] Result<std::vector<core::mime::build::OutgoingAttachment>> load(Connection& conn, std::string_view account,
                                                                std::string_view draft_id,
                                                                const std::vector<AttachmentRef>& list);

}  // namespace core::store::staged_attachments
