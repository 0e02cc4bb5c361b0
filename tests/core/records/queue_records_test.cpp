// Writing and reading the queued-operation records: payload round trips,
// undo snapshots, unread deltas, verified lists, the dedupe key, the enqueue
// answer and the restriction of an operation to threads and labels.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/records/queue.h"

namespace core::records::queue {
namespace {

// Checks the JSON forms of queued operations and of the records kept with them, mostly by
// comparing exact text, so key order, nulls and spacing are part of what is fixed. Operations,
// snapshots and unread deltas are written and read back; malformed texts must be refused by the
// readers, and strings that are not UTF-8 by the operation writer. The last test leaves JSON aside
// and cuts operations down to given sets of threads and labels. Tests build their own values and
// share no state beyond the sample_snapshot helper.
TEST(OpJson, WrittenTextReadsBackByteForByte) {
    // Each text is the writer's own form: reading and writing it again gives it unchanged.
    const char* cases[] = {
        R"({"kind":"modify_thread","thread_ids":["t1","t2"],"add":[],"remove":["UNREAD"]})",
        R"({"kind":"modify_thread","thread_ids":["t"],"add":[],"remove":[]})",
        R"({"kind":"modify_thread","thread_ids":["t","t"],"add":["STARRED","Label_7"],"remove":["STARRED"]})",
        R"({"kind":"trash_thread","thread_ids":["t1"]})",
        R"({"kind":"untrash_thread","thread_ids":[]})",
        R"({"kind":"send_mail","thread_ids":["t"],"raw":"UkFX","draft_local_id":"d-1","message_id":null})",
        R"({"kind":"send_mail","thread_ids":[],"raw":"","draft_local_id":null,"message_id":"<a@b>"})",
        R"({"kind":"modify_thread","thread_ids":["件名"],"add":["Label \"q\" \\"],"remove":[]})",
        // Message texts that need escaping, and quotes around the message's.
        R"({"kind":"send_mail","thread_ids":["a\"b\\","\"raw\":\"\""],"raw":"x\"y\\z\n件\u0001","draft_local_id":"\"d","message_id":null})",
        R"({"kind":"send_mail","thread_ids":["\"raw\":\""],"raw":"QUJD-_","draft_local_id":"\",\"raw\":\"","message_id":"<\\>"})",
    };
    for (const char* text : cases) {
        auto op = Op::from_json(text);
        ASSERT_TRUE(op) << text << ": " << op.error().message;
        // The const call comes first because the rvalue call below may empty the message text; op
        // must not be used after that.
        auto written = op->to_json();
        ASSERT_TRUE(written) << text;
        EXPECT_EQ(*written, text);
        // Taking the message into the text writes the same text.
        EXPECT_EQ(std::move(*op).to_json().value_or("<error>"), text);
    }
}

TEST(OpJson, WriterPutsKindFirstAndNullsForAbsentSendFields) {
    struct Case {
        const char* input;
        const char* written;
    };
    // Reading drops what the operation type does not hold, so the "add" list on a trash_thread
    // disappears as surely as an unknown member does.
    const Case cases[] = {
        // Tag last, spaces, an unknown member: written in the declared order without them.
        {R"( { "remove":["INBOX"], "thread_ids":["a"], "extra":1, "add":["Label_1"], "kind":"modify_thread" } )",
         R"({"kind":"modify_thread","thread_ids":["a"],"add":["Label_1"],"remove":["INBOX"]})"},
        {R"({"kind":"trash_thread","thread_ids":["t1"],"add":["X"],"note":{"kind":"send_mail"}})",
         R"({"kind":"trash_thread","thread_ids":["t1"]})"},
        // A send without its optional members gets both, as null, after "raw".
        {R"({"kind":"send_mail","thread_ids":[],"raw":"UkFX"})",
         R"({"kind":"send_mail","thread_ids":[],"raw":"UkFX","draft_local_id":null,"message_id":null})"},
    };
    for (const auto& c : cases) {
        auto op = Op::from_json(c.input);
        ASSERT_TRUE(op) << c.input;
        // The fallback text is no valid payload, so a failed write shows up as a mismatch instead
        // of an exception.
        EXPECT_EQ(op->to_json().value_or("<error>"), c.written) << c.input;
    }
    auto send = Op::from_json(R"({"kind":"send_mail","thread_ids":[],"raw":"UkFX"})");
    ASSERT_TRUE(send);
    EXPECT_EQ(dedupe_key(*send), std::nullopt);
}

