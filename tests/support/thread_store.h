// A store and an attachment cache in one temporary directory for the thread
// view and download tests: rows written the way synchronisation and full
// fetches leave them, cache files written the way downloads leave them, and
// a listing of what the cache holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/mail_db.h"
#include "support/temp_dir.h"

namespace test {

inline constexpr const char* kStoreAccount = "user@example.com";  // the account the store holds

struct MessageRow {
    std::string id;
    std::string thread_id = "t1";
    std::int64_t internal_date = 1'700'000'000'000;
    std::optional<std::string> from_name = "Sender";
    std::optional<std::string> from_email = "sender@example.org";
    std::string to_json = R"([{"name":"","email":"user@example.com"}])";
    std::optional<std::string> cc_json, bcc_json;
    std::string subject = "Subject";
    std::optional<std::string> snippet;
    std::optional<std::string> body_text, body_html;
    std::optional<std::string> message_id_header, references_header, in_reply_to;
    bool fetched_full = true;
    std::optional<std::string> reply_to_json = "[]";  // none: never stored
    std::vector<std::string> labels;
};

struct AttachmentRow {
    std::string message_id;
    std::string attachment_id;
    std::string filename = "file.bin";
    std::string mime_type = "application/octet-stream";
    std::int64_t size = 0;
    std::optional<std::string> content_id;
    bool is_inline = false;
    std::optional<std::string> local_path;
};

class ThreadStore {
public:
    ThreadStore();

    core::store::ConnectionPool& pool() { return *pool_; }
    const std::filesystem::path& cache_root() const { return cache_root_; }

    void exec(const std::string& sql);
    // A thread row (subject none: NULL) with its labels.
    void add_thread(const std::string& id, std::optional<std::string> subject, std::vector<std::string> labels = {});
    void add_message(const MessageRow& m);
    void add_attachment(const AttachmentRow& a);
    // Writes `bytes` as a committed cache file of the message and records it
    // on the attachment row; returns the path.
    std::string cache_file(const std::string& message_id, const std::string& attachment_id, const std::string& bytes);
    // An inline image row with its cached file (bytes of `size`, sparse).
    std::string cached_inline(const std::string& message_id, const std::string& attachment_id, const std::string& cid,
                              std::uint64_t size = 64, const std::string& mime = "image/png");
    void set_kv(const std::string& key, const std::string& value);

    std::optional<std::string> stored_path(const std::string& message_id, const std::string& attachment_id);
    // Regular files below the cache's "attachments" directory, sorted.
    std::vector<std::filesystem::path> cache_files() const;
    // The compose staging area beside the database, and its files, sorted.
    std::filesystem::path staging_dir() const;
    std::vector<std::filesystem::path> staged_files() const;

private:
    test::TempDir dir_;
    std::filesystem::path cache_root_;
    std::optional<core::store::ConnectionPool> pool_;
};

// Bytes of a file, and its permission bits.
std::string file_bytes(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);

}  // namespace test
