// Local drafts: generations, compare-and-set upload results, and discard
// tombstones with their life cycle.
#include <gtest/gtest.h>

#include <thread>

#include "commands/sentences.h"
#include "core/store/draft_discard.h"
#include "core/store/drafts.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::drafts {
namespace {

namespace dd = draft_discard;

// Exercises drafts kept in SQLite: saving, listing, binding or unbinding a remote id, and
// discarding. Upload results carry the generation that was read before the upload, so a save made
// in between shows up as a higher number in the row. A discard removes the row and leaves a
// tombstone in the kv table, whose value is the remote id still to delete, or empty when none is
// left. From then on saves of that draft are refused, which is why the discard tests follow the
// tombstone and the row together.
class DraftStore : public testing::StoreTest {
protected:
    // Two accounts let the tests reuse one local id under both. nobody@x must stay out of this
    // list, because the refusal test needs an unknown account.
    DraftStore() : StoreTest({"a@x", "b@x"}) {}

    // Drafts start out dirty and without a remote id, so a test that wants a clean one resets the
    // flag before saving.
    static DraftRow draft(std::string local_id, std::int64_t at = 100,
                          std::optional<std::string> remote = std::nullopt) {
        DraftRow d;
        d.local_id = std::move(local_id);
        d.remote_draft_id = std::move(remote);
        d.mode = "compose";
        d.subject = "s";
        d.updated_at = at;
        d.dirty = true;
        return d;
    }
    // For saves that must succeed. A failed ASSERT here ends only this helper, so tests that
    // expect a refusal call upsert themselves.
    void save(const DraftRow& d, std::string_view account = "a@x") {
        auto r = upsert(conn(), account, d);
        ASSERT_TRUE(r) << r.error().text();
    }
    // Reads the column directly, for a@x only. The fallback of -1 cannot be mistaken for 0, the
    // generation of a first save.
    std::int64_t generation(std::string_view local_id) {
        auto st = conn().prepare("SELECT generation FROM drafts WHERE account_id = 'a@x' AND local_id = ?1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, local_id));
        EXPECT_TRUE(st->one());
        return st->int_or(0, -1);
    }
    // A missing draft fails the test but yields an empty row, so the caller never dereferences an
    // empty optional.
    DraftRow stored(std::string_view local_id) {
        auto r = get(conn(), "a@x", local_id);
        EXPECT_TRUE(r && *r) << local_id;
        return r && *r ? **r : DraftRow{};
    }
    // Keeps three states apart: nullopt for no tombstone, an empty string for nothing left to
    // delete remotely, and otherwise the remote id awaiting deletion.
    std::optional<std::string> tombstone(std::string_view local_id, std::string_view account = "a@x") {
        auto v = get_kv(conn(), dd::key(account, local_id));
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // The draft need not exist: the life cycle test stages a file for d2, which is never saved.
    void stage(std::string handle, std::string_view draft_id) {
        ASSERT_TRUE(conn().execute(
            "INSERT INTO staged_attachments (handle, account_id, draft_id, filename, mime, size) "
            "VALUES (?1, 'a@x', ?2, 'f', 'text/plain', 1)",
            handle, draft_id));
    }
    std::int64_t staged_count(std::string_view draft_id) {
        auto st = conn().prepare("SELECT COUNT(*) FROM staged_attachments WHERE draft_id = ?1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, draft_id));
        EXPECT_TRUE(st->one());
        return st->int_or(0, -1);
    }
    // The payload is empty, so the dedupe key "send:" plus the local id is what ties the operation
    // to its draft.
    void queue_send(std::string_view local_id) {
        ASSERT_TRUE(queue::insert(conn(), {"a@x", "send_mail", "{}", 1, {}, "send:" + std::string(local_id), {}}));
    }
};

TEST_F(DraftStore, SavesBumpGenerationAndKeepRemoteId) {
    auto d = draft("d1", 100, "r1");
    d.references = "<a@x>";
    d.to_json = R"([{"name":"","email":"b@x"}])";
    save(d);
    EXPECT_EQ(generation("d1"), 0);
    EXPECT_EQ(stored("d1"), d);

    // An absent remote id in a save means "keep the stored one"; unbinding goes through
    // clear_remote_if_generation.
    auto second = draft("d1", 200);  // no remote id: keeps r1
    second.subject = "changed";
    second.dirty = false;
    save(second);
    EXPECT_EQ(generation("d1"), 1);
    // Apart from the remote id the save replaces the row: references and to_json from the first
    // save are expected to be empty again.
    auto expected = second;
    expected.remote_draft_id = "r1";
    EXPECT_EQ(stored("d1"), expected);

    save(draft("d1", 300, "r2"));
    EXPECT_EQ(generation("d1"), 2);
    EXPECT_EQ(stored("d1").remote_draft_id, "r2");

    // The lookup follows the latest binding, so r1 finds nothing once r2 has replaced it, and it
    // stays within one account.
    EXPECT_EQ(get_by_remote(conn(), "a@x", "r2").value(), stored("d1"));
    EXPECT_EQ(get_by_remote(conn(), "a@x", "r1").value(), std::nullopt);
    EXPECT_EQ(get_by_remote(conn(), "b@x", "r2").value(), std::nullopt);
    EXPECT_EQ(get(conn(), "b@x", "d1").value(), std::nullopt);
}

TEST_F(DraftStore, PageJsonHasFourteenKeysInOrder) {
    auto d = draft("d1", 5);
    d.thread_id = "t";
    // Comparing the whole text pins the key order and the nulls for unset fields. It needs
    // ordered_json, since the plain json type sorts its keys.
    EXPECT_EQ(nlohmann::ordered_json(d).dump(),
              R"({"localId":"d1","remoteDraftId":null,"threadId":"t","inReplyToMessageId":null,)"
              R"("references":null,"mode":"compose","toJson":null,"ccJson":null,"bccJson":null,)"
              R"("subject":"s","bodyHtml":null,"attachmentsJson":null,"updatedAt":5,"dirty":true})");
}

// A draft whose send is queued, under way or done is left out of the list;
// one whose send failed for good is listed, marked as not sent.
TEST_F(DraftStore, ListsLeaveOutQueuedSendsAndDirtyCarriesGeneration) {
    save(draft("old", 100));
    save(draft("new", 300));
    save(draft("sending", 200));
    save(draft("failed", 250));
    auto clean = draft("clean", 400);
    clean.dirty = false;
    save(clean);
    save(draft("other", 500), "b@x");
    // The second save lifts "old" to generation 1 and time 150, which still leaves it last in the
    // list.
    save(draft("old", 150));
    queue_send("sending");
    queue_send("failed");
    ASSERT_TRUE(conn().exec("UPDATE op_queue SET dispatch_state = 'failed' WHERE dedupe_key = 'send:failed'"));

    auto listed = list(conn(), "a@x");
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d.draft.local_id + (d.not_sent ? " not sent" : ""));
    // Newest first by updated_at: 400, 300, 250, 150. "sending" at 200 drops out, and "other"
    // belongs to b@x.
    EXPECT_EQ(ids, (std::vector<std::string>{"clean", "new", "failed not sent", "old"}));
    EXPECT_TRUE(get(conn(), "a@x", "sending").value().has_value());
    // The page's keys of the draft, then whether its send failed.
    EXPECT_TRUE(nlohmann::ordered_json((*listed)[2]).dump().ends_with(R"("updatedAt":250,"dirty":true,"notSent":true})"));

    // Takes no account and spans both. Queued and failed sends are included; of the drafts saved
    // here just "clean" is absent.
    auto dirty = list_dirty(conn());
    ASSERT_TRUE(dirty) << dirty.error().text();
    std::map<std::string, std::pair<std::string, std::int64_t>> seen;
    for (const auto& d : *dirty) seen[d.draft.local_id] = {d.account_id, d.generation};
    EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, std::int64_t>>{
                        {"old", {"a@x", 1}}, {"new", {"a@x", 0}}, {"sending", {"a@x", 0}}, {"failed", {"a@x", 0}},
                        {"other", {"b@x", 0}}}));
}

TEST_F(DraftStore, RecordingAnUploadChecksGenerationAndBinding) {
    struct Case {
        const char* name;
        std::optional<std::string> bound;  // remote id before the upload result
        int saves_during_upload;
        // The remote id the uploader expects to replace, or nullopt if it expects the draft to be
        // unbound.
        std::optional<std::string_view> previous;
        DraftRemoteOutcome outcome;
        std::optional<std::string> remote_after;
        bool dirty_after;
    };
    // In "replacing, saved meanwhile" the upload reads generation 0 and two saves raise it to 2.
    // The binding still equals the previous id, so "new" is recorded, but the draft stays dirty
    // because its newer content has not been uploaded.
    const Case cases[] = {
        {"fresh upload", std::nullopt, 0, std::nullopt, DraftRemoteOutcome::Current, "new", false},
        {"saved meanwhile", std::nullopt, 1, std::nullopt, DraftRemoteOutcome::Superseded, "new", true},
        {"bound elsewhere", "other", 0, std::nullopt, DraftRemoteOutcome::Conflict, "other", true},
        {"bound elsewhere, stale previous", "other", 0, "stale", DraftRemoteOutcome::Conflict, "other", true},
        {"replacing the previous id", "old", 0, "old", DraftRemoteOutcome::Current, "new", false},
        {"replacing, saved meanwhile", "old", 2, "old", DraftRemoteOutcome::Superseded, "new", true},
        {"already bound to it", "new", 0, std::nullopt, DraftRemoteOutcome::Superseded, "new", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = "d" + std::to_string(n++);
        save(draft(id, 1, c.bound));
        // Must be read before the extra saves below, as it stands for what the uploader saw when
        // it started.
        const auto read_generation = generation(id);
        // These saves carry no remote id, so the binding set up by the case survives them.
        for (int i = 0; i < c.saves_during_upload; ++i) save(draft(id, 2 + i));
        auto r = set_remote_if_generation(conn(), "a@x", id, "new", read_generation, c.previous);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.outcome);
        const auto after = stored(id);
        EXPECT_EQ(after.remote_draft_id, c.remote_after);
        EXPECT_EQ(after.dirty, c.dirty_after);
    }
    EXPECT_EQ(set_remote_if_generation(conn(), "a@x", "gone", "new", 0, std::nullopt), DraftRemoteOutcome::Missing);
}

TEST_F(DraftStore, ForgettingAVanishedRemoteDraft) {
    save(draft("cur", 1, "r"));
    save(draft("sup", 1, "r"));
    // Raises "sup" to generation 1 while it keeps "r", so the call with generation 0 below is out
    // of date yet still clears the id.
    save(draft("sup", 2));
    save(draft("other", 1, "x"));
    save(draft("none", 1));
    struct Case {
        const char* local_id;
        DraftRemoteOutcome outcome;
        std::optional<std::string> remote_after;
    };
    const Case cases[] = {
        {"cur", DraftRemoteOutcome::Current, std::nullopt},
        {"sup", DraftRemoteOutcome::Superseded, std::nullopt},
        {"other", DraftRemoteOutcome::Conflict, "x"},
        {"none", DraftRemoteOutcome::Conflict, std::nullopt},
        {"missing", DraftRemoteOutcome::Missing, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = clear_remote_if_generation(conn(), "a@x", c.local_id, "r", 0);
        ASSERT_TRUE(r) << c.local_id << ": " << r.error().text();
        EXPECT_EQ(*r, c.outcome) << c.local_id;
        // A missing draft has no row, and stored() would fail the test on it.
        if (c.outcome != DraftRemoteOutcome::Missing) {
            EXPECT_EQ(stored(c.local_id).remote_draft_id, c.remote_after);
        }
    }
}

TEST_F(DraftStore, TombstoneLifeCycle) {
    save(draft("d1", 1, "r1"));
    stage("h1", "d1");
    stage("h2", "d1");
    stage("h3", "d2");
    ASSERT_TRUE(dd::discard(conn(), "a@x", "d1"));
    // The remote id outlives the deleted row in the tombstone, so the remote draft can still be
    // deleted.
    EXPECT_EQ(tombstone("d1"), "r1");
    EXPECT_EQ(get(conn(), "a@x", "d1").value(), std::nullopt);
    EXPECT_EQ(staged_count("d1"), 0);
    EXPECT_EQ(staged_count("d2"), 1);
    EXPECT_EQ(get_kv(conn(), keys::kReclaimPending).value(), "1");
    EXPECT_EQ(dd::key("a@x", "d1"), R"(draft:discard:["a@x","d1"])");

    // Saves are refused for good, whatever the tombstone's value.
    auto refused = upsert(conn(), "a@x", draft("d1", 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invariant: この下書きは破棄されています");
    EXPECT_EQ(get(conn(), "a@x", "d1").value(), std::nullopt);
    EXPECT_FALSE(dd::require_editable(conn(), "a@x", "d1"));
    // d2 has no row either; what blocks editing is a tombstone for that account and local id, not
    // the lack of a draft.
    EXPECT_TRUE(dd::require_editable(conn(), "a@x", "d2"));
    EXPECT_TRUE(dd::require_editable(conn(), "b@x", "d1"));
    save(draft("d1", 2), "b@x");  // same local id, other account

    EXPECT_EQ(dd::pending(conn()).value(), (std::vector<dd::PendingDeletion>{{"a@x", "d1", "r1"}}));
    EXPECT_EQ(dd::is_pending(conn(), "a@x", "d1", "r1"), true);
    EXPECT_EQ(dd::is_pending(conn(), "a@x", "d1", "r2"), false);

    // A late remote id cannot displace one still to delete.
    ASSERT_TRUE(dd::record_late_remote(conn(), "a@x", "d1", "late"));
    EXPECT_EQ(tombstone("d1"), "r1");
    // Completion counts only for the id the tombstone holds, so finishing "other" leaves r1
    // pending.
    ASSERT_TRUE(dd::complete(conn(), "a@x", "d1", "other"));
    EXPECT_EQ(tombstone("d1"), "r1");
    ASSERT_TRUE(dd::complete(conn(), "a@x", "d1", "r1"));
    // The tombstone is emptied rather than removed, since its presence is what keeps refusing
    // saves.
    EXPECT_EQ(tombstone("d1"), "");
    EXPECT_EQ(dd::pending(conn()).value(), std::vector<dd::PendingDeletion>{});
    EXPECT_FALSE(upsert(conn(), "a@x", draft("d1", 3)));

    // An upload finishing after the discard is caught in the empty tombstone.
    ASSERT_TRUE(dd::record_late_remote(conn(), "a@x", "d1", "late"));
    EXPECT_EQ(tombstone("d1"), "late");
    EXPECT_EQ(dd::pending(conn()).value(), (std::vector<dd::PendingDeletion>{{"a@x", "d1", "late"}}));

    // Discarding again keeps the value and succeeds.
    ASSERT_TRUE(dd::discard(conn(), "a@x", "d1"));
    // No row is left to supply a remote id, so writing a new tombstone would lose "late" and its
    // pending deletion.
    EXPECT_EQ(tombstone("d1"), "late");
}

TEST_F(DraftStore, DiscardOfANeverSavedDraftBlocksItsFirstSave) {
    ASSERT_TRUE(dd::discard(conn(), "a@x", "ghost"));
    EXPECT_EQ(tombstone("ghost"), "");
    EXPECT_FALSE(upsert(conn(), "a@x", draft("ghost")));
    EXPECT_EQ(get(conn(), "a@x", "ghost").value(), std::nullopt);
    ASSERT_TRUE(dd::record_late_remote(conn(), "a@x", "nothing", "r"));  // no tombstone: no effect
    EXPECT_EQ(tombstone("nothing"), std::nullopt);
}

TEST_F(DraftStore, DiscardRefusalsChangeNothing) {
    save(draft("d1", 1, "r1"));
    stage("h1", "d1");
    queue_send("d1");
    // The queued send blocks the discard. Row, staged file, tombstone and reclaim flag are checked
    // in turn to show that no part of it was applied.
    auto r = dd::discard_local(*pool_, "a@x", "d1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invariant: " + std::string(commands::sentences::store::kDiscardSendQueuedText));
    EXPECT_TRUE(get(conn(), "a@x", "d1").value().has_value());
    EXPECT_EQ(staged_count("d1"), 1);
    EXPECT_EQ(tombstone("d1"), std::nullopt);
    EXPECT_EQ(get_kv(conn(), keys::kReclaimPending).value(), std::nullopt);
    EXPECT_FALSE(conn().in_transaction());

    auto no_account = dd::discard(conn(), "nobody@x", "d1");
    ASSERT_FALSE(no_account);
    EXPECT_EQ(no_account.error().text(), "invariant: アカウントがありません");
    EXPECT_EQ(tombstone("d1", "nobody@x"), std::nullopt);
}

TEST_F(DraftStore, PendingSkipsMalformedKeys) {
    // One malformed form per key: not JSON, one element, three elements, a number as local id, and
    // a wrong prefix. None may hide the valid entry for d9.
    ASSERT_TRUE(set_kv(conn(), "draft:discard:garbage", "r"));
    ASSERT_TRUE(set_kv(conn(), R"(draft:discard:["a@x"])", "r"));
    ASSERT_TRUE(set_kv(conn(), R"(draft:discard:["a@x","d",1])", "r"));
    ASSERT_TRUE(set_kv(conn(), R"(draft:discard:["a@x",2])", "r"));
    ASSERT_TRUE(set_kv(conn(), R"(draft:discardX["a@x","d"])", "r"));
    ASSERT_TRUE(set_kv(conn(), R"(draft:discard:["b@x","d9"])", "r9"));
    EXPECT_EQ(dd::pending(conn()).value(), (std::vector<dd::PendingDeletion>{{"b@x", "d9", "r9"}}));
}

// A save racing a discard on another connection must never leave the
// draft stored next to its tombstone (it would be uploaded again).
TEST_F(DraftStore, SaveRacingDiscardNeverResurrectsTheDraft) {
    constexpr int kDrafts = 300;
    // The discards run on their own connection, because the saver thread is using conn() at the
    // same time.
    auto other = pool_->get();
    ASSERT_TRUE(other);
    std::jthread saver([&] {
        // The result is ignored since both orders are legal: a save that comes first is deleted by
        // the discard, and one that comes later is refused.
        for (int i = 0; i < kDrafts; ++i) (void)upsert(conn(), "a@x", draft("race" + std::to_string(i)));
    });
    for (int i = 0; i < kDrafts; ++i) ASSERT_TRUE(dd::discard(**other, "a@x", "race" + std::to_string(i)));
    // Wait for the last save before counting, or a row could still appear after the query.
    saver.join();
    // The join rebuilds the tombstone key in SQL, so json_array must give the same text as
    // dd::key, such as ["a@x","race0"] without spaces.
    auto st = conn().prepare(
        "SELECT COUNT(*) FROM drafts d JOIN kv ON kv.key = 'draft:discard:' || json_array(d.account_id, d.local_id)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->one());
    EXPECT_EQ(st->int_or(0, -1), 0);
}

}  // namespace
}  // namespace core::store::drafts
