// Messages above the resumable threshold go by Google's resumable upload,
// against the fake's session protocol: the chunks as Google asks for them,
// a connection dropped mid-message mended by a status query and only the
// rest, the answer to the last chunk lost, sessions that are gone, and what
// a send that cannot be completed is reported as (never applied, or
// uncertain only when Gmail may have sent it and the session cannot say).
#include <gtest/gtest.h>

#include <iostream>

#include "core/gmail/client_internal.h"
#include "core/mime/build.h"
#include "fake_google/gmail_api.h"
#include "gmail_fixture.h"
#include "support/raw_message.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::kUploadChunkBytes;
using core::gmail::client::MessageFormat;
using test::fake_google::UploadFault;
using Kind = core::gmail::error::GmailError::Kind;
using FaultKind = test::fake_google::UploadFault::Kind;

constexpr std::uint64_t kGranule = test::fake_google::gmail_api::kUploadGranule;
constexpr std::size_t kThirtyMegabytes = 30'000'000;

// A sendable message of exactly `size` bytes with its own Message-ID.
std::string sized_mail(std::size_t size, const std::string& id) {
    std::string m = "From: a@example.org\r\nTo: b@example.net\r\nSubject: Large\r\nMessage-ID: <" + id +
                    ">\r\n\r\n";
    m.reserve(size);
    while (m.size() + 78 <= size) m += std::string(76, 'x') + "\r\n";
    m += std::string(size - m.size(), 'y');
    return m;
}

class Resumable : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        wait_long_for_answers();  // the fake stores 30 MB before its answer
        GmailFixture::SetUp();
    }
    // The send, its back-offs slept out on the fake clock.
    core::gmail::client::Result<std::string> send(const std::string& mail) {
        auto c = client();
        const std::string raw = core::mime::build::base64url(mail);
        return driven([&] { return c.send_raw(raw, std::nullopt); });
    }
    std::size_t sends_of(const std::string& id) { return gmail.sends_with_message_id(gmail_test::kAccount, id); }
    // The session's requests, in order: their Content-Range.
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests())
            if (r.operation == "upload") out.push_back(r.content_range);
        return out;
    }
};

TEST_F(Resumable, AnUnbrokenSendGoesInChunksOfGooglesGranuleAndIsChargedOnce) {
    const std::string mail = sized_mail(kThirtyMegabytes, "whole@example.org");
    const auto quota = gmail.quota_used(gmail_test::kAccount);
    auto id = send(mail);
    ASSERT_TRUE(id) << id.error().debug();

    const auto sent = gmail.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().operation, "messages.send");
    EXPECT_EQ(sent.front().raw_path, "/upload/gmail/v1/users/me/messages/send");
    EXPECT_EQ(sent.front().query, (core::gmail::client::Query{{"uploadType", "resumable"}}));
    EXPECT_EQ(sent.front().body, "{}");
    static_assert(kUploadChunkBytes % kGranule == 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{"bytes 0-8388607/30000000", "bytes 8388608-16777215/30000000",
                                                 "bytes 16777216-25165823/30000000",
                                                 "bytes 25165824-29999999/30000000"}));
    EXPECT_EQ(gmail.quota_used(gmail_test::kAccount) - quota, 100u);
    EXPECT_DOUBLE_EQ(core::limiter::kCapacity - session->limiter()->tokens(), 100.0);

    auto stored = client().get_message(*id, MessageFormat::Raw);
    ASSERT_TRUE(stored) << stored.error().debug();
    ASSERT_TRUE(stored->raw);
    EXPECT_TRUE(test::from_base64url(*stored->raw) == mail);
    EXPECT_EQ(sends_of("whole@example.org"), 1u);
    expect_no_gmail_refusals();
}

