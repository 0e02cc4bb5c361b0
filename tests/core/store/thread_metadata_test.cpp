// Thread metadata from Gmail replies: the derived thread row, labels and
// message rows, and the recomputation after deletions and label changes.
#include <gtest/gtest.h>

#include "core/records/types.h"
#include "core/store/thread_metadata.h"
#include "core/store/thread_metadata_internal.h"
#include "core/store/threads.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::threads {
namespace {

using core::store::testing::must;
using core::store::testing::StoreDb;
namespace gt = core::records::types;

// Serves both as the account id and as the address by which the account's own messages are
// recognised among the participants.
constexpr std::string_view kOwner = "me@example.com";
// Gmail gives a thread the id of its first message, so kMeeting and kSale also name a message in
// the tests below.
constexpr const char* kMeeting = "18c2a0f1e4b7d901";
constexpr const char* kSale = "18c3b1000000aaaa";
constexpr const char* kTrashed = "18c4c2000000cccc";

// Parses a recorded reply through the same from_json path that real replies would take. A parse
// error is reported as a test failure and gives an empty thread, so later checks fail too instead
// of crashing.
gt::Thread fixture(const std::string& name) {
    auto text = test::read_file(std::string(QUILLORY_TEST_DATA) + "/gmail/threads/" + name + ".json");
    auto t = gt::Thread::from_json(std::string_view(text));
    if (!t) {
        ADD_FAILURE() << name << ": " << t.error().text();
        return {};
    }
    return *t;
}

// Gives each upsert its own immediate transaction, since the function under test expects the
// caller to supply one. If it fails, the helper returns before the commit and nothing is stored.
void upsert(StoreDb& db, const gt::Thread& thread) {
    auto tx = must(Transaction::immediate(db.conn()));
    auto r = upsert_thread_from_metadata_in_transaction(tx, kOwner, thread);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(tx.commit());
}

// A database error aborts through must(), whereas a missing thread is recorded as a failure and
// answered with an empty summary.
ThreadSummary summary(StoreDb& db, std::string_view id) {
    auto s = must(get_thread_summary(db.conn(), kOwner, id));
    if (!s) {
        ADD_FAILURE() << "no thread " << id;
        return {};
    }
    return *s;
}

// Sorted by label so results can be compared with a literal list. It reads the label rows alone,
// so it also works for a message id that has no message row.
std::vector<std::string> message_labels(StoreDb& db, std::string_view message) {
    auto st = must(db.conn().prepare(
        "SELECT label_id FROM message_labels WHERE account_id = ?1 AND message_id = ?2 ORDER BY label_id"));
    EXPECT_TRUE(st.bind_all(kOwner, message));
    std::vector<std::string> out;
    while (must(st.step())) out.push_back(st.text_or(0));
    return out;
}

// A part counts as an attachment when it has a file name or its body refers to data held
// elsewhere, and a part counts when any part below it does.
TEST(PartHasAttachment, Table) {
    gt::Part plain;
    gt::Part named;
    named.filename = "a.pdf";
    gt::Part empty_name;
    empty_name.filename = "";
    gt::Part by_reference;
    // Has no file name; the reference to separately stored data is enough.
    by_reference.body = gt::Body{"ANG1", 10, std::nullopt};
    gt::Part inline_data;
    // The data sits in the body itself, as with ordinary text, so this is no attachment.
    inline_data.body = gt::Body{std::nullopt, 10, "aGk"};
    gt::Part deep;
    deep.parts.push_back(plain);
    deep.parts.push_back(gt::Part{});
    // The named part lies two levels down, behind a plain sibling, so a check of direct children
    // alone would miss it.
    deep.parts.back().parts.push_back(named);

    EXPECT_FALSE(part_has_attachment(plain));
    EXPECT_TRUE(part_has_attachment(named));
    EXPECT_FALSE(part_has_attachment(empty_name));
    EXPECT_TRUE(part_has_attachment(by_reference));
    EXPECT_FALSE(part_has_attachment(inline_data));
    EXPECT_TRUE(part_has_attachment(deep));
}

// The thread row is put together from several messages: the subject from the oldest, the snippet
// and time from the newest, and the flags and labels from all of them.
TEST(ThreadMetadata, UpsertDerivesTheThreadRow) {
    StoreDb db;
    upsert(db, fixture("meeting_reply"));
    auto s = summary(db, kMeeting);
    EXPECT_EQ(s.subject, "来週の打ち合わせについて");  // the oldest message's
    EXPECT_EQ(s.snippet, std::optional<std::string>("議事録を添付します。ご確認ください。"));  // the newest's
    // Milliseconds since the epoch, 200 seconds after the oldest message at 1700000000000.
    EXPECT_EQ(s.last_message_at, 1700000200000);
    EXPECT_EQ(s.message_count, 3);
    EXPECT_TRUE(s.is_unread);
    EXPECT_FALSE(s.is_starred);
    EXPECT_TRUE(s.has_attachment);
    // The sender written in lower case later is the same participant; the
    // account's own address (any case) is "自分".
    EXPECT_EQ(s.participants,
              (std::vector<Participant>{{"山田 太郎", "Taro.Yamada@example.co.jp"}, {"自分", "ME@Example.com"}}));
    // The union over the messages, sorted and without repeats. The third message carries no SENT
    // label, for example, so another one supplies it.
    EXPECT_EQ(s.labels, (std::vector<std::string>{"CATEGORY_PERSONAL", "IMPORTANT", "INBOX", "SENT", "UNREAD"}));
    // Participants are senders only: the two Cc recipients of the third message are absent. Each
    // keeps the spelling of its first appearance, and the list is in order of first appearance.
    EXPECT_EQ(db.text("SELECT participants FROM threads"),
              R"([{"name":"山田 太郎","email":"Taro.Yamada@example.co.jp"},{"name":"自分","email":"ME@Example.com"}])");
}

TEST(ThreadMetadata, UpsertWritesMessageRows) {
    StoreDb db;
    upsert(db, fixture("meeting_reply"));
    struct Row {
        std::string id, thread_id;
        std::optional<std::int64_t> history_id;
        std::int64_t internal_date;
        std::optional<std::string> from_name, from_email, to_json, cc_json, subject, snippet, message_id, refs,
            in_reply_to;
        std::optional<std::int64_t> size;
        std::int64_t fetched_full;
        // The defaulted comparison lets a whole row be checked in one expectation, so a wrong
        // value in any column fails it.
        bool operator==(const Row&) const = default;
    };
    // The loop below reads these columns by index, 0 to 14, into Row's members in the same order;
    // a change to one list needs the same change in the other.
    auto st = must(db.conn().prepare(
        "SELECT id, thread_id, history_id, internal_date, from_name, from_email, to_json, cc_json, subject,"
        " snippet, message_id_header, references_header, in_reply_to, size_estimate, fetched_full"
        " FROM messages WHERE account_id = ?1 ORDER BY internal_date"));
    ASSERT_TRUE(st.bind(1, kOwner));
    std::vector<Row> rows;
    while (must(st.step()))
        rows.push_back(Row{st.text_or(0), st.text_or(1), st.opt_int(2), st.int_or(3, -1), st.opt_text(4),
                           st.opt_text(5), st.opt_text(6), st.opt_text(7), st.opt_text(8), st.opt_text(9),
                           st.opt_text(10), st.opt_text(11), st.opt_text(12), st.opt_int(13), st.int_or(14, -1)});
    ASSERT_EQ(rows.size(), 3u);
    // A recipient without a display name is stored with the address as its name, whereas a missing
    // sender name stays null, as in rows[2]. The closing 0 is fetched_full: metadata brings no
    // body.
    EXPECT_EQ(rows[0], (Row{kMeeting, kMeeting, 9876001, 1700000000000, "山田 太郎", "Taro.Yamada@example.co.jp",
                            R"([{"name":"me@example.com","email":"me@example.com"}])", std::nullopt,
                            "来週の打ち合わせについて", "山田です。来週の打ち合わせの日程について",
                            "<CAF=abc123@mail.example.co.jp>", std::nullopt, std::nullopt, 5120, 0}));
    EXPECT_EQ(rows[1].id, "18c2a0f5bb000002");
    // A leading plus sign is accepted when the number is read from Gmail's text.
    EXPECT_EQ(rows[1].history_id, 9876200);  // "+9876200"
    EXPECT_EQ(rows[1].from_name, "Me Myself");
    EXPECT_EQ(rows[1].in_reply_to, "<CAF=abc123@mail.example.co.jp>");
    // Lower-case "from" and upper-case "CC" match; the quoted comma stays in the name.
    EXPECT_EQ(rows[2].from_name, std::nullopt);
    EXPECT_EQ(rows[2].from_email, "taro.yamada@example.co.jp");
    EXPECT_EQ(rows[2].cc_json,
              R"([{"name":"Doe, John","email":"john@example.com"},{"name":"佐藤 花子","email":"hanako@example.jp"}])");
    // The References header is stored whole, as one string with its ids separated by blanks.
    EXPECT_EQ(rows[2].refs, "<CAF=abc123@mail.example.co.jp> <CAM=reply1@mail.example.com>");
    EXPECT_EQ(message_labels(db, "18c2a0f9aa000003"),
              (std::vector<std::string>{"CATEGORY_PERSONAL", "IMPORTANT", "INBOX", "UNREAD"}));
}

TEST(ThreadMetadata, OldestWithoutSubjectGivesEmptySubject) {
    StoreDb db;
    upsert(db, fixture("sale_no_subject"));
    auto s = summary(db, kSale);
    EXPECT_EQ(s.subject, "");
    // With no snippet on the newest message, the thread's own snippet is used.
    EXPECT_EQ(s.snippet, std::optional<std::string>("スレッドの抜粋"));  // no message snippet
    EXPECT_TRUE(s.is_starred);
    EXPECT_FALSE(s.is_unread);
    EXPECT_FALSE(s.has_attachment);
    EXPECT_EQ(s.participants, (std::vector<Participant>{{"ショップ", "news@shop.example"}}));
    // A value that cannot be read as a number is stored as null instead of failing the upsert. The
    // query gives 1 only if the row exists, because scalar() returns -1 when there is none.
    EXPECT_EQ(db.scalar("SELECT history_id IS NULL FROM messages WHERE id = '18c3b1000000aaaa'"), 1);  // not a number
    EXPECT_EQ(db.scalar("SELECT to_json IS NULL FROM messages WHERE id = '18c3b1000000bbbb'"), 1);  // no To
}

TEST(ThreadMetadata, UndatedMessagesSortFirstAndEqualDatesKeepGmailOrder) {
    gt::Thread t;
    t.id = "t-undated";
    // Each message uses its id as its snippet, so the thread's snippet shows which message was
    // taken as the newest.
    auto msg = [](std::string id, std::optional<std::string> date, std::string from, std::string subject) {
        gt::Message m;
        m.id = std::move(id);
        m.internal_date = std::move(date);
        m.snippet = m.id;
        m.payload = gt::Part{};
        m.payload->headers = {{"From", std::move(from)}, {"Subject", std::move(subject)}};
        return m;
    };
    // Dates are read as plain integers. "1e3" does not qualify and counts as 0, like the missing
    // date. The stable order is therefore undated and bad-date at 0, first-eq and second-eq at
    // 100, then late at 500, which supplies the snippet and the time.
    t.messages = {msg("late", "500", "c@x", "late"), msg("first-eq", "100", "a@x", "a"),
                  msg("second-eq", "100", "b@x", "b"), msg("undated", std::nullopt, "u@x", "undated"),
                  msg("bad-date", "1e3", "v@x", "bad")};
    StoreDb db;
    upsert(db, t);
    auto s = summary(db, "t-undated");
    EXPECT_EQ(s.subject, "undated");
    EXPECT_EQ(s.snippet, std::optional<std::string>("late"));
    EXPECT_EQ(s.last_message_at, 500);
    std::vector<std::string> order;
    for (const auto& p : s.participants) order.push_back(p.email);
    // Senders follow the sorted messages, so this list shows the whole order, including the two
    // ties kept as Gmail sent them.
    EXPECT_EQ(order, (std::vector<std::string>{"u@x", "v@x", "a@x", "b@x", "c@x"}));
    // An unknown date is stored as 0, not null.
    EXPECT_EQ(db.scalar("SELECT internal_date FROM messages WHERE id = 'undated'"), 0);

    // A thread without messages still gets a row, with zero counts and no snippet.
    gt::Thread empty;
    empty.id = "t-empty";
    upsert(db, empty);
    auto e = summary(db, "t-empty");
    EXPECT_EQ((std::tuple(e.subject, e.last_message_at, e.message_count, e.snippet, e.participants.size())),
              (std::tuple(std::string(), std::int64_t{0}, std::int64_t{0}, std::optional<std::string>(), 0u)));
}

TEST(ThreadMetadata, ReupsertKeepsBodiesAndReplacesLabels) {
    StoreDb db;
    upsert(db, fixture("meeting_reply"));
    // Imitates a completed body fetch. The metadata reply carries none of these columns, so a
    // later upsert that wrote them anyway would throw away the downloaded text.
    db.exec(
        "UPDATE messages SET body_text = '本文', body_html = '<p>本文</p>', fetched_full = 1,"
        " bcc_json = '[]', reply_to_json = '[]' WHERE id = '18c2a0f1e4b7d901'");
    // A message stored earlier but missing from the record stays.
    db.exec("INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES"
            " ('me@example.com', 'older-local', '18c2a0f1e4b7d901', 1)");

    auto thread = fixture("meeting_reply");
    // Only the first message changes its labels; the other two messages keep the ones from the
    // fixture.
    thread.messages[0].label_ids = {"INBOX", "STARRED"};
    thread.messages[0].snippet = "更新された抜粋";
    upsert(db, thread);

    // In SQL, joining a null with || makes the whole result null, so losing any of the five
    // columns turns the text into "<null>". The expected end reads as fetched_full 1 followed by
    // the two empty JSON lists.
    EXPECT_EQ(db.text("SELECT body_text || '|' || body_html || '|' || fetched_full || bcc_json || reply_to_json"
                      " FROM messages WHERE id = '18c2a0f1e4b7d901'"),
              "本文|<p>本文</p>|1[][]");
    EXPECT_EQ(db.text("SELECT snippet FROM messages WHERE id = '18c2a0f1e4b7d901'"), "更新された抜粋");
    // The message's labels are replaced, not merged: whatever the new record leaves out is gone.
    EXPECT_EQ(message_labels(db, kMeeting), (std::vector<std::string>{"INBOX", "STARRED"}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM messages WHERE id = 'older-local'"), 1);
    auto s = summary(db, kMeeting);
    EXPECT_TRUE(s.is_starred);
    // Only STARRED is new at thread level. UNREAD and the others remain because the third message
    // still carries them.
    EXPECT_EQ(s.labels, (std::vector<std::string>{"CATEGORY_PERSONAL", "IMPORTANT", "INBOX", "SENT", "STARRED",
                                                  "UNREAD"}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), 1);
}

TEST(ThreadMetadata, ListedAfterUpsert) {
    StoreDb db;
    for (auto name : {"meeting_reply", "sale_no_subject", "trashed_only"}) upsert(db, fixture(name));
    // The limit of 50 is well above the three stored threads, so one page without a cursor holds
    // the complete list.
    auto ids = [&](std::string_view label) {
        std::vector<std::string> out;
        for (const auto& s : must(list_threads(db.conn(), kOwner, label, std::nullopt, 50))) out.push_back(s.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids("ALL"), (V{kSale, kMeeting}));  // the trashed thread is left out
    EXPECT_EQ(ids("INBOX"), (V{kSale, kMeeting}));
    EXPECT_EQ(ids("CATEGORY_PROMOTIONS"), (V{kSale}));
    EXPECT_EQ(ids("TRASH"), (V{kTrashed}));
    EXPECT_EQ(ids("Label_12"), (V{kSale}));
}

// apply_message_labels and delete_message change only the rows of one message and return the id of
// its thread. The thread row is out of date until recompute_thread runs for that id, so the two
// steps belong together.
TEST(ThreadMetadata, RecomputeAfterLabelChangesAndDeletions) {
    StoreDb db;
    upsert(db, fixture("meeting_reply"));
    const std::vector<std::string> none;
    // The first list passed to apply_message_labels is added, the second removed.
    const std::vector<std::string> unread = {"UNREAD"}, star = {"STARRED"};

    // Reading the unread message clears the thread's unread flag and label.
    EXPECT_EQ(must(apply_message_labels(db.conn(), kOwner, "18c2a0f9aa000003", star, unread)),
              std::optional<std::string>(kMeeting));
    // True means that the thread still has messages.
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    auto s = summary(db, kMeeting);
    EXPECT_FALSE(s.is_unread);
    EXPECT_TRUE(s.is_starred);
    EXPECT_EQ(s.labels, (std::vector<std::string>{"CATEGORY_PERSONAL", "IMPORTANT", "INBOX", "SENT", "STARRED"}));
    EXPECT_EQ(s.subject, "来週の打ち合わせについて");  // untouched

    // Label rows are written even for a message that is not stored.
    EXPECT_EQ(must(apply_message_labels(db.conn(), kOwner, "ghost", star, none)), std::nullopt);
    EXPECT_EQ(message_labels(db, "ghost"), std::vector<std::string>{"STARRED"});

    // Deleting a message takes its label rows along. It was the only starred one, so the
    // recomputed thread loses its star and its time falls back to the second message.
    EXPECT_EQ(must(delete_message(db.conn(), kOwner, "18c2a0f9aa000003")), std::optional<std::string>(kMeeting));
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    s = summary(db, kMeeting);
    EXPECT_EQ(s.message_count, 2);
    EXPECT_EQ(s.last_message_at, 1700000100000);
    EXPECT_FALSE(s.is_starred);
    EXPECT_EQ(message_labels(db, "18c2a0f9aa000003"), std::vector<std::string>{});

    // Deleting an unknown message is no error; the empty result tells the caller that no thread
    // needs recomputing.
    EXPECT_EQ(must(delete_message(db.conn(), kOwner, "missing")), std::nullopt);
    EXPECT_TRUE(must(delete_message(db.conn(), kOwner, kMeeting)));
    EXPECT_TRUE(must(delete_message(db.conn(), kOwner, "18c2a0f5bb000002")));
    // No messages remain, so the recomputation removes the thread row together with its labels and
    // returns false.
    EXPECT_FALSE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    EXPECT_EQ(must(get_thread_summary(db.conn(), kOwner, kMeeting)), std::nullopt);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM thread_labels"), 0);
}

// Attachment rows come only with the bodies. Until every message is fetched in full, finding none
// proves nothing, and the flag derived from the metadata has to be kept.
TEST(ThreadMetadata, RecomputeKeepsThePaperclipUntilBodiesAreFetched) {
    StoreDb db;
    upsert(db, fixture("meeting_reply"));  // metadata only: no attachment rows yet
    ASSERT_TRUE(summary(db, kMeeting).has_attachment);
    // Without the rule for unfetched bodies, this call would clear the flag, since no attachment
    // row exists.
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    EXPECT_TRUE(summary(db, kMeeting).has_attachment);

    // Every body fetched and no attachment row: the flag goes.
    db.exec("UPDATE messages SET fetched_full = 1, body_text = 'x'");
    // Now the absence of rows is conclusive, so the flag is cleared.
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    EXPECT_FALSE(summary(db, kMeeting).has_attachment);

    // An inline image alone is no attachment the reader lists: no paperclip.
    db.exec("INSERT INTO attachments (account_id, message_id, attachment_id, filename, content_id, is_inline) VALUES"
            " ('me@example.com', '18c2a0f9aa000003', 'ANGjdJ8img', 'logo.png', 'logo@x', 1)");
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    EXPECT_FALSE(summary(db, kMeeting).has_attachment);

    // A stored attachment row sets it whatever the fetch state.
    db.exec("INSERT INTO attachments (account_id, message_id, attachment_id, filename) VALUES"
            " ('me@example.com', '18c2a0f9aa000003', 'ANGjdJ8xyz', '議事録.pdf')");
    // The inline image is still stored; the second row, which is not inline, is what sets the
    // flag.
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kMeeting)));
    EXPECT_TRUE(summary(db, kMeeting).has_attachment);

    // A metadata-only thread whose flag was clear stays clear.
    upsert(db, fixture("sale_no_subject"));
    // Keeping the flag works both ways: unfetched bodies do not turn it on either.
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, kSale)));
    EXPECT_FALSE(summary(db, kSale).has_attachment);
}

