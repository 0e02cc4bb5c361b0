// Account registration and credential deletion over a real "mail.db" and
// the in-memory token store: the states of marker, account row and
// credential before and after each operation, failures between the steps,
// retries, and that no credential of a live account is ever deleted.
#include "commands/sentences.h"
#include "core/auth/account_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/store/accounts.h"
#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/store/store_db.h"
#include "support/memory_token_store.h"

namespace core::auth::account_lifecycle {
namespace {

namespace texts = commands::sentences::lifecycle;

using core::store::testing::must;
using core::store::testing::StoreDb;
using test::MemoryTokenStore;
using Op = MemoryTokenStore::Op;
namespace accounts = core::store::accounts;

// Checks that register_account, finish and retry_all keep three things in step: the deletion
// marker in kv, the accounts row and the token-store item. Tests arrange a State, make one step
// fail, compare state() with what should be left, then run the operation again to see it
// completed. The order they pin is that a deletion removes the item before the marker, and a
// registration settles a pending deletion, saves the token and only then writes the row. Whatever
// step fails in between, a marker that was there remains, so the retry still knows what to delete.
// The token store's observer runs inside each call and serves to record calls, look at the row or
// hold a call up.
TokenSet token_set(std::string email, std::string refresh) {
    return TokenSet{"ya29.access", std::move(refresh), std::move(email), UtcTime(std::chrono::milliseconds(0))};
}

// The three places an account lives.
struct State {
    // True when the key exists, whatever its value.
    bool marker = false;
    bool row = false;
    // The stored secret, which is the refresh token given to token_set; nullopt when the token
    // store has no item for the account.
    std::optional<std::string> item;
    // Lets a test compare all three places in one EXPECT_EQ, so a step that disturbs a place it
    // should leave alone is noticed as well.
    bool operator==(const State&) const = default;
};

// Found by gtest through argument-dependent lookup, so a mismatch prints the three fields instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const State& s) {
    return os << "{marker=" << s.marker << " row=" << s.row << " item=" << (s.item ? *s.item : "<none>") << "}";
}

class Lifecycle : public ::testing::Test {
protected:
    store::Connection& conn() { return db.conn(); }

    // Reads all three places anew on the fixture's connection, so it reflects what was committed
    // elsewhere as well. A failed bind is only reported, because a function returning a value
    // cannot use a fatal assertion.
    State state(std::string_view account) {
        State s;
        s.marker = must(pending(conn(), account));
        auto st = must(conn().prepare("SELECT COUNT(*) FROM accounts WHERE id = ?1"));
        EXPECT_TRUE(st.bind(1, account));
        must(st.step());
        s.row = st.int_or(0, 0) != 0;
        s.item = tokens.secret(account);
        return s;
    }

    // Writes each place directly instead of through register_account, which makes combinations
    // such as marker plus row possible. A false or empty field leaves that place as it is and
    // deletes nothing, so start from an account not yet used.
    void arrange(std::string_view account, const State& s) {
        if (s.marker) {
            ASSERT_TRUE(store::set_kv(conn(), store::keys::auth_delete_pending(account), "1"));
        }
        if (s.row) {
            ASSERT_TRUE(accounts::upsert_account(conn(), account));
        }
        if (s.item) tokens.put(account, *s.item);
    }

    std::string active() { return db.text("SELECT id FROM accounts WHERE is_active = 1"); }

    // Records each token-store call and fails the test when a credential is
    // deleted while the account has a row, as seen from inside the caller's
    // transaction on this connection.
    void watch_removals() {
        tokens.set_observer([this](Op op, std::string_view account) {
            // Recorded before the filter below, so saves and loads land in the list too, in call
            // order.
            calls.push_back({op, std::string(account)});
            if (op != Op::Remove) return;
            auto st = must(conn().prepare("SELECT COUNT(*) FROM accounts WHERE id = ?1"));
            ASSERT_TRUE(st.bind(1, account));
            must(st.step());
            EXPECT_EQ(st.int_or(0, -1), 0) << "credential of live account " << account << " deleted";
        });
    }

