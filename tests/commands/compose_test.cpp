// The compose, draft and compose-attachment commands through the
// dispatcher: drafts saved and listed, sends built and queued with the
// draft's Message-ID, the draft's states against every command, the 25 MiB
// limit, picking files (what the panel answers and what the safe file layer
// refuses), a draft sent by the outbox end to end, and the queued sends
// listed until they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gmail/client.h"
#include "core/mime/build.h"
#include "core/mime/parse.h"
#include "core/store/drafts.h"
#include "core/sync/coordinator.h"
#include "core/sync/scheduler.h"
#include "support/commands_fixture.h"
#include "support/raw_message.h"
#include "support/temp_dir.h"
#include "support/thread_store.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using commands::PickAnswer;
using core::store::drafts::DraftRow;

using test::kAccount;
constexpr const char* kLocal = "5b0c8f4e-2d1a-4c3b-9e8f-7a6b5c4d3e2f";
constexpr const char* kSealedText = "下書きを破棄できませんでした。送信待ちでないことを確認して再試行してください。";
constexpr const char* kUnsafeFileText = "io: 通常ファイル以外・リンク・不正なパスは使用できません";
constexpr std::size_t k25MiB = 26'214'400;

class Compose : public test::CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        add_account(kAccount, true);
        attach_session_without_service(kAccount);
    }

    static json payload(const std::string& local, json changes = json::object()) {
        json p = {{"localId", local},
                  {"mode", "compose"},
                  {"to", json::array({{{"name", "田中 太郎"}, {"email", "tanaka@example.jp"}}})},
                  {"cc", json::array()},
                  {"bcc", json::array()},
                  {"subject", "見積のご確認"},
                  {"html", "<p>よろしくお願いします</p>"},
                  {"attachments", json::array()}};
        p.update(changes);
        return p;
    }
    commands::Reply save(const json& p) { return call("draft_save", {{"account", kAccount}, {"payload", p}}); }
    commands::Reply send(const json& p) { return call("compose_send", {{"account", kAccount}, {"payload", p}}); }
    commands::Reply discard(const std::string& local) {
        return call("draft_delete", {{"account", kAccount}, {"localId", local}});
    }
    std::vector<std::string> listed() {
        auto r = call("draft_list", {{"account", kAccount}});
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> ids;
        for (const auto& d : r.value) ids.push_back(d["localId"].get<std::string>());
        return ids;
    }

    // Files written under the fixture's root, then picked in one panel.
    commands::Reply pick(const std::string& local, std::vector<std::string> entries) {
        app->queue_pick_files(PickAnswer::chosen(std::move(entries)));
        return call("compose_pick_attachments", {{"account", kAccount}, {"localId", local}});
    }
    std::string file(const std::string& name, const std::string& bytes) {
        test::write_file(root / ("picked/" + name), bytes);
        return (root / ("picked/" + name)).string();
    }
    json pick_ok(const std::string& local, std::vector<std::string> entries) {
        auto r = pick(local, std::move(entries));
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }

    std::optional<DraftRow> draft(const std::string& local) {
        auto row = core::store::drafts::get(*db(), kAccount, local);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::int64_t scalar(const std::string& sql) {
        auto conn = db();
        auto st = conn->prepare(sql);
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        return *st->int64(0);
    }
    std::int64_t queued() { return scalar("SELECT COUNT(*) FROM op_queue"); }
    std::int64_t staged_rows() { return scalar("SELECT COUNT(*) FROM staged_attachments"); }
    std::size_t staged_files() {
        const fs::path dir = state->data_dir / "compose-attachments";
        if (!fs::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    // A message as the project's parser reads Gmail's form of it (the fake
    // stores it and answers it "full"); the account must be signed in.
    core::mime::parse::ParsedMessage through_gmail(const std::string& rfc822) {
        const std::string id = google.gmail().add_message(kAccount, rfc822, {});
        const core::gmail::client::GmailClient client(state->http, *state->session(kAccount), state->gmail_options());
        auto message = client.get_message(id, core::gmail::client::MessageFormat::Full);
        EXPECT_TRUE(message) << message.error().text();
        return message ? core::mime::parse::parse_gmail_message(*message) : core::mime::parse::ParsedMessage{};
    }
    // The payload of the only queued operation.
    json queued_op() {
        auto conn = db();
        auto st = conn->prepare("SELECT payload FROM op_queue");
        EXPECT_TRUE(st);
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return json::parse(*st->text(0));
    }
};

// A reply with two attachments: the queued row holds the whole message as
// built, under the draft's Message-ID; the draft is stored clean.
TEST_F(Compose, SendQueuesTheBuiltMessageUnderTheDraftsMessageId) {
    sign_in(kAccount);  // only to read the message back through the fake
    const json refs = pick_ok(kLocal, {file("見積.pdf", "%PDF-1.7\nquote"), file("data.bin", std::string("\0\1\2", 3))});
    ASSERT_EQ(refs.size(), 2u);
    const json p = payload(kLocal, {{"threadId", "t-1"},
                                    {"inReplyToMessageId", "<orig@example.jp>"},
                                    {"references", "<root@example.jp> <orig@example.jp>"},
                                    {"mode", "reply"},
                                    {"cc", json::array({json::array({"鈴木", "suzuki@example.jp"})})},
                                    {"bcc", json::array({{{"name", ""}, {"email", "boss@example.com"}}})},
                                    {"attachments", refs}});
    auto r = send(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["undoUntil"], clock.now_ms() + 5000);
    EXPECT_EQ(r.value["deduplicated"], false);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE kind = 'send_mail' AND dispatch_state = 'pending' AND "
                     "dedupe_key = 'send:" + std::string(kLocal) + "' AND id = " + r.value["opId"].dump()),
              1);

    const json op = queued_op();
    EXPECT_EQ(op["thread_ids"], json::array({"t-1"}));
    EXPECT_EQ(op["draft_local_id"], kLocal);
    EXPECT_EQ(op["message_id"], core::mime::build::message_id_for(kLocal));
    const std::string raw = test::from_base64url(op["raw"].get<std::string>());
    const auto message = through_gmail(raw);
    const auto* parsed = &message;
    EXPECT_EQ(parsed->from.email, kAccount);
    EXPECT_EQ(parsed->from.name, kAccount);
    ASSERT_EQ(parsed->to.size(), 1u);
    EXPECT_EQ(parsed->to[0].name, "田中 太郎");
    EXPECT_EQ(parsed->to[0].email, "tanaka@example.jp");
    ASSERT_EQ(parsed->cc.size(), 1u);
    EXPECT_EQ(parsed->cc[0].name, "鈴木");
    ASSERT_EQ(parsed->bcc.size(), 1u);
    EXPECT_EQ(parsed->bcc[0].email, "boss@example.com");
    EXPECT_EQ(parsed->subject, "見積のご確認");
    EXPECT_EQ(parsed->message_id, "<" + core::mime::build::message_id_for(kLocal) + ">");
    EXPECT_EQ(parsed->in_reply_to, "<orig@example.jp>");
    EXPECT_EQ(parsed->references, "<root@example.jp> <orig@example.jp>");
    ASSERT_EQ(parsed->attachments.size(), 2u);
    EXPECT_EQ(parsed->attachments[0].filename, "見積.pdf");
    EXPECT_EQ(parsed->attachments[1].filename, "data.bin");
    EXPECT_EQ(parsed->attachments[0].size, 14u);
    EXPECT_EQ(parsed->attachments[1].size, 3u);

    const auto row = draft(kLocal);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->dirty);
    EXPECT_EQ(row->mode, "reply");
    EXPECT_EQ(row->thread_id, "t-1");
    EXPECT_EQ(row->cc_json, R"([{"name":"鈴木","email":"suzuki@example.jp"}])");
    nlohmann::ordered_json in_order = nlohmann::ordered_json::array();
    for (const auto& ref : refs)
        in_order.push_back({{"handle", ref["handle"]}, {"filename", ref["filename"]}, {"mime", ref["mime"]}});
    EXPECT_EQ(row->attachments_json, in_order.dump());  // compact, keys in the record's order
    EXPECT_EQ(row->updated_at, clock.now_ms());
    EXPECT_TRUE(listed().empty());

    // The same draft again: the first operation, nothing changed.
    auto again = send(payload(kLocal, {{"subject", "changed"}, {"attachments", refs}}));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["opId"], r.value["opId"]);
    EXPECT_EQ(again.value["deduplicated"], true);
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(draft(kLocal), row);
}

