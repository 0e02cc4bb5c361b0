// draft_open_remote and compose_forward_attachments through the dispatcher:
// each holds the account's synchronisation lock while it works and frees it
// on every path, answers the page's JSON, and passes the failures on as the
// texts the page shows.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "core/mime/build.h"
#include "core/store/messages.h"
#include "core/sync/coordinator.h"
#include "core/sync/thread.h"
#include "support/commands_fixture.h"
#include "support/thread_store.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::kAccount;
constexpr const char* kDraft = "3d2c1b0a-9f8e-4d7c-8b6a-5e4f3a2b1c0d";

// A multipart mail with an HTML body and two attachments. The base64 parts decode to known bytes:
// the first to the 14 bytes "%PDF-1.7\nquote", the second to the four bytes 0, 1, 2, 3. The tests
// compare the staged files with these, so a change to either part has to be made in both places.
std::string draft_mail() {
    return "From: a@example.com\r\nTo: Tanaka <tanaka@example.jp>\r\nSubject: 見積\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
           "--mix\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>添付します</p>\r\n"
           "--mix\r\nContent-Type: application/pdf; name=\"quote.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"quote.pdf\"\r\n\r\nJVBERi0xLjcKcXVvdGU=\r\n"
           "--mix\r\nContent-Type: application/octet-stream; name=\"terms.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"terms.bin\"\r\n\r\n"
           "AAECAw==\r\n--mix--\r\n";
}

class RemoteDraftCommands : public test::CommandsFixture {
protected:
    fs::path cache_dir() { return *app->directory(commands::AppDir::Cache); }
    fs::path staging_dir() { return state->data_dir / "compose-attachments"; }
    // Probes by taking the lock. The guard is a temporary, so a successful probe gives the lock
    // back at the end of the expression and does not block the next command.
    bool lock_is_free() { return state->sync_coordinator->try_lock(kAccount).has_value(); }
    // Records, while a Gmail request is in flight, whether the account's
    // lock was held.
    std::shared_ptr<std::atomic<int>> watch_lock() {
        // The count is shared between the hook and the caller, which reads it after the hook is
        // cleared. Each request made under the lock adds one; a request that finds the lock free
        // sets it to -1000. Two held requests and then a free one leave -1000, and one more held
        // request gives -999, so "greater than zero" means that requests were seen and none ran
        // unlocked. With no request it stays 0 and the check fails too.
        auto held = std::make_shared<std::atomic<int>>(0);
        google.gmail().on_request("", [this, held](const test::fake_google::GmailRequest&) {
            if (!state->sync_coordinator->try_lock(kAccount)) ++*held;
            else *held = -1000;
        });
        return held;
    }
    // Dereferences the stored session, so the account must be signed in when this is called.
    core::gmail::client::GmailClient client() {
        return core::gmail::client::GmailClient(state->http, *state->session(kAccount), state->gmail_options());
    }
};

TEST_F(RemoteDraftCommands, OpensAGmailDraftUnderTheLock) {
    sign_in(kAccount);
    const std::string draft = google.gmail().add_draft(kAccount, draft_mail());
    // The command is given the id of the draft's message, not of the draft. It has to find the
    // draft itself, which the remoteDraftId check below confirms.
    const std::string message = *google.gmail().draft_message(kAccount, draft);
    auto held = watch_lock();

    auto reply = call("draft_open_remote", {{"account", kAccount}, {"messageId", message}});
    google.gmail().clear_request_hooks();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_GT(held->load(), 0);
    EXPECT_TRUE(lock_is_free());

    const auto& v = reply.value;
    // The keys are collected in iteration order and compared as a list. The expected order is not
    // alphabetical, so this also checks that the reply keeps its keys in the order they were
    // written.
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"localId", "remoteDraftId", "threadId", "inReplyToMessageId",
                                              "references", "mode", "toJson", "ccJson", "bccJson", "subject",
                                              "bodyHtml", "attachmentsJson", "updatedAt", "dirty"}));
    EXPECT_EQ(v["remoteDraftId"], draft);
    EXPECT_EQ(v["mode"], "compose");
    EXPECT_EQ(v["subject"], "見積");
    EXPECT_EQ(v["dirty"], false);
    // attachmentsJson is a string that itself holds JSON, so it is parsed a second time. Each
    // handle in it is a path relative to the staging directory.
    auto refs = json::parse(v["attachmentsJson"].get<std::string>());
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(test::file_bytes(staging_dir() / refs[0]["handle"].get<std::string>()), "%PDF-1.7\nquote");
    // The length is given because the content starts with a zero byte; built from the literal
    // alone, the expected string would be empty.
    EXPECT_EQ(test::file_bytes(staging_dir() / refs[1]["handle"].get<std::string>()), std::string("\0\1\2\3", 4));

    // Opened again: the same row, from the listing alone.
    google.gmail().clear_log();
    auto again = call("draft_open_remote", {{"account", kAccount}, {"messageId", message}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, reply.value);
    // Equal counts mean that no request other than drafts.list was made: one fetch of the message
    // would raise the total but not the count.
    EXPECT_EQ(google.gmail().count("drafts.list"), google.gmail().requests().size());
}

