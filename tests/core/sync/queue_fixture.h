// A small mailbox for the operation-queue tests: threads upserted from Gmail
// metadata records, label rows whose unread counts match the messages, and
// readers that flatten the label, thread and count tables for comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/types.h"
#include "core/store/queue.h"
#include "core/store/thread_metadata.h"
#include "core/store/store_db.h"
#include "core/records/queue.h"
#include "core/sync/queue_ops.h"
#include "logging/logging.h"

namespace core::sync::queue::testing {

inline constexpr std::int64_t kNow = 1'700'000'000'000;  // the tests' fixed now

using core::store::testing::must;
namespace gt = core::records::types;

inline constexpr std::string_view kAccount = "me@example.com";
inline constexpr std::string_view kOther = "other@example.com";

// One message: id and its labels.
struct MessageSpec {
    std::string id;
    std::vector<std::string> labels;
};

// Sorted lines "thread|label", "message|label",
// "thread|unread|starred|message_count" and "label|shown|remote" of one
// account, one text per table.
struct Tables {
    std::string thread_labels;
    std::string message_labels;
    std::string threads;
    std::string label_counts;
    bool operator==(const Tables&) const = default;
};

// A thread record with one message per spec, a minute apart.
inline gt::Thread thread_record(const std::string& thread_id, const std::vector<MessageSpec>& messages) {
    gt::Thread t;
    t.id = thread_id;
    std::int64_t date = 1'700'000'000'000;
    for (const auto& spec : messages) {
        gt::Message m;
        m.id = spec.id;
        m.thread_id = thread_id;
        m.label_ids = spec.labels;
        m.internal_date = std::to_string(date += 60'000);
        m.snippet = "snippet of " + spec.id;
        gt::Part payload;
        payload.mime_type = "text/plain";
        payload.headers = {{"Subject", "Subject of " + thread_id}, {"From", "Sender <sender@example.com>"}};
        m.payload = payload;
        t.messages.push_back(std::move(m));
    }
    return t;
}

// t1: m1a {INBOX, UNREAD}, m1b {INBOX, UNREAD, Label_1}
// t2: m2a {INBOX, UNREAD}, m2b {INBOX}, m2c {INBOX, UNREAD, STARRED}
// t3: m3a {Label_1}
// t4: m4a {TRASH, UNREAD}, m4b {TRASH}
inline std::vector<gt::Thread> default_mailbox() {
    return {
        thread_record("t1", {{"m1a", {"INBOX", "UNREAD"}}, {"m1b", {"INBOX", "UNREAD", "Label_1"}}}),
        thread_record("t2", {{"m2a", {"INBOX", "UNREAD"}}, {"m2b", {"INBOX"}}, {"m2c", {"INBOX", "UNREAD", "STARRED"}}}),
        thread_record("t3", {{"m3a", {"Label_1"}}}),
        thread_record("t4", {{"m4a", {"TRASH", "UNREAD"}}, {"m4b", {"TRASH"}}}),
    };
}

inline void upsert(core::store::Connection& conn, const gt::Thread& thread, std::string_view account = kAccount) {
    auto tx = must(core::store::Transaction::immediate(conn));
    auto r = core::store::threads::upsert_thread_from_metadata_in_transaction(tx, account, thread);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(tx.commit());
}

// The account, label rows for every label used (plus Label_2 and SPAM) and
// the threads; messages_unread (shown and remote) equal the stored unread
// messages.
inline void seed(core::store::Connection& conn, const std::vector<gt::Thread>& threads,
                 std::string_view account = kAccount) {
    ASSERT_TRUE(conn.execute("INSERT OR IGNORE INTO accounts (id) VALUES (?1)", account));
    for (const char* label : {"INBOX", "UNREAD", "STARRED", "TRASH", "SPAM", "Label_1", "Label_2"}) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO labels (account_id, id, name, type) VALUES (?1, ?2, ?2, ?3)", account, label,
            std::string_view(label).starts_with("Label_") ? "user" : "system"));
    }
    for (const auto& t : threads) upsert(conn, t, account);
    ASSERT_TRUE(conn.execute(
        "UPDATE labels SET messages_unread = (SELECT COUNT(*) FROM message_labels l JOIN message_labels u "
        "ON u.account_id = l.account_id AND u.message_id = l.message_id AND u.label_id = 'UNREAD' "
        "WHERE l.account_id = labels.account_id AND l.label_id = labels.id) WHERE account_id = ?1",
        account));
    ASSERT_TRUE(conn.execute("UPDATE labels SET remote_messages_unread = messages_unread WHERE account_id = ?1",
                             account));
}
inline void seed(core::store::testing::StoreDb& db, const std::vector<gt::Thread>& threads,
                 std::string_view account = kAccount) {
    seed(db.conn(), threads, account);
}

inline std::string lines(core::store::Connection& conn, std::string_view sql, std::string_view account) {
    auto st = must(conn.prepare(sql));
    must(st.bind(1, account));
    std::string out;
    while (must(st.step())) out += st.text_or(0, "<null>") + "\n";
    return out;
}

