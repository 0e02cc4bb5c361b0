/*
 * Sets up a throwaway mail database and attachment cache in one temporary directory, then seeds
 * them and reads them back for tests. The constructor opens the pool and adds the single account;
 * each helper that touches the database then takes its own connection and works under that
 * account. Rows go in without a surrounding transaction, and attachment rows have to exist before
 * a cached file can be recorded on them. The listing helpers look at the disk alone, so a test can
 * compare what the tables say with what the directories hold.
 */
#include "support/thread_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/store/messages.h"

namespace test {

namespace fs = std::filesystem;
namespace st = core::store;

namespace {

// Unwraps a result or ends the whole test process. ASSERT macros can't serve here because they
// return without a value; the failure is recorded first so that the store's message is printed
// before the abort.
template <class T>
T must(std::expected<T, st::StoreError> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        std::abort();
    }
    return std::move(*r);
}

}  // namespace

// dir_ must stay declared before cache_root_, which is computed from it. canonical() needs an
// existing path, so "cache" is appended only afterwards.
ThreadStore::ThreadStore() : cache_root_(fs::canonical(dir_.path()) / "cache") {
    pool_.emplace(must(st::open_pool(dir_ / "mail.db")));
    exec("INSERT INTO accounts (id, is_active) VALUES ('" + std::string(kStoreAccount) + "', 1)");
}

// A failed ASSERT leaves only this method: the calling test goes on, with the failure recorded.
// The same holds for the other void helpers.
void ThreadStore::exec(const std::string& sql) {
    auto conn = must(pool_->get());
    auto r = conn->exec(sql);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
}

// last_message_at is always 0 here and add_message does not raise it, so a test that depends on
// thread dates sets them through exec().
void ThreadStore::add_thread(const std::string& id, std::optional<std::string> subject,
                             std::vector<std::string> labels) {
    auto conn = must(pool_->get());
    ASSERT_TRUE(conn->execute("INSERT INTO threads (account_id, id, subject, last_message_at) VALUES (?1, ?2, ?3, 0)",
                              std::string(kStoreAccount), id, subject));
    for (const auto& l : labels)
        ASSERT_TRUE(conn->execute("INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)",
                                  std::string(kStoreAccount), id, l));
}

// Columns, placeholders and arguments pair up by position, so a new column goes into all three at
// the same place. Only message_labels is filled; the thread row and its labels are left to
// add_thread().
void ThreadStore::add_message(const MessageRow& m) {
    auto conn = must(pool_->get());
    auto r = conn->execute(
        "INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, from_email, to_json, cc_json, "
        "bcc_json, subject, snippet, body_text, body_html, message_id_header, references_header, in_reply_to, "
        "fetched_full, reply_to_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
        "?17, ?18)",
        std::string(kStoreAccount), m.id, m.thread_id, m.internal_date, m.from_name, m.from_email, m.to_json,
        m.cc_json, m.bcc_json, m.subject, m.snippet, m.body_text, m.body_html, m.message_id_header,
        m.references_header, m.in_reply_to, m.fetched_full, m.reply_to_json);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& l : m.labels)
        ASSERT_TRUE(conn->execute("INSERT INTO message_labels (account_id, message_id, label_id) VALUES (?1, ?2, ?3)",
                                  std::string(kStoreAccount), m.id, l));
}

void ThreadStore::add_attachment(const AttachmentRow& a) {
    auto conn = must(pool_->get());
    auto r = conn->execute(
        "INSERT INTO attachments (account_id, message_id, attachment_id, filename, mime_type, size, content_id, "
        "is_inline, local_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        std::string(kStoreAccount), a.message_id, a.attachment_id, a.filename, a.mime_type, a.size, a.content_id,
        a.is_inline, a.local_path);
    ASSERT_TRUE(r) << r.error().text();
}

// Writes the file first and then points the row at it. An UPDATE that matches no row still
// succeeds, so add_attachment() has to come before this call.
std::string ThreadStore::cache_file(const std::string& message_id, const std::string& attachment_id,
                                    const std::string& bytes) {
    auto write = st::messages::write_attachment_bytes(
        cache_root_, kStoreAccount, message_id, attachment_id,
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(write) << (write ? "" : write.error().text());
    if (!write) return {};
    const std::string path = write->path().string();
    auto conn = must(pool_->get());
    EXPECT_TRUE(conn->execute(
        "UPDATE attachments SET local_path = ?4 WHERE account_id = ?1 AND message_id = ?2 AND attachment_id = ?3",
        std::string(kStoreAccount), message_id, attachment_id, path));
    return path;
}

// The row goes in first because cache_file() only updates. With the default size of 64, four bytes
// are written and truncate() extends the file by 60 that read as zeros.
std::string ThreadStore::cached_inline(const std::string& message_id, const std::string& attachment_id,
                                       const std::string& cid, std::uint64_t size, const std::string& mime) {
    add_attachment({message_id, attachment_id, attachment_id + ".png", mime, static_cast<std::int64_t>(size), cid,
                    true, std::nullopt});
    const std::string path = cache_file(message_id, attachment_id, "\x89PNG");
    // Larger images only need their length: the tail stays a hole.
    if (!path.empty() && size > 4) {
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
    return path;
}

void ThreadStore::set_kv(const std::string& key, const std::string& value) {
    auto conn = must(pool_->get());
    ASSERT_TRUE(st::set_kv(*conn, key, value));
}

// Gives none as well when no such attachment row exists.
std::optional<std::string> ThreadStore::stored_path(const std::string& message_id, const std::string& attachment_id) {
    auto conn = must(pool_->get());
    auto q = must(conn->prepare(
        "SELECT local_path FROM attachments WHERE account_id = ?1 AND message_id = ?2 AND attachment_id = ?3"));
    EXPECT_TRUE(q.bind_all(std::string(kStoreAccount), message_id, attachment_id));
    if (!must(q.step())) return std::nullopt;
    return q.opt_text(0);
}

std::vector<fs::path> ThreadStore::cache_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads turn a cache directory that does not exist yet into an empty list
    // instead of an exception.
    for (auto it = fs::recursive_directory_iterator(cache_root_ / "attachments", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path ThreadStore::staging_dir() const { return dir_.path() / "compose-attachments"; }

std::vector<fs::path> ThreadStore::staged_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(staging_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that can't be opened gives an empty string, just as an empty file does.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned file_mode(const fs::path& p) {
    struct stat s{};
    // Follows symbolic links; 0 stands for a failed stat() too. The mask drops the file type:
    // 0100600 becomes 0600.
    if (::stat(p.c_str(), &s) != 0) return 0;
    return static_cast<unsigned>(s.st_mode & 07777);
}

}  // namespace test
