// Decoding of Gmail JSON replies into records: realistic replies, the field
// rules, the error texts with their positions, and the nesting budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/record_reader.h"
#include "core/records/types.h"

namespace core::records::types {
namespace {

// The error text of decoding `json` as T, or "ok".
template <class T>
std::string outcome(std::string_view json) {
    // The reader's result is reduced to one string, so an accepted and a refused document can be
    // checked with the same equality. A refusal gives the full error text with its line and
    // column, which lets the tables below pin the position as well as the reason.
    auto r = T::from_json(json);
    return r ? std::string("ok") : r.error().text();
}

// For input that is expected to decode. It uses EXPECT rather than ASSERT because the fatal macros
// return without a value and cannot stand in a function that returns T. On failure the input and
// the error are printed and an empty T goes back to the caller, so T must be
// default-constructible.
template <class T>
T decoded(std::string_view json) {
    auto r = T::from_json(json);
    EXPECT_TRUE(r.has_value()) << json << "\n -> " << (r ? "" : r.error().text());
    return r ? *r : T{};
}

// Builds an expected value: all fields but the id keep their defaults. Comparing a decoded message
// with it therefore also checks that nothing else was filled in.
Message message_with_id(std::string id) {
    Message m;
    m.id = std::move(id);
    return m;
}

// The same kind of expected value for a thread, with an empty message list and no optional field
// set.
Thread thread_with_id(std::string id) {
    Thread t;
    t.id = std::move(id);
    return t;
}

// The same for a history record, where the lists of changes stay empty.
HistoryRecord record_with_id(std::string id) {
    HistoryRecord h;
    h.id = std::move(id);
    return h;
}

// Returns the first header whose name matches exactly, case included, or nullptr when there is
// none. The pointer leads into p.headers, so it lasts only while that part lives and its header
// list is unchanged.
const Header* find_header(const Part& p, std::string_view name) {
    for (const auto& h : p.headers)
        if (h.name == name) return &h;
    return nullptr;
}

// A thread read in the full format, as Gmail sends it (members this client
// does not read included).
constexpr std::string_view kThreadReply = R"({
  "id": "18c2f0a1b2c3d4e5",
  "historyId": "9876543",
  "messages": [
    {
      "id": "18c2f0a1b2c3d4e5",
      "threadId": "18c2f0a1b2c3d4e5",
      "labelIds": ["INBOX", "UNREAD", "CATEGORY_PERSONAL", "IMPORTANT"],
      "snippet": "来週の打ち合わせについてご連絡します。",
      "payload": {
        "partId": "",
        "mimeType": "multipart/mixed",
        "filename": "",
        "headers": [
          {"name": "From", "value": "山田 太郎 <taro@example.jp>"},
          {"name": "To", "value": "hanako@example.com"},
          {"name": "Subject", "value": "\u6253\u3061\u5408\u308f\u305b\u306e\u65e5\u7a0b \ud83d\udcc5"},
          {"name": "Date", "value": "Mon, 4 Dec 2023 09:15:00 +0900"}
        ],
        "body": {"size": 0},
        "parts": [
          {
            "partId": "0",
            "mimeType": "multipart/alternative",
            "filename": "",
            "headers": [{"name": "Content-Type", "value": "multipart/alternative; boundary=\"b2\""}],
            "body": {"size": 0},
            "parts": [
              {"partId": "0.0", "mimeType": "text/plain", "filename": "",
               "headers": [{"name": "Content-Type", "value": "text/plain; charset=\"UTF-8\""}],
               "body": {"size": 57, "data": "5p2l6YCx44Gu5omT44Gh5ZCI44KP44Gb44Gr44Gk44GE44Gm44CC"}},
              {"partId": "0.1", "mimeType": "text/html", "filename": "",
               "headers": [{"name": "Content-Type", "value": "text/html; charset=\"UTF-8\""}],
               "body": {"size": 120, "data": "PGRpdj7mnaXpgLE8L2Rpdj4"}}
            ]
          },
          {
            "partId": "1",
            "mimeType": "application/pdf",
            "filename": "議事録.pdf",
            "headers": [{"name": "Content-Disposition", "value": "attachment; filename=\"議事録.pdf\""}],
            "body": {"attachmentId": "ANGjdJ8abc-_xyz", "size": 48213}
          }
        ]
      },
      "sizeEstimate": 65536,
      "historyId": "9876500",
      "internalDate": "1701648900000",
      "classificationLabelValues": [{"labelId": "x", "fieldValues": [{"fieldId": "f", "selection": {"choices": []}}]}]
    },
    {
      "id": "18c2f0a1b2c3d4ff",
      "threadId": "18c2f0a1b2c3d4e5",
      "labelIds": ["SENT"],
      "snippet": "承知しました。",
      "payload": {"mimeType": "text/plain", "headers": [{"name": "Subject", "value": "Re: 打ち合わせの日程"}],
                  "body": {"size": 21, "data": "5om_55-l44GX44G-44GX44Gf44CC"}},
      "sizeEstimate": 1024,
      "internalDate": "1701652500000"
    }
  ]
}
)";