TEST_F(RemoteDraftCommands, OpenRemoteFailuresAreThePagesTexts) {
    struct Case {
        std::string name;
        bool signed_in;
        std::optional<std::string> cache_failure;
        std::string message_id;
        std::string error;
    };
    // The signed-out case must stay first, since the loop signs in but never out again. The last
    // case uses the same unknown message id as the second, so its expected text also shows that
    // the cache failure is reported ahead of the missing draft.
    const Case cases[] = {
        {"signed out", false, std::nullopt, "18c0000000000001", "not signed in: a@example.com"},
        {"no Gmail draft holds the message", true, std::nullopt, "18c0000000000001",
         "invariant: Gmail の下書きが更新または削除されています。同期して開き直してください。"},
        {"no cache directory", true, "cannot use the cache directory: denied", "18c0000000000001",
         "cannot use the cache directory: denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) sign_in(kAccount);
        // Set on each pass, so that a case without a failure also clears what an earlier one left.
        app->fail_directory(commands::AppDir::Cache, c.cache_failure);
        auto reply = call("draft_open_remote", {{"account", kAccount}, {"messageId", c.message_id}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_TRUE(lock_is_free());
    }
}

// A forward stages the regular attachments: signed out it needs them all in
// the cache; signed in it downloads what is missing.
TEST_F(RemoteDraftCommands, ForwardAttachments) {
    sign_in(kAccount);
    const std::string id = google.gmail().add_message(kAccount, draft_mail(), {"INBOX"});
    // Stores the message and its attachment rows without going through a command; the ids read
    // below come from these rows.
    ASSERT_TRUE(core::sync::thread::fetch_full(client(), state->pool, kAccount, id, cache_dir()));
    std::vector<std::string> attachment_ids;
    {
        auto conn = db();
        auto rows = core::store::messages::list_attachments(*conn, kAccount, id);
        ASSERT_TRUE(rows);
        for (const auto& a : *rows) attachment_ids.push_back(a.attachment_id);
    }
    ASSERT_EQ(attachment_ids.size(), 2u);
    // Caches one of the two attachments. Exactly one is then missing, which makes the offline
    // forward fail and the online one download once.
    ASSERT_TRUE(core::sync::thread::download_attachment(client(), state->pool, kAccount, id, attachment_ids[0],
                                                        cache_dir()));
    const json args = {{"account", kAccount}, {"localId", kDraft}, {"messageId", id}};

    // Drops only the session. The stored mail stays, so the forward gets as far as finding the
    // attachment that is not cached.
    ASSERT_TRUE(state->remove_session(kAccount));
    auto offline = call("compose_forward_attachments", args);
    EXPECT_FALSE(offline.ok);
    EXPECT_EQ(offline.error, "invariant: 転送元の添付が未取得です。オンラインで再試行してください。");
    EXPECT_TRUE(lock_is_free());

    sign_in(kAccount);
    auto held = watch_lock();
    // Clears the requests of the set-up, so that the count of one below belongs to this forward
    // alone.
    google.gmail().clear_log();
    auto online = call("compose_forward_attachments", args);
    google.gmail().clear_request_hooks();
    ASSERT_TRUE(online.ok) << online.error;
    EXPECT_EQ(google.gmail().count("messages.attachments.get"), 1u);
    EXPECT_GT(held->load(), 0);
    EXPECT_TRUE(lock_is_free());
    ASSERT_EQ(online.value.size(), 2u);
    // Comparing the dumped text checks the key order and that there are no further keys. The
    // handle is copied from the reply because the test cannot predict it.
    EXPECT_EQ(online.value[0].dump(),
              nlohmann::ordered_json(
                  {{"handle", online.value[0]["handle"]}, {"filename", "quote.pdf"}, {"mime", "application/pdf"}})
                  .dump());
    EXPECT_EQ(test::file_bytes(staging_dir() / online.value[1]["handle"].get<std::string>()),
              std::string("\0\1\2\3", 4));

    // Signed out again, everything is cached now: the forward needs no Gmail.
    ASSERT_TRUE(state->remove_session(kAccount));
    // Changing the first character turns 3d2c1b0a into 4d2c1b0a, which names another draft, so the
    // result cannot come from what was staged for the first one.
    auto cached = call("compose_forward_attachments",
                       {{"account", kAccount}, {"localId", std::string(kDraft).replace(0, 1, "4")}, {"messageId", id}});
    ASSERT_TRUE(cached.ok) << cached.error;
    EXPECT_EQ(cached.value.size(), 2u);

    // The store's and the framework's failures, as texts.
    auto unknown = call("compose_forward_attachments", {{"account", "b@example.com"}, {"localId", kDraft}, {"messageId", id}});
    EXPECT_EQ(unknown.error, "invariant: アカウントがありません");
    auto empty = call("compose_forward_attachments", {{"account", kAccount}, {"localId", ""}, {"messageId", id}});
    EXPECT_EQ(empty.error, "invariant: 転送元のメールを取得してから再試行してください");
    app->fail_directory(commands::AppDir::Cache, "cannot use the cache directory: denied");
    // The same arguments succeeded above and both attachments are cached by now, so the cache
    // directory is the only thing left to fail.
    auto no_cache = call("compose_forward_attachments", args);
    EXPECT_EQ(no_cache.error, "cannot use the cache directory: denied");
    EXPECT_TRUE(lock_is_free());
}

}  // namespace
