// The thread metadata fetch with its retry scopes: merging and
// de-duplication, staging times, failure counts, vanished threads, quota
// failures, empty ids, scope isolation, one failing thread owed while the
// others arrive, and giving up on a thread after repeated failures of any
// kind.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "core/store/sync_retry.h"
#include "core/sync/initial.h"
#include "core/sync/sync_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace sync_test;
using core::gmail::error::GmailError;
using core::sync::initial::fetch_thread_metadata_complete;
using Kind = GmailError::Kind;

// Scope that fetch() uses by default. The table spells the same text out in its staged and
// expected rows, and the time check at the end of the table test compares against it, so a change
// here has to be made there too.
constexpr std::string_view kScope = "initial:INBOX";
constexpr std::string_view kVanished = "thread disappeared before metadata fetch";
// Log text that the tests count. The tests expecting zero lines would also pass if the wording
// drifted; LastFailureGivesUp, which expects exactly one, is what ties the text to the code under
// test.
constexpr std::string_view kGivenUp = "giving up on thread metadata after repeated failures";

// A retry row written before the call; both of its times are `staged_at`.
struct Staged {
    std::string scope;
    // A test name such as "t2", or a literal id; stage() turns it into the stored id.
    std::string thread;
    int attempts;
    std::int64_t staged_at;
};

struct Fault {
    test::fake_google::GmailFaultKind kind;
    std::string thread;
    // With -1 the fault is not used up by requests: in the table's server error case it refuses t1
    // six times within one call. It lasts until clear_faults().
    int times = -1;
    // Set only by the ServerError entries, which choose their HTTP status with it (500, 503, 410,
    // 403).
    int status = 0;
};

