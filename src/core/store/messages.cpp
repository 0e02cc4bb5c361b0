/*
 * Stores fully parsed messages with their attachments and reads them back by thread, along with
 * attachment lookups, remembered image permissions, the search for threads still lacking full
 * content, and contact suggestions. upsert_full_message runs in a transaction of its own and sets
 * fetched_full, which thread_needs_full and recent_inbox_threads_needing_full then test.
 * Attachment bytes go to a cache file through write_attachment_bytes, while set_attachment_path
 * separately records the path in the row; a later upsert carries that path over. The read
 * functions pick columns by position, so the SELECT texts and the readers have to change together.
 */
#include "core/store/messages.h"
#include "core/store/messages_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "core/fs/safe_files.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/text.h"

namespace core::store::messages {
namespace {

// list_thread_messages reads these columns by index, 0 for the id to 19 for the DRAFT test, so a
// new column belongs at the end of the list. Unread, starred and draft come from the message's own
// label rows, not from the thread's flags. Messages come oldest first, and the id settles equal
// dates so the order is stable.
constexpr std::string_view kMessageColumns =
    "SELECT m.id, m.thread_id, m.from_name, m.from_email, m.to_json, m.cc_json, m.bcc_json, m.subject, "
    "m.snippet, m.internal_date, m.body_text, m.body_html, m.message_id_header, m.references_header, "
    "m.fetched_full, "
    "EXISTS (SELECT 1 FROM message_labels l WHERE l.account_id = m.account_id AND l.message_id = m.id "
    "AND l.label_id = 'UNREAD'), "
    "EXISTS (SELECT 1 FROM message_labels l WHERE l.account_id = m.account_id AND l.message_id = m.id "
    "AND l.label_id = 'STARRED'), "
    "m.reply_to_json, m.in_reply_to, "
    "EXISTS (SELECT 1 FROM message_labels l WHERE l.account_id = m.account_id AND l.message_id = m.id "
    "AND l.label_id = 'DRAFT') "
    "FROM messages m WHERE m.account_id = ?1 AND m.thread_id = ?2 ORDER BY m.internal_date ASC, m.id ASC";

// Callers append their WHERE clause directly, which is why the text ends in a space. The column
// order is the one read_attachment expects.
constexpr std::string_view kAttachmentColumns =
    "SELECT attachment_id, filename, mime_type, size, content_id, is_inline, local_path FROM attachments ";

// Needs a statement built on kAttachmentColumns and standing on a row. A missing name or type gets
// a generic default, while content_id and local_path stay unset when NULL. available_offline is no
// column and is not filled in here.
[[nodiscard]] Result<StoredAttachment> read_attachment(const Statement& st) {
    StoredAttachment a;
    a.attachment_id = QY_TRY(st.text(0));
    a.filename = st.text_or(1, "attachment");
    a.mime_type = st.text_or(2, "application/octet-stream");
    a.size = st.int_or(3, 0);
    a.content_id = st.opt_text(4);
    a.is_inline = st.int_or(5, 0) != 0;
    a.local_path = st.opt_text(6);
    return a;
}

}  // namespace

// local_path is left out, so the JSON tells whether the file is available but not where it lies. A
// missing content id is written as null, so the key is present in either case.
void to_json(nlohmann::ordered_json& j, const StoredAttachment& a) {
    j = nlohmann::ordered_json::object();
    j["attachmentId"] = a.attachment_id;
    j["filename"] = a.filename;
    j["mimeType"] = a.mime_type;
    j["size"] = a.size;
    j["contentId"] = a.content_id ? nlohmann::ordered_json(*a.content_id) : nlohmann::ordered_json(nullptr);
    j["isInline"] = a.is_inline;
    j["availableOffline"] = a.available_offline;
}

// NULL and text that does not parse as a participant list both give an empty list, so one bad
// column does not fail the reading of a whole thread.
std::vector<Participant> parse_list(const std::optional<std::string>& text) {
    if (!text) return {};
    return threads::participants_from_json(*text).value_or(std::vector<Participant>{});
}

[[nodiscard]] Result<std::vector<StoredMessage>> list_thread_messages(Connection& conn, std::string_view account,
                                                        std::string_view thread_id) {
    auto st = QY_TRY(conn.prepare(kMessageColumns));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    std::vector<StoredMessage> out;
    while (QY_TRY(st.step())) {
        StoredMessage m;
        m.id = QY_TRY(st.text(0));
        m.thread_id = QY_TRY(st.text(1));
        m.from = Participant{st.text_or(2), st.text_or(3)};
        m.to = parse_list(st.opt_text(4));
        m.cc = parse_list(st.opt_text(5));
        m.bcc = parse_list(st.opt_text(6));
        m.subject = st.text_or(7);
        m.snippet = st.opt_text(8);
        // An error reading the id, thread id or date fails the whole call, whereas the text_or,
        // int_or and opt_text columns fall back to a default or stay unset.
        m.internal_date = QY_TRY(st.int64(9));
        m.body_text = st.opt_text(10);
        m.body_html = st.opt_text(11);
        m.message_id_header = st.opt_text(12);
        m.references_header = st.opt_text(13);
        m.fetched_full = st.int_or(14, 0) != 0;
        m.is_unread = st.int_or(15, 0) != 0;
        m.is_starred = st.int_or(16, 0) != 0;
        // Assigned only when the column is not NULL; stored text that does not parse still assigns
        // an empty list.
        if (auto r = st.opt_text(17)) m.reply_to = parse_list(r);
        m.in_reply_to = st.opt_text(18);
        m.is_draft = st.int_or(19, 0) != 0;
        out.push_back(std::move(m));
    }
    return out;
}

[[nodiscard]] Result<void> upsert_full_message(Connection& conn, std::string_view account, std::string_view thread_id,
                                 std::string_view message_id, const core::mime::parse::ParsedMessage& parsed,
                                 const std::optional<std::string>& snippet, std::int64_t internal_date) {
    // The write lock is taken before the cached paths are read, so no other connection can change
    // them between that read and the rewrite of the rows.
    auto tx = QY_TRY(Transaction::immediate(conn));
    // Local paths by attachment id, gathered now because the DELETE below removes the rows that
    // hold them.
    std::map<std::string, std::string> cached;
    {
        auto st = QY_TRY(conn.prepare(
            "SELECT attachment_id, local_path FROM attachments WHERE account_id = ?1 AND message_id = ?2 "
            "AND local_path IS NOT NULL"));
        QY_TRY_VOID(st.bind_all(account, message_id));
        while (QY_TRY(st.step())) cached.emplace(QY_TRY(st.text(0)), QY_TRY(st.text(1)));
    }
    const std::string to = threads::participants_to_json(parsed.to);
    const std::string cc = threads::participants_to_json(parsed.cc);
    const std::string bcc = threads::participants_to_json(parsed.bcc);
    const std::string reply_to = threads::participants_to_json(parsed.reply_to);
    {
        // On conflict only the listed columns change: thread_id and internal_date keep their
        // stored values, and so does history_id, which replacing the whole row would lose.
        // COALESCE keeps the old snippet when the new one is NULL, so stored "Hi" survives a call
        // without a snippet.
        auto st = QY_TRY(conn.prepare(
            "INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, from_email, to_json, "
            "cc_json, bcc_json, subject, snippet, message_id_header, references_header, in_reply_to, body_text, "
            "body_html, fetched_full, reply_to_json) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 1, ?17) "
            "ON CONFLICT(account_id, id) DO UPDATE SET from_name = excluded.from_name, "
            "from_email = excluded.from_email, to_json = excluded.to_json, cc_json = excluded.cc_json, "
            "bcc_json = excluded.bcc_json, subject = excluded.subject, "
            "snippet = COALESCE(excluded.snippet, messages.snippet), "
            "message_id_header = excluded.message_id_header, references_header = excluded.references_header, "
            "in_reply_to = excluded.in_reply_to, body_text = excluded.body_text, body_html = excluded.body_html, "
            "fetched_full = 1, reply_to_json = excluded.reply_to_json"));
        // The bind order follows the VALUES list, where the message id comes before the thread id,
        // the reverse of this function's parameters. fetched_full is the literal 1 and takes no
        // parameter, so reply_to is ?17 though its column is the eighteenth.
        QY_TRY_VOID(st.bind_all(account, message_id, thread_id, internal_date, parsed.from.name, parsed.from.email, to,
                                cc, bcc, parsed.subject, snippet, parsed.message_id, parsed.references,
                                parsed.in_reply_to, parsed.text, parsed.html, reply_to));
        QY_TRY(st.run());
    }
    // Clearing the rows first drops attachments the new parse no longer has. The inserts then
    // follow the parsed order, which list_attachments returns by sorting on rowid.
    QY_TRY(conn.execute("DELETE FROM attachments WHERE account_id = ?1 AND message_id = ?2", account, message_id));
    for (const auto& a : parsed.attachments) {
        std::optional<std::string> path;
        // A path survives only under the same key: if "a1" had a path and the new parse yields
        // "a1" and "a2", "a1" keeps it and "a2" starts with NULL.
        if (auto it = cached.find(a.key); it != cached.end()) path = it->second;
        QY_TRY(conn.execute(
            "INSERT OR REPLACE INTO attachments (account_id, message_id, attachment_id, filename, mime_type, size, "
            "content_id, is_inline, local_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            account, message_id, a.key, a.filename, a.mime_type, static_cast<std::int64_t>(a.size), a.content_id,
            a.is_inline, path));
    }
    // Committing last means a failure in an earlier step returns before the message and its
    // attachment rows take effect.
    QY_TRY_VOID(tx.commit());
    return {};
}

[[nodiscard]] Result<std::vector<StoredAttachment>> list_attachments(Connection& conn, std::string_view account,
                                                       std::string_view message_id) {
    auto st = QY_TRY(conn.prepare(std::string(kAttachmentColumns) +
                                  "WHERE account_id = ?1 AND message_id = ?2 ORDER BY rowid"));
    QY_TRY_VOID(st.bind_all(account, message_id));
    std::vector<StoredAttachment> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(read_attachment(st)));
    return out;
}

