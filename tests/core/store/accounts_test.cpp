// Accounts table: listing with inbox unread counts, the active-account
// rules, history ids, and removal of everything one account stores.
#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "core/store/accounts.h"
#include "store_db.h"

namespace core::store::accounts {
namespace {

using core::store::testing::must;
using core::store::testing::StoreDb;

// The pairs keep the order list_accounts returned, so comparing them with a literal checks the
// sort order as well as which account holds the flag.
std::vector<std::pair<std::string, bool>> active_flags(Connection& conn) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& a : must(list_accounts(conn))) out.emplace_back(a.email, a.is_active);
    return out;
}

// Takes the whole key-value table as one value. Two snapshots can then be compared with ==, which
// shows a lost, added or changed key without the test having to name it.
std::map<std::string, std::string> kv_all(Connection& conn) {
    std::map<std::string, std::string> out;
    auto st = must(conn.prepare("SELECT key, value FROM kv"));
    while (must(st.step())) out[st.text_or(0)] = st.text_or(1);
    return out;
}

// The history id and sync time are set between the two upserts of "b": an upsert that replaced the
// row instead of leaving it alone would lose them, or hand the flag to "a".
TEST(Accounts, FirstUpsertBecomesActiveAndRepeatsChangeNothing) {
    StoreDb db;
    ASSERT_TRUE(upsert_account(db.conn(), "b@example.com"));
    ASSERT_TRUE(upsert_account(db.conn(), "a@example.com"));
    ASSERT_TRUE(set_history_id(db.conn(), "b@example.com", 4242, 1'700'000'000'000));
    ASSERT_TRUE(upsert_account(db.conn(), "b@example.com"));

    using V = std::vector<std::pair<std::string, bool>>;
    // "b" was inserted first and holds the flag, yet "a" is listed first: the list goes by
    // address, not by insertion.
    EXPECT_EQ(active_flags(db.conn()), (V{{"a@example.com", false}, {"b@example.com", true}}));
    EXPECT_EQ(must(history_id(db.conn(), "b@example.com")), 4242);
    EXPECT_EQ(db.scalar("SELECT last_sync_at FROM accounts WHERE id = 'b@example.com'"), 1'700'000'000'000);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts"), 2);
}

TEST(Accounts, ListReportsInboxUnreadOrZero) {
    StoreDb db;
    for (auto a : {"a@example.com", "b@example.com", "c@example.com"}) ASSERT_TRUE(upsert_account(db.conn(), a));
    // One account for each way to get a count: an INBOX row with 7, an INBOX row holding NULL, and
    // no INBOX row. The 99 on Label_1 and the 3 on STARRED are bait; a query that added up labels
    // or did not filter on INBOX would return them.
    db.exec(
        "INSERT INTO labels (account_id, id, name, type, messages_unread) VALUES"
        " ('a@example.com', 'INBOX', 'INBOX', 'system', 7),"
        " ('a@example.com', 'Label_1', 'Work', 'user', 99),"
        " ('b@example.com', 'INBOX', 'INBOX', 'system', NULL),"
        " ('c@example.com', 'STARRED', 'STARRED', 'system', 3)");
    auto list = must(list_accounts(db.conn()));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Account{"a@example.com", std::nullopt, true, 7}));
    EXPECT_EQ(list[1].unread, 0);  // NULL count
    EXPECT_EQ(list[2].unread, 0);  // no INBOX row

    // ordered_json keeps fields in the order they were added, so this exact text fixes the field
    // order too, and shows that a missing display name is written as null, not left out.
    nlohmann::ordered_json j = list[0];
    EXPECT_EQ(core::json::dump(j), R"({"email":"a@example.com","display_name":null,"is_active":true,"unread":7})");
}