// One call and what must be true after it. Omitted members are still checked at their defaults: no
// `owed` means nothing may be owed, no `rows` means the retry table must be empty. Designated
// initializers have to follow the order of declaration.
struct FetchCase {
    // Also becomes part of the gtest name, so it may hold only letters, digits and underscores and
    // must be unique in its table.
    std::string name;
    std::vector<Staged> staged = {};
    std::vector<Fault> faults = {};
    std::vector<std::string> requested = {};
    // When set, `result` and `owed` are not looked at, because there is no value to read them
    // from; rows, requests and log lines are still compared.
    std::optional<Kind> error = {};                       // none: success
    std::vector<std::string> result = {};                 // sorted
    std::vector<std::string> owed = {};                   // sorted
    // None and an empty list differ: the empty list in the empty id case demands that no thread
    // was fetched.
    std::optional<std::vector<std::string>> fetched = {};  // sorted, one entry per request; none: not checked
    std::vector<std::string> never_fetched = {};
    std::vector<std::string> rows = {};  // "scope|thread|attempts", sorted
    std::size_t vanished_lines = 0;
};
// gtest names the case by it.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// Threads t1..t5 exist on the fake (ids in that byte order); any other name
// is used as the id itself and does not exist there.
class MetadataFetch : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        const auto ids = add_threads(5);
        // Numbering starts at 1, so ids[0] is "t1" and ids[4] is "t5".
        for (std::size_t i = 0; i < ids.size(); ++i) names_["t" + std::to_string(i + 1)] = ids[i];
        add_account();
    }
    // An unknown name passes through unchanged. That is how "" reaches the call as an empty id and
    // "18c00000000000e1" as an id the fake does not have; a mistyped "t6" would likewise become a
    // missing thread.
    std::string id(const std::string& name) const {
        auto it = names_.find(name);
        return it == names_.end() ? name : it->second;
    }
    // Reverse of id(): an id without a test name is returned as it is, so vanished ids show up
    // literally in the expected lists.
    std::string name(const std::string& id) const {
        for (const auto& [n, i] : names_)
            if (i == id) return n;
        return id;
    }
    // Sorts after translating, so the comparison ignores the order of requests but keeps repeats:
    // a thread asked for six times appears six times.
    std::vector<std::string> names(const std::vector<std::string>& ids) const {
        std::vector<std::string> out;
        for (const auto& i : ids) out.push_back(name(i));
        return sorted(out);
    }
    // Covers the rows of all scopes, which lets a test notice a row written to the wrong one. Each
    // row is cut at its first and last '|': "initial:INBOX|<id>|1" keeps "initial:INBOX|" and
    // "|1", and only the id between them is replaced. Sorting comes last because the names, not
    // the ids, set the expected order.
    std::vector<std::string> rows_by_name() const {
        std::vector<std::string> out;
        for (auto row : retry_rows()) {
            const auto a = row.find('|'), b = row.rfind('|');
            out.push_back(row.substr(0, a + 1) + name(row.substr(a + 1, b - a - 1)) + row.substr(b));
        }
        return sorted(out);
    }
    // Returns void because ASSERT_TRUE needs that. A failed insert leaves only this helper, not
    // the test that called it.
    void stage(const Staged& s) const {
        auto c = conn();
        // ?5 is used twice, which gives both time columns the same value.
        ASSERT_TRUE(c->execute("INSERT INTO sync_retry_threads (account_id, scope, thread_id, attempts, "
                               "first_staged_at, last_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                               kAccount, s.scope, id(s.thread), s.attempts, s.staged_at));
    }
    // (first_staged_at, last_attempt_at) of one row.
    std::pair<std::int64_t, std::int64_t> times(const std::string& scope, const std::string& thread) const {
        auto c = conn();
        auto st = must(c->prepare("SELECT first_staged_at, last_attempt_at FROM sync_retry_threads "
                                  "WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3"));
        must(st.bind_all(kAccount, scope, id(thread)));
        // -1 stands for a missing row. No staged time is negative, so a row that was lost fails
        // the comparison of the first time.
        if (!must(st.step())) return {-1, -1};
        return {st.int_or(0, -1), st.int_or(1, -1)};
    }
    // Calls the code under test with names in place of ids. The list is passed on with its order,
    // duplicates and empty entries intact, since handling those is part of what is tested.
    core::sync::initial::Result<core::sync::initial::MetadataFetch> fetch(const std::vector<std::string>& requested,
                                                                          std::string_view scope = kScope) {
        std::vector<std::string> ids;
        for (const auto& n : requested) ids.push_back(id(n));
        return fetch_thread_metadata_complete(client(), *pool, kAccount, scope, ids, clock);
    }
    std::vector<std::string> served(const core::sync::initial::MetadataFetch& f) const {
        std::vector<std::string> got;
        for (const auto& t : f.threads) got.push_back(t.id);
        return names(got);
    }
    std::map<std::string, std::string> names_;
};

// Separate from MetadataFetch so that the TEST_F tests run once, without a parameter.
class MetadataFetchCases : public MetadataFetch, public ::testing::WithParamInterface<FetchCase> {};

// Rows are staged and faults injected before the single call; then the result, the requests, the
// retry table and the log are each compared, so a correct result with a wrong side effect still
// fails.
TEST_P(MetadataFetchCases, Fetch) {
    const FetchCase& c = GetParam();
    for (const auto& s : c.staged) stage(s);
    // The fault is bound to one operation and one thread, so the other threads of the call are
    // answered normally.
    for (const auto& f : c.faults) gmail.inject(GmailFault(f.kind, f.times, "threads.get", id(f.thread), f.status));
    test::LogCapture log;

    const auto r = fetch(c.requested);

    if (c.error) {
        ASSERT_FALSE(r) << "expected a failure";
        // Stops here when the failure did not come from Gmail's error type, as the next line
        // dereferences the pointer.
        ASSERT_NE(r.error().gmail(), nullptr) << r.error().text();
        EXPECT_EQ(r.error().gmail()->kind(), *c.error) << r.error().text();
    } else {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(served(*r), c.result);
        EXPECT_EQ(names(r->owed), c.owed);
        // No case in this table takes a thread as far as giving up; those are in FailureClasses.
        EXPECT_TRUE(r->given_up.empty());
    }
    if (c.fetched) {
        EXPECT_EQ(names(fetched()), *c.fetched);
    }
    for (const auto& n : c.never_fetched) EXPECT_EQ(times_fetched(id(n)), 0u) << n;
    EXPECT_EQ(rows_by_name(), c.rows);
    EXPECT_EQ(log.count(kVanished), c.vanished_lines);
    EXPECT_EQ(log.count(kGivenUp), 0u);
    // Staging never moves a row's first time; it moves the last one only in
    // the scope of the call.
    for (const auto& s : c.staged) {
        const auto [first, last] = times(s.scope, s.thread);
        EXPECT_EQ(first, s.staged_at) << s.thread;
        if (s.scope == kScope) {
            // Needs staged times that lie before the fixture's clock, hence small values such as
            // 50 and 100.
            EXPECT_GT(last, s.staged_at) << s.thread;
        } else {
            EXPECT_EQ(last, s.staged_at) << s.thread;
        }
    }
}

// A served thread keeps its row and its count: in the first case t2 arrives and stays at 1, and t3
// arrives though only its row asked for it. The count rises per call, not per request: the server
// error case asks for t1 six times and ends at 1. In the quota stop case the list runs from t5
// down to t1, yet t1 and t2 are the ones refused, so requests follow id order rather than the
// caller's.
INSTANTIATE_TEST_SUITE_P(
    Table, MetadataFetchCases,
    ::testing::Values(
        FetchCase{.name = "duplicates_and_owed_ids_are_fetched_once",
                  .staged = {{"initial:INBOX", "t2", 1, 100}, {"initial:INBOX", "t3", 0, 50}},
                  .requested = {"t1", "t1", "t2"},
                  .result = {"t1", "t2", "t3"},
                  .fetched = std::vector<std::string>{"t1", "t2", "t3"},
                  .rows = {"initial:INBOX|t1|0", "initial:INBOX|t2|1", "initial:INBOX|t3|0"}},
        FetchCase{.name = "vanished_threads_alone_are_no_failure",
                  .requested = {"t1", "18c00000000000e1", "18c00000000000e2"},
                  .result = {"t1"},
                  .fetched = std::vector<std::string>{"18c00000000000e1", "18c00000000000e2", "t1"},
                  .rows = {"initial:INBOX|18c00000000000e1|0", "initial:INBOX|18c00000000000e2|0", "initial:INBOX|t1|0"},
                  .vanished_lines = 2},
        // The others arrive; the refused one is owed with its count.
        FetchCase{.name = "quota_on_one_thread_keeps_the_others",
                  .faults = {{GmailFault::RateLimited, "t3", 1}},
                  .requested = {"t1", "t2", "t3"},
                  .result = {"t1", "t2"},
                  .owed = {"t3"},
                  .fetched = std::vector<std::string>{"t1", "t2", "t3"},
                  .rows = {"initial:INBOX|t1|0", "initial:INBOX|t2|0", "initial:INBOX|t3|1"}},
        // The threads the client never asked for after the quota stop are
        // owed without a failure counted against them.
        FetchCase{.name = "quota_stop_counts_only_the_refused_threads",
                  .faults = {{GmailFault::RateLimited, "t1", 1}, {GmailFault::RateLimited, "t2", 1}},
                  .requested = {"t5", "t4", "t3", "t2", "t1"},
                  .owed = {"t1", "t2", "t3", "t4", "t5"},
                  .never_fetched = {"t3", "t4", "t5"},
                  .rows = {"initial:INBOX|t1|1", "initial:INBOX|t2|1", "initial:INBOX|t3|0", "initial:INBOX|t4|0",
                           "initial:INBOX|t5|0"}},
        FetchCase{.name = "a_server_error_owes_the_thread_and_vanished_ids_are_left_out",
                  .faults = {{GmailFault::ServerError, "t1", -1, 500}},
                  .requested = {"t1", "18c00000000000e1", "t2"},
                  .result = {"t2"},
                  .owed = {"t1"},
                  .fetched = std::vector<std::string>{"18c00000000000e1", "t1", "t1", "t1", "t1", "t1", "t1", "t2"},
                  .rows = {"initial:INBOX|18c00000000000e1|0", "initial:INBOX|t1|1", "initial:INBOX|t2|0"},
                  .vanished_lines = 1},
        FetchCase{.name = "a_dropped_connection_is_a_failure_of_the_thread",
                  .faults = {{GmailFault::DropBeforeApply, "t2", -1}},
                  .requested = {"t2"},
                  .owed = {"t2"},
                  .rows = {"initial:INBOX|t2|1"}},
        FetchCase{.name = "empty_id_fails_before_staging_and_requests",
                  .requested = {"t1", ""},
                  .error = Kind::Invalid,
                  .fetched = std::vector<std::string>{},
                  .rows = {}},
        FetchCase{.name = "other_scopes_are_neither_merged_nor_touched",
                  .staged = {{"page:Label_1", "t4", 3, 10}, {"history", "t5", 0, 20}},
                  .requested = {"t1"},
                  .result = {"t1"},
                  .fetched = std::vector<std::string>{"t1"},
                  .rows = {"history|t5|0", "initial:INBOX|t1|0", "page:Label_1|t4|3"}}),
    [](const auto& info) { return info.param.name; });

// The table pins only the error's kind; this pins its wording.
TEST_F(MetadataFetch, EmptyIdTextAndNoRequestAtAll) {
    const auto r = fetch({"t2", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "thread collection contains an empty id");
    EXPECT_EQ(gmail_requests(), 0u);
}

TEST_F(MetadataFetch, TwoFailuresCountTwoAndKeepTheSecondText) {
    // Looks the row up by thread alone, which is enough while t2 has a row in a single scope.
    // Without a row it gives an empty string, which the final search for "400" would reject.
    const auto last_error = [&] {
        auto c = conn();
        auto st = must(c->prepare("SELECT last_error FROM sync_retry_threads WHERE thread_id = ?1"));
        must(st.bind(1, id("t2")));
        return must(st.step()) ? st.text_or(0) : std::string();
    };
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", id("t2"), 503));
    const auto first = fetch({"t1", "t2"});
    ASSERT_TRUE(first) << first.error().text();
    const std::string first_text = last_error();
    // The 503 fault has no limit, so it would still answer for t2 in the second call if it were
    // left in place.
    gmail.clear_faults();
    gmail.inject(GmailFault(GmailFault::BadRequest, 1, "threads.get", id("t2")));
    const auto second = fetch({"t1"});  // t2 comes from the scope
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(names(second->owed), std::vector<std::string>{"t2"});

    // One failure in each call makes 2 for t2, while t1, served both times, stays at 0.
    EXPECT_EQ(rows_by_name(), (std::vector<std::string>{"initial:INBOX|t1|0", "initial:INBOX|t2|2"}));
    EXPECT_NE(last_error(), first_text);
    EXPECT_NE(last_error().find("400"), std::string::npos) << last_error();
}

// A call whose every request failed without leaving the machine (here: the
// client is stopping) stores and counts nothing.
TEST_F(MetadataFetch, NothingSentFailsTheCallAndCountsNothing) {
    std::stop_source stopping;
    // Requested before the client is built, so the client's token is already stopped at its first
    // request.
    stopping.request_stop();
    core::gmail::client::ClientOptions o;
    o.clock = &clock;
    o.gmail_host = google.base_url();
    o.batch_host = apis.base_url();
    o.stop = stopping.get_token();
    const core::gmail::client::GmailClient stopped(http, session, o);
    // Called directly because fetch() would use the fixture's running client.
    const auto r = fetch_thread_metadata_complete(stopped, *pool, kAccount, kScope, {id("t1"), id("t2")}, clock);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().gmail(), nullptr) << r.error().text();
    EXPECT_TRUE(r.error().gmail()->is_not_dispatched()) << r.error().text();
    // Both rows were staged before the requests and remain, with a count of 0, so a later call in
    // this scope still picks the threads up.
    EXPECT_EQ(rows_by_name(), (std::vector<std::string>{"initial:INBOX|t1|0", "initial:INBOX|t2|0"}));
    EXPECT_EQ(gmail_requests(), 0u);
}

TEST_F(MetadataFetch, AStagedThreadComesBackWithTheNextCallOfItsScope) {
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", id("t3"), 500));
    // The call succeeds although t3 is owed. Both threads keep their rows, t2 included, and those
    // rows feed the second call.
    ASSERT_TRUE(fetch({"t2", "t3"}));
    gmail.clear_faults();
    // Drops the first call's requests, so that fetched() below shows the second call alone.
    gmail.clear_log();
    const auto r = fetch({"t1"});  // the caller's list no longer names t2 or t3
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->threads.size(), 3u);
    EXPECT_EQ(names(fetched()), (std::vector<std::string>{"t1", "t2", "t3"}));
}