// A send's message text is written as it is only when no byte of it needs
// escaping: one such byte anywhere in a long text (in a whole word of eight
// or in the bytes after the last) gives the same text as the JSON writer.
TEST(OpJson, LongSendTextWithOneByteToEscapeIsWrittenAsTheWriterWritesIt) {
    // Quote, backslash and the bytes below 20 hex need escaping; 7F, é, space and ~ do not and
    // guard against escaping too much. The NUL needs the count constructor, since a literal "\0"
    // would convert to an empty string.
    const std::string bytes[] = {"\"", "\\", "\x1f", "\n", std::string(1, '\0'), "\x7f", "\xc3\xa9", " ", "~"};
    for (const auto& b : bytes) {
        // Forty bytes are five words of eight: 0 and 7 are the edges of the first, 8 and 15 those
        // of the second, and 36 and 39 lie in the last. With é, which is two bytes long, the text
        // grows to 41 bytes, leaving one byte after the last whole word.
        for (std::size_t at : {0u, 7u, 8u, 15u, 36u, 39u}) {
            std::string raw(40, 'A');
            raw.replace(at, 1, b);
            // An ordered_json keeps the keys as listed; the plain json type would sort them and
            // the texts could not match.
            nlohmann::ordered_json j = {{"kind", "send_mail"},      {"thread_ids", {"t"}},
                                        {"raw", raw},               {"draft_local_id", "d"},
                                        {"message_id", nullptr}};
            const Op op{SendMail{{"t"}, raw, "d", std::nullopt}};
            EXPECT_EQ(op.to_json().value_or("<error>"), j.dump()) << at;
            // The temporary copy selects the overload that consumes its operation, while op itself
            // stays intact for the failure output and the const call.
            EXPECT_EQ(Op(op).to_json().value_or("<error>"), j.dump()) << at;
        }
    }
}

TEST(OpJson, TextThatIsNotUtf8IsAWriterErrorNotReplaced) {
    // FF can occur nowhere in UTF-8, and the C3 used further down is a lead byte cut off from its
    // continuation. Both must fail the write, since replacing them would silently change an id or
    // a message.
    const Op op{ModifyThread{{std::string("t\xff", 2)}, {}, {"UNREAD"}}};
    auto written = op.to_json();
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().message.empty());
    const Op send{SendMail{{}, "raw", std::string("d\xc3", 2), std::nullopt}};
    EXPECT_FALSE(send.to_json());
    // These temporaries take the consuming overload, whereas the two named constants above take
    // the const one. Each spoils a single member: the message, a thread id, then the draft id. The
    // extra parentheses are required because the macro would otherwise split its argument at the
    // commas inside the braces.
    EXPECT_FALSE((Op{SendMail{{}, std::string("r\xff", 2), std::nullopt, std::nullopt}}.to_json()));
    EXPECT_FALSE((Op{SendMail{{std::string("t\xff", 2)}, "UkFX", std::nullopt, std::nullopt}}.to_json()));
    EXPECT_FALSE((Op{SendMail{{}, "UkFX", std::string("d\xc3", 2), std::nullopt}}.to_json()));
}