// A new message with only a blind copy queues, with no thread and its own
// Message-ID.
TEST_F(Compose, ANewMessageToBlindCopiesOnlyQueuesWithoutAThread) {
    const std::string other = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    auto r = send(payload(other, {{"threadId", nullptr},
                                  {"to", json::array()},
                                  {"bcc", json::array({{{"name", "x"}, {"email", "x@example.com"}}})}}));
    ASSERT_TRUE(r.ok) << r.error;
    const json op = queued_op();
    EXPECT_EQ(op["thread_ids"], json::array());
    EXPECT_EQ(op["message_id"], core::mime::build::message_id_for(other));
    EXPECT_NE(op["message_id"], core::mime::build::message_id_for(kLocal));
}

// Refused sends queue nothing and store no draft.
TEST_F(Compose, RefusedSendsLeaveNothing) {
    struct Case {
        std::string name;
        json changes;
        std::string account;
        std::string error;
    };
    const Case cases[] = {
        {"no recipients", {{"to", json::array()}}, kAccount, "宛先がありません"},
        {"a header broken by the subject", {{"subject", "hi\r\nBcc: x@evil.example"}}, kAccount, "mime: "},
        {"a name with a line break", {{"to", json::array({json::array({"A\nB", "a@example.jp"})})}}, kAccount, "mime: "},
        {"an unknown handle",
         {{"attachments", json::array({json::array({"not-a-handle", "f", "application/octet-stream"})})}},
         kAccount,
         "mime: invariant: 古い添付または不正な添付があります。添付を削除して再選択してください。"},
        {"an unknown account", json::object(), "b@example.com",
         "サインインしていないアカウントの操作は実行できません: b@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("compose_send", {{"account", c.account}, {"payload", payload(kLocal, c.changes)}});
        ASSERT_FALSE(r.ok);
        if (c.error == "mime: ")
            EXPECT_TRUE(r.error.starts_with("mime: ")) << r.error;
        else
            EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(queued(), 0);
        EXPECT_FALSE(draft(kLocal));
    }
}

// The states of one draft against the four commands that meet them.
TEST_F(Compose, TheDraftsStatesAgainstEveryCommand) {
    // Saved: listed, dirty; a second save bumps the generation and keeps the
    // Gmail id the upload recorded.
    ASSERT_TRUE(save(payload(kLocal)).ok);
    exec("UPDATE drafts SET remote_draft_id = 'r-1', dirty = 0");
    clock.advance(std::chrono::seconds(3));
    auto saved = save(payload(kLocal, {{"subject", "second"}}));
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_EQ(scalar("SELECT generation FROM drafts"), 1);
    auto row = draft(kLocal);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->remote_draft_id, "r-1");
    EXPECT_EQ(row->subject, "second");
    EXPECT_TRUE(row->dirty);
    EXPECT_EQ(row->updated_at, clock.now_ms());
    EXPECT_EQ(row->to_json, R"([{"name":"田中 太郎","email":"tanaka@example.jp"}])");
    EXPECT_EQ(listed(), std::vector<std::string>{kLocal});

    // Queued: autosaves answer null and write nothing, the list omits it,
    // discarding is refused.
    auto sent = send(payload(kLocal, {{"subject", "final"}}));
    ASSERT_TRUE(sent.ok) << sent.error;
    const auto queued_row = draft(kLocal);
    auto late = save(payload(kLocal, {{"subject", "typed after send"}}));
    ASSERT_TRUE(late.ok) << late.error;
    EXPECT_TRUE(late.value.is_null());
    EXPECT_EQ(draft(kLocal), queued_row);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(discard(kLocal).error, kSealedText);
    EXPECT_EQ(draft(kLocal), queued_row);

    // Restored by undoing the send: dirty and listed again, saves write.
    auto undone = call("op_undo", {{"opId", sent.value["opId"]}});
    ASSERT_TRUE(undone.ok) << undone.error;
    EXPECT_TRUE(draft(kLocal)->dirty);
    EXPECT_EQ(listed(), std::vector<std::string>{kLocal});
    ASSERT_TRUE(save(payload(kLocal, {{"subject", "reworded"}})).ok);
    EXPECT_EQ(draft(kLocal)->subject, "reworded");

    // Sent: the queue row keeps the key; the draft row is gone.
    auto resent = send(payload(kLocal));
    ASSERT_TRUE(resent.ok) << resent.error;
    exec("UPDATE op_queue SET dispatch_state = 'reconciled'");
    exec("DELETE FROM drafts");
    ASSERT_TRUE(save(payload(kLocal)).ok);
    EXPECT_FALSE(draft(kLocal));
    auto twice = send(payload(kLocal));
    ASSERT_TRUE(twice.ok) << twice.error;
    EXPECT_EQ(twice.value["opId"], resent.value["opId"]);
    EXPECT_EQ(twice.value["deduplicated"], true);
    EXPECT_TRUE(twice.value["undoUntil"].is_null());
    EXPECT_FALSE(draft(kLocal));

    // Discarded: gone from the list; saves and sends of it fail, and a
    // refused send leaves no operation behind.
    const std::string gone = "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
    ASSERT_TRUE(save(payload(gone)).ok);
    auto discarded = discard(gone);
    ASSERT_TRUE(discarded.ok) << discarded.error;
    EXPECT_TRUE(discarded.value.is_null());
    EXPECT_FALSE(draft(gone));
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(save(payload(gone)).error, "invariant: この下書きは破棄されています");
    const auto ops = queued();
    EXPECT_EQ(send(payload(gone)).error, "invariant: この下書きは破棄されています");
    EXPECT_EQ(queued(), ops);
    EXPECT_FALSE(draft(gone));

    // Discarding a draft never saved succeeds; an unknown account is the one text.
    EXPECT_TRUE(discard("7d8e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a").ok);
    EXPECT_EQ(call("draft_delete", {{"account", "b@example.com"}, {"localId", kLocal}}).error, kSealedText);
    EXPECT_EQ(call("draft_save", {{"account", "b@example.com"}, {"payload", payload(kLocal)}}).error,
              "invariant: アカウントがありません");
    // The list of an unknown account is empty.
    auto none = call("draft_list", {{"account", "b@example.com"}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value, json::array());
}

// Two sends Gmail refuses for good, then two label actions refused too: the
// failures are reachable one after the other (the newest first, the next
// once one is settled), and each failed send's draft stays listed, marked
// as not sent, until the user settles it: one draft is deleted, the other
// edited and sent again, which reaches Gmail once with the edit.
TEST_F(Compose, FailedSendsKeepTheirDraftsAndEveryFailureStaysReachable) {
    sign_in(kAccount);
    clock.set_auto_advance(true);
    const auto drain = [&] {
        clock.advance(std::chrono::seconds(6));  // past the undo deadlines
        const auto factory = core::sync::scheduler::make_session_factory(
            [this](std::string_view account) { return state->session(account); }, state->http, state->gmail_options());
        auto cycle = core::sync::scheduler::drain_due(state->pool, *state->sync_coordinator, clock.now_ms(), factory,
                                                      [](std::string_view, std::int64_t, std::string_view) {});
        ASSERT_TRUE(cycle) << cycle.error().text();
    };
    // The id of the failure the bar shows; 0 for none.
    const auto failure = [&]() -> std::int64_t {
        auto r = call("op_failure_get", {{"account", kAccount}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.value.is_null() ? 0 : r.value["opId"].get<std::int64_t>();
    };
    const auto id_of = [](const commands::Reply& r) { return r.value["opId"].get<std::int64_t>(); };
    const auto drafts = [&] {
        auto r = call("draft_list", {{"account", kAccount}});
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> out;
        for (const auto& d : r.value)
            out.push_back(d["localId"].get<std::string>() + (d["notSent"].get<bool>() ? " not sent" : "") + " " +
                          d["subject"].get<std::string>());
        return out;
    };
    const std::string deleted = "8e9f0a1b-2c3d-4e4f-9a5b-6c7d8e9f0a1b";
    google.gmail().inject({test::fake_google::GmailFault::BadRequest, 2, "messages.send"});
    const auto kept_send = send(payload(kLocal));
    ASSERT_TRUE(kept_send.ok) << kept_send.error;
    clock.advance(std::chrono::milliseconds(1));  // listed newest first
    const auto deleted_send = send(payload(deleted, {{"subject", "取り消す下書き"}}));
    ASSERT_TRUE(deleted_send.ok) << deleted_send.error;
    drain();
    std::vector<std::string> threads;
    for (const char* subject : {"a", "b"})
        threads.push_back(google.gmail().add_message(kAccount, "From: F <f@example.org>\r\nSubject: " +
                                                                   std::string(subject) + "\r\n\r\nHi\r\n"));
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    google.gmail().inject({test::fake_google::GmailFault::BadRequest, 2, "threads.modify"});
    std::vector<std::int64_t> actions;
    for (const auto& id : threads) {
        auto r = call("thread_modify", {{"account", kAccount}, {"threadIds", {id}}, {"add", {"STARRED"}},
                                        {"remove", json::array()}});
        ASSERT_TRUE(r.ok) << r.error;
        actions.push_back(id_of(r));
    }
    drain();
    EXPECT_EQ(google.gmail().sent_count(kAccount), 0u);
    EXPECT_EQ(drafts(), (std::vector<std::string>{std::string(deleted) + " not sent 取り消す下書き",
                                                  std::string(kLocal) + " not sent 見積のご確認"}));

    // The newest failure first; each one settled brings the next.
    EXPECT_EQ(failure(), actions[1]);
    ASSERT_TRUE(call("op_discard", {{"opId", actions[1]}}).ok);
    EXPECT_EQ(failure(), actions[0]);
    ASSERT_TRUE(call("op_retry", {{"opId", actions[0]}}).ok);  // the fault is used up: it goes out
    EXPECT_EQ(failure(), id_of(deleted_send));
    ASSERT_TRUE(discard(deleted).ok);
    EXPECT_EQ(failure(), id_of(kept_send));
    EXPECT_EQ(drafts(), std::vector<std::string>{std::string(kLocal) + " not sent 見積のご確認"});

    // Edited: the failure is settled and the draft takes the edit.
    ASSERT_TRUE(save(payload(kLocal, {{"subject", "見積のご確認（再送）"}})).ok);
    EXPECT_EQ(failure(), 0);
    EXPECT_EQ(drafts(), std::vector<std::string>{std::string(kLocal) + " 見積のご確認（再送）"});
    const auto again = send(payload(kLocal, {{"subject", "見積のご確認（再送）"}}));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["deduplicated"], false);
    EXPECT_NE(id_of(again), id_of(kept_send));
    EXPECT_TRUE(drafts().empty());
    drain();
    drain();
    EXPECT_EQ(google.gmail().count("threads.modify"), 3u);
    EXPECT_EQ(google.gmail().sent_count(kAccount), 1u);
    EXPECT_EQ(google.gmail().sends_with_message_id(kAccount, core::mime::build::message_id_for(kLocal)), 1u);
    EXPECT_EQ(google.gmail().sends_with_message_id(kAccount, core::mime::build::message_id_for(deleted)), 0u);
    EXPECT_EQ(failure(), 0);
    EXPECT_EQ(queued(), scalar("SELECT COUNT(*) FROM op_queue WHERE dispatch_state IN ('sent', 'reconciled')"));
}

// Exactly 25 MiB staged passes both; one byte more is refused by both.
TEST_F(Compose, TwentyFiveMebibytesStagedAndOneByteMore) {
    const json big = pick_ok(kLocal, {file("big.bin", std::string(k25MiB, 'x'))});
    const json one = pick_ok(kLocal, {file("one.bin", "y")});
    ASSERT_EQ(big.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    json both = big;
    both.push_back(one[0]);

    EXPECT_EQ(save(payload(kLocal, {{"attachments", both}})).error, "invariant: 添付が 25MB を超えています");
    EXPECT_EQ(send(payload(kLocal, {{"attachments", both}})).error, "mime: invariant: 添付が 25MB を超えています");
    EXPECT_EQ(queued(), 0);
    EXPECT_FALSE(draft(kLocal));

    ASSERT_TRUE(save(payload(kLocal, {{"attachments", big}})).ok);
    auto sent = send(payload(kLocal, {{"attachments", big}}));
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(queued(), 1);
}

// What the panel answers and what may be staged from it.
TEST_F(Compose, PickingFiles) {
    // Cancelled: nothing staged.
    app->queue_pick_files(PickAnswer::cancelled());
    auto cancelled = call("compose_pick_attachments", {{"account", kAccount}, {"localId", kLocal}});
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_EQ(cancelled.value, json::array());
    EXPECT_EQ(app->pick_files_calls(), 1);

    // No panel without an account or a local id.
    EXPECT_EQ(call("compose_pick_attachments", {{"account", "b@example.com"}, {"localId", kLocal}}).error,
              "アカウントがありません");
    EXPECT_EQ(call("compose_pick_attachments", {{"account", kAccount}, {"localId", ""}}).error, "下書きIDがありません");
    EXPECT_EQ(app->pick_files_calls(), 1);

    const std::string plain = file("plain.txt", "plain");
    fs::create_directories(root / "picked/dir");
    fs::create_symlink(plain, root / "picked/link.txt");
    ASSERT_EQ(::mkfifo((root / "picked/fifo").c_str(), 0600), 0);
    const std::string twenty_a = file("a.bin", std::string(20'000'000, 'a'));
    const std::string twenty_b = file("b.bin", std::string(20'000'000, 'b'));
    const std::string host_name = std::string("caf\xe9.txt");  // Latin-1: not UTF-8
    const std::string latin1 = file(host_name, "bytes");

    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::string error;  // empty: staged
        std::vector<std::string> filenames;
    };
    const Case cases[] = {
        {"two files over 25 MB together", {twenty_a, twenty_b}, "invariant: 添付が 25MB を超えています", {}},
        {"a symbolic link", {plain, (root / "picked/link.txt").string()}, kUnsafeFileText, {}},
        {"a directory", {(root / "picked/dir").string()}, kUnsafeFileText, {}},
        {"a FIFO", {(root / "picked/fifo").string()}, kUnsafeFileText, {}},
        {"a file URL of another host", {"file://elsewhere" + plain}, std::string(commands::kNotALocalPathText), {}},
        {"a web URL", {"https://example.com/plain.txt"}, std::string(commands::kNotALocalPathText), {}},
        {"a relative path", {"picked/plain.txt"}, std::string(commands::kNotALocalPathText), {}},
        {"a name that is not UTF-8", {latin1}, "", {"attachment"}},
        {"file URLs without a host and of localhost",
         {"file://" + plain, "file://localhost" + plain},
         "",
         {"plain.txt", "plain.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = staged_rows();
        const auto files = staged_files();
        auto r = pick(kLocal, c.entries);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(staged_rows(), rows);
            EXPECT_EQ(staged_files(), files);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.value.size(), c.filenames.size());
        for (std::size_t i = 0; i < c.filenames.size(); ++i) {
            EXPECT_EQ(r.value[i]["filename"], c.filenames[i]);
            EXPECT_EQ(r.value[i]["mime"], "application/octet-stream");
            EXPECT_TRUE(fs::exists(state->data_dir / "compose-attachments" / r.value[i]["handle"].get<std::string>()));
        }
        EXPECT_EQ(staged_rows(), rows + static_cast<std::int64_t>(c.filenames.size()));
    }

    // The panel's own failure is its text.
    app->queue_pick_files(PickAnswer::failed("portal closed"));
    EXPECT_EQ(call("compose_pick_attachments", {{"account", kAccount}, {"localId", kLocal}}).error, "portal closed");
}

// Senders of stored mail, newest first, at most 20; the query is trimmed
// and matched without regard to ASCII case.
TEST_F(Compose, ContactSuggestions) {
    exec("INSERT INTO threads (account_id, id, last_message_at) VALUES ('a@example.com', 't', 0)");
    auto add = [&](int i, const std::string& name, const std::string& email) {
        exec("INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, from_email) VALUES "
             "('a@example.com', 'm" + std::to_string(i) + "', 't', " + std::to_string(1000 + i) + ", " +
             (name.empty() ? std::string("NULL") : "'" + name + "'") + ", '" + email + "')");
    };
    for (int i = 0; i < 22; ++i) add(i, "", "s" + std::to_string(i) + "@example.com");
    add(30, "Tanaka", "TAnaka@example.jp");
    add(31, "Tanaka Taro", "TAnaka@example.jp");
    add(22, "", "s0@example.com");  // s0 gets newer mail than s1…s21

    auto names = [&](const json& query) {
        auto r = call("contacts_suggest", {{"account", kAccount}, {"query", query}});
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> out;
        for (const auto& p : r.value) out.push_back(p["email"].get<std::string>() + "/" + p["name"].get<std::string>());
        return out;
    };
    for (const json& query : {json(nullptr), json(""), json("   ")}) {
        SCOPED_TRACE(query.dump());
        const auto all = names(query);
        ASSERT_EQ(all.size(), 20u);
        EXPECT_EQ(all[0], "TAnaka@example.jp/Tanaka Taro");
        EXPECT_EQ(all[1], "s0@example.com/s0@example.com");
        EXPECT_EQ(all[2], "s21@example.com/s21@example.com");
    }
    EXPECT_EQ(names(" ta "), std::vector<std::string>{"TAnaka@example.jp/Tanaka Taro"});
    auto unknown = call("contacts_suggest", {{"account", "b@example.com"}});
    ASSERT_TRUE(unknown.ok) << unknown.error;
    EXPECT_EQ(unknown.value, json::array());
}

// Saved, two files picked, sent, delivered by the outbox: Gmail holds one
// message with the draft's Message-ID and both files.
TEST_F(Compose, ASentDraftReachesGmailOnceWithBothFiles) {
    sign_in(kAccount);
    ASSERT_TRUE(save(payload(kLocal)).ok);
    const json refs = pick_ok(kLocal, {file("report.pdf", "%PDF-1.7\nreport"), file("table.csv", "a,b\n1,2\n")});
    clock.advance(std::chrono::hours(24 * 400));  // far from the fake's own clock
    const std::int64_t sent_at = clock.now_ms();
    auto sent = send(payload(kLocal, {{"attachments", refs}}));
    ASSERT_TRUE(sent.ok) << sent.error;

    clock.advance(std::chrono::seconds(6));  // past the undo deadline
    clock.set_auto_advance(true);            // request pacing takes no real time
    const auto factory = core::sync::scheduler::make_session_factory(
        [this](std::string_view account) { return state->session(account); }, state->http, state->gmail_options());
    auto cycle = core::sync::scheduler::drain_due(state->pool, *state->sync_coordinator, clock.now_ms(), factory,
                                                  [](std::string_view, std::int64_t, std::string_view) {});
    ASSERT_TRUE(cycle) << cycle.error().text();

    const std::string mid = core::mime::build::message_id_for(kLocal);
    EXPECT_EQ(google.gmail().sent_count(kAccount), 1u);
    EXPECT_EQ(google.gmail().sends_with_message_id(kAccount, mid), 1u);
    const auto ids = google.gmail().message_ids(kAccount);
    std::optional<std::string> raw, sent_id;
    for (const auto& id : ids)
        if (auto m = google.gmail().message_raw(kAccount, id); m && test::header(*m, "Message-ID") == "<" + mid + ">") {
            raw = m;
            sent_id = id;
        }
    ASSERT_TRUE(raw);
    // Dated by the time it was sent (its Date header), not by when the
    // outbox delivered it nor by the fake's clock.
    const core::gmail::client::GmailClient client(state->http, *state->session(kAccount), state->gmail_options());
    auto stored = client.get_message(*sent_id, core::gmail::client::MessageFormat::Minimal);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->internal_date_ms(), sent_at / 1000 * 1000);
    const auto message = through_gmail(*raw);
    const auto* parsed = &message;
    ASSERT_EQ(parsed->attachments.size(), 2u);
    EXPECT_EQ(parsed->attachments[0].filename, "report.pdf");
    EXPECT_EQ(parsed->attachments[1].filename, "table.csv");
}

// A body typed as two lines in the page's editor (the second line in its own
// div, the first in none) arrives at Gmail as two lines of plain text, and
// the HTML part keeps its paragraphs; an empty typed line stays.
TEST_F(Compose, TypedLineBreaksReachGmail) {
    sign_in(kAccount);
    const std::string html = "Hello Hanako,<div>this is a test body.</div><div><br></div><div>Taro</div>";
    auto sent = send(payload(kLocal, {{"html", html}}));
    ASSERT_TRUE(sent.ok) << sent.error;

    clock.advance(std::chrono::seconds(6));  // past the undo deadline
    clock.set_auto_advance(true);
    const auto factory = core::sync::scheduler::make_session_factory(
        [this](std::string_view account) { return state->session(account); }, state->http, state->gmail_options());
    auto cycle = core::sync::scheduler::drain_due(state->pool, *state->sync_coordinator, clock.now_ms(), factory,
                                                  [](std::string_view, std::int64_t, std::string_view) {});
    ASSERT_TRUE(cycle) << cycle.error().text();

    std::optional<std::string> raw;
    for (const auto& id : google.gmail().message_ids(kAccount))
        if (auto m = google.gmail().message_raw(kAccount, id); m && test::header(*m, "Message-ID") ==
                                                                    "<" + core::mime::build::message_id_for(kLocal) + ">")
            raw = m;
    ASSERT_TRUE(raw);
    const auto message = through_gmail(*raw);
    ASSERT_TRUE(message.text);
    std::string text = *message.text;
    std::erase(text, '\r');
    while (text.ends_with('\n')) text.pop_back();
    EXPECT_EQ(text, "Hello Hanako,\nthis is a test body.\n\nTaro");
    ASSERT_TRUE(message.html);
    EXPECT_NE(message.html->find(html), std::string::npos) << *message.html;
}

}  // namespace
