// Opening Gmail drafts for editing against a temporary store and the fake
// Gmail service: how the draft is found, when it is refused, what an import
// stores, and which requests each path makes.
#include "commands/sentences.h"
#include "core/sync/remote_draft.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/gmail/gmail_fixture.h"
#include "core/json.h"
#include "core/mime/build.h"
#include "core/store/messages.h"
#include "core/sync/coordinator.h"
#include "core/sync/scheduler.h"
#include "core/sync/thread.h"
#include "core/uuid.h"
#include "support/thread_store.h"

namespace core::sync::remote_draft {
namespace {

using commands::sentences::sync::kAttachmentsTooLargeText;
using commands::sentences::sync::kBodyTooLargeText;
using commands::sentences::sync::kChangedRawText;
using commands::sentences::sync::kChangedText;
using commands::sentences::sync::kNoDraftText;
using commands::sentences::sync::kNoRawText;
using commands::sentences::sync::kReconcilingText;
using commands::sentences::sync::kSendQueuedText;

namespace fs = std::filesystem;
using core::store::drafts::DraftRow;
using test::fake_google::GmailRequest;

std::string invariant(std::string_view text) { return "invariant: " + std::string(text); }

struct Part {
    std::string filename;
    std::string mime;
    std::string base64;                      // the part's body as sent
    std::optional<std::string> content_id;  // inline when given
};

// A draft as another client writes it: HTML (or plain text) body and parts.
std::string draft_mail(const std::string& subject, const std::string& body, const std::vector<Part>& parts = {},
                       const std::string& extra_headers = "", bool html = true) {
    std::string mail = "From: User <user@example.com>\r\nTo: Tanaka <tanaka@example.jp>, sato@example.jp\r\n"
                       "Cc: Suzuki <suzuki@example.jp>\r\nBcc: boss@example.jp\r\nSubject: " + subject + "\r\n" +
                       extra_headers + "MIME-Version: 1.0\r\n";
    const std::string body_part = std::string("Content-Type: text/") + (html ? "html" : "plain") +
                                  "; charset=utf-8\r\n\r\n" + body + "\r\n";
    if (parts.empty()) return mail + body_part;
    mail += "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n" + body_part;
    for (const auto& p : parts) {
        mail += "--mix\r\nContent-Type: " + p.mime + "; name=\"" + p.filename +
                "\"\r\nContent-Transfer-Encoding: base64\r\n";
        if (p.content_id) mail += "Content-ID: <" + *p.content_id + ">\r\n";
        mail += std::string("Content-Disposition: ") + (p.content_id ? "inline" : "attachment") + "; filename=\"" +
                p.filename + "\"\r\n\r\n" + p.base64 + "\r\n";
    }
    return mail + "--mix--\r\n";
}

class OpenDraft : public gmail_test::GmailFixture {
protected:
    void TearDown() override { expect_no_gmail_refusals(); }

    Result<DraftRow> open_draft(const std::string& message_id) {
        gmail.clear_log();
        return driven([&] {
            return open(client(), store.pool(), test::kStoreAccount, message_id, store.cache_root(), clock);
        });
    }

    struct GmailDraft {
        std::string draft, message;
    };
    // A draft written in Gmail elsewhere.
    GmailDraft write_draft(const std::string& rfc822) {
        std::string draft = gmail.add_draft(gmail_test::kAccount, rfc822);
        return {draft, gmail.draft_message(gmail_test::kAccount, draft).value_or("")};
    }

    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests()) out.push_back(r.operation);
        return out;
    }

