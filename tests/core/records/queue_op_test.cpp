// Reading queued-operation payloads: the accepted forms and the rejected ones.
#include <gtest/gtest.h>

#include "core/store/error.h"
#include "core/records/queue.h"

namespace core::records::queue {
namespace {

// Parses payload texts with Op::from_json and checks both outcomes: an accepted text must give
// exactly the expected operation, a rejected one an error with a message. An Op holds one of four
// operation types in its variant member value, chosen by the "kind" key, and kind_name and
// thread_ids answer for whichever is held. The tests are independent and differ only in their
// tables.
TEST(OpFromJson, ReadsEveryKind) {
    struct Case {
        const char* text;
        Op expected;
        std::string_view kind;
    };
    // The braces follow member order: threads, add, remove for ModifyThread, and threads, raw,
    // draft id, message id for SendMail. A null and an absent optional member both read as empty,
    // and unknown keys are skipped whatever they contain.
    const Case cases[] = {
        {R"({"kind":"modify_thread","thread_ids":["t1","t2"],"add":[],"remove":["UNREAD"]})",
         Op{ModifyThread{{"t1", "t2"}, {}, {"UNREAD"}}}, "modify_thread"},
        // Tag anywhere, duplicates in a list kept in order.
        {R"({"thread_ids":["t","t"],"remove":[],"add":["STARRED"],"kind":"modify_thread"})",
         Op{ModifyThread{{"t", "t"}, {"STARRED"}, {}}}, "modify_thread"},
        {R"({"kind":"trash_thread","thread_ids":["t1"],"extra":{"k":[1]}})", Op{TrashThread{{"t1"}}},
         "trash_thread"},
        {R"({"kind":"untrash_thread","thread_ids":[]})", Op{UntrashThread{{}}}, "untrash_thread"},
        {R"({"kind":"send_mail","thread_ids":[],"raw":"UkFX"})", Op{SendMail{{}, "UkFX", {}, {}}}, "send_mail"},
        {R"({"kind":"send_mail","thread_ids":["t"],"raw":"","draft_local_id":"d1","message_id":null})",
         Op{SendMail{{"t"}, "", "d1", {}}}, "send_mail"},
        {" {\"kind\":\"send_mail\",\"thread_ids\":[],\"raw\":\"x\",\"draft_local_id\":null,"
         "\"message_id\":\"<m@x>\"} \n",
         Op{SendMail{{}, "x", {}, "<m@x>"}}, "send_mail"},
        // Nested objects may repeat the keys of the top level.
        {R"({"kind":"trash_thread","thread_ids":["a"],"x":{"kind":1,"kind":2}})", Op{TrashThread{{"a"}}},
         "trash_thread"},
    };
    for (const auto& c : cases) {
        auto op = Op::from_json(c.text);
        ASSERT_TRUE(op) << c.text << ": " << op.error().message;
        EXPECT_EQ(*op, c.expected) << c.text;
        EXPECT_EQ(op->kind_name(), c.kind);
        // The generic lambda compiles only while every alternative of the variant has a thread_ids
        // member, so a new operation type without one breaks the build here.
        EXPECT_EQ(op->thread_ids(), std::visit([](const auto& v) { return v.thread_ids; }, c.expected.value));
    }
}

TEST(OpFromJson, RejectsInvalidPayloads) {
    // A repeated top-level key is refused even when both values agree, though nested objects may
    // repeat keys. Lists must be present and hold strings, and null does not count as an empty
    // list. The last two texts are valid objects followed by more input.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "\"modify_thread\"",
        "{}",  // a reconciled send's payload
        R"({"thread_ids":["t"]})",
        R"({"kind":"archive","thread_ids":["t"]})",
        R"({"kind":7,"thread_ids":["t"]})",
        R"({"kind":"trash_thread","kind":"trash_thread","thread_ids":["t"]})",
        R"({"kind":"trash_thread","thread_ids":["t"],"thread_ids":["u"]})",
        R"({"kind":"modify_thread","thread_ids":["t"],"add":[]})",
        R"({"kind":"modify_thread","thread_ids":["t"],"add":"INBOX","remove":[]})",
        R"({"kind":"modify_thread","thread_ids":["t"],"add":[1],"remove":[]})",
        R"({"kind":"trash_thread"})",
        R"({"kind":"untrash_thread","thread_ids":null})",
        R"({"kind":"trash_thread","thread_ids":"t"})",
        R"({"kind":"send_mail","thread_ids":[]})",
        R"({"kind":"send_mail","thread_ids":[],"raw":null})",
        R"({"kind":"send_mail","thread_ids":[],"raw":"x","draft_local_id":5})",
        R"({"kind":"send_mail","thread_ids":[],"raw":"x","message_id":[]})",
        R"({"kind":"send_mail","thread_ids":[],"raw":"x","draft_local_id":"a","draft_local_id":"b"})",
        R"({"kind":"trash_thread","thread_ids":["t"]} x)",
        R"({"kind":"trash_thread","thread_ids":["t"]}{})",
    };
    for (const char* text : cases) {
        auto op = Op::from_json(text);
        // Stops here on an accepted text, because error() may be read only from a failed result.
        ASSERT_FALSE(op) << text;
        // In the check below, rfind with position 0 can match at the very start alone, which makes
        // it a prefix test.
        EXPECT_FALSE(op.error().message.empty()) << text;
        // The store reports it as its JSON error.
        EXPECT_EQ(core::store::StoreError(op.error()).text().rfind("json: ", 0), 0u) << text;
    }
}

}  // namespace
}  // namespace core::records::queue