// Walks one decoded reply from the thread through its messages and down the part tree. The ASSERT
// checks guard the indexing and dereferencing that follow them, while the EXPECT checks let the
// rest of the walk go on after a mismatch.
TEST(GmailRecords, ThreadReplyDecodesWholeTree) {
    const Thread t = decoded<Thread>(kThreadReply);
    EXPECT_EQ(t.id, "18c2f0a1b2c3d4e5");
    EXPECT_EQ(t.history_id, "9876543");
    // The reply has no snippet on the thread itself, and that has to come out as none, not as an
    // empty text or as the snippet of one of its messages.
    EXPECT_EQ(t.snippet, std::nullopt);
    ASSERT_EQ(t.messages.size(), 2u);

    const Message& m = t.messages[0];
    EXPECT_EQ(m.thread_id, "18c2f0a1b2c3d4e5");
    EXPECT_EQ(m.label_ids, (std::vector<std::string>{"INBOX", "UNREAD", "CATEGORY_PERSONAL", "IMPORTANT"}));
    EXPECT_EQ(m.snippet, "来週の打ち合わせについてご連絡します。");
    EXPECT_EQ(m.size_estimate, 65536u);
    EXPECT_EQ(m.history_id, "9876500");
    // The reply sends the date as a JSON string. The record keeps that text, and
    // internal_date_ms() turns it into a number on request.
    EXPECT_EQ(m.internal_date_ms(), 1701648900000);
    EXPECT_EQ(m.raw, std::nullopt);

    ASSERT_TRUE(m.payload);
    const Part& root = *m.payload;
    // The root part sends "partId": "", so the field is present and empty. This differs from an
    // absent partId, which is none.
    EXPECT_EQ(root.part_id, "");
    EXPECT_EQ(root.mime_type, "multipart/mixed");
    ASSERT_EQ(root.headers.size(), 4u);
    EXPECT_EQ(root.headers[0].value, "山田 太郎 <taro@example.jp>");
    ASSERT_TRUE(find_header(root, "Subject"));
    EXPECT_EQ(find_header(root, "Subject")->value, "打ち合わせの日程 📅");  // \u escapes and a surrogate pair
    ASSERT_EQ(root.parts.size(), 2u);
    ASSERT_EQ(root.parts[0].parts.size(), 2u);
    const Part& plain = root.parts[0].parts[0];
    EXPECT_EQ(plain.part_id, "0.0");
    ASSERT_TRUE(plain.body);
    // The size is kept as the number sent and is not checked against the data: the 52 characters
    // of base64 text below can hold at most 39 bytes, yet 57 is accepted.
    EXPECT_EQ(plain.body->size, 57u);
    // The data stays in the encoded form in which it arrived. Decoding a record does not decode
    // the body.
    EXPECT_EQ(plain.body->data, "5p2l6YCx44Gu5omT44Gh5ZCI44KP44Gb44Gr44Gk44GE44Gm44CC");
    EXPECT_EQ(plain.body->attachment_id, std::nullopt);
    EXPECT_EQ(find_header(plain, "Content-Type")->value, "text/plain; charset=\"UTF-8\"");

    const Part& pdf = root.parts[1];
    EXPECT_EQ(pdf.filename, "議事録.pdf");
    ASSERT_TRUE(pdf.body);
    // This body carries an attachment id in place of data, the reverse of the plain text part
    // above. Both fields are optional, so each body tells which of them it has.
    EXPECT_EQ(pdf.body->attachment_id, "ANGjdJ8abc-_xyz");
    EXPECT_EQ(pdf.body->data, std::nullopt);
    EXPECT_TRUE(pdf.parts.empty());

    EXPECT_EQ(t.messages[1].label_ids, std::vector<std::string>{"SENT"});
    // The second message's payload has no partId, filename or parts, and still decodes. at(0)
    // throws on an empty list, which gtest reports as a failure of this test.
    EXPECT_EQ(t.messages[1].payload->headers.at(0).value, "Re: 打ち合わせの日程");
}

// Covers the remaining reply kinds one after another: profile, thread list, raw message, label,
// history, draft list and single draft. Where a whole record is compared, the braces list its
// fields in declaration order, so reordering the members of a record changes what these lines
// mean.
TEST(GmailRecords, TheOtherRepliesDecode) {
    const Profile p = decoded<Profile>(
        R"({"emailAddress":"hanako@example.com","messagesTotal":48213,"threadsTotal":20110,"historyId":"9876543"})");
    EXPECT_EQ(p, (Profile{"hanako@example.com", 48213, 20110, "9876543"}));
    // The members arrive in the opposite order here, which must not matter, and the two totals are
    // missing, which leaves them as none and not as 0.
    EXPECT_EQ(decoded<Profile>(R"({"historyId":"1","emailAddress":"a@b"})"),
              (Profile{"a@b", std::nullopt, std::nullopt, "1"}));

    const ThreadListPage page = decoded<ThreadListPage>(R"({
      "threads": [
        {"id": "18c1", "snippet": "請求書を添付します", "historyId": "100"},
        {"id": "18c2", "snippet": "", "historyId": "101"}
      ],
      "nextPageToken": "09876543210987654321",
      "resultSizeEstimate": 201
    })");
    ASSERT_EQ(page.threads.size(), 2u);
    EXPECT_EQ(page.threads[0], (ThreadRef{"18c1", "請求書を添付します", "100"}));
    EXPECT_EQ(page.threads[1].snippet, "");
    // The page token is opaque text. This one has a leading zero that would be lost if it passed
    // through a number, so it has to come back character for character.
    EXPECT_EQ(page.next_page_token, "09876543210987654321");
    EXPECT_EQ(page.result_size_estimate, 201u);
    // The last page of a search with no hits.
    EXPECT_EQ(decoded<ThreadListPage>(R"({"resultSizeEstimate":0})"), (ThreadListPage{{}, std::nullopt, 0}));

    // A message in the raw form: the whole mail is in one encoded text and there is no payload.
    // The text is kept as sent, with its trailing "=".
    const Message raw = decoded<Message>(
        R"({"id":"18d","threadId":"18d","labelIds":["DRAFT"],"snippet":"","sizeEstimate":321,)"
        R"("raw":"RnJvbTogYUBiLmMNClN1YmplY3Q6IGhpDQoNCmJvZHk=","historyId":"7","internalDate":"1700000000000"})");
    EXPECT_EQ(raw.raw, "RnJvbTogYUBiLmMNClN1YmplY3Q6IGhpDQoNCmJvZHk=");
    EXPECT_FALSE(raw.payload);

    // The reply holds more than the record does. The visibility settings and the totals are passed
    // over as unknown members, and of the four counts just messagesUnread, 3, shows up in the
    // compared label.
    const Label label = decoded<Label>(
        R"({"id":"Label_12","name":"仕事/請求","messageListVisibility":"show","labelListVisibility":"labelShow",)"
        R"("type":"user","messagesTotal":40,"messagesUnread":3,"threadsTotal":30,"threadsUnread":2,)"
        R"("color":{"textColor":"#ffffff","backgroundColor":"#fb4c2f"}})");
    EXPECT_EQ(label, (Label{"Label_12", "仕事/請求", "user", 3, LabelColor{"#ffffff", "#fb4c2f"}}));
    EXPECT_EQ(decoded<Label>(R"({"id":"INBOX","name":"INBOX","type":"system"})"),
              (Label{"INBOX", "INBOX", "system", std::nullopt, std::nullopt}));

    // Each change wraps its message in a "message" object, and a label change has a labelIds list
    // of its own beside it. The second record also sends labelsRemoved before labelsAdded, so the
    // lists must be filled by key and not by position.
    const HistoryPage hist = decoded<HistoryPage>(R"({
      "history": [
        {"id": "9876544",
         "messages": [{"id": "m1", "threadId": "t1"}],
         "messagesAdded": [{"message": {"id": "m1", "threadId": "t1", "labelIds": ["UNREAD", "INBOX"]}}]},
        {"id": "9876545",
         "messages": [{"id": "m2", "threadId": "t2"}],
         "labelsRemoved": [{"message": {"id": "m2", "threadId": "t2", "labelIds": ["INBOX"]}, "labelIds": ["UNREAD"]}],
         "labelsAdded": [{"message": {"id": "m2", "threadId": "t2", "labelIds": ["INBOX", "STARRED"]}, "labelIds": ["STARRED"]}]},
        {"id": "9876546", "messagesDeleted": [{"message": {"id": "m3", "threadId": "t3"}}]}
      ],
      "historyId": "9876546"
    })");
    ASSERT_EQ(hist.history.size(), 3u);
    EXPECT_EQ(hist.history_id, "9876546");
    EXPECT_EQ(hist.next_page_token, std::nullopt);
    EXPECT_EQ(hist.history[0].messages_added.at(0).message.label_ids, (std::vector<std::string>{"UNREAD", "INBOX"}));
    // The first record has no labelsAdded member, and a missing list decodes as an empty one.
    EXPECT_TRUE(hist.history[0].labels_added.empty());
    // These are the labels that the change took away, UNREAD, and not the labels the message still
    // has, which the nested message lists as INBOX.
    EXPECT_EQ(hist.history[1].labels_removed.at(0).label_ids, std::vector<std::string>{"UNREAD"});
    EXPECT_EQ(hist.history[1].labels_added.at(0).message.id, "m2");
    EXPECT_EQ(hist.history[2].messages_deleted.at(0).message.thread_id, "t3");

    const DraftListPage drafts = decoded<DraftListPage>(
        R"({"drafts":[{"id":"r-1","message":{"id":"m1","threadId":"t1"}},{"id":"r-2","message":{"id":"m2","threadId":"m2"}}],)"
        R"("nextPageToken":"abc","resultSizeEstimate":2})");
    ASSERT_EQ(drafts.drafts.size(), 2u);
    EXPECT_EQ(drafts.drafts[1].id, "r-2");
    EXPECT_EQ(drafts.drafts[1].message.thread_id, "m2");
    EXPECT_EQ(drafts.next_page_token, "abc");

    // The message inside a draft is a full Message, so it can carry raw content here and just the
    // two ids in the draft list above.
    const RemoteDraft draft = decoded<RemoteDraft>(
        R"({"id":"r-5","message":{"id":"m5","threadId":"t5","labelIds":["DRAFT"],"raw":"U3ViamVjdDog5LiL5pu444GN"}})");
    EXPECT_EQ(draft.id, "r-5");
    EXPECT_EQ(draft.message.raw, "U3ViamVjdDog5LiL5pu444GN");
}