    std::optional<DraftRow> local_draft(const std::string& local_id) {
        auto conn = store.pool().get();
        EXPECT_TRUE(conn);
        auto row = core::store::drafts::get(**conn, test::kStoreAccount, local_id);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::int64_t draft_rows() {
        auto conn = store.pool().get();
        EXPECT_TRUE(conn);
        auto q = (*conn)->prepare("SELECT COUNT(*) FROM drafts");
        EXPECT_TRUE(q && q->step());
        return q->int_or(0, -1);
    }
    bool message_stored(const std::string& id) {
        auto conn = store.pool().get();
        EXPECT_TRUE(conn);
        auto q = (*conn)->prepare("SELECT fetched_full FROM messages WHERE id = ?1");
        EXPECT_TRUE(q && q->bind_all(id));
        return q->step().value_or(false) && q->int_or(0, 0) == 1;
    }
    // A local draft saved here, bound to a Gmail draft or not yet.
    DraftRow save_local(const std::string& local_id, std::optional<std::string> draft_id, std::string subject,
                        bool dirty) {
        DraftRow row;
        row.local_id = local_id;
        row.remote_draft_id = std::move(draft_id);
        row.mode = "compose";
        row.subject = std::move(subject);
        row.updated_at = 1'700'000'000'000;
        row.dirty = dirty;
        auto conn = store.pool().get();
        EXPECT_TRUE(conn);
        EXPECT_TRUE(core::store::drafts::upsert(**conn, test::kStoreAccount, row));
        return row;
    }
    // A local draft bound to the Gmail draft, as an earlier upload leaves it.
    DraftRow bind_local(const std::string& local_id, const std::string& draft_id) {
        return save_local(local_id, draft_id, "uploaded earlier", false);
    }
    // Replaces the draft's message in Gmail once, while the request the
    // predicate picks is in flight.
    void replace_during(std::function<bool(const GmailRequest&)> when, std::string draft_id) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        gmail.on_request("", [this, when = std::move(when), draft_id = std::move(draft_id), done](const GmailRequest& r) {
            if (!when(r) || done->exchange(true)) return;
            gmail.replace_draft_message(gmail_test::kAccount, draft_id, draft_mail("edited elsewhere", "<p>new</p>"));
        });
    }

    test::ThreadStore store;
};

bool draft_get(const GmailRequest& r, std::string_view format) {
    if (r.operation != "drafts.get") return false;
    for (const auto& [k, v] : r.query)
        if (k == "format") return v == format;
    return false;
}