// Recomputing only updates a thread row that already exists. The result is still true, since a
// message remains: it reports on messages, not on whether a row was written.
TEST(ThreadMetadata, RecomputeDoesNotCreateAMissingThreadRow) {
    StoreDb db;
    db.exec("INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES ('me@example.com', 'm', 'tx', 9)");
    EXPECT_TRUE(must(recompute_thread(db.conn(), kOwner, "tx")));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM threads"), 0);
}

// Header values as Gmail's metadata carries them: encoded words are decoded
// before the thread row, its participants and the message row are written.
struct EncodedCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* label;
    const char* subject;  // the Subject header as Gmail gives it
    const char* from;     // the From header
    const char* want_subject;
    // Expected for the sender and the recipient alike, because the test uses the same header text
    // for both.
    const char* want_name;
};

// Carries no state of its own; each case opens a new StoreDb inside the test body.
class EncodedHeaders : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedHeaders, AreDecodedOnTheMetadataPath) {
    const EncodedCase& c = GetParam();
    gt::Message m;
    m.id = "m1";
    m.thread_id = "t1";
    m.internal_date = "1700000000000";
    m.label_ids = {"INBOX"};
    m.payload = gt::Part{};
    // Using c.from for To as well checks that sender and recipient fields go through the same
    // decoding.
    m.payload->headers = {{"Subject", c.subject}, {"From", c.from}, {"To", c.from}};
    gt::Thread t;
    t.id = "t1";
    t.messages = {m};