// A connection dropped mid-message: the status query tells what the session
// kept, only the rest goes again, and the mail arrives once.
TEST_F(Resumable, ADroppedSendResumesWithTheRestAndArrivesOnce) {
    struct Case {
        const char* name;
        std::vector<UploadFault> faults;
        std::size_t sessions = 1;
        std::uint64_t status_queries;
    } cases[] = {
        {"dropped at 50 %", {{FaultKind::DropAt, kThirtyMegabytes / 2}}, 1, 1},
        {"dropped at 95 %", {{FaultKind::DropAt, kThirtyMegabytes / 100 * 95}}, 1, 1},
        {"dropped at 50 % and at 95 %",
         {{FaultKind::DropAt, kThirtyMegabytes / 2}, {FaultKind::DropAt, kThirtyMegabytes / 100 * 95}},
         1,
         2},
        {"dropped, and the first status query lost too",
         {{FaultKind::DropAt, kThirtyMegabytes / 2}, {FaultKind::DropStatusQuery}},
         1,
         2},
        {"the last chunk's answer lost after Gmail sent the mail", {{FaultKind::DropAfterComplete}}, 1, 1},
        {"dropped, and the session gone: begun again", {{FaultKind::DropAt, kThirtyMegabytes / 2}, {FaultKind::ForgetSession}},
         2, 1},
        {"a chunk answered without being taken", {{FaultKind::IgnoreChunk}}, 1, 1},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_log();
        const std::string message_id = "resumed-" + std::to_string(++serial) + "@example.org";
        const std::string mail = sized_mail(kThirtyMegabytes, message_id);
        for (const auto& f : c.faults) gmail.inject_upload(f);
        clock.advance(2s);  // a full bucket for each send

        auto id = send(mail);
        ASSERT_TRUE(id) << id.error().debug();
        EXPECT_EQ(sends_of(message_id), 1u);
        auto stored = client().get_message(*id, MessageFormat::Raw);
        ASSERT_TRUE(stored && stored->raw);
        EXPECT_TRUE(test::from_base64url(*stored->raw) == mail);

        auto uploads = gmail.uploads(gmail_test::kAccount);
        ASSERT_GE(uploads.size(), c.sessions);
        uploads.erase(uploads.begin(), uploads.end() - static_cast<std::ptrdiff_t>(c.sessions));
        EXPECT_TRUE(uploads.back().complete);
        EXPECT_EQ(uploads.back().status_queries, c.sessions == 1 ? c.status_queries : 0u);
        // Only what the session had not kept went twice: less than a
        // granule per drop (a chunk not taken goes again whole).
        if (c.sessions == 1) {
            const std::uint64_t again = uploads.back().body_bytes - kThirtyMegabytes;
            const auto count = [&](FaultKind k) {
                return static_cast<std::uint64_t>(
                    std::count_if(c.faults.begin(), c.faults.end(), [k](const auto& f) { return f.kind == k; }));
            };
            EXPECT_LT(again, std::max<std::uint64_t>(count(FaultKind::DropAt), 1) * kGranule +
                                 count(FaultKind::IgnoreChunk) * kUploadChunkBytes);
            std::cout << "[ figure ] " << c.name << ": " << again << " bytes sent again\n";
        }
        expect_no_gmail_refusals();
    }
}

// A send that cannot be completed is uncertain only when Gmail may have sent
// it and the session cannot say; a session that holds less than the whole
// message has sent nothing, and the failure is marked not applied.
TEST_F(Resumable, ASendThatCannotBeCompletedIsUncertainOnlyWhenGmailMayHaveSentIt) {
    const UploadFault all_status_lost{FaultKind::DropStatusQuery, 0, -1};
    struct Case {
        const char* name;
        std::vector<UploadFault> faults;
        bool uncertain;  // also: Gmail sent it
        std::size_t sessions;
    } cases[] = {
        {"the last chunk's answer lost, and every status query", {{FaultKind::DropAfterComplete}, all_status_lost}, true,
         1},
        {"the last chunk's answer lost, and the session gone", {{FaultKind::DropAfterComplete}, {FaultKind::ForgetSession}},
         true, 1},
        {"dropped at 50 %, and every status query lost", {{FaultKind::DropAt, kThirtyMegabytes / 2}, all_status_lost},
         false, 1},
        {"no chunk ever taken", {{FaultKind::IgnoreChunk, 0, -1}}, false, 1},
        {"dropped at 50 % in two sessions, each gone after its drop",
         {{FaultKind::DropAt, kThirtyMegabytes / 2, 2}, {FaultKind::ForgetSession, 0, 2}},
         false,
         2},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        const auto before = gmail.uploads(gmail_test::kAccount).size();
        const std::string message_id = "lost-" + std::to_string(++serial) + "@example.org";
        for (const auto& f : c.faults) gmail.inject_upload(f);
        clock.advance(2s);

        auto id = send(sized_mail(kThirtyMegabytes, message_id));
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().is_outcome_uncertain(), c.uncertain) << id.error().debug();
        EXPECT_EQ(id.error().is_not_applied_for_testing(), !c.uncertain);
        EXPECT_EQ(sends_of(message_id), c.uncertain ? 1u : 0u);
        const auto uploads = gmail.uploads(gmail_test::kAccount);
        EXPECT_EQ(uploads.size() - before, c.sessions);
        // Given up after a bounded number of tries: the message's four
        // chunks, then a chunk and a status query per retry at most.
        for (const auto& u : uploads)
            EXPECT_LE(u.chunks + u.status_queries, 4 + 2 * (core::gmail::client::kMaxRetryAttempt + 1));
        EXPECT_EQ(clock.sleepers(), 0);
    }
}