// The key is built from the draft id alone; the message id plays no part. An empty id still gives
// the key "send:", which differs from having no key at all.
TEST(DedupeKey, OnlyASendFromADraftHasOne) {
    EXPECT_EQ(dedupe_key(Op{SendMail{{"t"}, "r", "local-1", "<m@x>"}}), "send:local-1");
    EXPECT_EQ(dedupe_key(Op{SendMail{{"t"}, "r", std::nullopt, "<m@x>"}}), std::nullopt);
    EXPECT_EQ(dedupe_key(Op{ModifyThread{{"t"}, {}, {"UNREAD"}}}), std::nullopt);
    EXPECT_EQ(dedupe_key(Op{TrashThread{{"t"}}}), std::nullopt);
    EXPECT_EQ(send_dedupe_key(""), "send:");
}

// Returned by value and deliberately out of order, so that one caller can write a fresh copy while
// sorting another. Changing the order or the repeated pair alters the exact text expected below.
LocalSnapshot sample_snapshot() {
    return LocalSnapshot{{
        {"t2", "UNREAD", true, {{"m2a", true}, {"m2b", false}}},
        {"t1", "INBOX", false, {}},
        {"t2", "INBOX", true, {{"m2a", true}}},
        {"t1", "INBOX", true, {{"dup", true}}},  // a second entry for a pair keeps its place after the first
    }};
}

TEST(SnapshotJson, WriterSortsStablyByThreadThenLabel) {
    // Writing sorts by itself; no sort() call is needed first. The two t1/INBOX entries compare
    // equal, so only a stable sort keeps the one with false ahead of the one with true.
    auto text = sample_snapshot().to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"memberships":[)"
              R"({"thread_id":"t1","label_id":"INBOX","thread_had_label":false,"messages":[]},)"
              R"({"thread_id":"t1","label_id":"INBOX","thread_had_label":true,"messages":[{"message_id":"dup","had_label":true}]},)"
              R"({"thread_id":"t2","label_id":"INBOX","thread_had_label":true,"messages":[{"message_id":"m2a","had_label":true}]},)"
              R"({"thread_id":"t2","label_id":"UNREAD","thread_had_label":true,"messages":[)"
              R"({"message_id":"m2a","had_label":true},{"message_id":"m2b","had_label":false}]}]})");
    auto back = LocalSnapshot::from_json(*text);
    ASSERT_TRUE(back);
    auto sorted = sample_snapshot();
    // sort() works in place and must give the same order as the writer, or the value read back
    // would not be equal.
    sorted.sort();
    EXPECT_EQ(*back, sorted);
    EXPECT_EQ(back->to_json().value_or(""), *text);
    EXPECT_EQ(LocalSnapshot{}.to_json().value_or(""), R"({"memberships":[]})");
}

TEST(SnapshotJson, BytewiseOrderPutsUpperCaseAndAsciiBeforeUtf8) {
    // The first bytes are E3, 61 and 5A, to be sorted as 5A, 61, E3. Comparing them as signed
    // chars would make E3 negative and put it first.
    LocalSnapshot s{{{"t", "\xe3\x81\x82", false, {}}, {"t", "a", false, {}}, {"t", "Z", false, {}}}};
    s.sort();
    EXPECT_EQ(s.memberships[0].label_id, "Z");
    EXPECT_EQ(s.memberships[1].label_id, "a");
    EXPECT_EQ(s.memberships[2].label_id, "\xe3\x81\x82");
}

