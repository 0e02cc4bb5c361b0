// Paging a label from its stored cursor: the decision table, the only-unknown
// filter, empty pages, separate cursors and scopes per label, a page that
// cannot be listed keeping its cursor, and a thread that fails never
// holding its label's paging.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/store/thread_metadata.h"
#include "core/sync/initial.h"
#include "core/sync/sync_fixture.h"

namespace {

using namespace sync_test;
namespace initial = core::sync::initial;

class FetchMore : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        add_account();
        work = gmail.add_label(std::string(kAccount), "Work");
        empty = gmail.add_label(std::string(kAccount), "Empty");
    }
    initial::Result<std::size_t> more(std::string_view label, bool bootstrap_only) {
        return initial::fetch_more(client(), *pool, kAccount, label, bootstrap_only, clock);
    }
    void set_cursor(std::string_view label, const std::string& value) {
        auto c = conn();
        ASSERT_TRUE(core::store::set_kv(*c, initial::cursor_key(kAccount, label), value));
    }
    // Stores the thread as a synchronisation would have.
    void store_locally(const std::string& thread) {
        auto t = client().get_thread(thread, core::gmail::client::MessageFormat::Metadata);
        ASSERT_TRUE(t) << t.error().text();
        auto c = conn();
        auto tx = must(core::store::Transaction::immediate(*c));
        ASSERT_TRUE(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, kAccount, *t));
        ASSERT_TRUE(tx.commit());
    }
    // The pageToken of each thread listing, "-" for none.
    std::vector<std::string> listed_tokens() const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests()) {
            if (r.operation != "threads.list") continue;
            std::string token = "-";
            for (const auto& [k, v] : r.query)
                if (k == "pageToken") token = v;
            out.push_back(token);
        }
        return out;
    }
    std::string work, empty;
};

// A cursor of "<token>" is replaced by a page token the fake issued for the
// label's second thread.
constexpr std::string_view kToken = "<token>";

struct MoreCase {
    std::string name;
    std::string label;  // "work" or "empty" for the user labels, else the id itself
    bool bootstrap_only;
    std::optional<std::string> cursor;  // stored before the call
    bool newest_known;                  // the newest listed thread is stored already
    std::size_t count;
    std::vector<std::string> tokens;  // listings made, by page token ("-": none)
    std::size_t fetched;
    std::optional<std::string> cursor_after;
};
// gtest names the case by it.
void PrintTo(const MoreCase& c, std::ostream* os) { *os << c.name; }

class FetchMoreCases : public FetchMore, public ::testing::WithParamInterface<MoreCase> {};