    StoreDb db;
    upsert(db, t);
    auto s = summary(db, "t1");
    EXPECT_EQ(s.subject, c.want_subject);
    ASSERT_EQ(s.participants.size(), 1u);
    EXPECT_EQ(s.participants[0].name, c.want_name);
    // The message row is checked apart from the summary, which comes from the thread row: decoding
    // in one place only would leave the other with raw encoded text.
    EXPECT_EQ(db.text("SELECT subject FROM messages"), c.want_subject);
    EXPECT_EQ(db.text("SELECT from_name FROM messages"), c.want_name);
    // Read back through the parser, so the check is on the decoded name and not on the exact JSON
    // text.
    auto to = participants_from_json(db.text("SELECT to_json FROM messages"));
    ASSERT_TRUE(to && to->size() == 1);
    EXPECT_EQ((*to)[0].name, c.want_name);
}

// Each character set is tried in both the B and the Q form, where an underscore in Q stands for a
// blank. Encoded words are decoded inside a quoted name and after plain text such as "Re: ". An
// unknown encoding letter, a word without its closing "?=" or a lone "=?" leaves the text exactly
// as it came.
INSTANTIATE_TEST_SUITE_P(
    ThreadMetadata, EncodedHeaders,
    ::testing::Values(
        EncodedCase{"utf8_b", "=?UTF-8?B?5Yas44Gu44OL44Ol44O844K544Os44K/44O8IDEy5pyI5Y+3?=",
                    "=?UTF-8?B?6Yi05pyo?= <suzuki@example.jp>", "冬のニュースレター 12月号", "鈴木"},
        EncodedCase{"utf8_q", "=?utf-8?Q?Caf=C3=A9_au_lait?=", "\"=?UTF-8?Q?Caf=C3=A9_au_lait?=\" <cafe@example.com>",
                    "Café au lait", "Café au lait"},
        EncodedCase{"iso2022jp_b", "=?ISO-2022-JP?B?GyRCMnE1RCRONUQ7dk8/GyhC?=",
                    "=?ISO-2022-JP?B?GyRCOzNFRBsoQiAbJEJCQE86GyhC?= <taro@example.jp>", "会議の議事録", "山田 太郎"},
        EncodedCase{"iso2022jp_q", "Re: =?ISO-2022-JP?Q?=1B=24B2q5D=1B=28B?=",
                    "=?iso-2022-jp?q?=1B=24B2q5D=1B=28B?= <kaigi@example.jp>", "Re: 会議", "会議"},
        EncodedCase{"shift_jis_b", "=?Shift_JIS?B?jKmQz4+RgsyRl5V0?=",
                    "=?Shift_JIS?B?jKmQz4+RgsyRl5V0?= <mitsumori@example.jp>", "見積書の送付", "見積書の送付"},
        EncodedCase{"shift_jis_q", "=?Shift_JIS?Q?=8D=B2=93=A1_=89=D4=8Eq?=",
                    "=?Shift_JIS?Q?=8D=B2=93=A1_=89=D4=8Eq?= <hanako@example.jp>", "佐藤 花子", "佐藤 花子"},
        // A character split over two adjacent words; the blank between them goes.
        EncodedCase{"adjacent", "=?UTF-8?B?5Yas4w==?= =?UTF-8?B?ga7kvr/jgoo=?=",
                    "=?UTF-8?B?5Yas4w==?=  =?UTF-8?B?ga7kvr/jgoo=?= <fuyu@example.jp>", "冬の便り", "冬の便り"},
        EncodedCase{"malformed", "=?UTF-8?X?abc?= and =?UTF-8?B?5Yas", "=?UTF-8?X?abc?= <x@example.com>",
                    "=?UTF-8?X?abc?= and =?UTF-8?B?5Yas", "=?UTF-8?X?abc?="},
        EncodedCase{"plain_with_marker", "Is 1+1 =? 2", "Plain =? Name <plain@example.com>", "Is 1+1 =? 2",
                    "Plain =? Name"},
        EncodedCase{"plain", "来週の打ち合わせ", "山田 太郎 <taro@example.jp>", "来週の打ち合わせ", "山田 太郎"}),
    [](const ::testing::TestParamInfo<EncodedCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace core::store::threads