// Drafts above the threshold take the same road: a creation dropped
// midway arrives once, and so does an update.
TEST_F(Resumable, LargeDraftsResumeToo) {
    auto c = client();
    const std::string mail = sized_mail(6 * 1024 * 1024, "draft-big@example.org");
    const std::string raw = core::mime::build::base64url(mail);
    gmail.inject_upload({FaultKind::DropAt, 3 * 1024 * 1024});
    auto draft = driven([&] { return c.create_draft(raw, std::nullopt); });
    ASSERT_TRUE(draft) << draft.error().debug();
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 1u);

    const std::string edited = sized_mail(6 * 1024 * 1024 + 5, "draft-big@example.org");
    gmail.inject_upload({FaultKind::DropAt, 5 * 1024 * 1024});
    clock.advance(2s);
    auto updated = driven([&] { return c.update_draft(*draft, core::mime::build::base64url(edited), std::nullopt); });
    ASSERT_TRUE(updated) << updated.error().debug();
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 1u);
    const auto held = gmail.draft_message(gmail_test::kAccount, *draft);
    ASSERT_TRUE(held);
    EXPECT_TRUE(gmail.message_raw(gmail_test::kAccount, *held) == edited);
    for (const auto& u : gmail.uploads(gmail_test::kAccount)) EXPECT_TRUE(u.complete) << u.operation;
    expect_no_gmail_refusals();
}

// The bearer token goes with every request to the session, so the session's
// address must be Google's: on the upload's own host, or another of
// Google's API hosts when the upload is Google's.
TEST(ResumableSession, OnlyGooglesAddressesAreTaken) {
    using core::gmail::client::trusted_session_uri;
    const struct {
        const char* uri;
        const char* base;
        bool trusted;
    } cases[] = {
        {"https://gmail.googleapis.com/upload/gmail/v1/users/me/messages/send?upload_id=x",
         "https://gmail.googleapis.com/upload/gmail/v1", true},
        {"https://www.googleapis.com/upload/gmail/v1/users/me/messages/send?upload_id=x",
         "https://gmail.googleapis.com/upload/gmail/v1", true},
        {"http://127.0.0.1:4000/upload/x?upload_id=1", "http://127.0.0.1:4000/upload/gmail/v1", true},
        {"http://127.0.0.1:4001/upload/x?upload_id=1", "http://127.0.0.1:4000/upload/gmail/v1", false},
        {"https://evil.example/upload?upload_id=x", "https://gmail.googleapis.com/upload/gmail/v1", false},
        {"https://gmail.googleapis.com.evil.example/u", "https://gmail.googleapis.com/upload/gmail/v1", false},
        {"https://user@x.googleapis.com/u", "https://gmail.googleapis.com/upload/gmail/v1", false},
        {"http://www.googleapis.com/u", "https://gmail.googleapis.com/upload/gmail/v1", false},
        {"https://www.googleapis.com/u", "http://127.0.0.1:4000/upload/gmail/v1", false},
        {"/upload/relative?upload_id=1", "https://gmail.googleapis.com/upload/gmail/v1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_session_uri(c.uri, c.base), c.trusted) << c.uri << " from " << c.base;
}

}  // namespace