// An attachment that is not stored is an empty optional, not an error, so callers have to test
// both levels of the result.
[[nodiscard]] Result<std::optional<StoredAttachment>> get_attachment(Connection& conn, std::string_view account,
                                                       std::string_view message_id, std::string_view attachment_id) {
    auto st = QY_TRY(conn.prepare(std::string(kAttachmentColumns) +
                                  "WHERE account_id = ?1 AND message_id = ?2 AND attachment_id = ?3"));
    QY_TRY_VOID(st.bind_all(account, message_id, attachment_id));
    if (!QY_TRY(st.step())) return std::optional<StoredAttachment>{};
    return std::optional<StoredAttachment>(QY_TRY(read_attachment(st)));
}

// An unknown attachment matches no row and still reports success, so the result does not prove
// that the path was recorded.
[[nodiscard]] Result<void> set_attachment_path(Connection& conn, std::string_view account, std::string_view message_id,
                                 std::string_view attachment_id, std::string_view path) {
    QY_TRY(conn.execute(
        "UPDATE attachments SET local_path = ?4 WHERE account_id = ?1 AND message_id = ?2 AND attachment_id = ?3",
        account, message_id, attachment_id, path));
    return {};
}

// Begins a cache file for the exact size, writes the bytes from offset 0 and finishes it with the
// same size. The write is handed back without being committed here, so that step is left to the
// caller. Errors from each step are passed on as they come.
[[nodiscard]] std::expected<attachment_cache::CacheWrite, StoreError> write_attachment_bytes(
    const std::filesystem::path& cache_dir, std::string_view account, std::string_view message_id,
    std::string_view file_name, std::span<const unsigned char> bytes) {
    auto write = attachment_cache::CacheWrite::begin(cache_dir, account, message_id, file_name, bytes.size());
    if (!write) return std::unexpected(write.error());
    {
        // A second handle on the same open file, closed before committing.
        core::fs::safe_files::Fd second(::fcntl(write->fd(), F_DUPFD_CLOEXEC, 0));
        if (!second) return std::unexpected(IoError::from_errno(errno));
        if (auto w = core::fs::safe_files::pwrite_all(second.get(), bytes, 0); !w) return std::unexpected(w.error());
    }
    if (auto sealed = write->finish(bytes.size()); !sealed) return std::unexpected(sealed.error());
    return std::move(*write);
}