TEST(Accounts, SetActiveAndRequire) {
    StoreDb db;
    ASSERT_TRUE(upsert_account(db.conn(), "a@example.com"));
    ASSERT_TRUE(upsert_account(db.conn(), "b@example.com"));
    ASSERT_TRUE(set_active_account(db.conn(), "b@example.com"));
    using V = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(active_flags(db.conn()), (V{{"a@example.com", false}, {"b@example.com", true}}));

    // An unknown address is no error here, but the old flag is still cleared, so no account is
    // active afterwards. The check for existence is require_account's.
    ASSERT_TRUE(set_active_account(db.conn(), "nobody@example.com"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts WHERE is_active = 1"), 0);

    // Passes although no account is active at this point: the call asks for a row, not for the
    // flag.
    EXPECT_TRUE(require_account(db.conn(), "a@example.com"));
    auto missing = require_account(db.conn(), "nobody@example.com");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::Invariant);
    EXPECT_EQ(missing.error().text(), "invariant: アカウントがありません");
}

// A missing row and a row without a history id both read as nullopt, so a caller cannot tell them
// apart from this result.
TEST(Accounts, HistoryIdAbsentOrNull) {
    StoreDb db;
    EXPECT_EQ(must(history_id(db.conn(), "a@example.com")), std::nullopt);
    ASSERT_TRUE(upsert_account(db.conn(), "a@example.com"));
    EXPECT_EQ(must(history_id(db.conn(), "a@example.com")), std::nullopt);
    EXPECT_TRUE(set_history_id(db.conn(), "nobody@example.com", 1, 2));  // no row: not an error
}

// Fills every per-account table and the key-value table for one account.
void seed_account(StoreDb& db, const std::string& a) {
    // A failed ASSERT leaves only this helper, which must return void for gtest to allow it; the
    // calling test runs on.
    ASSERT_TRUE(upsert_account(db.conn(), a));
    // The address is pasted into the SQL as a quoted literal, so it must not contain a single
    // quote.
    const std::string q = "'" + a + "'";
    // Rows refer only to rows inserted before them: thread_labels names t1 and INBOX,
    // message_labels names m1. Keep that order when adding a table.
    db.exec("INSERT INTO labels (account_id, id, name, type) VALUES (" + q + ", 'INBOX', 'INBOX', 'system')");
    db.exec("INSERT INTO threads (account_id, id, subject, last_message_at, participants) VALUES (" + q +
            ", 't1', 's', 1, '[]')");
    db.exec("INSERT INTO thread_labels VALUES (" + q + ", 't1', 'INBOX')");
    db.exec("INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES (" + q + ", 'm1', 't1', 1)");
    db.exec("INSERT INTO message_labels VALUES (" + q + ", 'm1', 'INBOX')");
    db.exec("INSERT INTO attachments (account_id, message_id, attachment_id) VALUES (" + q + ", 'm1', 'att')");
    db.exec("INSERT INTO op_queue (account_id, kind, payload, created_at) VALUES (" + q + ", 'trash_thread', '{}', 1)");
    db.exec("INSERT INTO drafts (account_id, local_id, mode, updated_at) VALUES (" + q + ", 'd1', 'new', 1)");
    db.exec("INSERT INTO sync_retry_threads (account_id, scope, thread_id, first_staged_at, last_attempt_at) VALUES (" +
            q + ", 'metadata', 't1', 1, 1)");
    // The first value carries the address and so differs per account, while t1, m1 and d1 repeat.
    // A delete that matched on those ids without the account would take other accounts' rows.
    db.exec("INSERT INTO staged_attachments VALUES ('h-" + a + "', " + q + ", 'd1', 'f.txt', 'text/plain', 3)");
    db.exec("INSERT INTO draft_creates VALUES (" + q + ", 'd1', 1)");
    // Label_9 has a cursor but no row in labels, so removal cannot find all cursors by walking
    // that table. The sender is in mixed case here and in lower case where the removal test looks
    // the key up; both must give the same key.
    for (const auto& key : {keys::cursor(a, "INBOX"), keys::cursor(a, "Label_9"), keys::warmup_backoff(a),
                            keys::warmup_after_label(a), keys::images_allow(a, "News@Shop.example"),
                            keys::draft_discard(a, "d1")})
        ASSERT_TRUE(set_kv(db.conn(), key, "v"));
}

// seed_account puts exactly one row per account in each of these tables, which is why the tests
// compare with 1. A new per-account table needs both an insert there and its name here.
const char* const kPerAccountTables[] = {"labels",       "threads",   "thread_labels",      "messages",
                                         "message_labels", "attachments", "op_queue",          "drafts",
                                         "sync_retry_threads", "staged_attachments", "draft_creates"};

// A table name cannot be a bound parameter in SQL, so the query is put together as text; the
// account must be free of single quotes.
std::int64_t rows_of(StoreDb& db, std::string_view table, std::string_view account) {
    return db.scalar("SELECT COUNT(*) FROM " + std::string(table) + " WHERE account_id = '" + std::string(account) +
                     "'");
}

TEST(Accounts, RemovalDeletesOneAccountAndWritesMarkers) {
    StoreDb db;
    // "a@example.com.au" begins with the removed address: its keys must stay.
    const std::string gone = "a@example.com", kept = "a@example.com.au", other = "c@example.com";
    // The account to be removed is seeded first and so is the active one; the hand-over check at
    // the end depends on that.
    seed_account(db, gone);
    seed_account(db, kept);
    seed_account(db, other);
    ASSERT_TRUE(set_kv(db.conn(), "draft:discard:not json", "r-1"));
    // Stays even though its single text is the removed address: the keys that go are those built
    // from an account and a sender.
    ASSERT_TRUE(set_kv(db.conn(), "images:allow:v2:[\"a@example.com\"]", "1"));  // one text only
    ASSERT_TRUE(set_kv(db.conn(), "notify:last", R"({"account":"a@example.com","threadId":"t1"})"));
    ASSERT_TRUE(set_kv(db.conn(), "theme", "dark"));
    // Taken after all seeding, so the expected result can be worked out as this snapshot minus the
    // account's keys plus the two markers.
    const auto before = kv_all(db.conn());

    ASSERT_TRUE(remove_account(db.conn(), gone));

    for (const char* table : kPerAccountTables) {
        EXPECT_EQ(rows_of(db, table, gone), 0) << table;
        EXPECT_EQ(rows_of(db, table, kept), 1) << table;
        EXPECT_EQ(rows_of(db, table, other), 1) << table;
    }
    auto after = kv_all(db.conn());
    // Indexing a map inserts an empty text for a missing key, so a marker that was not written
    // fails here and again in the full comparison.
    EXPECT_EQ(after["storage:reclaim-pending"], "1");
    EXPECT_EQ(after["auth:delete-pending:a@example.com"], "1");
    std::map<std::string, std::string> expected = before;
    // Demanding that erase finds one entry proves the key was there before the removal; a misspelt
    // key would otherwise test nothing.
    for (const auto& key : {keys::cursor(gone, "INBOX"), keys::cursor(gone, "Label_9"), keys::warmup_backoff(gone),
                            keys::warmup_after_label(gone), keys::images_allow(gone, "news@shop.example"),
                            keys::draft_discard(gone, "d1"), std::string("notify:last")})
        ASSERT_EQ(expected.erase(key), 1u) << key;
    expected["storage:reclaim-pending"] = "1";
    expected["auth:delete-pending:a@example.com"] = "1";
    EXPECT_EQ(after, expected);

    // The active account was removed: the smallest remaining id takes over.
    using V = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(active_flags(db.conn()), (V{{kept, true}, {other, false}}));
}

TEST(Accounts, RemovalKeepsOrClearsTheActiveAccount) {
    StoreDb db;
    for (auto a : {"a@example.com", "b@example.com", "c@example.com"}) ASSERT_TRUE(upsert_account(db.conn(), a));
    // Moves the flag off "a", which got it as the first upsert, so the next removal hits an
    // inactive account. Choosing the smallest id after every removal would wrongly pass the flag
    // to "b".
    ASSERT_TRUE(set_active_account(db.conn(), "c@example.com"));
    ASSERT_TRUE(set_kv(db.conn(), "draft:discard:not json", "r-1"));
    ASSERT_TRUE(remove_account(db.conn(), "a@example.com"));  // inactive
    using V = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(active_flags(db.conn()), (V{{"b@example.com", false}, {"c@example.com", true}}));

    // First the active account goes while "b" is left, then the last one goes. With nobody to take
    // the flag over, removal must still succeed.
    ASSERT_TRUE(remove_account(db.conn(), "c@example.com"));
    ASSERT_TRUE(remove_account(db.conn(), "b@example.com"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts"), 0);
    // A "draft:discard:" key whose suffix does not read survives everything.
    EXPECT_EQ(must(get_kv(db.conn(), "draft:discard:not json")), std::optional<std::string>("r-1"));
}

TEST(Accounts, NotifyLastOfAnotherAccountOrUnreadableStays) {
    // The last value does hold the removed address, but inside an array; only a plain text under
    // "account" counts as a match.
    const char* const values[] = {R"({"account":"b@example.com","threadId":"t"})", "", "not json",
                                  R"({"account":["a@example.com"]})"};
    for (const char* v : values) {
        StoreDb db;
        ASSERT_TRUE(upsert_account(db.conn(), "a@example.com"));
        ASSERT_TRUE(set_kv(db.conn(), "notify:last", v));
        // Begins like JSON but does not parse. Removal has to pass over such a key, neither
        // failing on it nor deleting it.
        ASSERT_TRUE(set_kv(db.conn(), "draft:discard:{broken", "x"));
        ASSERT_TRUE(remove_account(db.conn(), "a@example.com"));
        EXPECT_EQ(must(get_kv(db.conn(), "notify:last")), std::optional<std::string>(v));
        EXPECT_EQ(must(get_kv(db.conn(), "draft:discard:{broken")), std::optional<std::string>("x"));
    }
}

TEST(Accounts, RemovalWithGlobCharactersInTheAddressMatchesLiterally) {
    StoreDb db;
    const std::string odd = "a*[b]?@example.com";
    // Unescaped, the pattern "cursor:a*[b]?@example.com:*" would match these.
    const std::string decoys[] = {"azzbq@example.com", "ab?@example.com"};
    ASSERT_TRUE(upsert_account(db.conn(), odd));
    ASSERT_TRUE(set_kv(db.conn(), keys::cursor(odd, "INBOX"), "tok"));
    for (const auto& d : decoys) ASSERT_TRUE(set_kv(db.conn(), keys::cursor(d, "INBOX"), "tok"));
    ASSERT_TRUE(remove_account(db.conn(), odd));
    // Unescaped, the pattern would even miss the account's own key: after [b] takes "b", the
    // question mark takes "]", and "@" then meets "?".
    EXPECT_EQ(must(get_kv(db.conn(), keys::cursor(odd, "INBOX"))), std::nullopt);
    for (const auto& d : decoys)
        EXPECT_EQ(must(get_kv(db.conn(), keys::cursor(d, "INBOX"))), std::optional<std::string>("tok")) << d;
}

TEST(Accounts, FailedRemovalRollsBackEverything) {
    StoreDb db;
    // SQLite triggers fire per row, so the trigger below needs the seeded sync_retry_threads row;
    // with an empty table the delete would succeed.
    seed_account(db, "a@example.com");
    // A trigger makes the last table delete fail after the others ran.
    db.exec(
        "CREATE TRIGGER fail_retry BEFORE DELETE ON sync_retry_threads BEGIN SELECT RAISE(ABORT, 'boom'); END");
    auto r = remove_account(db.conn(), "a@example.com");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
    // RAISE(ABORT) undoes only its own statement and leaves the transaction open, so the removal
    // has to roll back itself before it returns.
    EXPECT_FALSE(db.conn().in_transaction());
    for (const char* table : kPerAccountTables) EXPECT_EQ(rows_of(db, table, "a@example.com"), 1) << table;
    // The markers belong to the same transaction as the deletes: an account that still exists must
    // not be left with a note that it was removed.
    EXPECT_EQ(must(get_kv(db.conn(), "storage:reclaim-pending")), std::nullopt);
    EXPECT_EQ(must(get_kv(db.conn(), "auth:delete-pending:a@example.com")), std::nullopt);
    EXPECT_EQ(must(get_kv(db.conn(), keys::cursor("a@example.com", "INBOX"))), std::optional<std::string>("v"));
}

}  // namespace
}  // namespace core::store::accounts