// The refusals of the table, each with the requests it made: a listing that
// no longer finds the message, a message changed before either read, no raw
// text, a body over the editable size, attachments over 25 MiB.
TEST_F(OpenDraft, Refusals) {
    struct Case {
        std::string name;
        std::function<std::string()> arrange;  // returns the message id to open
        std::string error;
        std::vector<std::string> requests;
        bool imports_message = false;  // the message is stored despite the refusal
        std::size_t cache_files = 0;   // and the payload's bytes stay cached
    };
    const std::string big_body(2'200'000, 'x');
    const Case cases[] = {
        {"edited in Gmail since the last synchronisation",
         [&] {
             auto [draft, message] = write_draft(draft_mail("first", "<p>1</p>"));
             gmail.replace_draft_message(gmail_test::kAccount, draft, draft_mail("second", "<p>2</p>"));
             return message;
         },
         invariant(kNoDraftText), {"drafts.list"}},
        {"changed between the listing and the full read",
         [&] {
             auto [draft, message] = write_draft(draft_mail("first", "<p>1</p>"));
             replace_during([](const GmailRequest& r) { return draft_get(r, "full"); }, draft);
             return message;
         },
         invariant(kChangedText), {"drafts.list", "drafts.get"}},
        {"changed between the full and the raw read",
         [&] {
             auto [draft, message] = write_draft(draft_mail("first", "<p>1</p>"));
             gmail.omit_text_data(gmail_test::kAccount, message);
             replace_during([](const GmailRequest& r) { return draft_get(r, "raw"); }, draft);
             return message;
         },
         invariant(kChangedRawText), {"drafts.list", "drafts.get", "drafts.get"}},
        {"no raw text",
         [&] {
             auto [draft, message] = write_draft(draft_mail("first", "<p>1</p>"));
             gmail.omit_text_data(gmail_test::kAccount, message);
             gmail.set_raw_member(gmail_test::kAccount, message, std::nullopt);
             return message;
         },
         invariant(kNoRawText), {"drafts.list", "drafts.get", "drafts.get"}},
        {"raw text that is not Base64",
         [&] {
             auto [draft, message] = write_draft(draft_mail("first", "<p>1</p>"));
             gmail.omit_text_data(gmail_test::kAccount, message);
             gmail.set_raw_member(gmail_test::kAccount, message, "not*base64");
             return message;
         },
         invariant("invalid base64 body"), {"drafts.list", "drafts.get", "drafts.get"}},
        {"a body replaced by the size notice",
         [&] { return write_draft(draft_mail("long", big_body, {}, "", false)).message; },
         invariant(kBodyTooLargeText), {"drafts.list", "drafts.get"}},
        {"20 MiB and 6 MiB declared: refused before any download",
         [&] {
             auto [draft, message] = write_draft(
                 draft_mail("big", "<p>b</p>",
                                                  {{"big.bin", "application/octet-stream", "AAAA", {}},
                                                   {"more.bin", "application/octet-stream", "BBBB", {}},
                                                   {"note.bin", "application/octet-stream", "CCCC", {}}}));
             gmail.set_declared_size(gmail_test::kAccount, message, "big.bin", 20'971'520);
             gmail.set_declared_size(gmail_test::kAccount, message, "more.bin", 6'291'456);
             gmail.embed_attachment_data(gmail_test::kAccount, message, "note.bin");
             return message;
         },
         invariant(kAttachmentsTooLargeText), {"drafts.list", "drafts.get"}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.arrange();
        const std::size_t cached_before = store.cache_files().size();
        auto got = open_draft(message);
        gmail.clear_request_hooks();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        EXPECT_EQ(operations(), c.requests);
        EXPECT_EQ(message_stored(message), c.imports_message);
        EXPECT_EQ(store.cache_files().size() - cached_before, c.cache_files);
        EXPECT_EQ(draft_rows(), 0);
        EXPECT_TRUE(store.staged_files().empty());
    }
}

// Declared sizes of exactly 25 MiB together pass the check; the bytes Gmail
// serves are small, and both are downloaded.
TEST_F(OpenDraft, ExactlyTwentyFiveMebibytesDeclaredPass) {
    auto [draft, message] = write_draft(
        draft_mail("big", "<p>b</p>",
                                         {{"big.bin", "application/octet-stream", "AAAA", {}},
                                          {"more.bin", "application/octet-stream", "BBBB", {}}}));
    gmail.set_declared_size(gmail_test::kAccount, message, "big.bin", 20'971'520);
    gmail.set_declared_size(gmail_test::kAccount, message, "more.bin", 5'242'880);
    auto got = open_draft(message);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(gmail.count("messages.attachments.get"), 2u);
    EXPECT_EQ(store.staged_files().size(), 2u);
}

// A draft this application uploaded: its local row is the answer, after
// the listing alone; with its send queued it is refused.
TEST_F(OpenDraft, ABoundDraftIsAnsweredFromTheListingAlone) {
    auto [draft, message] = write_draft(draft_mail("mine", "<p>m</p>"));
    const DraftRow bound = bind_local("5f0c2a9e-7d41-4b8e-a6f3-2e9d1c8b7a60", draft);

    auto got = open_draft(message);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, bound);
    EXPECT_EQ(operations(), std::vector<std::string>{"drafts.list"});

    store.exec("INSERT INTO op_queue (account_id, kind, payload, created_at, dedupe_key) VALUES ('" +
               std::string(test::kStoreAccount) + "', 'send_mail', '{}', 0, 'send:" + bound.local_id + "')");
    auto queued = open_draft(message);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().text(), invariant(kSendQueuedText));
    EXPECT_EQ(operations(), std::vector<std::string>{"drafts.list"});
    EXPECT_EQ(draft_rows(), 1);
}