    StoreDb db;
    MemoryTokenStore tokens;
    // Stays empty unless watch_removals() was called. A test that cares about one operation clears
    // it just before.
    std::vector<std::pair<Op, std::string>> calls;
};

const std::string kA = "a@example.com";

TEST_F(Lifecycle, PendingReadsTheMarkerOfExactlyThatAccount) {
    EXPECT_FALSE(must(pending(conn(), kA)));
    // This key begins with the whole key of kA, so a lookup by prefix would wrongly report kA as
    // pending.
    ASSERT_TRUE(store::set_kv(conn(), "auth:delete-pending:a@example.com.au", "1"));
    EXPECT_FALSE(must(pending(conn(), kA)));
    ASSERT_TRUE(store::set_kv(conn(), "auth:delete-pending:a@example.com", ""));
    EXPECT_TRUE(must(pending(conn(), kA))) << "presence counts, not the value";
}

// Without a marker finish does nothing, even to an item that has no row. With a marker and a row
// it refuses before asking the token store, which the remove count of 0 shows. Otherwise it asks
// for the deletion even when the item is already gone, and counts that as success.
TEST_F(Lifecycle, FinishFromEachState) {
    enum class Fault { None, RemoveUnavailable, RemoveOwner };
    struct Case {
        const char* name;
        State before;
        Fault fault;
        std::optional<LifecycleError::Kind> error;  // none: success
        std::optional<AuthError::Kind> auth;
        State after;
        int removes;
    };
    const std::vector<Case> cases = {
        {"registered, no marker: nothing touched", {false, true, "tok"}, Fault::None, {}, {}, {false, true, "tok"}, 0},
        {"no marker, stray item: nothing touched", {false, false, "tok"}, Fault::None, {}, {}, {false, false, "tok"}, 0},
        {"pending: item then marker deleted", {true, false, "tok"}, Fault::None, {}, {}, {false, false, {}}, 1},
        {"pending, item already gone", {true, false, {}}, Fault::None, {}, {}, {false, false, {}}, 1},
        {"marker with a row: refused", {true, true, "tok"}, Fault::None, LifecycleError::Kind::Reregistered, {},
         {true, true, "tok"}, 0},
        {"keychain unavailable: marker stays", {true, false, "tok"}, Fault::RemoveUnavailable,
         LifecycleError::Kind::Auth, AuthError::Kind::KeychainUnavailable, {true, false, "tok"}, 1},
        {"owner refusal: marker stays", {true, false, "tok"}, Fault::RemoveOwner, LifecycleError::Kind::Auth,
         AuthError::Kind::KeychainOwner, {true, false, "tok"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database and token store instead of the fixture's, so call counts
        // start at zero and no state carries over.
        StoreDb fresh;
        MemoryTokenStore store;
        const std::string acct = "user@example.com";
        if (c.before.marker) {
            ASSERT_TRUE(store::set_kv(fresh.conn(), store::keys::auth_delete_pending(acct), "1"));
        }
        if (c.before.row) {
            ASSERT_TRUE(accounts::upsert_account(fresh.conn(), acct));
        }
        if (c.before.item) store.put(acct, *c.before.item);
        if (c.fault == Fault::RemoveUnavailable) store.fail_next_remove(AuthError::keychain_unavailable());
        if (c.fault == Fault::RemoveOwner) store.fail_next_remove(AuthError::keychain_owner());

        auto r = finish(fresh.conn(), store, acct);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().debug();
            if (c.auth) {
                ASSERT_NE(r.error().auth_error(), nullptr);
                EXPECT_EQ(r.error().auth_error()->kind(), *c.auth);
            }
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().debug();
        }
        // Built in field order: marker, row, item. The row is counted by the literal address,
        // which must match acct above.
        State after{must(pending(fresh.conn(), acct)),
                    fresh.scalar("SELECT COUNT(*) FROM accounts WHERE id = 'user@example.com'") == 1,
                    store.secret(acct)};
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(store.calls(Op::Remove), c.removes);
        EXPECT_EQ(store.calls(Op::Save) + store.calls(Op::Load), 0);
        EXPECT_FALSE(fresh.conn().in_transaction());

        // Finishing again never fails differently and, once done, does nothing.
        auto again = finish(fresh.conn(), store, acct);
        // Injected failures apply to one call, so the second attempt succeeds after them. The
        // refused case has an error but no injected failure, so the expression gives false: its
        // marker and row are both still there and it is refused again.
        EXPECT_EQ(again.has_value(), !c.error || c.fault != Fault::None) << c.name;
    }
}

// Follows a removal from registration to the end: the row is gone at once, while the credential
// lingers until the token store lets it go.
TEST_F(Lifecycle, RemovalWithFailingKeychainIsCompletedByTheRetryAtStartUp) {
    watch_removals();
    ASSERT_TRUE(register_account(conn(), tokens, token_set(kA, "1//a")));
    EXPECT_EQ(state(kA), (State{false, true, "1//a"}));

    // Deletes the row and leaves the marker in its place, which is what finish and retry_all go by
    // afterwards.
    ASSERT_TRUE(accounts::remove_account(conn(), kA));
    tokens.fail_next_remove();
    auto r = finish(conn(), tokens, kA);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Auth);
    EXPECT_EQ(r.error().text(), texts::kAuth);
    EXPECT_EQ(state(kA), (State{true, false, "1//a"}));

    // A keychain that stays locked keeps the marker through every retry.
    tokens.set_locked(true);
    for (int i = 0; i < 2; ++i) {
        auto again = retry_all(conn(), tokens);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), LifecycleError::Kind::Auth);
        EXPECT_EQ(state(kA), (State{true, false, "1//a"}));
    }
    tokens.set_locked(false);
    ASSERT_TRUE(retry_all(conn(), tokens));
    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
    EXPECT_TRUE(retry_all(conn(), tokens));
}