TEST(SnapshotJson, ReaderRequiresEveryKeyAndIgnoresOthers) {
    // Unknown keys sit at all three levels here (v, x and y), and the known ones come in another
    // order than the writer's.
    auto ok = LocalSnapshot::from_json(
        R"({"v":2,"memberships":[{"x":null,"messages":[{"had_label":false,"message_id":"m","y":1}],)"
        R"("thread_had_label":true,"label_id":"L","thread_id":"t"}]})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (LocalSnapshot{{{"t", "L", true, {{"m", false}}}}}));

    // Most entries take a valid membership and leave out or mistype one key, so each failure
    // points at a single check. Numbers do not pass as booleans, nor null as an empty list.
    const char* rejected[] = {
        "",
        "{}",
        "[]",
        R"({"memberships":{}})",
        R"({"memberships":[1]})",
        R"({"memberships":[{"label_id":"L","thread_had_label":true,"messages":[]}]})",
        R"({"memberships":[{"thread_id":"t","thread_had_label":true,"messages":[]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","messages":[]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":true}]})",
        R"({"memberships":[{"thread_id":1,"label_id":"L","thread_had_label":true,"messages":[]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":1,"messages":[]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":true,"messages":null}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":true,"messages":[{"message_id":"m"}]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":true,"messages":[{"had_label":true}]}]})",
        R"({"memberships":[{"thread_id":"t","label_id":"L","thread_had_label":true,"messages":[{"message_id":"m","had_label":"yes"}]}]})",
        R"({"memberships":[]} x)",
    };
    for (const char* text : rejected) EXPECT_FALSE(LocalSnapshot::from_json(text)) << text;
}

TEST(UnreadDeltaJson, ZerosAndEmptyThreadsAreLeftOut) {
    // Covers the three ways an entry can shrink: t1 loses one label, t2 loses its only label and
    // so disappears, and t3 was empty from the start. The extremes in t4 would be damaged by any
    // detour through a double.
    const UnreadDelta delta{
        {"t1", {{"UNREAD", -2}, {"INBOX", -2}, {"Label_1", 0}}},
        {"t2", {{"STARRED", 0}}},
        {"t3", {}},
        {"t4", {{"X", std::numeric_limits<std::int64_t>::min()}, {"Y", std::numeric_limits<std::int64_t>::max()}}},
    };
    auto text = write_unread_delta(delta);
    ASSERT_TRUE(text);
    auto back = read_unread_delta(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, (UnreadDelta{
                         {"t1", {{"UNREAD", -2}, {"INBOX", -2}}},
                         {"t4", {{"X", std::numeric_limits<std::int64_t>::min()},
                                 {"Y", std::numeric_limits<std::int64_t>::max()}}},
                     }));
    EXPECT_EQ(write_unread_delta({}).value_or(""), "{}");
    EXPECT_EQ(write_unread_delta({{"t", {{"L", 0}}}}).value_or(""), "{}");
}

TEST(UnreadDeltaJson, ReaderAcceptsOnlyObjectsOfSigned64BitIntegers) {
    // The fallback differs from the expected value on purpose; with an empty one, a failed read
    // would pass as an empty delta.
    EXPECT_EQ(read_unread_delta("{}").value_or(UnreadDelta{{"x", {}}}), UnreadDelta{});
    // The reader keeps a thread without labels although the writer leaves it out, so reading and
    // writing again does not always return the same text.
    EXPECT_EQ(read_unread_delta(R"({"t":{}})").value_or(UnreadDelta{}), (UnreadDelta{{"t", {}}}));
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, and must be
    // refused, not wrapped to a negative number.
    const char* rejected[] = {
        "", "[]", "null", R"({"t":1})", R"({"t":[]})", R"({"t":{"L":1.5}})", R"({"t":{"L":"1"}})",
        R"({"t":{"L":null}})", R"({"t":{"L":9223372036854775808}})", R"({"t":{"L":1}} {})",
    };
    for (const char* text : rejected) EXPECT_FALSE(read_unread_delta(text)) << text;
}

TEST(VerifiedThreadsJson, OrderAndRepeatsAreKept) {
    // The list is neither sorted nor made unique: "b" appears twice, on both sides of "a".
    EXPECT_EQ(write_verified_threads_for_testing({"b", "a", "b"}).value_or(""), R"(["b","a","b"])");
    EXPECT_EQ(write_verified_threads_for_testing({}).value_or(""), "[]");
    EXPECT_EQ(read_verified_threads(R"(["b","a","b"])").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"b", "a", "b"}));
    for (const char* text : {"", "{}", "[1]", R"(["a",null])", "[] x"}) EXPECT_FALSE(read_verified_threads(text)) << text;
}