// The give-up rule, one call with the thread one failure short of the
// count: whatever the failure, it is the last one and drops the thread,
// while the other thread arrives.
struct ClassCase {
    std::string name;
    // Only kind, times and status are read; the test aims the fault at t2 itself.
    Fault fault;
};
// gtest names the case by it.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class FailureClasses : public MetadataFetch, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(FailureClasses, LastFailureGivesUp) {
    const ClassCase& c = GetParam();
    // One below the limit: with a limit of 5, say, the row would be staged at 4 and this call's
    // failure would bring it to 5.
    const int earlier = static_cast<int>(core::sync::initial::kGiveUpAttempts) - 1;
    stage({"history", "t2", earlier, 100});
    gmail.inject(GmailFault(c.fault.kind, c.fault.times, "threads.get", id("t2"), c.fault.status));
    test::LogCapture log;

    const auto r = fetch({"t1", "t2"}, "history");

    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(served(*r), std::vector<std::string>{"t1"});
    EXPECT_EQ(names(r->given_up), std::vector<std::string>{"t2"});
    // A thread that is given up must not be reported as owed as well.
    EXPECT_TRUE(r->owed.empty());
    // Giving up adds a row under the scope "given-up" with its own count, starting at 1, and
    // leaves the row in "history" with the raised count.
    EXPECT_EQ(rows_by_name(), (std::vector<std::string>{"given-up|t2|1", "history|t1|0",
                                                        "history|t2|" + std::to_string(earlier + 1)}));
    EXPECT_EQ(log.count(kGivenUp), 1u);
}