// Both allow_images and images_allowed build their key here, so a permission is looked up under
// the same spelling it was stored with.
std::string images_key(std::string_view account, std::string_view sender) {
    return keys::images_allow(account, sender);
}

[[nodiscard]] Result<void> allow_images(Connection& conn, std::string_view account, std::string_view message_id) {
    auto st = QY_TRY(conn.prepare("SELECT from_email FROM messages WHERE account_id = ?1 AND id = ?2"));
    QY_TRY_VOID(st.bind_all(account, message_id));
    QY_TRY_VOID(st.one());
    auto from = st.opt_text(0);
    // A blank sender is refused because its key would be shared by every message of the account
    // without a sender, and one permission would cover them all.
    if (!from || core::text::trim_unicode(*from).empty())
        return std::unexpected(StoreError::invariant(sentence(Sentence::NoSender)));
    QY_TRY_VOID(set_kv(conn, images_key(account, *from), "1"));
    return {};
}

// Only the exact value "1" allows images; a missing key or a different value means no.
[[nodiscard]] Result<bool> images_allowed(Connection& conn, std::string_view account, std::string_view sender) {
    auto v = QY_TRY(get_kv(conn, images_key(account, sender)));
    return v && *v == "1";
}

[[nodiscard]] Result<std::string> thread_subject(Connection& conn, std::string_view account, std::string_view thread_id) {
    auto st = QY_TRY(conn.prepare("SELECT subject FROM threads WHERE account_id = ?1 AND id = ?2"));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    // A missing thread and a NULL subject give the same error, while an empty subject is returned
    // as a valid result.
    if (!QY_TRY(st.step()) || st.is_null(0)) return std::unexpected(StoreError(IoError::other("thread not found")));
    return st.text_or(0);
}

