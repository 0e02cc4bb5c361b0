// The pieces the outbox cycles share: the report, the session factory, the
// failure callback, the unknown-outcome text and the Message-ID check.
#include <gtest/gtest.h>

#include "outbox_fixture.h"
#include "support/log_capture.h"
#include "core/sync/scheduler_internal.h"

namespace outbox_test {
namespace {

// Calls the scheduler's helpers directly, without a cycle, a queue row or a Gmail server. The
// session factory and the failure callback are built from callables, so the tests pass in lambdas
// that count or record their calls and then compare what came out. The remaining helpers turn one
// string into a text, a verdict or a search query, and are checked by value alone. A new report
// must start empty, since a cycle that does nothing would otherwise seem to have reached Gmail or
// completed a row.
TEST(DrainReport, StartsEmpty) {
    const sch::DrainReport r;
    EXPECT_TRUE(r.completed.empty());
    EXPECT_FALSE(r.attempted);
    EXPECT_FALSE(r.offline);
}

TEST(SessionFactory, BuildsAClientOverTheLookedUpSessionOrAnswersTheLookupText) {
    // Counts the calls of the lookup: the successful and the failed request for a client each cost
    // exactly one.
    int lookups = 0;
    auto session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
        kAccount, "refresh", core::http::Client::create().value(), core::auth::AuthConfig::google("id", "secret")));
    core::gmail::client::ClientOptions o;
    o.gmail_host = "http://127.0.0.1:9";
    // The lambda captures lookups and session by reference, so both must outlive the factory.
    auto factory = sch::make_session_factory(
        [&](std::string_view account) -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
            ++lookups;
            if (account == kAccount) return session;
            return std::unexpected(core::auth::AuthError::not_signed_in(std::string(account)));
        },
        core::http::Client::create().value(), o);

    auto client = factory(kAccount);
    ASSERT_TRUE(client);
    // The client is built with the options handed to the factory: their host, with /gmail/v1
    // appended, is the API base.
    EXPECT_EQ(client->api_base_for_testing(), "http://127.0.0.1:9/gmail/v1");

    auto none = factory("gone@example.com");
    ASSERT_FALSE(none);
    // The lookup's own error text comes through unchanged, so a caller sees which account is not
    // signed in.
    EXPECT_EQ(none.error().text(), "not signed in: gone@example.com");
    EXPECT_EQ(lookups, 2);
}

TEST(OnFailed, SendsOpFailedWithAccountIdAndError) {
    std::vector<std::pair<std::string, std::string>> sent;
    auto on_failed =
        sch::make_on_failed([&](std::string_view event, std::string payload) -> std::expected<void, core::DesktopError> {
            sent.emplace_back(std::string(event), std::move(payload));
            return {};
        });
    on_failed(kAccount, 42, "http 400: \"bad\"");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "op-failed");
    // The payload is JSON text compared byte for byte, so key order matters. The quotes around bad
    // arrive escaped, and opId is a number, not a string.
    EXPECT_EQ(sent[0].second, R"({"account":"me@example.com","opId":42,"error":"http 400: \"bad\""})");
}

TEST(OnFailed, CarriesTheKeysItIsGivenForTheText) {
    std::vector<std::string> sent;
    // The optional second callable receives the error text and returns further key and value
    // pairs, which are appended after "error" in the order returned. "http 400: bad" starts with
    // "http 4" and gains one key; "boom" does not and gains two.
    auto on_failed = sch::make_on_failed(
        [&](std::string_view, std::string payload) -> std::expected<void, core::DesktopError> {
            sent.push_back(std::move(payload));
            return {};
        },
        [](std::string_view error) -> std::vector<std::pair<std::string, std::string>> {
            if (error.starts_with("http 4")) return {{"kind", "gmail"}};
            return {{"kind", "unexpected"}, {"form", "sentence"}};
        });
    on_failed(kAccount, 42, "http 400: bad");
    on_failed(kAccount, 43, "boom");
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"account":"me@example.com","opId":42,"error":"http 400: bad","kind":"gmail"})",
                        R"({"account":"me@example.com","opId":43,"error":"boom","kind":"unexpected","form":"sentence"})"}));
}

TEST(OnFailed, AnUndeliverableEventIsLoggedWithoutItsTextAndDropped) {
    // Must exist before the callback runs, so that the warnings are captured.
    test::LogCapture log;
    int calls = 0;
    auto on_failed = sch::make_on_failed([&](std::string_view, std::string) -> std::expected<void, core::DesktopError> {
        ++calls;
        return std::unexpected(core::DesktopError::emit("window main is gone"));
    });
    on_failed(kAccount, 1, "x");
    // The byte 0xff never occurs in valid UTF-8, so the text can't go into JSON as it stands; the
    // count of two calls below shows that the event was still built and handed over.
    on_failed(kAccount, 2, "invalid \xff byte");  // an unreadable byte still makes an event
    EXPECT_EQ(calls, 2);
    const auto lines = log.with_message("op-failed event");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    // The emit error is the only field, so the operation's own error text is not among the logged
    // fields.
    EXPECT_EQ(lines[0].fields, std::vector<std::string>{"emit_error"});
}

TEST(UnknownOutcomeText, CarriesTheFailure) {
    // The failure is appended after the fixed text and a colon. The whole text is compared, so a
    // change of wording has to be made here too.
    EXPECT_EQ(
        sch::unknown_outcome_text("transport: timed out"),
        "送信結果を確認できません。Gmail 上で Message-ID を照合しています。「再試行」は照合のみを再実行し、「破棄」"
        "は送信を取り消して下書きに戻します: transport: timed out");
}

TEST(SearchableMessageId, OnlyMessageIdFormsGoIntoASearch) {
    struct Case {
        const char* value;
        bool searchable;
    };
    // The value becomes part of a Gmail search, where a space would end the term and let the rest
    // act as further conditions. A searchable form has one @ with text on both sides, and angle
    // brackets either around the whole or not at all.
    const Case cases[] = {
        {"<quillory-0123456789abcdef0123456789abcdef@quillory.invalid>", true},
        {"quillory-0123456789abcdef@quillory.invalid", true},
        {"a.b+c!#$%&'*/=?^_`{~-@d", false},  // braces are not in the set
        {"a.b+c!#$%&'*/=?^_`~-@d.e", true},
        {"x OR in:sent", false},
        {"a b@c", false},
        {"a@b c", false},
        {"a@b@c", false},
        {"@b", false},
        {"a@", false},
        {"<>", false},
        {"", false},
        {"<a@b", false},
        {"a@b>", false},
        {"<<a@b>>", false},
        {"(a)@b", false},
        {"\"a\"@b", false},
        {"a@b\tc", false},
        {"a:b@c", false},
        {"\xc3\xa4@b", false},
        {"-in:sent@b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sch::searchable_message_id(c.value), c.searchable) << c.value;
    // The angle brackets stay in the query.
    EXPECT_EQ(sch::sent_search_query("<id@quillory.invalid>"), "in:sent rfc822msgid:<id@quillory.invalid>");
}

}  // namespace
}  // namespace outbox_test