// One fault per class of failure, all with the same expected outcome. A single refusal is enough
// for the two quota entries: the thread is not asked for again within the call, or the second
// request would have been served.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureClasses,
    ::testing::Values(ClassCase{"bad_request_400", {GmailFault::BadRequest, "t2"}},
                      ClassCase{"gone_410", {GmailFault::ServerError, "t2", -1, 410}},
                      ClassCase{"unreadable_reply", {GmailFault::UndecodableBody, "t2"}},
                      ClassCase{"server_error_500", {GmailFault::ServerError, "t2", -1, 500}},
                      ClassCase{"unavailable_503", {GmailFault::ServerError, "t2", -1, 503}},
                      ClassCase{"forbidden_403", {GmailFault::ServerError, "t2", -1, 403}},
                      ClassCase{"unauthorized_401", {GmailFault::Unauthorized, "t2"}},
                      ClassCase{"rate_limited_429", {GmailFault::RateLimited, "t2", 1}},
                      ClassCase{"quota_403", {GmailFault::QuotaForbidden, "t2", 1}},
                      ClassCase{"connection_dropped", {GmailFault::DropBeforeApply, "t2"}}),
    [](const auto& info) { return info.param.name; });

// Short of the count the failing thread is owed, not given up.
TEST_F(MetadataFetch, BeforeTheCountAFailingThreadIsOwed) {
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", id("t2"), 500));
    test::LogCapture log;
    // Each pass adds one failure, so the last one leaves the count one short of the limit, exactly
    // where LastFailureGivesUp starts.
    for (int call = 1; call < static_cast<int>(core::sync::initial::kGiveUpAttempts); ++call) {
        const auto r = fetch({"t1", "t2"}, "history");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(names(r->owed), std::vector<std::string>{"t2"}) << call;
        EXPECT_TRUE(r->given_up.empty()) << call;
    }
    EXPECT_EQ(log.count(kGivenUp), 0u);
}