// Drafts are listed page by page until one holds the message; a page token
// that comes back ends the listing instead of looping.
TEST_F(OpenDraft, ListingFollowsNewTokensOnly) {
    const std::string oldest = write_draft(draft_mail("1", "<p>1</p>")).message;
    write_draft(draft_mail("2", "<p>2</p>"));
    write_draft(draft_mail("3", "<p>3</p>"));
    gmail.set_drafts_page_size(1);  // newest first: the oldest is on page three

    gmail.repeat_draft_page_token(true);
    auto looped = open_draft(oldest);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().text(), invariant(kNoDraftText));
    EXPECT_EQ(operations(), (std::vector<std::string>{"drafts.list", "drafts.list"}));

    gmail.repeat_draft_page_token(false);
    auto found = open_draft(oldest);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(operations(), (std::vector<std::string>{"drafts.list", "drafts.list", "drafts.list", "drafts.get"}));
    for (const auto& r : gmail.requests()) {
        if (r.operation != "drafts.list") continue;
        EXPECT_EQ(r.query.front(), (std::pair<std::string, std::string>{"maxResults", "100"}));
        EXPECT_NE(std::find(r.query.begin(), r.query.end(), std::pair<std::string, std::string>{"includeSpamTrash", "true"}),
                  r.query.end());
    }
}

// Gmail leaves the body out of the "full" form: the raw form supplies it;
// addresses, subject and headers stay those of the "full" read.
TEST_F(OpenDraft, TheRawFormSuppliesOnlyTheBody) {
    auto [draft, message] = write_draft(draft_mail("件名 from full", "<p>full</p>"));
    gmail.omit_text_data(gmail_test::kAccount, message);
    const std::string other = "From: someone@example.org\r\nTo: other@example.org\r\nSubject: from raw\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\n本文 from raw\r\n";
    gmail.set_raw_member(gmail_test::kAccount, message, core::mime::build::base64url(other));

    auto got = open_draft(message);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->subject, "件名 from full");
    EXPECT_EQ(got->to_json,
              R"([{"name":"Tanaka","email":"tanaka@example.jp"},{"name":"sato@example.jp","email":"sato@example.jp"}])");
    ASSERT_TRUE(got->body_html);
    EXPECT_NE(got->body_html->find("本文 from raw"), std::string::npos) << *got->body_html;
    EXPECT_EQ(got->body_html->find("full</p>"), std::string::npos);
    EXPECT_EQ(operations(), (std::vector<std::string>{"drafts.list", "drafts.get", "drafts.get"}));
}

// An attachment the cache already holds (the thread view fetched it) is not
// downloaded again.
TEST_F(OpenDraft, CachedAttachmentsAreNotDownloadedAgain) {
    auto [draft, message] = write_draft(
        draft_mail("cached", "<p>c</p>", {{"a.pdf", "application/pdf", "JVBERi0xLjcK", {}}}));
    ASSERT_TRUE(driven([&] {
        return thread::fetch_full(client(), store.pool(), test::kStoreAccount, message, store.cache_root());
    }));
    std::string attachment_id;
    {
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        auto rows = core::store::messages::list_attachments(**conn, test::kStoreAccount, message);
        ASSERT_TRUE(rows && rows->size() == 1u);
        attachment_id = rows->front().attachment_id;
    }
    ASSERT_TRUE(driven([&] {
        return thread::download_attachment(client(), store.pool(), test::kStoreAccount, message, attachment_id,
                                           store.cache_root());
    }));

    auto got = open_draft(message);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(gmail.count("messages.attachments.get"), 0u);
    ASSERT_EQ(store.staged_files().size(), 1u);
    EXPECT_EQ(test::file_bytes(store.staged_files().front()), "%PDF-1.7\n");
}