// Pins the rule for what may be left out. An optional field is none when it is absent or null, and
// a list is empty when it is absent. A null list is an error, as the error table further down
// shows for labelIds.
TEST(GmailRecords, AbsentAndNullFields) {
    // Only the id: lists empty, everything else none.
    EXPECT_EQ(decoded<Message>(R"({"id":"m"})"), message_with_id("m"));
    EXPECT_EQ(decoded<Message>(R"({"id":"m","threadId":null,"payload":null,"sizeEstimate":null,"raw":null})"),
              message_with_id("m"));
    // An empty part has no id, type, name or body, and no headers or children.
    EXPECT_EQ(decoded<Message>(R"({"id":"m","payload":{}})").payload, Part{});
    // An empty body object is a body that is present with no fields set, and must not be folded
    // into "no body".
    EXPECT_EQ(decoded<Message>(R"({"id":"m","payload":{"body":{}}})").payload->body, Body{});

    // A colour with one of its two members is still a colour, and the other member is none.
    // Compare the next check, where the colour as a whole is null and the label has none.
    EXPECT_EQ(decoded<Label>(R"({"id":"L","name":"n","color":{"backgroundColor":"#000000"}})").color,
              (LabelColor{std::nullopt, "#000000"}));
    EXPECT_EQ(decoded<Label>(R"({"id":"L","name":"n","color":null})").color, std::nullopt);
    // Each {} stands for an unset optional: type, unread count and colour. The id and the name are
    // the two fields a label cannot do without.
    EXPECT_EQ(decoded<Label>(R"({"id":"L","name":"n"})"), (Label{"L", "n", {}, {}, {}}));

    // The three page records have no required field, so an empty object is a valid page with
    // nothing in it.
    EXPECT_EQ(decoded<HistoryPage>("{}"), HistoryPage{});
    EXPECT_EQ(decoded<DraftListPage>("{}"), DraftListPage{});
    EXPECT_EQ(decoded<ThreadListPage>("{}"), ThreadListPage{});
    EXPECT_EQ(decoded<Thread>(R"({"id":"t"})"), thread_with_id("t"));
    // The record's plain "messages" list is not read into the record: the result equals a record
    // with nothing but its id. The changes come from the messagesAdded, messagesDeleted,
    // labelsAdded and labelsRemoved lists.
    EXPECT_EQ(decoded<HistoryPage>(R"({"history":[{"id":"5","messages":[{"id":"m","threadId":"t"}]}]})"),
              (HistoryPage{{record_with_id("5")}, {}, {}}));
    EXPECT_EQ(decoded<HistoryPage>(R"({"history":[{"id":"5","labelsAdded":[{"message":{"id":"m"}}]}]})")
                  .history.at(0)
                  .labels_added.at(0),
              (HistoryLabelChange{message_with_id("m"), {}}));
}

// Checks how string content turns into bytes, both for escapes and for characters written directly
// as UTF-8.
TEST(GmailRecords, TextEscapesAndUtf8) {
    struct Case {
        // Written as raw C++ literals where it holds escapes, so that the backslashes reach the
        // JSON reader and are not consumed by the C++ compiler.
        std::string json_text;  // the JSON string literal's content
        std::string value;
    };
    const Case cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u00e9\u3042\u0000x)", std::string("éあ") + std::string(1, '\0') + "x"},
        {R"(\uD83D\uDE00)", "😀"},
        {"é あ 😀 \xf4\x8f\xbf\xbf", "é あ 😀 \xf4\x8f\xbf\xbf"},  // up to U+10FFFF
        {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?="},
        {"", ""},
    };
    for (const auto& c : cases) {
        // A header value is the carrier because it takes any text. The case's content is placed
        // between the quotes unchanged.
        const std::string json = R"({"id":"m","payload":{"headers":[{"name":"Subject","value":")" + c.json_text + R"("}]}})";
        EXPECT_EQ(decoded<Message>(json).payload->headers.at(0).value, c.value) << c.json_text;
    }
}