// A thread given up before, in any scope, is given up again at its first
// failure elsewhere, and a fetch that serves it forgets it.
TEST_F(MetadataFetch, AThreadGivenUpBeforeIsGivenUpAtOnceUntilServed) {
    // Written straight into the "given-up" scope, as if an earlier call had dropped the thread.
    stage({"given-up", "t2", 1, 100});
    struct Step {
        std::string name;
        std::string scope;
        // None means that t2 is served in this step.
        std::optional<Fault> fault;
        std::vector<std::string> rows;
    };
    // The steps share one database, so their order matters and each expected list includes what
    // the earlier steps left. The "given-up" count goes from 1 to 2 to 3, then the row disappears
    // once t2 is served, while the t2 rows in "full:ALL" and "history" keep their count of 1.
    const Step steps[] = {
        {"refused for good",
         "full:ALL",
         Fault{GmailFault::BadRequest, "t2"},
         {"full:ALL|t1|0", "full:ALL|t2|1", "given-up|t2|2"}},
        {"refused for now",
         "history",
         Fault{GmailFault::ServerError, "t2", -1, 503},
         {"full:ALL|t1|0", "full:ALL|t2|1", "given-up|t2|3", "history|t1|0", "history|t2|1"}},
        {"served", "page:X", std::nullopt, {"full:ALL|t1|0", "full:ALL|t2|1", "history|t1|0", "history|t2|1",
                                             "page:X|t1|0", "page:X|t2|0"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The faults have no limit, so the previous step's would otherwise carry over and t2 could
        // not be served in the last one.
        gmail.clear_faults();
        if (s.fault) gmail.inject(GmailFault(s.fault->kind, s.fault->times, "threads.get", id("t2"), s.fault->status));
        const auto r = fetch({"t1", "t2"}, s.scope);
        ASSERT_TRUE(r) << r.error().text();
        // With a fault only t1 arrives and t2 is given up after a single failure in that scope;
        // without one both arrive.
        EXPECT_EQ(r->threads.size(), s.fault ? 1u : 2u);
        EXPECT_EQ(r->given_up.size(), s.fault ? 1u : 0u);
        EXPECT_EQ(rows_by_name(), s.rows);
    }
}

}  // namespace