TEST_F(Lifecycle, StoreFailureAfterTheKeychainDeleteKeepsTheMarkerAndTheRetryCompletes) {
    arrange(kA, {true, false, "1//old"});
    // A TEMP trigger belongs to the connection that created it, so finish has to run on this same
    // one. It aborts the deletion of keys starting with "auth:", which lets the token store
    // succeed and stops the very next step.
    ASSERT_TRUE(conn().exec(
        "CREATE TEMP TRIGGER no_marker_delete BEFORE DELETE ON main.kv WHEN old.key GLOB 'auth:*' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    auto r = finish(conn(), tokens, kA);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Store);
    EXPECT_EQ(r.error().text(), texts::kStore);
    EXPECT_FALSE(conn().in_transaction());
    // The item went first; the marker was rolled back with the transaction.
    EXPECT_EQ(state(kA), (State{true, false, std::nullopt}));

    ASSERT_TRUE(conn().exec("DROP TRIGGER no_marker_delete"));
    // The item is already gone at this point, and the second attempt must accept that and delete
    // just the marker.
    ASSERT_TRUE(finish(conn(), tokens, kA));
    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
}

// The keychain is never asked inside a store transaction: while it waits
// (an unlock prompt left open) every other connection writes as usual, even
// one that does not wait for the write lock at all.
TEST_F(Lifecycle, AKeychainThatWaitsForTheUserLeavesTheStoreWritable) {
    // The pending deletion gives the sign-in two token-store calls, a removal and a save, so the
    // first prompt comes while old state still has to be cleared.
    arrange(kA, {true, false, "1//old"});
    auto other = must(db.pool().get());
    // With no busy timeout a write fails at once if another connection holds the write lock, so a
    // lock kept during the prompt would show as an error and not as a delay.
    ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> prompts{0};
    // The counter goes up before the wait, which tells the test thread that the sign-in is now
    // inside a token-store call. Once the answer is set, later calls pass straight through, since
    // waiting on a ready future returns immediately.
    tokens.set_observer([&](Op, std::string_view) {
        ++prompts;
        answered.wait();
    });
    // The launch policy matters: a deferred task would not start until get(), and the loop below
    // would spin forever waiting for the first prompt. The task takes its own connection from the
    // pool.
    auto signing_in = std::async(std::launch::async, [&] {
        auto c = must(db.pool().get());
        return register_account(*c, tokens, token_set(kA, "1//new"));
    });
    while (prompts.load() == 0) std::this_thread::yield();
    // A draft saved and an outbox row written meanwhile.
    store::drafts::DraftRow draft;
    draft.local_id = "d1";
    draft.mode = "compose";
    ASSERT_TRUE(accounts::upsert_account(*other, "b@example.com"));
    EXPECT_TRUE(store::drafts::upsert(*other, "b@example.com", draft));
    // An immediate transaction takes the write lock at its start, the strictest test that nobody
    // else has it.
    auto tx = store::Transaction::immediate(*other);
    ASSERT_TRUE(tx) << tx.error().text();
    EXPECT_TRUE(store::queue::insert(*other, store::queue::NewRow{"b@example.com", "modify_thread", "{}", 1, {}, {}, {}}));
    EXPECT_TRUE(tx->commit());

    // Released only after all the writes above, so they really happened while the sign-in was
    // waiting.
    answer.set_value();
    ASSERT_TRUE(signing_in.get());
    // The observer refers to locals of this test, while the token store is a fixture member that
    // outlives them.
    tokens.set_observer(nullptr);
    EXPECT_EQ(state(kA), (State{false, true, "1//new"}));
}

// A store that cannot be written after the keychain answered: the step
// fails as Store, and what the keychain did is mended by the next attempt.
TEST_F(Lifecycle, WriteLockHeldElsewhereFailsAsStoreAndTheRetryMendsIt) {
    arrange(kA, {true, false, "1//old"});
    // Makes the blocked write fail immediately with a busy error instead of waiting for the lock.
    ASSERT_TRUE(conn().exec("PRAGMA busy_timeout = 0"));
    auto other = must(db.pool().get());
    // Takes the write lock without keeping readers out. The steps under test can still look at the
    // marker and the row, and fail only when they write.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));

    auto f = finish(conn(), tokens, kA);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), LifecycleError::Kind::Store);
    ASSERT_NE(f.error().store_error(), nullptr);
    EXPECT_TRUE(f.error().store_error()->is_busy());
    EXPECT_EQ(state(kA), (State{true, false, std::nullopt}));  // the marker keeps the deletion due
    // The token is saved before the row is written, so this attempt leaves a new item behind
    // without a row. The marker that is still present makes that item due for deletion.
    auto g = register_account(conn(), tokens, token_set(kA, "1//new"));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), LifecycleError::Kind::Store);
    EXPECT_FALSE(conn().in_transaction());

    ASSERT_TRUE(other->exec("ROLLBACK"));
    // No row: the saved item is not a live account's, and the retry deletes it.
    EXPECT_EQ(state(kA), (State{true, false, "1//new"}));
    ASSERT_TRUE(retry_all(conn(), tokens));
    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
    // After the retry has cleared everything, the account can be registered like a new one.
    ASSERT_TRUE(register_account(conn(), tokens, token_set(kA, "1//again")));
    EXPECT_EQ(state(kA), (State{false, true, "1//again"}));
}