// Both ends of the unsigned 64-bit range are accepted exactly. The upper one,
// 18446744073709551615, would be rounded if it went through a double. The next integer up is
// refused in the error table.
TEST(GmailRecords, UnsignedIntegersAtTheirLimits) {
    EXPECT_EQ(decoded<Message>(R"({"id":"m","sizeEstimate":0})").size_estimate, 0u);
    EXPECT_EQ(decoded<Message>(R"({"id":"m","sizeEstimate":18446744073709551615})").size_estimate,
              std::numeric_limits<std::uint64_t>::max());
}

// A member the record does not know is checked for syntax and dropped, whatever its depth. This is
// what lets Gmail add members without breaking the client.
TEST(GmailRecords, UnknownMembersAreSkippedAtAnyLevel) {
    std::string deep;
    // Each round opens an object and a list, so the value ends up 2000 levels deep, far past the
    // 127 that the records themselves may open.
    for (int i = 0; i < 1000; ++i) deep += R"({"a":[)";
    // The innermost list holds one of each kind of JSON value, so the skipping code meets them
    // all.
    deep += R"("x",1,-2.5e3,true,false,null,{})";
    for (int i = 0; i < 1000; ++i) deep += "]}";
    // The deep value is placed in the message, in its payload and in a header, ahead of members
    // that are still needed. The "ID" and "Id" keys differ from "id" in case, so they count as
    // unknown and do not raise a duplicate error.
    const std::string json = R"({"x-first":)" + deep + R"(,"id":"m","payload":{"unknown":)" + deep +
                             R"(,"headers":[{"name":"A","value":"B","extra":)" + deep + R"(}]},"ID":5,"Id":null})";
    const Message m = decoded<Message>(json);
    EXPECT_EQ(m.id, "m");
    EXPECT_EQ(m.payload->headers, (std::vector<Header>{{"A", "B"}}));

    // Unknown keys may repeat; keys are compared after unescaping and case-sensitively.
    EXPECT_EQ(decoded<Message>(R"({"\u0069d":"m","extra":1,"extra":2})").id, "m");
    // With "ID" unknown, the required id is missing. The document is 10 characters long, and the
    // error points at its closing brace.
    EXPECT_EQ(outcome<Message>(R"({"ID":"m"})"), "missing field `id` at line 1 column 10");
}

// Spaces, tabs, carriage returns and line feeds may surround the document and its tokens. Anything
// else after the record is an error, even a second well-formed value.
TEST(GmailRecords, WhitespaceAroundTheDocument) {
    EXPECT_EQ(outcome<Message>(" \t\r\n{ \"id\" : \"m\" }\n"), "ok");
    EXPECT_EQ(outcome<Label>("{\"id\":\"L\",\"name\":\"n\"}\n"), "ok");
    EXPECT_EQ(outcome<Label>("{\"id\":\"L\",\"name\":\"n\"}\n{}"), "trailing characters at line 2 column 1");
}

TEST(GmailRecords, ByteInputDecodesLikeText) {
    const std::string s = R"({"emailAddress":"太郎@example.jp","historyId":"1"})";
    const std::vector<std::uint8_t> bytes(s.begin(), s.end());
    // The explicit span picks the overload for bytes, as a network reply would arrive. The
    // Japanese address checks that bytes above 0x7F are taken over unchanged.
    auto p = Profile::from_json(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->email_address, "太郎@example.jp");
}

// One row of the error table. The decode member hides the record type behind a common signature,
// so a single table can mix all of them, and "what" names the row in a failure.
struct ErrorCase {
    const char* what;
    std::function<std::string(std::string_view)> decode;
    std::string json;
    std::string text;
};

