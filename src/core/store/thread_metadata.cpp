// Storing a Gmail thread's metadata (thread row, labels, message rows) and
// recomputing a thread after local deletions and label changes.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "core/mime/text_decode.h"
#include "core/sentences.h"
#include "core/store/thread_metadata.h"
#include "core/store/thread_metadata_internal.h"
#include "core/store/threads.h"
#include "core/text.h"

namespace core::store::threads {
namespace {

namespace gt = core::records::types;

using core::text::ascii_lower;
using core::text::iequals_ascii;
using core::mime::text_decode::decode_header_value;

// The value of the root payload's first header of that name (ASCII case
// ignored); none without a payload or such a header.
std::optional<std::string_view> header(const gt::Message& m, std::string_view name) {
    // The result is a view into the message's own header text, so it must not be used after the
    // message is gone.
    if (!m.payload) return std::nullopt;
    for (const auto& h : m.payload->headers)
        if (iequals_ascii(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

bool has_label(const gt::Message& m, std::string_view label) {
    return std::find(m.label_ids.begin(), m.label_ids.end(), label) != m.label_ids.end();
}

// The column is a signed 64-bit integer. A missing estimate, or one too large for that type, is
// stored as NULL, where a plain cast would turn the large one negative.
std::optional<std::int64_t> size_estimate(const gt::Message& m) {
    if (!m.size_estimate || *m.size_estimate > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(*m.size_estimate);
}

std::string derive_participants(std::string_view account, const std::vector<const gt::Message*>& sorted) {
    std::vector<Participant> list;
    std::unordered_set<std::string> seen;
    for (const gt::Message* m : sorted) {
        auto from = header(*m, "From");
        if (!from) continue;
        Mailbox mb = parse_mailbox(*from);
        if (!mb.address) continue;
        // The address is marked as seen before a name is chosen, so a later message with a better
        // display name does not replace the first one.
        if (!seen.insert(ascii_lower(*mb.address)).second) continue;
        std::string name;
        // The account's own address gets the fixed self name whatever its From header says; others
        // get their decoded display name, or the bare address when there is none.
        if (iequals_ascii(*mb.address, account)) name = sentence(Sentence::SelfName);
        else if (mb.name) name = decode_header_value(*mb.name);
        else name = *mb.address;
        list.push_back(Participant{std::move(name), *mb.address});
    }
    return participants_to_json(list);
}

// Writes one message row from metadata and replaces its labels. It runs in the transaction held by
// upsert_thread_from_metadata_in_transaction, so a failure part way is left to that transaction.
[[nodiscard]] Result<void> upsert_message(Connection& conn, std::string_view account, std::string_view thread_id,
                            const gt::Message& m) {
    std::optional<std::string> from_name, from_email, to_json, cc_json;
    if (auto from = header(m, "From")) {
        Mailbox mb = parse_mailbox(*from);
        // Decoded only after the mailbox was split: an encoded name may contain a comma or angle
        // bracket once decoded, which would confuse the address parsing.
        if (mb.name) from_name = decode_header_value(*mb.name);
        from_email = std::move(mb.address);
    }
    to_json = QY_TRY(mailbox_list_json(header(m, "To")));
    cc_json = QY_TRY(mailbox_list_json(header(m, "Cc")));
    std::optional<std::string> subject;
    if (auto s = header(m, "Subject")) subject = decode_header_value(*s);
    std::optional<std::int64_t> history_id;
    if (m.history_id) history_id = core::text::parse_int64(*m.history_id);

    // fetched_full is 0 for a new row but is missing from the update list, as are the body
    // columns. A message that was already fetched in full therefore keeps its bodies and its flag
    // when fresh metadata arrives. The listed columns are overwritten even with NULL, so a header
    // that is absent now clears the stored value.
    auto st = QY_TRY(conn.prepare(
        "INSERT INTO messages (account_id, id, thread_id, history_id, internal_date, from_name, from_email,"
        " to_json, cc_json, subject, snippet, message_id_header, references_header, in_reply_to,"
        " size_estimate, fetched_full)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0)"
        " ON CONFLICT(account_id, id) DO UPDATE SET thread_id = excluded.thread_id,"
        " history_id = excluded.history_id, internal_date = excluded.internal_date,"
        " from_name = excluded.from_name, from_email = excluded.from_email, to_json = excluded.to_json,"
        " cc_json = excluded.cc_json, subject = excluded.subject, snippet = excluded.snippet,"
        " message_id_header = excluded.message_id_header, references_header = excluded.references_header,"
        " in_reply_to = excluded.in_reply_to, size_estimate = excluded.size_estimate"));
    QY_TRY_VOID(st.bind_all(account, m.id, thread_id, history_id, m.internal_date_ms().value_or(0), from_name,
                            from_email, to_json, cc_json, subject, m.snippet, header(m, "Message-ID"),
                            header(m, "References"), header(m, "In-Reply-To"), size_estimate(m)));
    QY_TRY(st.run());

    // The record's label list is complete, so old rows are removed first; inserting alone would
    // leave labels that the message has lost.
    QY_TRY(conn.execute("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2", account, m.id));
    for (const auto& label : m.label_ids)
        QY_TRY(conn.execute(
            "INSERT OR IGNORE INTO message_labels (account_id, message_id, label_id) VALUES (?1, ?2, ?3)", account,
            m.id, label));
    return {};
}

// Gives none for a message that is not stored, so delete_message and apply_message_labels can
// report that there is no thread to recompute.
[[nodiscard]] Result<std::optional<std::string>> message_thread_id(Connection& conn, std::string_view account,
                                                     std::string_view message_id) {
    auto st = QY_TRY(conn.prepare("SELECT thread_id FROM messages WHERE account_id = ?1 AND id = ?2"));
    QY_TRY_VOID(st.bind_all(account, message_id));
    if (!QY_TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(QY_TRY(st.text(0)));
}

// The SQL must be a SELECT EXISTS taking the account as ?1 and the thread as ?2. Such a query
// answers exactly one row, 0 or 1, which is why one() is used and not step().
[[nodiscard]] Result<bool> exists(Connection& conn, std::string_view sql, std::string_view account, std::string_view thread_id) {
    auto st = QY_TRY(conn.prepare(sql));
    QY_TRY_VOID(st.bind_all(account, thread_id));
    QY_TRY_VOID(st.one());
    return QY_TRY(st.int64(0)) != 0;
}

}  // namespace

// Searches the part tree depth first and stops at the first hit. A file name or an attachment id
// is enough, so a named inline image counts here, while recompute_thread looks only at rows that
// are not inline.
bool part_has_attachment(const gt::Part& part) {
    if (part.filename && !part.filename->empty()) return true;
    if (part.body && part.body->attachment_id) return true;
    for (const auto& child : part.parts)
        if (part_has_attachment(child)) return true;
    return false;
}

// Taking a Transaction and not a Connection makes the caller hold one, so the thread row, its
// labels and its messages are committed together. The summary is computed from the record alone,
// without reading what is stored.
[[nodiscard]] Result<void> upsert_thread_from_metadata_in_transaction(Transaction& tx, std::string_view account,
                                                        const gt::Thread& thread) {
    Connection& conn = tx.conn();

    // Pointers suffice as the sorted copy: the record outlives this call.
    std::vector<const gt::Message*> sorted;
    sorted.reserve(thread.messages.size());
    for (const auto& m : thread.messages) sorted.push_back(&m);
    // Oldest first, as the subject, snippet and participants below depend on it. Messages without
    // a date count as 0 and go to the front; the stable sort keeps equal dates in the order of the
    // record.
    std::stable_sort(sorted.begin(), sorted.end(), [](const gt::Message* a, const gt::Message* b) {
        return a->internal_date_ms().value_or(0) < b->internal_date_ms().value_or(0);
    });

    // any_date lets the first real date replace the initial 0. Without it a thread whose only date
    // is before 1970, say -5000, would keep 0, because max(0, -5000) is 0. With no date at all the
    // result stays 0.
    std::int64_t last_message_at = 0;
    bool any_date = false;
    bool unread = false, starred = false, attachment = false;
    // The set merges the labels of all messages: INBOX on two messages and STARRED on one give two
    // thread labels.
    std::set<std::string> labels;  // byte order
    for (const gt::Message* m : sorted) {
        if (auto d = m->internal_date_ms()) {
            last_message_at = any_date ? std::max(last_message_at, *d) : *d;
            any_date = true;
        }
        unread = unread || has_label(*m, "UNREAD");
        starred = starred || has_label(*m, "STARRED");
        attachment = attachment || (m->payload && part_has_attachment(*m->payload));
        labels.insert(m->label_ids.begin(), m->label_ids.end());
    }
    std::string subject;
    std::optional<std::string> snippet = thread.snippet;
    if (!sorted.empty()) {
        // The subject is that of the oldest message, so a later reply with "Re:" does not rename
        // the thread. Without a Subject header, or without messages, it is empty.
        subject = decode_header_value(header(*sorted.front(), "Subject").value_or(""));
        // The newest message's snippet is preferred; the thread's own serves only when that
        // message has none or there are no messages.
        if (sorted.back()->snippet) snippet = sorted.back()->snippet;
    }
    const std::string participants = derive_participants(account, sorted);

    QY_TRY(conn.execute(
        "INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, is_unread,"
        " is_starred, has_attachment, participants) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
        " ON CONFLICT(account_id, id) DO UPDATE SET snippet = excluded.snippet, subject = excluded.subject,"
        " last_message_at = excluded.last_message_at, message_count = excluded.message_count,"
        " is_unread = excluded.is_unread, is_starred = excluded.is_starred,"
        " has_attachment = excluded.has_attachment, participants = excluded.participants",
        account, thread.id, snippet, subject, last_message_at, static_cast<std::int64_t>(sorted.size()), unread,
        starred, attachment, participants));

    // Replaced as a whole, for the same reason as the message labels: a label no message carries
    // any more must go.
    QY_TRY(conn.execute("DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2", account, thread.id));
    for (const auto& label : labels)
        QY_TRY(conn.execute(
            "INSERT OR IGNORE INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)", account,
            thread.id, label));

    for (const gt::Message* m : sorted) QY_TRY_VOID(upsert_message(conn, account, thread.id, *m));
    return {};
}

// Rebuilds the thread's count, date, flags and labels from the stored rows, to be called after
// delete_message or apply_message_labels changed them. Answers false when no message was left and
// the thread was removed. Subject, snippet and participants are not recomputed.
[[nodiscard]] Result<bool> recompute_thread(Connection& conn, std::string_view account, std::string_view thread_id) {
    std::int64_t count = 0;
    {
        auto st = QY_TRY(conn.prepare("SELECT count(*) FROM messages WHERE account_id = ?1 AND thread_id = ?2"));
        QY_TRY_VOID(st.bind_all(account, thread_id));
        QY_TRY_VOID(st.one());
        count = QY_TRY(st.int64(0));
    }
    // A thread without messages is not kept as an empty row; its labels are deleted with it.
    if (count == 0) {
        QY_TRY(conn.execute("DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2", account,
                            thread_id));
        QY_TRY(conn.execute("DELETE FROM threads WHERE account_id = ?1 AND id = ?2", account, thread_id));
        return false;
    }

    std::int64_t last_message_at = 0;
    {
        auto st = QY_TRY(
            conn.prepare("SELECT MAX(internal_date) FROM messages WHERE account_id = ?1 AND thread_id = ?2"));
        QY_TRY_VOID(st.bind_all(account, thread_id));
        QY_TRY_VOID(st.one());
        last_message_at = st.int_or(0, 0);
    }
    // The flag is derived from message labels, so a thread stays unread while at least one of its
    // messages has UNREAD: marking one of two unread messages as read changes nothing here.
    const bool unread = QY_TRY(exists(conn,
                                      "SELECT EXISTS (SELECT 1 FROM message_labels ml JOIN messages m"
                                      " ON m.account_id = ml.account_id AND m.id = ml.message_id"
                                      " WHERE m.account_id = ?1 AND m.thread_id = ?2 AND ml.label_id = 'UNREAD')",
                                      account, thread_id));
    const bool starred = QY_TRY(exists(conn,
                                       "SELECT EXISTS (SELECT 1 FROM message_labels ml JOIN messages m"
                                       " ON m.account_id = ml.account_id AND m.id = ml.message_id"
                                       " WHERE m.account_id = ?1 AND m.thread_id = ?2 AND ml.label_id = 'STARRED')",
                                       account, thread_id));
    // Inline images are not listed as attachments: they set no paperclip.
    const bool attachment = QY_TRY(exists(conn,
                                          "SELECT EXISTS (SELECT 1 FROM attachments a JOIN messages m"
                                          " ON m.account_id = a.account_id AND m.id = a.message_id"
                                          " WHERE m.account_id = ?1 AND m.thread_id = ?2 AND a.is_inline = 0)",
                                          account, thread_id));

    // Attachment rows exist only for fully fetched messages; while some
    // message is metadata-only, a flag set from Gmail's metadata stays.
    QY_TRY(conn.execute(
        "UPDATE threads SET message_count = ?3, last_message_at = ?4, is_unread = ?5, is_starred = ?6,"
        " has_attachment = CASE WHEN ?7 THEN 1 WHEN has_attachment <> 0 AND EXISTS (SELECT 1 FROM messages m"
        " WHERE m.account_id = ?1 AND m.thread_id = ?2 AND m.fetched_full = 0) THEN 1 ELSE 0 END"
        " WHERE account_id = ?1 AND id = ?2",
        account, thread_id, count, last_message_at, unread, starred, attachment));

    // The thread's labels are the union over its remaining messages, so this has to run after the
    // message labels were changed. DISTINCT reduces a label shared by several messages to one row.
    QY_TRY(conn.execute("DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2", account, thread_id));
    QY_TRY(conn.execute(
        "INSERT OR IGNORE INTO thread_labels (account_id, thread_id, label_id)"
        " SELECT DISTINCT ?1, ?2, ml.label_id FROM message_labels ml JOIN messages m"
        " ON m.account_id = ml.account_id AND m.id = ml.message_id WHERE m.account_id = ?1 AND m.thread_id = ?2",
        account, thread_id));
    return true;
}

// Returns the thread the message belonged to, or none if it was not stored, so that the caller can
// pass it to recompute_thread; the thread row itself is not touched here. Only database rows are
// deleted, no files.
[[nodiscard]] Result<std::optional<std::string>> delete_message(Connection& conn, std::string_view account,
                                                  std::string_view message_id) {
    // Read first, because the link to the thread is lost once the message row is deleted.
    auto thread_id = QY_TRY(message_thread_id(conn, account, message_id));
    QY_TRY(conn.execute("DELETE FROM attachments WHERE account_id = ?1 AND message_id = ?2", account, message_id));
    QY_TRY(
        conn.execute("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2", account, message_id));
    QY_TRY(conn.execute("DELETE FROM messages WHERE account_id = ?1 AND id = ?2", account, message_id));
    return thread_id;
}

// Changes only the message's labels and returns its thread; the thread's flags and labels are out
// of date until recompute_thread runs. Adding a label already present or removing an absent one
// has no effect.
[[nodiscard]] Result<std::optional<std::string>> apply_message_labels(Connection& conn, std::string_view account,
                                                        std::string_view message_id,
                                                        std::span<const std::string> add,
                                                        std::span<const std::string> remove) {
    auto thread_id = QY_TRY(message_thread_id(conn, account, message_id));
    for (const auto& label : add)
        QY_TRY(conn.execute(
            "INSERT OR IGNORE INTO message_labels (account_id, message_id, label_id) VALUES (?1, ?2, ?3)", account,
            message_id, label));
    // Removal runs after adding, so a label named in both lists ends up removed.
    for (const auto& label : remove)
        QY_TRY(conn.execute("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2 AND label_id = ?3",
                            account, message_id, label));
    return thread_id;
}

}  // namespace core::store::threads
