// A queued send large enough for Google's resumable upload, broken off
// midway: what the upload's session knows decides the row's state. A
// session that holds less than the whole mail has sent nothing, so the row
// waits to be sent again; only a mail whose last bytes went out, with a
// session that cannot say whether Gmail ran the send, becomes unknown.
#include <gtest/gtest.h>

#include "core/gmail/client.h"
#include "outbox_fixture.h"

namespace outbox_test {
namespace {

using test::fake_google::UploadFault;
using FaultKind = test::fake_google::UploadFault::Kind;

// A mail with this Message-ID in two chunks of the resumable upload.
constexpr std::size_t kLargeSize = core::gmail::client::kUploadChunkBytes + 1024 * 1024;
q::Op large_send(const std::string& mid) {
    std::string mail = "From: me@example.com\r\nTo: you@example.org\r\nSubject: Large\r\nMessage-ID: " + mid +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    while (mail.size() < kLargeSize) mail += std::string(76, 'x') + "\r\n";
    return q::Op{q::SendMail{{}, core::mime::build::base64url(mail), std::nullopt, mid}};
}

class LargeSend : public OutboxFixture {};

TEST_F(LargeSend, WhatTheSessionKnowsDecidesTheRowsState) {
    const UploadFault every_status_query_lost{FaultKind::DropStatusQuery, 0, -1};
    // In the first chunk: the session holds less than the whole mail. (A
    // cut in the last chunk could have come after Gmail had every byte.)
    const std::uint64_t half = kLargeSize / 2;
    struct Case {
        const char* name;
        std::vector<UploadFault> faults;
        const char* state;     // after the first cycle
        std::size_t sent_then;  // mails at Gmail after it
    } cases[] = {
        {"dropped midway, the status query says what arrived", {{FaultKind::DropAt, half}}, "reconciled", 1},
        {"dropped midway, and no status query answered", {{FaultKind::DropAt, half}, every_status_query_lost},
         "pending", 0},
        {"dropped midway, and the session gone after it", {{FaultKind::DropAt, half, 2}, {FaultKind::ForgetSession, 0, 2}},
         "pending", 0},
        {"the last chunk's answer lost, and no status query answered",
         {{FaultKind::DropAfterComplete}, every_status_query_lost}, "unknown", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        const std::string mid = "<large-" + std::to_string(++n) + "@quillory.invalid>";
        const auto id = enqueue(large_send(mid));
        for (const auto& f : c.faults) gmail.inject_upload(f);

        auto report = run();
        EXPECT_TRUE(report.attempted);
        EXPECT_EQ(row(id).dispatch_state, c.state);
        EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), c.sent_then);

        // Later cycles, the faults spent: a pending row is sent, an unknown
        // one is found at Gmail, and either way the mail is there once.
        gmail.clear_faults();
        for (int i = 0; i < 20 && row(id).dispatch_state != "reconciled"; ++i) {
            const auto due = row(id).next_attempt_at;
            if (due > now()) clock.advance(std::chrono::milliseconds(due - now()));
            run();
        }
        EXPECT_EQ(row(id).dispatch_state, "reconciled");
        EXPECT_EQ(gmail.sends_with_message_id(kAccount, mid), 1u);
        for (const auto& r : gmail.refusals()) ADD_FAILURE() << r.method << " " << r.raw_path << ": " << r.refusal;
    }
}

}  // namespace
}  // namespace outbox_test