// Pins the exact wording and position of each kind of refusal. Callers see these texts, so a
// change in the reader that moves a column by one shows up here.
TEST(GmailRecords, ErrorTextsAndPositions) {
    // Each name is a pointer to one instantiation of outcome, which keeps the rows of the table
    // short.
    const auto message = outcome<Message>;
    const auto profile = outcome<Profile>;
    const auto label = outcome<Label>;
    const auto history = outcome<HistoryPage>;
    const auto draft = outcome<RemoteDraft>;
    const auto drafts = outcome<DraftListPage>;
    const auto thread = outcome<Thread>;
    const auto threads = outcome<ThreadListPage>;
    // Lines and columns start at 1. In {"emailAddress":"a@b"} the closing brace is character 22,
    // where the missing field is reported. In {"id":"m","threadId":null,"threadId":"t"} the second
    // key starts at 27, after 26 characters. Input that ends early is reported one past its end:
    // {"id":"m" has 9 characters, so column 10. The three characters of 日本語 add three columns, not
    // nine, which puts the wrong value of the last row at 23.
    const ErrorCase cases[] = {
        // Missing fields: reported at the closing brace of their object.
        {"empty message", message, "{}", "missing field `id` at line 1 column 2"},
        {"profile without historyId", profile, R"({"emailAddress":"a@b"})",
         "missing field `historyId` at line 1 column 22"},
        {"first missing in declaration order", profile, "{}", "missing field `emailAddress` at line 1 column 2"},
        {"header without value", message, R"({"id":"m","payload":{"headers":[{"name":"Subject"}]}})",
         "missing field `value` at line 1 column 50"},
        {"label without name", label, R"({"id":"L"})", "missing field `name` at line 1 column 10"},
        {"history record without id", history, R"({"history":[{"messages":[]}]})",
         "missing field `id` at line 1 column 27"},
        {"label change without message", history, R"({"history":[{"id":"1","labelsAdded":[{"labelIds":[]}]}]})",
         "missing field `message` at line 1 column 52"},
        {"history message without id", history, R"({"history":[{"id":"1","messagesAdded":[{"message":{}}]}]})",
         "missing field `id` at line 1 column 52"},
        {"draft without message", draft, R"({"id":"r"})", "missing field `message` at line 1 column 10"},
        {"draft message without id", draft, R"({"id":"r","message":{"threadId":"t"}})",
         "missing field `id` at line 1 column 36"},
        {"listed draft without message", drafts, R"({"drafts":[{"id":"r"}]})",
         "missing field `message` at line 1 column 21"},
        {"thread ref without id", threads, R"({"threads":[{"snippet":"x"}]})",
         "missing field `id` at line 1 column 27"},

        // Duplicates: at the repeated key, also when the first value was null.
        {"threadId twice", message, R"({"id":"m","threadId":null,"threadId":"t"})",
         "duplicate field `threadId` at line 1 column 27"},
        {"id twice", message, R"({"id":"m","id":"m"})", "duplicate field `id` at line 1 column 11"},
        {"list twice", message, R"({"id":"m","labelIds":[],"labelIds":[]})",
         "duplicate field `labelIds` at line 1 column 25"},
        {"record twice", label, R"({"id":"L","name":"n","color":{},"color":{}})",
         "duplicate field `color` at line 1 column 33"},
        {"nested duplicate", message, R"({"id":"m","payload":{"body":{"size":1,"size":2}}})",
         "duplicate field `size` at line 1 column 39"},

        // Wrong types: at the start of the value found.
        {"labelIds null", message, R"({"id":"m","labelIds":null})",
         "invalid type: null, expected a sequence at line 1 column 22"},
        {"null list element", message, R"({"id":"m","labelIds":["A",null]})",
         "invalid type: null, expected a string at line 1 column 27"},
        {"number in text list", message, R"({"id":"m","labelIds":[7]})",
         "invalid type: integer `7`, expected a string at line 1 column 23"},
        {"required text null", message, R"({"id":null})", "invalid type: null, expected a string at line 1 column 7"},
        {"id as number", message, R"({"id":12})", "invalid type: integer `12`, expected a string at line 1 column 7"},
        {"snippet as object", message, R"({"id":"m","snippet":{"a":1}})",
         "invalid type: map, expected a string at line 1 column 21"},
        {"sizeEstimate -1", message, R"({"id":"m","sizeEstimate":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 26"},
        {"sizeEstimate 1.5", message, R"({"id":"m","sizeEstimate":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
        {"sizeEstimate 1e3", message, R"({"id":"m","sizeEstimate":1e3})",
         "invalid type: floating point `1e3`, expected u64 at line 1 column 26"},
        {"sizeEstimate as digits", message, R"({"id":"m","sizeEstimate":"123"})",
         "invalid type: string \"123\", expected u64 at line 1 column 26"},
        {"sizeEstimate beyond range", message, R"({"id":"m","sizeEstimate":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 26"},
        {"sizeEstimate -0", message, R"({"id":"m","sizeEstimate":-0})",
         "invalid value: integer `-0`, expected u64 at line 1 column 26"},
        {"sizeEstimate true", message, R"({"id":"m","sizeEstimate":true})",
         "invalid type: boolean `true`, expected u64 at line 1 column 26"},
        {"messagesUnread -1", label, R"({"id":"L","name":"n","messagesUnread":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 39"},
        {"messagesUnread as digits", label, R"({"id":"L","name":"n","messagesUnread":"5"})",
         "invalid type: string \"5\", expected u64 at line 1 column 39"},
        {"payload as string", message, R"({"id":"m","payload":"x"})",
         "invalid type: string \"x\", expected struct Part at line 1 column 21"},
        {"body as list", message, R"({"id":"m","payload":{"body":[]}})",
         "invalid type: sequence, expected struct Body at line 1 column 29"},
        {"header as number", message, R"({"id":"m","payload":{"headers":[1.25]}})",
         "invalid type: floating point `1.25`, expected struct Header at line 1 column 33"},
        {"color as boolean", label, R"({"id":"L","name":"n","color":false})",
         "invalid type: boolean `false`, expected struct LabelColor at line 1 column 30"},
        {"history entry null", history, R"({"history":[null]})",
         "invalid type: null, expected struct HistoryRecord at line 1 column 13"},
        {"history ref as string", history, R"({"history":[{"id":"1","messagesDeleted":["m"]}]})",
         "invalid type: string \"m\", expected struct HistoryMessageRef at line 1 column 42"},
        {"label change as number", history, R"({"history":[{"id":"1","labelsRemoved":[3]}]})",
         "invalid type: integer `3`, expected struct HistoryLabelChange at line 1 column 40"},
        {"draft entry as string", drafts, R"({"drafts":["r"]})",
         "invalid type: string \"r\", expected struct RemoteDraft at line 1 column 12"},
        {"thread messages as map", thread, R"({"id":"t","messages":{}})",
         "invalid type: map, expected a sequence at line 1 column 22"},

        // The document itself of the wrong type.
        {"top-level string", message, R"("m")", "invalid type: string \"m\", expected struct Message at line 1 column 1"},
        {"top-level number", profile, "  42", "invalid type: integer `42`, expected struct Profile at line 1 column 3"},
        {"top-level null", thread, "null", "invalid type: null, expected struct Thread at line 1 column 1"},
        {"top-level boolean", threads, "true",
         "invalid type: boolean `true`, expected struct ThreadListPage at line 1 column 1"},
        {"top-level array", label, R"(["L","n"])", "invalid type: sequence, expected struct Label at line 1 column 1"},
        {"history page string", history, R"("x")", "invalid type: string \"x\", expected struct HistoryPage at line 1 column 1"},
        {"draft number", draft, "1", "invalid type: integer `1`, expected struct RemoteDraft at line 1 column 1"},
        {"draft list null", drafts, "null", "invalid type: null, expected struct DraftListPage at line 1 column 1"},

        // After the record only white space.
        {"second value", label, R"({"id":"L","name":"n"} {"id":"M","name":"m"})",
         "trailing characters at line 1 column 23"},
        {"garbage after body", message, "{\"id\":\"m\"}\n\n  x", "trailing characters at line 3 column 3"},

        // Malformed JSON (the reader's own messages).
        {"empty input", message, "", "EOF while parsing a value at line 1 column 1"},
        {"only white space", message, " \n ", "EOF while parsing a value at line 2 column 2"},
        {"unterminated object", message, R"({"id":"m")", "EOF while parsing an object at line 1 column 10"},
        {"unterminated string", message, R"({"id":"m)", "EOF while parsing a string at line 1 column 9"},
        {"missing colon", message, R"({"id" "m"})", "expected `:` at line 1 column 7"},
        {"missing comma", message, R"({"id":"m" "x":1})", "expected `,` or `}` at line 1 column 11"},
        {"trailing comma", message, R"({"id":"m",})", "trailing comma at line 1 column 11"},
        {"trailing comma in list", message, R"({"id":"m","labelIds":["A",]})", "trailing comma at line 1 column 27"},
        {"list without comma", message, R"({"id":"m","labelIds":["A" "B"]})", "expected `,` or `]` at line 1 column 27"},
        {"unquoted key", message, R"({id:"m"})", "key must be a string at line 1 column 2"},
        {"bad literal", message, R"({"id":"m","threadId":nul})", "expected ident at line 1 column 22"},
        {"bad value", message, R"({"id":"m","snippet":'x'})", "expected value at line 1 column 21"},
        {"leading zero", message, R"({"id":"m","sizeEstimate":01})", "invalid number at line 1 column 27"},
        {"bare minus", message, R"({"id":"m","sizeEstimate":-})", "invalid number at line 1 column 27"},
        {"invalid escape", message, R"({"id":"\x"})", "invalid escape at line 1 column 9"},
        {"short unicode escape", message, R"({"id":"\u12G4"})", "invalid escape at line 1 column 12"},
        {"lone leading surrogate", message, R"({"id":"\ud83dx"})",
         "lone leading surrogate in hex escape at line 1 column 8"},
        {"lone trailing surrogate", message, R"({"id":"\udcc5"})", "invalid unicode code point at line 1 column 8"},
        {"raw control character", message, "{\"id\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"invalid UTF-8", message, "{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
        {"overlong UTF-8", message, "{\"id\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 8"},
        {"UTF-8 surrogate", message, "{\"id\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 8"},
        {"beyond U+10FFFF", message, "{\"id\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 8"},
        {"truncated UTF-8", message, "{\"id\":\"\xe6\x97", "EOF while parsing a string at line 1 column 9"},
        {"malformed skipped member", message, R"({"id":"m","x":[1,2)", "EOF while parsing a list at line 1 column 19"},
        {"malformed deep skipped member", message, R"({"id":"m","x":{"a":[{"b":tru}]}})",
         "expected ident at line 1 column 26"},
        {"invalid UTF-8 in skipped member", message, "{\"id\":\"m\",\"x\":\"\xf8\"}",
         "invalid unicode code point at line 1 column 16"},

        // Positions count lines and characters (not bytes).
        {"position after Japanese text", message, "{\n  \"snippet\": \"件名です\",\n  \"id\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 9"},
        {"column counts characters", message, "{\"snippet\":\"日本語\",\"id\":true}",
         "invalid type: boolean `true`, expected a string at line 1 column 23"},
    };
    // Each row is checked with EXPECT, so one run reports all the rows that differ.
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.json), c.text) << c.what;
    }
}

