// The argument bounds: just under, at and over each, through the real
// dispatch. Over a bound the call answers why and changes nothing.
#include <gtest/gtest.h>

#include "commands/limits.h"
#include "support/commands_fixture.h"

namespace {

using nlohmann::json;
namespace limits = commands::limits;

using test::kAccount;

// Builds distinct ids, so ids(3) gives "t0", "t1", "t2" and ids(0) an empty list. Each entry stays
// a few bytes long, which leaves the number of entries as the only thing that grows with n.
std::vector<std::string> ids(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
    return out;
}

class Limits : public test::CommandsFixture {
protected:
    // googletest runs the constructor before SetUp(), so the flag is in place by the time the
    // fixture sets itself up.
    Limits() { setup.start_google = false; }
    // Reads the first column of the first row. A statement that cannot be prepared fails the test
    // and gives -1 rather than a null dereference.
    std::int64_t count(const std::string& sql) {
        auto st = db()->prepare(sql);
        EXPECT_TRUE(st && st->step().value_or(false));
        return st ? st->int64(0).value_or(-1) : -1;
    }
};

// Walks a table of commands, calling each with limit - 1, limit and limit + 1. The first two may
// fail for other reasons but not for size; the third must give the exact refusal and leave both
// tables as they were.
TEST_F(Limits, EachBoundJustUnderAtAndOver) {
    add_account(kAccount, true);
    struct Case {
        const char* command;
        const char* key;
        std::size_t limit;
        // The call with an argument of `n` bytes or entries.
        json (*args)(std::size_t n);
        const char* unit;  // "bytes" or "entries"
    };
    // thread_trash's threadIds stands here twice, once for the number of entries and once for the
    // length of one entry; the unit tells the two rows apart.
    const Case cases[] = {
        {"search_local", "query", limits::kQueryBytes,
         [](std::size_t n) { return json{{"account", kAccount}, {"query", std::string(n, 'q')}}; }, "bytes"},
        {"contacts_suggest", "query", limits::kQueryBytes,
         [](std::size_t n) { return json{{"account", kAccount}, {"query", std::string(n, '%')}}; }, "bytes"},
        {"settings_set", "value", limits::kSettingValueBytes,
         [](std::size_t n) { return json{{"key", "compose:signature"}, {"value", std::string(n, 's')}}; }, "bytes"},
        {"thread_trash", "threadIds", limits::kListItems,
         [](std::size_t n) { return json{{"account", kAccount}, {"threadIds", ids(n)}}; }, "entries"},
        {"thread_modify", "threadIds", limits::kListItems,
         [](std::size_t n) {
             return json{{"account", kAccount}, {"threadIds", ids(n)}, {"add", {"STARRED"}}, {"remove", json::array()}};
         },
         "entries"},
        {"thread_modify", "add", limits::kListItems,
         [](std::size_t n) {
             // One thread id is enough here: with that list short, only "add" can reach the bound.
             return json{{"account", kAccount}, {"threadIds", {"t1"}}, {"add", ids(n)}, {"remove", json::array()}};
         },
         "entries"},
        {"settings_get", "key", limits::kStringBytes,
         [](std::size_t n) { return json{{"key", std::string(n, 'k')}}; }, "bytes"},
        {"labels_list", "account", limits::kStringBytes,
         [](std::size_t n) { return json{{"account", std::string(n, 'a')}}; }, "bytes"},
        {"thread_trash", "threadIds", limits::kStringBytes,
         [](std::size_t n) { return json{{"account", kAccount}, {"threadIds", {"t1", std::string(n, 'x')}}}; },
         "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.key);
        // A call within the bound may still be refused, for instance for an account "aaa…" that
        // was not added. So the check is only that the error does not speak of the limit.
        for (std::size_t n : {c.limit - 1, c.limit}) {
            const auto r = call(c.command, c.args(n));
            EXPECT_EQ(r.error.find("over the limit"), std::string::npos) << n << ": " << r.error;
        }
        // Counted after the accepted calls, which may themselves queue operations or store a
        // setting; the comparison below then covers the refused call alone.
        const auto queued = count("SELECT COUNT(*) FROM op_queue");
        const auto stored = count("SELECT COUNT(*) FROM kv");
        const auto over = call(c.command, c.args(c.limit + 1));
        ASSERT_FALSE(over.ok);
        const bool list = std::string(c.unit) == "entries";
        // A list's string is named by its index.
        const std::string element = !list && std::string(c.key) == "threadIds" ? " at index 1" : "";
        // For the last row, with a limit L, the text ends "a string of L+1 bytes at index 1 is
        // over the limit of L bytes". Index 1 because "t1" takes index 0 in that row's arguments.
        EXPECT_EQ(over.error, "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: a " +
                                  (list ? "list" : "string") + " of " + std::to_string(c.limit + 1) + " " + c.unit +
                                  element + " is over the limit of " + std::to_string(c.limit) + " " + c.unit);
        EXPECT_EQ(count("SELECT COUNT(*) FROM op_queue"), queued) << "nothing is queued";
        EXPECT_EQ(count("SELECT COUNT(*) FROM kv"), stored) << "nothing is stored";
    }
}

TEST_F(Limits, ASettingAtItsLimitIsStoredWholeAndOneOverLeavesIt) {
    const std::string at(limits::kSettingValueBytes, 'v');
    ASSERT_TRUE(call("settings_set", {{"key", "compose:signature"}, {"value", at}}).ok);
    // The refused value differs from the stored one by a single trailing byte, so the read below
    // would show a replaced value as well as a shortened one.
    EXPECT_FALSE(call("settings_set", {{"key", "compose:signature"}, {"value", at + "v"}}).ok);
    const auto got = call("settings_get", {{"key", "compose:signature"}});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, at);
}

TEST_F(Limits, AQueryAtItsLimitIsAnsweredNotTheDatabasesError) {
    add_account(kAccount, true);
    // Every character a LIKE wildcard: the pattern SQLite finds hardest.
    const auto r = call("contacts_suggest", {{"account", kAccount}, {"query", std::string(limits::kQueryBytes, '%')}});
    ASSERT_TRUE(r.ok) << r.error;
    const auto s = call("search_local", {{"account", kAccount}, {"query", std::string(limits::kQueryBytes, 'x')}});
    ASSERT_TRUE(s.ok) << s.error;
    // No mail was stored for the account, so a query that runs properly finds an empty list.
    EXPECT_EQ(s.value, json::array());
}

}  // namespace