// The whole import: the message stored in full, attachments from the
// payload and by id staged in order with Gmail's bytes, and a clean row
// bound to the Gmail draft; opening it again answers the same row.
TEST_F(OpenDraft, ImportsADraftWrittenElsewhere) {
    const std::string received = gmail.add_message(
        gmail_test::kAccount,
        "From: Tanaka <tanaka@example.jp>\r\nTo: user@example.com\r\nSubject: Plan\r\n"
        "Message-ID: <plan@example.jp>\r\nReferences: <start@example.jp>\r\n"
        "Content-Type: text/plain\r\n\r\nplan\r\n",
        {"INBOX"});
    const std::string thread = received;  // a first message starts its thread; the reply joins it
    auto [draft, message] = write_draft(
        draft_mail("Re: Plan", "<p>返信 <img src=\"cid:logo@example.com\"></p>",
                   {{"logo.png", "image/png", "iVBORw0KGgo=", std::string("logo@example.com")},
                    {"plan.pdf", "application/pdf", "JVBERi0xLjcKcGxhbg==", {}},
                    {"data.bin", "application/octet-stream", "AAECAwQ=", {}}},
                   "In-Reply-To: <plan@example.jp>\r\nReferences: <start@example.jp> <plan@example.jp>\r\n"));
    gmail.embed_attachment_data(gmail_test::kAccount, message, "plan.pdf");

    auto got = open_draft(message);
    ASSERT_TRUE(got) << got.error().text();
    // The PDF came inside the payload; the image and the binary by id.
    EXPECT_EQ(operations(), (std::vector<std::string>{"drafts.list", "drafts.get", "messages.attachments.get",
                                                      "messages.attachments.get"}));

    const DraftRow& row = *got;
    EXPECT_TRUE(core::uuid::is_canonical(row.local_id));
    EXPECT_EQ(row.local_id[14], '4');
    EXPECT_EQ(row.remote_draft_id, draft);
    EXPECT_EQ(row.thread_id, thread);
    EXPECT_EQ(row.in_reply_to_message_id, "<plan@example.jp>");
    EXPECT_EQ(row.references, "<start@example.jp> <plan@example.jp>");
    EXPECT_EQ(row.mode, "compose");
    EXPECT_EQ(row.to_json, R"([{"name":"Tanaka","email":"tanaka@example.jp"},{"name":"sato@example.jp","email":"sato@example.jp"}])");
    EXPECT_EQ(row.cc_json, R"([{"name":"Suzuki","email":"suzuki@example.jp"}])");
    EXPECT_EQ(row.bcc_json, R"([{"name":"boss@example.jp","email":"boss@example.jp"}])");
    EXPECT_EQ(row.subject, "Re: Plan");
    ASSERT_TRUE(row.body_html);
    EXPECT_NE(row.body_html->find("返信"), std::string::npos);
    EXPECT_EQ(row.updated_at, clock.now_ms());
    EXPECT_FALSE(row.dirty);
    EXPECT_EQ(local_draft(row.local_id), row);

    auto refs = core::json::parse(*row.attachments_json);
    ASSERT_TRUE(refs && refs->is_array() && refs->size() == 3u) << *row.attachments_json;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"logo.png", "\x89PNG\r\n\x1a\n"}, {"plan.pdf", "%PDF-1.7\nplan"}, {"data.bin", std::string("\0\1\2\3\4", 5)}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& ref = (*refs)[i];
        EXPECT_EQ(ref["filename"], expected[i].first);
        EXPECT_EQ(test::file_bytes(store.staging_dir() / ref["handle"].get<std::string>()), expected[i].second)
            << expected[i].first;
    }
    EXPECT_TRUE(message_stored(message));

    auto again = open_draft(message);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, row);
    EXPECT_EQ(operations(), std::vector<std::string>{"drafts.list"});
    EXPECT_EQ(draft_rows(), 1);
}