TEST_F(Lifecycle, RegisterStoresTheRowMakesItActiveAndSavesTheToken) {
    ASSERT_TRUE(register_account(conn(), tokens, token_set("b@example.com", "1//b")));
    ASSERT_TRUE(register_account(conn(), tokens, token_set(kA, "1//a")));
    // The account registered last becomes the active one, and the flag leaves the previous
    // account, so exactly one row carries it.
    EXPECT_EQ(active(), kA);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts WHERE is_active = 1"), 1);
    EXPECT_EQ(state(kA), (State{false, true, "1//a"}));
    EXPECT_EQ(state("b@example.com"), (State{false, true, "1//b"}));

    // Signing in again keeps the row (and its history), moves the active
    // flag back and replaces the token.
    ASSERT_TRUE(accounts::set_history_id(conn(), "b@example.com", 77, 1));
    ASSERT_TRUE(register_account(conn(), tokens, token_set("b@example.com", "1//b2")));
    EXPECT_EQ(active(), "b@example.com");
    // The history id written before the second sign-in survives, which shows that the existing row
    // was updated and not replaced.
    EXPECT_EQ(must(accounts::history_id(conn(), "b@example.com")), 77);
    EXPECT_EQ(tokens.secret("b@example.com"), "1//b2");
    EXPECT_EQ(tokens.items().size(), 2u);
}