// A quoted value is escaped again before it goes into the error text, so a quote or a line break
// in the input can neither end the quotation early nor split the message over two lines.
TEST(GmailRecords, ValuesQuotedInErrorsAreEscapedAndCut) {
    EXPECT_EQ(outcome<Message>(R"({"id":"m","sizeEstimate":"a\"b\\c\nd"})"),
              R"(invalid type: string "a\"b\\c\nd", expected u64 at line 1 column 26)");
    // Of 200 characters the first 64 are shown, followed by "..." inside the closing quote. The
    // length of the error text therefore does not grow with the value.
    const std::string long_text(200, 'x');
    EXPECT_EQ(outcome<Message>(R"({"id":"m","sizeEstimate":")" + long_text + R"("})"),
              "invalid type: string \"" + std::string(64, 'x') + "...\", expected u64 at line 1 column 26");
}

// The message field holds the reason alone, and text() adds the position. A caller can thus read
// line and column without parsing them out. On the second line the list starts after "id", the
// colon and a space, at column 7.
TEST(GmailRecords, DecodeErrorCarriesMessageAndPosition) {
    auto r = Message::from_json("{\n\"id\": []}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: sequence, expected a string");
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 7u);
}

// A message whose part chain holds `children` nested child parts; the deepest
// part carries `leaf` members.
std::string nested_message(int children, const std::string& leaf) {
    // Each child adds "parts":[{ on the way in and }] on the way out. With one child and leaf L
    // the result is {"id":"m","payload":{"parts":[{L}]}}. The leaf goes in without a comma, so it
    // must be empty or a complete run of members. With no children it lands in the root part.
    std::string s = R"({"id":"m","payload":{)";
    for (int i = 0; i < children; ++i) s += R"("parts":[{)";
    s += leaf;
    for (int i = 0; i < children; ++i) s += "}]";
    // Closes the root part and then the message.
    s += "}}";
    return s;
}

// The depth of the first-child chain under the message's root part.
int chain_depth(const Message& m) {
    // Needs a message with a payload, since it is dereferenced unchecked. The walk follows the
    // first child alone, so a root part without children counts as 0 and siblings are ignored.
    const Part* p = &*m.payload;
    int depth = 0;
    while (!p->parts.empty()) {
        p = &p->parts[0];
        ++depth;
    }
    return depth;
}

// The budget counts the objects and lists of known fields that are open at the same time. This
// test stays exactly inside it and checks that nothing is lost there.
TEST(GmailRecords, NestingBudget) {
    // Message, root part, then a parts array and a part per child: 2 + 2 * 62 = 126 open;
    // the deepest part's headers list is the 127th.
    EXPECT_EQ(outcome<Message>(nested_message(62, R"("headers":[])")), "ok");
    // A cut tree also decodes as "ok", so the outcome alone does not show that the tree is whole.
    // The depth and the parts_cut flag do.
    const Message m = decoded<Message>(nested_message(62, R"("headers":[])"));
    EXPECT_EQ(chain_depth(m), 62);
    EXPECT_FALSE(m.parts_cut);

    // Skipped members cost nothing, however deep and wherever they sit.
    std::string deep;
    // A thousand nested lists, placed where 126 levels are already open. They may be passed over
    // because no record is built from them.
    for (int i = 0; i < 1000; ++i) deep += "[";
    for (int i = 0; i < 1000; ++i) deep += "]";
    EXPECT_EQ(outcome<Message>(nested_message(62, R"("headers":[],"x":)" + deep)), "ok");
    EXPECT_FALSE(decoded<Message>(nested_message(62, R"("headers":[],"x":)" + deep)).parts_cut);

    // Each document starts with a full budget.
    EXPECT_EQ(outcome<Message>(nested_message(62, R"("headers":[])")), "ok");
}

// A part tree past the budget is cut, not refused: the innermost list of
// child parts that does not fit is left out whole, every part above keeps
// what it holds, and the message says it was cut.
TEST(GmailRecords, PartTreePastTheBudgetIsCut) {
    // One too-deep document together with the length of the part chain that must survive.
    struct Case {
        const char* what;
        std::string json;
        int depth;  // of the chain kept
    };
    // What is dropped is the parts list around the place that failed. In the first row the 62nd
    // child fits, but a header inside it does not, so the list holding that child goes and 61
    // remain. In the other two rows the list opened inside child 62 is the 127th level and its
    // part would be the 128th, so that list goes and 62 remain, however many levels follow.
    const Case cases[] = {
        // A header object in the deepest part would be the 128th: its list goes.
        {"a header one level too deep", nested_message(62, R"("headers":[{"name":"a","value":"b"}])"), 61},
        // 63 children: the last part object would be the 128th.
        {"a part one level too deep", nested_message(63, ""), 62},
        {"a thousand levels", nested_message(1000, R"("headers":[{"name":"a","value":"b"}])"), 62},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure within this round of the loop.
        SCOPED_TRACE(c.what);
        const Message m = decoded<Message>(c.json);
        EXPECT_TRUE(m.parts_cut);
        EXPECT_EQ(chain_depth(m), c.depth);
    }

    // What lies past the cut must still be well-formed JSON.
    const std::string broken = nested_message(70, R"("headers":[{"name":"a","value":tru}])");
    // find() gives an offset from 0 and columns start at 1, hence the + 1. Offset and column agree
    // because the text is one line of ASCII.
    EXPECT_EQ(outcome<Message>(broken), "expected ident at line 1 column " + std::to_string(broken.find("tru}") + 1));
    // The opening text takes 21 characters and the 70 children 10 each, 721 in all. The 79
    // characters left are 39 pairs of }] and one }, so the text stops just after a part has closed
    // while its list is still open. That is why the error speaks of a list.
    const std::string unclosed = nested_message(70, "").substr(0, 800);  // ends in the closing brackets
    EXPECT_EQ(outcome<Message>(unclosed), "EOF while parsing a list at line 1 column 801");
}