TEST(EnqueueResultJson, KeysInOrderWithNullDeadline) {
    // The order is opId, undoUntil, deduplicated, which a key-sorting json type would not give, as
    // it puts "deduplicated" first. A missing deadline is written as null, so the key is present
    // in either case.
    EXPECT_EQ(core::json::dump(nlohmann::ordered_json(EnqueueResult{42, 1'700'000'005'000, false})),
              R"({"opId":42,"undoUntil":1700000005000,"deduplicated":false})");
    EXPECT_EQ(core::json::dump(nlohmann::ordered_json(EnqueueResult{7, std::nullopt, true})),
              R"({"opId":7,"undoUntil":null,"deduplicated":true})");
}

TEST(Restriction, CutsThreadsAndLabelsAndTurnsTrashIntoModify) {
    const std::set<std::string> ab{"a", "b"};
    const std::set<std::string> inbox_trash{"INBOX", "TRASH"};
    struct Case {
        Op op;
        std::set<std::string> threads;
        std::set<std::string> labels;
        // Empty when nothing is left to do, be it for lack of threads or of labels.
        std::optional<Op> expected;
    };
    // Trash counts as adding TRASH and removing INBOX, untrash as the reverse; the label set then
    // cuts both lists. With {"TRASH","UNREAD"} a trash therefore keeps only its add, and with
    // {"STARRED"} nothing remains. In the first row threads b, c, a, b become b, a, b and X is
    // dropped from the added labels. A send gives no result even though its thread is in the set.
    const Case cases[] = {
        // Thread order and duplicates kept; labels cut in order.
        {Op{ModifyThread{{"b", "c", "a", "b"}, {"X", "INBOX"}, {"UNREAD", "Y"}}}, ab, {"INBOX", "UNREAD", "Y"},
         Op{ModifyThread{{"b", "a", "b"}, {"INBOX"}, {"UNREAD", "Y"}}}},
        {Op{ModifyThread{{"c"}, {"INBOX"}, {}}}, ab, {"INBOX"}, std::nullopt},
        {Op{ModifyThread{{"a"}, {"X"}, {"Y"}}}, ab, {"INBOX"}, std::nullopt},
        {Op{ModifyThread{{"a"}, {}, {}}}, ab, {"INBOX"}, std::nullopt},
        {Op{TrashThread{{"a", "z"}}}, ab, inbox_trash, Op{ModifyThread{{"a"}, {"TRASH"}, {"INBOX"}}}},
        {Op{TrashThread{{"a"}}}, ab, {"INBOX"}, Op{ModifyThread{{"a"}, {}, {"INBOX"}}}},
        {Op{TrashThread{{"a"}}}, ab, {"TRASH", "UNREAD"}, Op{ModifyThread{{"a"}, {"TRASH"}, {}}}},
        {Op{TrashThread{{"a"}}}, ab, {"STARRED"}, std::nullopt},
        {Op{UntrashThread{{"b"}}}, ab, inbox_trash, Op{ModifyThread{{"b"}, {"INBOX"}, {"TRASH"}}}},
        {Op{UntrashThread{{"b"}}}, ab, {"TRASH"}, Op{ModifyThread{{"b"}, {}, {"TRASH"}}}},
        {Op{UntrashThread{{"c"}}}, ab, inbox_trash, std::nullopt},
        {Op{SendMail{{"a"}, "r", "d", std::nullopt}}, ab, {"UNREAD"}, std::nullopt},
        {Op{ModifyThread{{}, {"INBOX"}, {}}}, ab, {"INBOX"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The text after the comparison is built only on failure, and names the operation and the
        // expected result because a row has no name of its own.
        EXPECT_EQ(c.op.restricted_to_dimensions(c.threads, c.labels), c.expected)
            << c.op.to_json().value_or("") << " -> "
            << (c.expected ? c.expected->to_json().value_or("") : std::string("none"));
    }
}

}  // namespace
}  // namespace core::records::queue