inline Tables tables(core::store::Connection& conn, std::string_view account = kAccount) {
    return Tables{
        lines(conn, "SELECT thread_id || '|' || label_id FROM thread_labels WHERE account_id = ?1 ORDER BY 1",
              account),
        lines(conn, "SELECT message_id || '|' || label_id FROM message_labels WHERE account_id = ?1 ORDER BY 1",
              account),
        lines(conn,
              "SELECT id || '|' || is_unread || '|' || is_starred || '|' || message_count FROM threads "
              "WHERE account_id = ?1 ORDER BY 1",
              account),
        lines(conn,
              "SELECT id || '|' || messages_unread || '|' || remote_messages_unread FROM labels "
              "WHERE account_id = ?1 ORDER BY 1",
              account),
    };
}

inline std::ostream& operator<<(std::ostream& os, const Tables& t) {
    return os << "thread_labels:\n"
              << t.thread_labels << "message_labels:\n"
              << t.message_labels << "threads:\n"
              << t.threads << "labels:\n"
              << t.label_counts;
}

// Shown unread count of one label (-1 when the label has no row).
inline std::int64_t unread_count(core::store::Connection& conn, std::string_view label,
                                 std::string_view account = kAccount) {
    auto st = must(conn.prepare("SELECT messages_unread FROM labels WHERE account_id = ?1 AND id = ?2"));
    must(st.bind_all(account, label));
    if (!must(st.step())) return -1;
    return st.int_or(0, -1);
}

inline core::store::queue::QueueRow row(core::store::Connection& conn, std::int64_t id) {
    auto r = must(core::store::queue::get(conn, id));
    if (!r) {
        ADD_FAILURE() << "no queue row " << id;
        return {};
    }
    return *r;
}

// The row's undo snapshot as a record (empty, with a failure, when it does not read).
inline LocalSnapshot snapshot_of(core::store::Connection& conn, std::int64_t id) {
    const auto text = row(conn, id).undo_payload.value_or("<null>");
    auto s = LocalSnapshot::from_json(text);
    if (!s) {
        ADD_FAILURE() << "snapshot of row " << id << " does not read: " << text;
        return {};
    }
    return *s;
}

inline std::int64_t queue_size(core::store::Connection& conn) {
    auto st = must(conn.prepare("SELECT COUNT(*) FROM op_queue"));
    must(st.step());
    return st.int_or(0, -1);
}

// Empties the account's mailbox and queue and seeds it again, without
// waiting for the disk (for tests that rebuild a store many times).
inline void reseed(core::store::Connection& conn, const std::vector<gt::Thread>& threads,
                   std::string_view account = kAccount) {
    ASSERT_TRUE(conn.exec("PRAGMA synchronous = OFF"));
    for (const char* table : {"thread_labels", "message_labels", "threads", "messages", "labels", "op_queue", "drafts"})
        ASSERT_TRUE(conn.execute(std::string("DELETE FROM ") + table + " WHERE account_id = ?1", account));
    seed(conn, threads, account);
}
inline void reseed(core::store::testing::StoreDb& db, const std::vector<gt::Thread>& threads,
                   std::string_view account = kAccount) {
    reseed(db.conn(), threads, account);
}

// Captures the warnings of the queue module written to standard error.
class WarningCapture {
public:
    WarningCapture() {
        ::setenv("QUILLORY_LOG", "larkspur_lib::core::sync::queue=warn", 1);
        logging::init_stderr_only_for_testing();
        ::testing::internal::CaptureStderr();
    }
    // Lines of queue warnings carrying the row id and the reader's error.
    int finish() {
        const std::string out = ::testing::internal::GetCapturedStderr();
        ::setenv("QUILLORY_LOG", "off", 1);
        logging::init_stderr_only_for_testing();
        int n = 0;
        for (std::size_t at = 0; (at = out.find("WARN larkspur_lib::core::sync::queue ", at)) != std::string::npos;
             ++at) {
            const auto eol = out.find('\n', at);
            const auto line = out.substr(at, eol - at);
            if (line.find("op_id=[redacted] err=[redacted]") != std::string::npos) ++n;
        }
        return n;
    }
};

// The lines only in `before` ("-line") and only in `after` ("+line"),
// removals first, each group sorted, separated by spaces.
inline std::string diff(const std::string& before, const std::string& after) {
    auto split = [](const std::string& text) {
        std::set<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.insert(text.substr(start, nl - start));
        return out;
    };
    const auto b = split(before);
    const auto a = split(after);
    std::string out;
    auto add = [&](char sign, const std::string& line) {
        if (!out.empty()) out += ' ';
        out += sign;
        out += line;
    };
    for (const auto& l : b)
        if (!a.contains(l)) add('-', l);
    for (const auto& l : a)
        if (!b.contains(l)) add('+', l);
    return out;
}

inline Op mark_read(std::vector<std::string> threads) { return Op{ModifyThread{std::move(threads), {}, {"UNREAD"}}}; }

inline Op modify(std::vector<std::string> threads, std::vector<std::string> add, std::vector<std::string> remove) {
    return Op{ModifyThread{std::move(threads), std::move(add), std::move(remove)}};
}

}  // namespace core::sync::queue::testing