// One message of a thread nested too deep costs only that message: the
// others decode in full, and what follows it has the whole budget again.
TEST(GmailRecords, OneDeepMessageLeavesTheThreadReadable) {
    // Thread, messages, message, root part: 4 open; each child adds a list
    // and a part; the deepest part holds a header.
    auto message = [](const std::string& id, int children) {
        // The root part has its own Subject header with the message's id as value, so the checks
        // below can tell whose headers survived.
        std::string m = R"({"id":")" + id + R"(","threadId":"t","payload":{"headers":[{"name":"Subject","value":")" +
                        id + R"("}])";
        // Each child starts with a mimeType before its own nested list. There must be at least one
        // child: with none, the second headers member below would land in the root part and be
        // refused as a duplicate.
        for (int i = 0; i < children; ++i) m += R"(,"parts":[{"mimeType":"multipart/mixed")";
        m += R"(,"headers":[{"name":"a","value":"b"}])";
        for (int i = 0; i < children; ++i) m += "}]";
        return m + "}}";
    };
    // The deep message stands between two shallow ones. The first shows that what was decoded
    // before the cut is kept, the last that decoding goes on normally after it.
    const Thread t = decoded<Thread>(R"({"id":"t","messages":[)" + message("a", 59) + "," + message("b", 200) + "," +
                                     message("c", 59) + "]}");
    ASSERT_EQ(t.messages.size(), 3u);
    struct Want {
        bool cut;
        int depth;
    };
    // With 59 children 4 + 2 * 59 = 122 levels are open, and the headers list and the header make
    // 124, which fits. Of the 200 children 61 are kept, since 4 + 2 * 61 = 126 and the next list
    // and part would need 128. The third message has the same numbers as the first, because the
    // levels used by the second were given back.
    const Want want[] = {{false, 59}, {true, 61}, {false, 59}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Message& m = t.messages[i];
        SCOPED_TRACE(m.id);
        EXPECT_EQ(m.parts_cut, want[i].cut);
        EXPECT_EQ(chain_depth(m), want[i].depth);
        // These fields come before the part tree in the JSON, and the cut further down must not
        // disturb them.
        EXPECT_EQ(m.thread_id, "t");
        ASSERT_EQ(m.payload->headers.size(), 1u);
        EXPECT_EQ(m.payload->headers[0].value, m.id);
    }
    // The last part kept of the deep message keeps its own fields.
    const Part* last = &*t.messages[1].payload;
    while (!last->parts.empty()) last = &last->parts[0];
    EXPECT_EQ(last->mime_type, "multipart/mixed");

    // The budget's edge: the deepest header is the 127th open, or the 128th.
    EXPECT_FALSE(decoded<Thread>(R"({"id":"t","messages":[)" + message("a", 60) + "]}").messages[0].parts_cut);
    // With 61 children 126 levels are open, the headers list is the 127th and its header the
    // 128th. The list that holds child 61 is dropped, which leaves 60.
    const Thread edge = decoded<Thread>(R"({"id":"t","messages":[)" + message("a", 61) + "]}");
    EXPECT_TRUE(edge.messages[0].parts_cut);
    EXPECT_EQ(chain_depth(edge.messages[0]), 60);
}

// Records of other kinds keep the budget as a limit: a nesting they cannot
// cut still fails.
struct Node {
    // A record that contains itself, with no field in which a cut could be noted. std::vector may
    // be declared with a type that is still incomplete, which makes this form possible.
    std::vector<Node> children;
};

// Connects Node to the shared reader. The def table gives the name used in error texts and pairs
// each JSON key with a member. It is a constexpr static, so it is built once at compile time. The
// children are Nodes again, so reading them leads back to this function.
bool read_value(JsonReader& r, Node& out) {
    static constexpr auto def = record("struct Node", field("children", &Node::children));
    return read_record(r, out, def);
}

TEST(GmailRecords, OtherRecordsStillFailPastTheBudget) {
    // Wraps an empty node in n levels of one object and one list each. nodes(1) is
    // {"children":[{}]}, which has three levels open at its deepest point.
    auto nodes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += R"({"children":[)";
        s += "{}";
        for (int i = 0; i < n; ++i) s += "]}";
        return s;
    };
    // 63 rounds open 126 levels and the inner {} is the 127th, the last that fits.
    EXPECT_TRUE(decode_document<Node>(nodes(63)));
    // With 64 rounds the innermost list is itself the 128th level. The error is reported at that
    // bracket, which is the last "[" in the text.
    const std::string too_deep = nodes(64);
    auto r = decode_document<Node>(too_deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(too_deep.rfind('[') + 1));
}

// A level counts while it is open and is given back when it closes, so the limit is on depth and
// not on the total number of objects and lists.
TEST(GmailRecords, NestingBudgetIsReturnedOnExit) {
    // Many siblings, each nesting deep, never exceed the budget together.
    std::string parts;
    // Cuts the opening {"id":"m","payload": off a generated message, which leaves the part object
    // and the brace that closed the message. The next line drops that brace, and what remains is a
    // part with 60 nested children.
    const std::string child = nested_message(60, "").substr(std::string(R"({"id":"m","payload":)").size());
    for (int i = 0; i < 10; ++i) parts += (i ? "," : "") + child.substr(0, child.size() - 1);
    // Ten of these parts are put side by side under one root. Each starts with 3 levels open
    // (message, root part, parts list) and reaches 3 + 1 + 2 * 60 = 124 before it falls back to 3.
    // Added together the siblings open more than 1200 levels.
    const std::string json = R"({"id":"m","payload":{"parts":[)" + parts + "]}}";
    EXPECT_EQ(outcome<Message>(json), "ok");
}