// Three threads carry the user label; the newest one may be known locally.
TEST_P(FetchMoreCases, Decision) {
    const MoreCase& c = GetParam();
    const std::string label = c.label == "work" ? work : c.label == "empty" ? empty : c.label;
    const auto ids = add_threads(3, {work});
    if (c.newest_known) {
        store_locally(ids.back());
        if (label == "ALL") {
            // A membership row that the only-unknown filter would honour.
            auto conn_ = conn();
            ASSERT_TRUE(conn_->execute(
                "INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, 'ALL')", kAccount,
                ids.back()));
        }
    }
    std::string token;
    if (c.cursor == kToken) {
        auto first = client().list_threads(label, std::nullopt, 1);
        ASSERT_TRUE(first && first->next_page_token);
        token = *first->next_page_token;
    }
    auto real = [&](const std::string& t) { return t == kToken ? token : t; };
    if (c.cursor) set_cursor(label, real(*c.cursor));
    gmail.clear_log();

    const auto r = more(label, c.bootstrap_only);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.count);
    std::vector<std::string> tokens;
    for (const auto& t : c.tokens) tokens.push_back(real(t));
    EXPECT_EQ(listed_tokens(), tokens);
    EXPECT_EQ(fetched().size(), c.fetched);
    EXPECT_EQ(cursor(label), c.cursor_after ? std::optional(real(*c.cursor_after)) : std::nullopt);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    if (c.tokens.empty()) {
        EXPECT_EQ(gmail_requests(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchMoreCases,
    ::testing::Values(
        MoreCase{"bootstrap_never_paged_fetches_only_unknown", "work", true, std::nullopt, true, 3, {"-"}, 2, ""},
        MoreCase{"bootstrap_fully_paged_asks_nothing", "work", true, "", false, 0, {}, 0, ""},
        MoreCase{"bootstrap_mid_paging_asks_nothing", "work", true, "<token>", false, 0, {}, 0, "<token>"},
        MoreCase{"never_paged_fetches_the_first_page", "work", false, std::nullopt, true, 3, {"-"}, 3, ""},
        MoreCase{"fully_paged_asks_nothing", "work", false, "", false, 0, {}, 0, ""},
        MoreCase{"token_continues_from_it", "work", false, "<token>", false, 2, {"<token>"}, 2, ""},
        MoreCase{"bootstrap_all_mail_has_no_membership_filter", "ALL", true, std::nullopt, true, 3, {"-"}, 3, ""},
        MoreCase{"empty_label_page_is_fully_paged", "empty", false, std::nullopt, false, 0, {"-"}, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(FetchMore, BootstrapCountsListedThreadsEvenWhenAllAreKnown) {
    const auto ids = add_threads(2, {work});
    for (const auto& id : ids) store_locally(id);
    gmail.clear_log();
    const auto r = more(work, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(fetched(), std::vector<std::string>{});
    EXPECT_EQ(cursor(work), "");
    const auto again = more(work, true);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(gmail.count("threads.list"), 1u);
}

TEST_F(FetchMore, TwoLabelsKeepSeparateCursorsAndScopes) {
    const auto other = gmail.add_label(std::string(kAccount), "Other");
    const auto w = add_threads(60, {work});
    const auto o = add_threads(3, {other});
    ASSERT_TRUE(more(work, false));
    const auto token = cursor(work);
    ASSERT_TRUE(token && !token->empty());
    EXPECT_EQ(cursor(other), std::nullopt);

    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", o[0], 503));
    ASSERT_TRUE(more(other, false));
    EXPECT_EQ(cursor(work), token);
    EXPECT_EQ(cursor(other), "");
    // The page's scope is done; the failed thread is owed to the history.
    const std::vector<std::string> rows{"history|" + o[0] + "|1"};
    EXPECT_EQ(retry_rows(), rows);

    // The work label's next page does not take the other label's debts.
    gmail.clear_log();
    const auto r = more(work, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 10u);
    EXPECT_EQ(times_fetched(o[0]), 0u);
    EXPECT_EQ(cursor(work), "");
    EXPECT_EQ(retry_rows(), rows);
}

TEST_F(FetchMore, AFailedListingKeepsItsCursorAndIsListedAgain) {
    const auto ids = add_threads(60, {work});
    ASSERT_TRUE(more(work, false));
    const auto token = cursor(work);
    ASSERT_TRUE(token && !token->empty());
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.list", {}, 500));
    const auto failed = more(work, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(cursor(work), token);
    EXPECT_EQ(threads_labelled(work).size(), 50u);

    gmail.clear_faults();
    gmail.clear_log();
    const auto r = more(work, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 10u);
    EXPECT_EQ(listed_tokens(), std::vector<std::string>{*token});
    EXPECT_EQ(cursor(work), "");
    EXPECT_EQ(threads_labelled(work), sorted(ids));
}

// A thread that fails, for good or for now, never holds the label's paging:
// the page's other threads are stored and the cursor moves at once; the
// thread is owed to the history scope, which the next incremental step
// fetches.
TEST_F(FetchMore, AFailingThreadNeverHoldsThePage) {
    for (const auto status : {400, 503}) {
        SCOPED_TRACE(status);
        const auto label = gmail.add_label(std::string(kAccount), "L" + std::to_string(status));
        const auto ids = add_threads(3, {label});
        const std::string& bad = ids[1];
        gmail.clear_faults();
        gmail.inject(status == 400 ? GmailFault(GmailFault::BadRequest, -1, "threads.get", bad)
                                   : GmailFault(GmailFault::ServerError, -1, "threads.get", bad, 503));
        const auto r = more(label, false);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, 2u);
        EXPECT_EQ(cursor(label), "");
        std::vector<std::string> good = ids;
        std::erase(good, bad);
        EXPECT_EQ(threads_labelled(label), sorted(good));
        EXPECT_EQ(retry_rows(), std::vector<std::string>{"history|" + bad + "|1"});
        must(conn()->execute("DELETE FROM sync_retry_threads WHERE account_id = ?1", kAccount));
    }
}
}  // namespace