// The save comes before the row is written, so its failure leaves nothing for the new account and
// the active flag is never moved.
TEST_F(Lifecycle, RegisterWithFailingKeychainLeavesNoRowAndKeepsTheActiveAccount) {
    ASSERT_TRUE(register_account(conn(), tokens, token_set("b@example.com", "1//b")));
    tokens.fail_next_save(AuthError::keychain_owner());
    auto r = register_account(conn(), tokens, token_set(kA, "1//a"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Auth);
    EXPECT_EQ(r.error().auth_error()->kind(), AuthError::Kind::KeychainOwner);
    EXPECT_EQ(r.error().text(), texts::kAuth);
    EXPECT_FALSE(conn().in_transaction());

    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
    EXPECT_EQ(active(), "b@example.com");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts"), 1);
}

TEST_F(Lifecycle, ReregistrationCompletesThePendingDeletionFirst) {
    watch_removals();
    ASSERT_TRUE(register_account(conn(), tokens, token_set("b@example.com", "1//b")));
    ASSERT_TRUE(register_account(conn(), tokens, token_set(kA, "1//old")));
    ASSERT_TRUE(accounts::remove_account(conn(), kA));
    tokens.fail_next_remove();
    ASSERT_FALSE(finish(conn(), tokens, kA));
    EXPECT_EQ(state(kA), (State{true, false, "1//old"}));
    // kA had been active since its registration; removing it handed the flag to the remaining
    // account.
    EXPECT_EQ(active(), "b@example.com");

    // Drops the calls made while setting up, so the comparison below covers the new registration
    // alone.
    calls.clear();
    ASSERT_TRUE(register_account(conn(), tokens, token_set(kA, "1//new")));
    EXPECT_EQ(state(kA), (State{false, true, "1//new"}));
    EXPECT_EQ(active(), kA);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM accounts WHERE is_active = 1"), 1);
    using Calls = std::vector<std::pair<Op, std::string>>;
    EXPECT_EQ(calls, (Calls{{Op::Remove, kA}, {Op::Save, kA}})) << "old item deleted before the new one is saved";
    EXPECT_EQ(state("b@example.com"), (State{false, true, "1//b"}));
}

// The token store takes no part in the transaction, so the old item's deletion cannot be rolled
// back with it. The state left is a marker without an item.
TEST_F(Lifecycle, FailedReregistrationRollsBackEverythingButTheOldItemsDeletion) {
    arrange(kA, {true, false, "1//old"});
    tokens.fail_next_save();
    auto r = register_account(conn(), tokens, token_set(kA, "1//new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Auth);
    // The marker came back with the rollback, so the deletion is still due;
    // the retry tolerates the item being gone already.
    EXPECT_EQ(state(kA), (State{true, false, std::nullopt}));
    ASSERT_TRUE(retry_all(conn(), tokens));
    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
}

// A marker beside a row is contradictory: settling the deletion would remove the credential of an
// account in use. The refusal comes before any token-store call, so the live item is neither
// deleted nor overwritten.
TEST_F(Lifecycle, RegisterRefusesAnAccountThatHasBothMarkerAndRow) {
    watch_removals();
    arrange(kA, {true, true, "1//live"});
    auto r = register_account(conn(), tokens, token_set(kA, "1//new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Reregistered);
    EXPECT_EQ(r.error().text(), texts::kReregistered);
    EXPECT_EQ(state(kA), (State{true, true, "1//live"}));
    EXPECT_TRUE(calls.empty());
}

// The marker is cleared only together with a successful row insert. When the insert aborts, the
// marker survives and covers the token just saved, which would otherwise stay behind with nothing
// pointing to it.
TEST_F(Lifecycle, RowInsertFailureKeepsTheMarkerSoTheSavedTokenIsDeletedByTheRetry) {
    watch_removals();
    arrange(kA, {true, false, "1//old"});
    ASSERT_TRUE(conn().exec(
        "CREATE TEMP TRIGGER no_insert BEFORE INSERT ON main.accounts BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    auto r = register_account(conn(), tokens, token_set(kA, "1//new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Store);
    // The secret is the new one: the old item was deleted and the new token saved before the
    // insert failed.
    EXPECT_EQ(state(kA), (State{true, false, "1//new"}));
    ASSERT_TRUE(conn().exec("DROP TRIGGER no_insert"));
    ASSERT_TRUE(retry_all(conn(), tokens));
    EXPECT_EQ(state(kA), (State{false, false, std::nullopt}));
}

// One failing account must not keep the others from being finished. Only one error can be
// returned, and it is the latest one.
TEST_F(Lifecycle, RetryAllGoesOnPastFailuresAndReturnsTheLast) {
    watch_removals();
    for (auto a : {"x@example.com", "y@example.com", "z@example.com"}) arrange(a, {true, false, "tok"});
    // The queued failures are used up in order: the first removal gets the owner refusal, the
    // second the unavailable error, and the third succeeds.
    tokens.fail_next_remove(AuthError::keychain_owner());
    tokens.fail_next_remove(AuthError::keychain_unavailable());

    auto r = retry_all(conn(), tokens);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), LifecycleError::Kind::Auth);
    EXPECT_EQ(r.error().auth_error()->kind(), AuthError::Kind::KeychainUnavailable) << "the second failure";
    ASSERT_EQ(calls.size(), 3u);
    // The accounts are taken from the recorded calls, so the test does not depend on the order in
    // which the markers are visited.
    EXPECT_EQ(state(calls[0].second), (State{true, false, "tok"}));
    EXPECT_EQ(state(calls[1].second), (State{true, false, "tok"}));
    EXPECT_EQ(state(calls[2].second), (State{false, false, std::nullopt}));

    ASSERT_TRUE(retry_all(conn(), tokens));
    for (auto a : {"x@example.com", "y@example.com", "z@example.com"})
        EXPECT_EQ(state(a), (State{false, false, std::nullopt}));
}

TEST_F(Lifecycle, RetryAllFinishesEachIdExactlyAsStored) {
    watch_removals();
    // Chosen to trip up inexact matching: one id is the beginning of another, one differs only in
    // case, one holds GLOB wildcards and one is not ASCII. Each must be taken from its key
    // unchanged, or the wrong item would be deleted.
    const std::vector<std::string> ids = {"a@x.com", "a@x.com.au", "山田@例え.jp", "glob*?[x]@x.com", "A@X.com"};
    for (const auto& id : ids) arrange(id, {true, false, "tok-" + id});
    // The one account that must fail. As the others succeed, its error is the one returned
    // wherever it comes in the order.
    arrange("live@x.com", {true, true, "tok-live"});
    arrange("other@x.com", {false, false, "tok-other"});
    ASSERT_TRUE(store::set_kv(conn(), "auth:delete-pendin", "1"));  // not a marker

    auto r = retry_all(conn(), tokens);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LifecycleError::Kind::Reregistered);
    std::set<std::string> removed;
    for (const auto& [op, account] : calls) removed.insert(account);
    // Equality in both directions: each pending id was asked for, and neither the live account nor
    // the one without a marker was.
    EXPECT_EQ(removed, std::set<std::string>(ids.begin(), ids.end()));
    for (const auto& id : ids) EXPECT_EQ(state(id), (State{false, false, std::nullopt})) << id;
    EXPECT_EQ(state("live@x.com"), (State{true, true, "tok-live"}));
    EXPECT_EQ(state("other@x.com"), (State{false, false, "tok-other"}));
    EXPECT_EQ(db.text("SELECT value FROM kv WHERE key = 'auth:delete-pendin'"), "1");
}

// An account in normal use must come through the start-up retry without its credential being
// touched.
TEST_F(Lifecycle, RetryAllWithoutMarkersTouchesNothing) {
    arrange(kA, {false, true, "tok"});
    ASSERT_TRUE(retry_all(conn(), tokens));
    EXPECT_EQ(tokens.calls(Op::Remove), 0);
    EXPECT_EQ(state(kA), (State{false, true, "tok"}));
}

// Sign-ins and removals of one account racing on two connections: the
// credential steps take turns, so a deletion never meets a live row.
TEST_F(Lifecycle, RacingSignInsAndRemovalsNeverDeleteALiveCredential) {
    // The observer runs on the thread that makes the call, so each thread stores its own
    // connection here and the check sees the rows as that caller does. Other threads keep null and
    // are skipped.
    thread_local store::Connection* current = nullptr;
    std::atomic<int> violations{0};
    tokens.set_observer([&](Op op, std::string_view account) {
        if (op != Op::Remove || current == nullptr) return;
        auto st = current->prepare("SELECT COUNT(*) FROM accounts WHERE id = ?1");
        // A failed lookup is no evidence of a live row, so it is passed over here, and a failed
        // step is treated alike below.
        if (!st) return;
        ASSERT_TRUE(st->bind(1, account));
        if (st->step().value_or(false) && st->int_or(0, -1) != 0) ++violations;
    });
    std::atomic<int> errors{0};
    {
        // Both threads are joined at the end of the enclosing block, so the counters are final
        // when they are read after it.
        std::jthread signer([&] {
            auto c = must(db.pool().get());
            current = &*c;
            for (int i = 0; i < 40; ++i) {
                auto r = register_account(*c, tokens, token_set(kA, "1//t" + std::to_string(i)));
                // An Auth failure is let pass for the sign-in; a Store or Reregistered error
                // counts. Reregistered in particular would mean that a marker and a row had been
                // seen together.
                if (!r && r.error().kind() != LifecycleError::Kind::Auth) ++errors;
            }
        });
        std::jthread remover([&] {
            auto c = must(db.pool().get());
            current = &*c;
            for (int i = 0; i < 40; ++i) {
                // Removing an account that has no row must succeed, since the loops are not
                // synchronised and a round may find nothing to remove.
                if (!accounts::remove_account(*c, kA)) ++errors;
                // A sign-in may slip in between the removal and this call. It clears the marker
                // when it writes the row, so finish then finds nothing pending and must succeed
                // without touching the new credential.
                if (auto r = finish(*c, tokens, kA); !r) ++errors;
            }
        });
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    // Either registered with its token, or removed with everything gone.
    ASSERT_TRUE(retry_all(conn(), tokens));
    auto s = state(kA);
    if (s.row) EXPECT_TRUE(s.item.has_value()) << s;
    else EXPECT_EQ(s, (State{false, false, std::nullopt}));
}

// The user's text depends on the kind alone, so the wrapped error's detail does not reach it; that
// detail is available through debug().
TEST(LifecycleErrorText, FixedPerCaseWhateverItCarries) {
    const LifecycleError store_err(store::StoreError::invariant("inner detail"));
    const LifecycleError auth_err(AuthError::keychain_owner());
    const LifecycleError rereg = LifecycleError::reregistered();
    EXPECT_EQ(store_err.kind(), LifecycleError::Kind::Store);
    EXPECT_EQ(store_err.text(), "アカウントの保存処理を完了できませんでした。もう一度お試しください。");
    EXPECT_EQ(auth_err.kind(), LifecycleError::Kind::Auth);
    EXPECT_EQ(auth_err.text(),
              "認証情報を保存・整理できませんでした。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service "
              "で、キーリングのロック解除とアクセス許可を確認して再試行してください。");
    EXPECT_EQ(rereg.kind(), LifecycleError::Kind::Reregistered);
    EXPECT_EQ(rereg.text(), "削除待ちのアカウントが再登録されています。認証情報を保護するため整理を中止しました。");
    // This kind wraps no other error, so both accessors answer null. Callers have to check the
    // pointer before using it.
    EXPECT_EQ(rereg.store_error(), nullptr);
    EXPECT_EQ(rereg.auth_error(), nullptr);
    EXPECT_NE(store_err.debug().find("inner detail"), std::string::npos);
    EXPECT_EQ(auth_err.debug(), "Auth(KeychainOwner)");
}

}  // namespace
}  // namespace core::auth::account_lifecycle