// The conversion is strict: the whole text must be a number, or there is no value. An absent date
// and an unreadable one give the same answer, none.
TEST(GmailRecords, InternalDate) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int64_t> ms;
    };
    // Accepted is one optional sign followed by ASCII digits, leading zeros included. Spaces, a
    // fraction, an exponent, a second sign and full-width digits are refused. A value outside the
    // signed 64-bit range gives none instead of being clamped. The smallest value is accepted
    // although its positive counterpart is out of range, so the sign has to be taken into account
    // while the digits are read.
    const Case cases[] = {
        {"123", 123},
        {"+5", 5},
        {"-5", -5},
        {"0001701648900000", 1701648900000},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 123", std::nullopt},
        {"123 ", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"+-1", std::nullopt},
        {"１２３", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The date is set directly on the record, which tests the conversion apart from the JSON
        // reader.
        Message m = message_with_id("m");
        m.internal_date = c.text;
        EXPECT_EQ(m.internal_date_ms(), c.ms) << c.text.value_or("(absent)");
    }
}

// A part owns its children, headers and body, so a copy can be edited without touching its source.
// The edits reach the nested levels because storage shared between copies would show up there.
TEST(GmailRecords, PartCopyIsDeep) {
    const Thread t = decoded<Thread>(kThreadReply);
    const Part original = *t.messages[0].payload;
    Part copy = original;
    EXPECT_EQ(copy, original);
    copy.parts[0].parts[0].body->data = "changed";
    copy.parts[0].parts[0].headers[0].value = "changed";
    // The PDF part has no children in the source, so growing the copy's list checks that empty
    // lists are separate too.
    copy.parts[1].parts.push_back(Part{});
    copy.headers.clear();
    EXPECT_EQ(original.parts[0].parts[0].body->data, "5p2l6YCx44Gu5omT44Gh5ZCI44KP44Gb44Gr44Gk44GE44Gm44CC");
    EXPECT_EQ(original.parts[0].parts[0].headers[0].value, "text/plain; charset=\"UTF-8\"");
    EXPECT_TRUE(original.parts[1].parts.empty());
    EXPECT_EQ(original.headers.size(), 4u);
    // The tree inside the thread is compared last, since the original was itself copied from it.
    EXPECT_EQ(*t.messages[0].payload, original);
}

// Another module's reply record built from these records by the same rules
// (the label listing's reply is shaped like this).
struct LabelsReply {
    // Reading each element uses the rules of Label, so a faulty label is reported with the
    // position inside its own object.
    std::vector<Label> labels;
    // A plain std::string is a required field, unlike the list above it.
    std::string etag;
};

// The overload through which decode_document reads this type. The name given to the table, "struct
// Response", is what error texts show, and it need not match the C++ name.
bool read_value(JsonReader& r, LabelsReply& out) {
    static constexpr auto def =
        record("struct Response", field("labels", &LabelsReply::labels), field("etag", &LabelsReply::etag));
    return read_record(r, out, def);
}

TEST(GmailRecords, OtherReplyRecordsReuseTheRules) {
    auto ok = decode_document<LabelsReply>(
        R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"},{"id":"Label_1","name":"旅行"}],"etag":"e"})");
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->labels.size(), 2u);
    EXPECT_EQ(ok->labels[1].name, "旅行");

    // The missing name is reported at the brace that closes the label, character 21, and not at
    // the end of the reply.
    auto bad = decode_document<LabelsReply>(R"({"labels":[{"id":"L"}],"etag":"e"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `name` at line 1 column 21");
    EXPECT_EQ(decode_document<LabelsReply>("[]").error().text(),
              "invalid type: sequence, expected struct Response at line 1 column 1");
    // The labels list is present and empty, which is accepted, so the first thing missing is the
    // etag.
    EXPECT_EQ(decode_document<LabelsReply>(R"({"labels":[]})").error().text(),
              "missing field `etag` at line 1 column 13");
}

}  // namespace
}  // namespace core::records::types

namespace core::records::types {
namespace {

// Every one-byte deletion, and replacements by a few structural bytes, of a
// real reply: as a skipped member the result decodes exactly when it is
// well-formed JSON (nlohmann-json as the reference), and as a thread it never
// decodes when it is not.
TEST(GmailRecords, MalformedJsonIsRejectedWherever) {
    // A std::string copy is needed because the variants are cut and patched. Positions are bytes,
    // not characters, so many variants break a Japanese character in the middle and must be
    // refused as invalid UTF-8.
    const std::string base(kThreadReply);
    std::vector<std::string> variants;
    // Brackets, separators, the quote, the backslash, a space, parts of numbers and literals, a
    // control byte and the first byte of a three-byte UTF-8 character. Each can change how the
    // text after it is read.
    const std::string replacements = "{}[],:\"\\ 0-.tn\x01\xe3";
    for (std::size_t i = 0; i < base.size(); ++i) {
        variants.push_back(base.substr(0, i) + base.substr(i + 1));
        // Deletions are tried at each byte, but the 16 replacements at every seventh, which keeps
        // the number of variants, each a full copy of the reply, within bounds.
        if (i % 7 == 0) {
            for (char c : replacements) {
                std::string v = base;
                v[i] = c;
                variants.push_back(v);
            }
        }
    }
    int mismatches = 0, well_formed_count = 0;
    for (const auto& v : variants) {
        // The reference verdict: accept() checks the syntax without building a value and without
        // throwing.
        const bool well_formed = nlohmann::json::accept(v);
        well_formed_count += well_formed;
        // As the value of an unknown member the variant meets no field rules, so the syntax alone
        // decides and the two verdicts must be equal.
        const bool skipped = Message::from_json(R"({"id":"m","other":)" + v + "}").has_value();
        // A thread has field rules on top of the syntax, so a well-formed variant may still be
        // refused. Deleting the "i" of the first "id" key leaves good JSON with a missing field.
        // For this reason just one direction is checked below.
        const bool as_thread = Thread::from_json(v).has_value();
        if (skipped != well_formed || (as_thread && !well_formed)) {
            // Prints the first five mismatches with their input and keeps counting the others, so
            // a broad failure does not flood the log.
            if (++mismatches <= 5) ADD_FAILURE() << "well-formed " << well_formed << ", skipped " << skipped << ": " << v;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Both kinds occur in numbers.
    EXPECT_GT(well_formed_count, 1000);
    EXPECT_GT(static_cast<int>(variants.size()) - well_formed_count, 1000);
}

}  // namespace
}  // namespace core::records::types
