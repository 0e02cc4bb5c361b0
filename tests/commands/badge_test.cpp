// The badge refresh: unread INBOX messages summed over the accounts, no badge
// at 0 or below, nothing at all without a connection or on a store error.
#include <gtest/gtest.h>

#include "commands/badge.h"
#include "support/commands_fixture.h"

namespace {

using Badges = std::vector<std::optional<std::int64_t>>;

class Badge : public test::CommandsFixture {
protected:
    Badge() {
        setup.start_google = false;
        setup.oauth_client = false;
    }
};

TEST_F(Badge, SumsTheInboxUnreadOfEveryAccount) {
    struct Label {
        const char* account;
        const char* id;
        std::int64_t unread;
    };
    struct Case {
        const char* name;
        std::vector<Label> labels;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"no labels", {}, std::nullopt},
        {"zero", {{"a@example.com", "INBOX", 0}}, std::nullopt},
        {"negative only", {{"a@example.com", "INBOX", -3}}, std::nullopt},
        {"three", {{"a@example.com", "INBOX", 3}}, 3},
        {"two accounts", {{"a@example.com", "INBOX", 3}, {"b@example.com", "INBOX", 2}}, 5},
        {"a negative count counts as zero", {{"a@example.com", "INBOX", -3}, {"b@example.com", "INBOX", 2}}, 2},
        {"other labels do not count", {{"a@example.com", "Label_1", 7}, {"a@example.com", "UNREAD", 9}}, std::nullopt},
    };
    add_account("a@example.com");
    add_account("b@example.com");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM labels");
        for (const auto& l : c.labels) add_label(l.account, l.id, l.id, "system", l.unread);
        const auto before = app->badges().size();
        commands::refresh_unread(*app, state->pool);
        const auto badges = app->badges();
        ASSERT_EQ(badges.size(), before + 1);
        EXPECT_EQ(badges.back(), c.want);
    }
}

TEST_F(Badge, AStoreFailureLeavesTheBadgeAlone) {
    exec("DROP TABLE labels");
    commands::refresh_unread(*app, state->pool);
    EXPECT_EQ(app->badges(), Badges{});
}

class BadgeOneConnection : public Badge {
protected:
    BadgeOneConnection() {
        setup.pool.max_size = 1;
        setup.pool.checkout_timeout = std::chrono::milliseconds(100);
    }
};

TEST_F(BadgeOneConnection, WithoutAConnectionTheBadgeStaysAsItWas) {
    auto held = db();
    commands::refresh_unread(*app, state->pool);
    EXPECT_EQ(app->badges(), Badges{});
}

}  // namespace
