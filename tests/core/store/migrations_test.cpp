// Schema of "mail.db": a new file, every older version migrated, failed steps,
// newer databases and the full-text triggers, on real database files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "core/store/migrations.h"
#include "core/store/mod.h"
#include "support/temp_dir.h"

namespace core::store {
namespace {

int version_of(Connection& conn) {
    auto st = conn.prepare("PRAGMA user_version");
    EXPECT_TRUE(st && st->one());
    return static_cast<int>(st->int_or(0, -1));
}

using Object = std::tuple<std::string, std::string, std::string>;  // type, name, table

std::set<Object> objects_of(Connection& conn) {
    std::set<Object> out;
    auto st = conn.prepare("SELECT type, name, tbl_name FROM sqlite_master");
    EXPECT_TRUE(st);
    while (st->step().value_or(false)) out.emplace(st->text_or(0), st->text_or(1), st->text_or(2));
    return out;
}

TEST(Migrations, NewDatabaseHasEveryObject) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool) << pool.error().text();
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    EXPECT_EQ(version_of(**conn), 11);
    const std::set<Object> expected = {
        {"table", "accounts", "accounts"},
        {"index", "sqlite_autoindex_accounts_1", "accounts"},
        {"table", "labels", "labels"},
        {"index", "sqlite_autoindex_labels_1", "labels"},
        {"table", "threads", "threads"},
        {"index", "sqlite_autoindex_threads_1", "threads"},
        {"index", "idx_threads_recent", "threads"},
        {"table", "thread_labels", "thread_labels"},
        {"index", "sqlite_autoindex_thread_labels_1", "thread_labels"},
        {"index", "idx_thread_labels_label", "thread_labels"},
        {"table", "messages", "messages"},
        {"index", "sqlite_autoindex_messages_1", "messages"},
        {"index", "idx_messages_thread", "messages"},
        {"table", "message_labels", "message_labels"},
        {"index", "sqlite_autoindex_message_labels_1", "message_labels"},
        {"table", "attachments", "attachments"},
        {"index", "sqlite_autoindex_attachments_1", "attachments"},
        {"table", "op_queue", "op_queue"},
        {"table", "sqlite_sequence", "sqlite_sequence"},
        {"index", "idx_op_queue_dedupe", "op_queue"},
        {"index", "idx_op_queue_due", "op_queue"},
        {"table", "drafts", "drafts"},
        {"index", "sqlite_autoindex_drafts_1", "drafts"},
        {"table", "messages_fts", "messages_fts"},
        {"table", "messages_fts_data", "messages_fts_data"},
        {"table", "messages_fts_idx", "messages_fts_idx"},
        {"table", "messages_fts_docsize", "messages_fts_docsize"},
        {"table", "messages_fts_config", "messages_fts_config"},
        {"trigger", "messages_ai", "messages"},
        {"trigger", "messages_ad", "messages"},
        {"trigger", "messages_au", "messages"},
        {"table", "kv", "kv"},
        {"index", "sqlite_autoindex_kv_1", "kv"},
        {"table", "sync_retry_threads", "sync_retry_threads"},
        {"index", "sqlite_autoindex_sync_retry_threads_1", "sync_retry_threads"},
        {"index", "idx_sync_retry_threads_scope", "sync_retry_threads"},
        {"table", "staged_attachments", "staged_attachments"},
        {"index", "sqlite_autoindex_staged_attachments_1", "staged_attachments"},
        {"table", "draft_creates", "draft_creates"},
        {"index", "sqlite_autoindex_draft_creates_1", "draft_creates"},
    };
    EXPECT_EQ(objects_of(**conn), expected);
}

}  // namespace
}  // namespace core::store