// A draft whose creation by this application is still uncertain: its
// Message-ID names a journal row, and reconciliation decides instead of an
// import. Found by the search, it is bound and answered; not yet searchable,
// the call says so; a failing search is its text. Nothing is imported.
TEST_F(OpenDraft, AnUncertainCreationIsReconciledNotImported) {
    struct Case {
        std::string name;
        bool searchable;
        bool search_fails;
        std::string error;  // empty: the bound row is answered
        std::vector<std::string> requests;
    };
    const std::vector<std::string> all = {"drafts.list", "drafts.get", "drafts.list", "drafts.get"};
    const Case cases[] = {
        {"found by the search", true, false, "", all},
        {"not yet searchable", false, false, invariant(kReconcilingText), {"drafts.list", "drafts.get", "drafts.list"}},
        {"the search fails", true, true, "", {"drafts.list", "drafts.get", "drafts.list"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = "8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4" + std::to_string(n++);
        const DraftRow mine = save_local(local, std::nullopt, "saved here", true);
        store.exec("INSERT INTO draft_creates (account_id, local_id, generation) VALUES ('" +
                   std::string(test::kStoreAccount) + "', '" + local + "', 0)");
        // The header as another writer might space it.
        auto [draft, message] = write_draft(draft_mail(
            "saved here", "<p>s</p>", {{"a.pdf", "application/pdf", "JVBERi0xLjcK", {}}},
            "Message-ID:   <" + core::mime::build::message_id_for(local) + ">  \r\n"));
        if (!c.searchable) gmail.hide_from_search(gmail_test::kAccount, message);
        if (c.search_fails)
            gmail.on_request("", [this](const GmailRequest& r) {
                if (r.operation == "drafts.get")
                    gmail.inject(test::fake_google::GmailFault(test::fake_google::GmailFault::BadRequest, 1,
                                                               "drafts.list"));
            });

        auto got = open_draft(message);
        gmail.clear_request_hooks();
        EXPECT_EQ(operations(), c.requests);
        EXPECT_FALSE(message_stored(message));
        EXPECT_TRUE(store.staged_files().empty());
        EXPECT_EQ(draft_rows(), n);
        if (c.search_fails) {
            ASSERT_FALSE(got);
            ASSERT_TRUE(got.error().store());
            EXPECT_EQ(got.error().store()->kind(), core::store::StoreError::Kind::Invariant);
            continue;
        }
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
            EXPECT_EQ(local_draft(local), mine);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->local_id, local);
        EXPECT_EQ(got->remote_draft_id, draft);
        EXPECT_EQ(got->subject, "saved here");
        EXPECT_FALSE(got->dirty);
    }
}

// An opened draft, edited and uploaded by the draft upload, updates the same
// Gmail draft: one PUT, no second draft, the edit and both attachments in it.
TEST_F(OpenDraft, EditsOfAnOpenedDraftUpdateTheSameGmailDraft) {
    auto [draft, message] = write_draft(draft_mail("Plan", "<p>first version</p>",
                                                   {{"plan.pdf", "application/pdf", "JVBERi0xLjcKcGxhbg==", {}},
                                                    {"data.bin", "application/octet-stream", "AAECAwQ=", {}}}));
    auto opened = open_draft(message);
    ASSERT_TRUE(opened) << opened.error().text();

    // The composer saves an edit of the opened draft.
    DraftRow edited = *opened;
    edited.remote_draft_id = std::nullopt;  // a save does not name it; the stored one stays
    edited.subject = "Plan v2";
    edited.body_html = "<p>second version</p>";
    edited.dirty = true;
    {
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(core::store::drafts::upsert(**conn, test::kStoreAccount, edited));
    }

    gmail.clear_log();
    core::sync::coordinator::AccountSyncCoordinator locks;
    const core::sync::scheduler::SessionFactory sessions =
        [&](std::string_view) -> std::expected<core::gmail::client::GmailClient, core::auth::AuthError> {
        return client();
    };
    auto report = driven([&] { return core::sync::scheduler::sync_dirty_drafts(store.pool(), locks, sessions); });
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(gmail.count("drafts.update"), 1u);
    EXPECT_EQ(gmail.count("drafts.create"), 0u);

    const auto drafts = gmail.drafts(gmail_test::kAccount);
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].first, draft);
    const auto raw = gmail.message_raw(gmail_test::kAccount, drafts[0].second);
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->find("Subject: Plan v2"), std::string::npos) << *raw;
    EXPECT_NE(raw->find("plan.pdf"), std::string::npos);
    EXPECT_NE(raw->find("data.bin"), std::string::npos);
    EXPECT_EQ(raw->find("first version"), std::string::npos);

    const auto row = local_draft(opened->local_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->remote_draft_id, draft);
    EXPECT_FALSE(row->dirty);
}

}  // namespace
}  // namespace core::sync::remote_draft