// Counts the messages still without full content: one among three gives 1 > 0, so true. A thread
// with no stored messages counts 0 and gives false, so false does not mean that the thread is
// complete or even stored.
[[nodiscard]] Result<bool> thread_needs_full(Connection& conn, std::string_view account, std::string_view thread_id) {
    auto st = QY_TRY(conn.prepare(
        "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND thread_id = ?2 AND fetched_full = 0"));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    QY_TRY_VOID(st.one());
    return QY_TRY(st.int64(0)) > 0;
}

// The limit applies to the newest inbox threads before the fetched_full test. With a limit of 50
// of which 4 need fetching, 4 ids come back and the 51st thread is not considered. The outer ORDER
// BY repeats the sort because SQL does not promise that a subquery's order carries through.
[[nodiscard]] Result<std::vector<std::string>> recent_inbox_threads_needing_full(Connection& conn, std::string_view account,
                                                                   std::int64_t limit) {
    auto st = QY_TRY(conn.prepare(
        "SELECT r.id FROM (SELECT t.id, t.last_message_at FROM threads t "
        "JOIN thread_labels tl ON tl.account_id = t.account_id AND tl.thread_id = t.id AND tl.label_id = 'INBOX' "
        "WHERE t.account_id = ?1 ORDER BY t.last_message_at DESC, t.id ASC LIMIT ?2) r "
        "WHERE EXISTS (SELECT 1 FROM messages m WHERE m.account_id = ?1 AND m.thread_id = r.id "
        "AND m.fetched_full = 0) ORDER BY r.last_message_at DESC, r.id ASC"));
    QY_TRY_VOID(st.bind_all(account, limit));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(st.text(0)));
    return out;
}

[[nodiscard]] Result<std::vector<Participant>> suggest_contacts(Connection& conn, std::string_view account, std::string_view query,
                                                  std::int64_t limit) {
    // An IME's full-width space around the query is white space too.
    const std::string pattern = "%" + std::string(core::text::trim_unicode(query)) + "%";
    // A blank query makes the pattern "%%", which lets every sender through, so the most recent
    // correspondents are offered. Otherwise " an " becomes "%an%" and is looked for in address and
    // name. Grouping gives one row per stored address, ranked by its latest message, and
    // MAX(from_name) picks the last name in sort order, not the most recent one.
    auto st = QY_TRY(conn.prepare(
        "SELECT from_email, MAX(from_name) FROM messages WHERE account_id = ?1 AND from_email IS NOT NULL "
        "AND from_email <> '' AND (?2 = '%%' OR from_email LIKE ?2 OR IFNULL(from_name, '') LIKE ?2) "
        "GROUP BY from_email ORDER BY MAX(internal_date) DESC LIMIT ?3"));
    QY_TRY_VOID(st.bind_all(account, pattern, limit));
    std::vector<Participant> out;
    while (QY_TRY(st.step())) {
        std::string email = QY_TRY(st.text(0));
        // MAX skips NULLs, so it is NULL only when no message from the address has a name; the
        // address then serves as the name. It is copied here before email is moved below.
        std::string name = st.is_null(1) ? email : st.text_or(1);
        out.push_back(Participant{std::move(name), std::move(email)});
    }
    return out;
}

}  // namespace core::store::messages
