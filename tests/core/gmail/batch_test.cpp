// Batch request bodies, reply parsing, and label counts read through the
// fake batch endpoint.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/gmail/batch.h"
#include "core/gmail/batch_internal.h"
#include "fake_google/apis_host.h"
#include "gmail_fixture.h"
#include "support/log_capture.h"

namespace core::gmail::batch {
namespace {

using error::GmailError;

// The boundary is passed in, so whole bodies can be compared byte for byte. With no parts the body
// is the closing delimiter alone; otherwise each part wraps a GET whose blank line is followed
// directly by the next delimiter.
TEST(EncodeGets, ExactBytes) {
    struct Case {
        std::vector<RequestPart> parts;
        std::string expected;
    };
    const std::string b = "batch_0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {{}, "--" + b + "--\r\n"},
        {{{"INBOX", "/gmail/v1/users/me/labels/INBOX"}},
         "--" + b + "\r\nContent-Type: application/http\r\nContent-ID: <INBOX>\r\n\r\n" +
             "GET /gmail/v1/users/me/labels/INBOX HTTP/1.1\r\nHost: www.googleapis.com\r\n\r\n--" + b + "--\r\n"},
        {{{"A", "/a"}, {"B", "/b"}},
         "--" + b + "\r\nContent-Type: application/http\r\nContent-ID: <A>\r\n\r\nGET /a HTTP/1.1\r\nHost: " +
             "www.googleapis.com\r\n\r\n--" + b + "\r\nContent-Type: application/http\r\nContent-ID: <B>\r\n\r\n" +
             "GET /b HTTP/1.1\r\nHost: www.googleapis.com\r\n\r\n--" + b + "--\r\n"},
    };
    for (const auto& c : cases) {
        auto body = encode_gets_with(c.parts, "www.googleapis.com", b);
        ASSERT_TRUE(body) << body.error().text();
        EXPECT_EQ(*body, c.expected);
    }
}

TEST(EncodeGets, FreshBoundaryEachBatch) {
    auto a = encode_gets({{"INBOX", label_path("INBOX")}}, "h");
    auto b = encode_gets({{"INBOX", label_path("INBOX")}}, "h");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->boundary, b->boundary);
    // "batch_" is 6 characters, and the 32 after it are lower-case hex digits, which the search
    // from position 6 checks.
    EXPECT_EQ(a->boundary.size(), 38u);
    EXPECT_TRUE(a->boundary.starts_with("batch_"));
    EXPECT_EQ(a->boundary.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_TRUE(a->body.starts_with("--" + a->boundary + "\r\n"));
}

TEST(EncodeGets, RefusesWhatWouldInjectHeadersOrParts) {
    // Ids go into a Content-ID header, where a line break would start a new header, so control
    // characters are refused, DEL and NUL among them. The last id needs its length of 3, or it
    // would end at the NUL.
    for (std::string id : {std::string("A\r\nX-Evil: 1"), std::string("A\nB"), std::string("A\rB"),
                           std::string("A\x01"), std::string("A\x7f"), std::string("A\0B", 3)}) {
        auto r = encode_gets({{id, "/p"}}, "h");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kControlCharText);
    }
    // The path goes into the request line and gets the same check as the id.
    EXPECT_FALSE(encode_gets({{"A", "/p\r\nHost: x"}}, "h"));
    // A batch holds at most 50 parts: 51 are refused, and after pop_back() the remaining 50 pass.
    std::vector<RequestPart> many(51, RequestPart{"A", "/a"});
    auto r = encode_gets(many, "h");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kTooManyPartsText);
    many.pop_back();
    EXPECT_TRUE(encode_gets(many, "h"));
}

TEST(LabelPath, IdIsOneSegment) {
    EXPECT_EQ(label_path("Label_7"), "/gmail/v1/users/me/labels/Label_7");
    // The slash, the question mark and even the dots are percent-encoded, so an id cannot leave
    // the labels path or start a query.
    EXPECT_EQ(label_path("../threads?q=x"), "/gmail/v1/users/me/labels/%2E%2E%2Fthreads%3Fq%3Dx");
}

std::string reply(std::string_view eol, std::string_view boundary, std::vector<std::string> parts) {
    std::string out;
    // The line end after a part belongs to the next delimiter, which is why the bodies expected
    // below have none at their end.
    for (const auto& p : parts) out += "--" + std::string(boundary) + std::string(eol) + p + std::string(eol);
    out += "--" + std::string(boundary) + "--" + std::string(eol);
    return out;
}

std::string part(std::string_view eol, std::string_view id, std::string_view status_line,
                 std::string_view headers, std::string_view body) {
    std::string e(eol);
    std::string out = "Content-Type: application/http" + e;
    if (!id.empty()) out += "Content-ID: " + std::string(id) + e;
    // `headers` must bring a line end for each of its lines, since only one is added after it, and
    // that one makes the blank line before the body. With no headers the status line is followed
    // by the blank line directly.
    out += e + std::string(status_line) + e + std::string(headers) + e + std::string(body);
    return out;
}

TEST(ParseResponse, Table) {
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        std::vector<BatchPart> parts;  // when it succeeds
        std::string error;             // else the Invalid text
    };
    // The parser keeps a body as it is, so this text has to come back unchanged from both the CRLF
    // and the LF reply.
    const std::string ok_body = R"({"id":"INBOX","name":"INBOX","messagesUnread":3})";
    const auto two = [&](std::string_view eol) {
        return reply(eol, "b1",
                     {part(eol, "<response-INBOX>", "HTTP/1.1 200 OK",
                           std::string("Content-Type: application/json") + std::string(eol), ok_body),
                      part(eol, "<response-Label_7>", "HTTP/1.1 404 Not Found", "", "{}")});
    };
    // Angle brackets are taken off the Content-ID, but the "response-" prefix stays;
    // parse_response does not match ids to requests.
    const std::vector<BatchPart> two_parts = {{"response-INBOX", 200, std::nullopt, ok_body},
                                              {"response-Label_7", 404, std::nullopt, "{}"}};
    // A status may carry a plus sign and has to fit in 16 bits: 65535 is the top and 65536 a bad
    // line, while 0 is read as 500. A missing boundary parameter is made up for from the body's
    // first delimiter. Retry-After is matched without regard to case, and the first usable value
    // wins: "soon" is passed over, 7 is taken and 9 ignored. One unreadable part fails the whole
    // reply.
    const Case cases[] = {
        {"crlf", "multipart/mixed; boundary=b1", two("\r\n"), two_parts, ""},
        {"lf", "multipart/mixed; boundary=b1", two("\n"), two_parts, ""},
        {"quoted upper-case parameter", "multipart/mixed; BOUNDARY = \"b1\"", two("\r\n"), two_parts, ""},
        {"boundary only in body", "multipart/mixed", two("\r\n"), two_parts, ""},
        {"no boundary at all", "text/plain", "HTTP/1.1 200 OK\r\n\r\n{}", {},
         "batch response missing boundary: text/plain"},
        {"empty reply", "multipart/mixed; boundary=b1", "--b1--\r\n", {}, ""},
        {"status 0 becomes 500", "multipart/mixed; boundary=b1",
         reply("\r\n", "b1", {part("\r\n", "", "HTTP/1.1 0 Odd", "", "x")}), {{"", 500, std::nullopt, "x"}}, ""},
        {"plus sign accepted", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {part("\n", "<A>", "HTTP/1.1 +204 No Content", "", "")}), {{"A", 204, std::nullopt, ""}},
         ""},
        {"letters in status", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {part("\n", "", "HTTP/1.1 OK", "", "")}), {}, "bad status line: HTTP/1.1 OK"},
        {"negative status", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {part("\n", "", "HTTP/1.1 -200 OK", "", "")}), {}, "bad status line: HTTP/1.1 -200 OK"},
        {"status above 65535", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {part("\n", "", "HTTP/1.1 65536 X", "", "")}), {}, "bad status line: HTTP/1.1 65536 X"},
        {"no second word", "multipart/mixed; boundary=b1", reply("\n", "b1", {part("\n", "", "HTTP/1.1", "", "")}),
         {}, "bad status line: HTTP/1.1"},
        {"garbage part", "multipart/mixed; boundary=b1", reply("\r\n", "b1", {"garbage without a status"}), {},
         "batch part missing HTTP status"},
        {"one bad part fails all", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {part("\n", "<A>", "HTTP/1.1 200 OK", "", "{}"), "junk"}), {},
         "batch part missing HTTP status"},
        {"status line in the header block", "multipart/mixed; boundary=b1",
         reply("\n", "b1", {"Content-ID: <X>\nHTTP/1.1 200 OK\n\n{\"a\":1}"}), {{"X", 200, std::nullopt, "{\"a\":1}"}}, ""},
        {"retry-after read, bad values passed over", "multipart/mixed; boundary=b1",
         reply("\r\n", "b1",
               {part("\r\n", "<A>", "HTTP/1.1 429 Too Many Requests",
                     "retry-after: soon\r\nRETRY-AFTER :  7\r\nRetry-After: 9\r\n", "{}")}),
         {{"A", 429, 7, "{}"}}, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_response(c.content_type, c.body, 1'700'000'000'000);
        // An empty error text means success, also where no parts are expected: the reply with only
        // a closing delimiter parses to an empty list.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*r, c.parts) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), GmailError::Kind::Invalid) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

// --- through the client and the fake batch endpoint ---

using test::fake_google::GmailFault;
using test::fake_google::GmailFaultKind;

// Reads labels from `google` and sends batches to `apis`, which answers them from the same fake
// and records each call. Tests inject faults into single label reads or into the batch endpoint,
// then check the counts, the requests made and the session's limiter.
class BatchClient : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        GmailFixture::SetUp();
        ASSERT_TRUE(apis.start());
    }

    client::GmailClient batch_client() {
        client::ClientOptions o;
        o.clock = &clock;
        // Single reads and the listing go to one server and batches to the other, so batch_calls()
        // shows batches alone.
        o.gmail_host = google.base_url();
        o.batch_host = apis.base_url();
        return client::GmailClient(http, session, o);
    }

    // 107 user labels beside the 13 system ones; Label_N has N % 5 unread messages.
    std::vector<std::string> make_120_labels() {
        std::vector<std::string> ids;
        for (int i = 0; i < 107; ++i) ids.push_back(gmail.add_label(gmail_test::kAccount, "L" + std::to_string(i)));
        // Message i goes into INBOX and the label made i-th, and is unread when i is even. INBOX
        // so ends with 10 unread, ten of the first 20 user labels have one each, and the other
        // user labels have none.
        for (int i = 0; i < 20; ++i) {
            std::vector<std::string> labels = {"INBOX", ids[static_cast<std::size_t>(i)]};
            if (i % 2 == 0) labels.push_back("UNREAD");
            gmail.add_message(gmail_test::kAccount,
                              "From: a@example.org\r\nSubject: s" + std::to_string(i) + "\r\n\r\nbody\r\n", labels);
        }
        return ids;
    }

    void fail_label(GmailFaultKind f, const std::string& id, int status = 0, std::optional<std::string> retry = {}) {
        // The fault is used up by one labels.get of this id. The batch's part comes first and
        // takes it, so a later read of the label alone succeeds.
        GmailFault spec(f, 1, "labels.get", id, status, std::move(retry));
        gmail.inject(spec);
    }

    test::fake_google::FakeApisHost apis{google};
};

TEST_F(BatchClient, HundredTwentyLabelsTakeThreeBatches) {
    make_120_labels();
    auto c = batch_client();
    auto labels = c.list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().text();
    ASSERT_EQ(labels->size(), 120u);
    auto calls = apis.batch_calls();
    ASSERT_EQ(calls.size(), 3u);
    // 120 labels at 50 to a batch leave 20 for the third.
    EXPECT_EQ(calls[0].parts.size(), 50u);
    EXPECT_EQ(calls[1].parts.size(), 50u);
    EXPECT_EQ(calls[2].parts.size(), 20u);
    for (const auto& call : calls) EXPECT_TRUE(call.well_formed);
    EXPECT_EQ(calls[0].parts[0], (std::pair<std::string, std::string>{"INBOX", "/gmail/v1/users/me/labels/INBOX"}));
    // One unit for the listing and one per label read, from a full bucket.
    EXPECT_DOUBLE_EQ(session->limiter()->tokens(), 160.0 - 1 - 120);

    // Listed only after the token check, since this request spends a unit too and would spoil the
    // 160 - 1 - 120 = 39.
    auto listing = c.list_labels();
    ASSERT_TRUE(listing);
    // Labels keep the order of the listing although their counts come from three separate replies.
    for (std::size_t i = 0; i < labels->size(); ++i) {
        EXPECT_EQ((*labels)[i].id, (*listing)[i].id);
        EXPECT_EQ((*labels)[i].name, (*listing)[i].name);
        ASSERT_TRUE((*labels)[i].messages_unread) << (*labels)[i].id;
    }
    auto find = [&](std::string_view id) {
        // The result of find_if is dereferenced unchecked, so `find` may be asked only for ids
        // that are in the list.
        return *std::find_if(labels->begin(), labels->end(), [&](const auto& l) { return l.id == id; });
    };
    // Of the 20 messages in INBOX the ten with an even index are unread. Label_1 took message 0,
    // which is unread, and Label_2 message 1, which is not.
    EXPECT_EQ(find("INBOX").messages_unread, 10u);
    EXPECT_EQ(find("Label_1").messages_unread, 1u);
    EXPECT_EQ(find("Label_2").messages_unread, 0u);
}

TEST_F(BatchClient, DeletedLabelKeepsNoCount) {
    auto id = gmail.add_label(gmail_test::kAccount, "gone");
    fail_label(GmailFault::NotFound, id);
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().text();
    auto it = std::find_if(labels->begin(), labels->end(), [&](const auto& l) { return l.id == id; });
    ASSERT_NE(it, labels->end());
    EXPECT_FALSE(it->messages_unread);
    // A count of zero is a value, unlike the empty optional of the label that was not found.
    EXPECT_EQ(labels->front().messages_unread, 0u);
}

TEST_F(BatchClient, RateLimitedPartFailsAllAndCoolsDown) {
    fail_label(GmailFault::RateLimited, "SPAM", 0, "0");
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_FALSE(labels);
    EXPECT_TRUE(labels.error().is_rate_limited());
    // Even a Retry-After of 0 closes the limiter for a while: it refuses at once and lets requests
    // through after the clock has moved one second.
    EXPECT_EQ(labels.error().retry_after(), 0u);
    EXPECT_FALSE(session->limiter()->check());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(session->limiter()->check());
}

// Parts run and fail one by one at Gmail: a part answered 503 and one
// answered 401 while the others succeed are each read again alone through
// the pipeline, and the labels keep their counts.
TEST_F(BatchClient, A503PartAndA401PartAreEachReadAgainAlone) {
    // One unread message in three labels gives SPAM and INBOX, the two that fail, a count of 1
    // that only a successful second read can bring.
    gmail.add_message(gmail_test::kAccount, "From: a@example.org\r\n\r\nx\r\n", {"INBOX", "UNREAD", "SPAM"});
    fail_label(GmailFault::ServerError, "SPAM", 503);
    fail_label(GmailFault::Unauthorized, "INBOX");
    auto c = batch_client();
    // Taken before the count below, so that the session's first token is not mistaken for a
    // refresh.
    ASSERT_TRUE(session->get_token());  // the session's first token
    const auto tokens = google.count("/token");
    auto labels = c.list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().debug();
    for (const auto& l : *labels) {
        ASSERT_TRUE(l.messages_unread) << l.id;
        EXPECT_EQ(*l.messages_unread, l.id == "INBOX" || l.id == "UNREAD" || l.id == "SPAM" ? 1u : 0u) << l.id;
    }
    EXPECT_EQ(apis.batch_calls().size(), 1u);
    // The batch's own 13 reads, then SPAM and INBOX alone.
    EXPECT_EQ(gmail.count("labels.get"), 15u);
    EXPECT_EQ(google.count("/token"), tokens);  // a 401 part beside good ones is no expired token
    // Neither the 503 nor the 401 of a single part may start a cool-down for the account.
    EXPECT_TRUE(session->limiter()->check());
    expect_no_gmail_refusals();
}

// A part that keeps failing, or fails with a status a retry cannot mend,
// leaves only its own label without a count; the others keep theirs.
TEST_F(BatchClient, APartThatStillFailsLeavesOnlyItsLabelWithoutACount) {
    struct Case {
        const char* name;
        GmailFault fault;
        std::size_t reads;  // labels.get requests in all: the batch's 13, then the reads alone
    } cases[] = {
        {"503 every time", {GmailFault::ServerError, -1, "labels.get", "SPAM", 503}, 13 + 6},
        {"401 every time", {GmailFault::Unauthorized, -1, "labels.get", "SPAM"}, 13 + 2},
        {"400, not read again", {GmailFault::BadRequest, 1, "labels.get", "SPAM"}, 13},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The request count is compared exactly, so reads of the case before must be gone.
        gmail.clear_log();
        gmail.inject(k.fault);
        auto c = batch_client();
        test::LogCapture log;
        auto labels = driven([&] { return c.list_labels_with_counts(); });
        // Without this a fault that repeats without end would still be in force in the next case.
        gmail.clear_faults();
        ASSERT_TRUE(labels) << labels.error().debug();
        for (const auto& l : *labels) EXPECT_EQ(l.messages_unread.has_value(), l.id != "SPAM") << l.id;
        EXPECT_EQ(gmail.count("labels.get"), k.reads);
        EXPECT_EQ(log.count("label count read failed"), 1u);
    }
}

// What stops the whole account stops the call: a part whose read alone
// meets the quota.
TEST_F(BatchClient, APartReadAloneThatMeetsTheQuotaFailsTheCall) {
    fail_label(GmailFault::ServerError, "SPAM", 503);
    // Two faults wait for SPAM: the 503 is for its part in the batch, and the rate limit is left
    // for the read alone that follows.
    gmail.inject({GmailFault::RateLimited, 1, "labels.get", "SPAM", 0, "30"});
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_FALSE(labels);
    EXPECT_TRUE(labels.error().is_rate_limited());
    // The clock has not moved, so the cool-down is still running.
    EXPECT_FALSE(session->limiter()->check());
}

TEST_F(BatchClient, EndpointNotFoundFallsBackToListing) {
    // A 404 for the batch as a whole is no error to the caller: the 13 system labels of the
    // listing come back without counts. The 400 in the next test is returned as it is.
    apis.fail_batch(404);
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().text();
    EXPECT_EQ(labels->size(), 13u);
    for (const auto& l : *labels) EXPECT_FALSE(l.messages_unread);
}

TEST_F(BatchClient, OtherEndpointFailureIsReturned) {
    apis.fail_batch(400);
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_FALSE(labels);
    EXPECT_EQ(labels.error().status(), 400);
}

TEST_F(BatchClient, RepliesWithoutIdsOrBoundaryParameterStillMatch) {
    // The first style sends LF lines and no Content-IDs, so parts can be matched only by their
    // position. The second sends ids without the "response-" prefix and leaves the boundary out of
    // the Content-Type.
    test::fake_google::BatchReplyStyle lf_by_position, bare_ids_no_parameter;
    lf_by_position.crlf = false;
    lf_by_position.content_ids = false;
    bare_ids_no_parameter.response_prefix = false;
    bare_ids_no_parameter.boundary_in_type = false;
    const test::fake_google::BatchReplyStyle styles[] = {lf_by_position, bare_ids_no_parameter};
    // Only three labels get a count of 1, so a part matched to the wrong label would show.
    gmail.add_message(gmail_test::kAccount, "From: a@example.org\r\n\r\nx\r\n", {"INBOX", "UNREAD", "STARRED"});
    for (const auto& style : styles) {
        apis.set_batch_style(style);
        auto labels = batch_client().list_labels_with_counts();
        ASSERT_TRUE(labels) << labels.error().text();
        for (const auto& l : *labels)
            EXPECT_EQ(l.messages_unread, l.id == "INBOX" || l.id == "UNREAD" || l.id == "STARRED" ? 1u : 0u) << l.id;
    }
}

TEST_F(BatchClient, ExpiredTokenIsRefreshedOnceAndTheBatchSentAgain) {
    auto c = batch_client();
    // Makes the session fetch and keep a token, so that there is one to expire and the count below
    // starts after it.
    ASSERT_TRUE(c.list_labels());  // the session holds a token now
    const auto tokens = google.count("/token");
    google.expire_access_tokens();
    auto labels = c.batch_get_labels({"INBOX", "SPAM"});
    ASSERT_TRUE(labels) << labels.error().debug();
    ASSERT_EQ(labels->size(), 2u);
    EXPECT_EQ(labels->at(0).id, "INBOX");
    EXPECT_EQ(google.count("/token"), tokens + 1);
    const auto calls = apis.batch_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].account, "");  // the expired token, answered 200 with a 401 in every part
    EXPECT_EQ(calls[1].account, gmail_test::kAccount);
    // Equal bodies mean an equal boundary too: the batch is encoded once and sent again as it was,
    // with only the token renewed.
    EXPECT_EQ(calls[0].body, calls[1].body);
}

TEST_F(BatchClient, PartsStillUnauthorizedAfterTheRefreshAreUnauthorized) {
    gmail.inject({GmailFault::Unauthorized, -1, "labels.get"});
    auto c = batch_client();
    auto labels = c.batch_get_labels({"INBOX", "SPAM"});
    ASSERT_FALSE(labels);
    EXPECT_EQ(labels.error().kind(), GmailError::Kind::Unauthorized);
    // Every part answers 401 both times. After one refresh and one repeat the call gives up with
    // Unauthorized and does not ask for a third token.
    EXPECT_EQ(apis.batch_calls().size(), 2u);
    EXPECT_EQ(google.count("/token"), 2u);  // the first token and the one refresh

    // One part answered otherwise: not an expired token, and no refresh of
    // the batch; the part is read again alone.
    gmail.clear_faults();
    // The fault hits SPAM once, so INBOX succeeds in the same batch and the lone read of SPAM
    // succeeds as well.
    gmail.inject({GmailFault::Unauthorized, 1, "labels.get", "SPAM"});
    labels = c.batch_get_labels({"INBOX", "SPAM"});
    ASSERT_TRUE(labels) << labels.error().debug();
    EXPECT_EQ(labels->size(), 2u);
    // The counts run on from the first half: one more batch makes three, and the token count stays
    // at 2.
    EXPECT_EQ(apis.batch_calls().size(), 3u);
    EXPECT_EQ(google.count("/token"), 2u);
}

TEST_F(BatchClient, ColourOfTheSingleReadWinsAndItsAbsenceKeepsTheListing) {
    const test::fake_google::LabelColor red{"#ffffff", "#fb4c2f"}, green{"#000000", "#16a766"};
    const auto changed = gmail.add_label(gmail_test::kAccount, "changed", red);
    const auto cleared = gmail.add_label(gmail_test::kAccount, "cleared", red);
    const auto plain = gmail.add_label(gmail_test::kAccount, "plain");
    // Between the listing and the single reads the colours change elsewhere.
    apis.before_batch([&] {
        // Runs after the listing has answered with red for both labels, so listing and single
        // reads disagree from here on.
        gmail.set_label_color(gmail_test::kAccount, changed, green);
        gmail.set_label_color(gmail_test::kAccount, cleared, std::nullopt);
    });
    auto labels = batch_client().list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().debug();
    auto colour_of = [&](const std::string& id) {
        return std::find_if(labels->begin(), labels->end(), [&](const auto& l) { return l.id == id; })->color;
    };
    using C = records::types::LabelColor;
    // `changed` takes the green of its single read. `cleared` gets no colour from that read and so
    // keeps the red of the listing. `plain` has none in either and stays empty.
    EXPECT_EQ(colour_of(changed), (C{"#000000", "#16a766"}));
    EXPECT_EQ(colour_of(cleared), (C{"#ffffff", "#fb4c2f"}));
    EXPECT_EQ(colour_of(plain), std::nullopt);
    EXPECT_EQ(colour_of("INBOX"), std::nullopt);
}

TEST_F(BatchClient, BothBatchRoutesAnswer) {
    // "/batch" is the route the discovery document names; the client keeps
    // the older "/batch/gmail/v1".
    auto token = session->get_token();
    ASSERT_TRUE(token);
    for (const char* route : {"/batch", "/batch/gmail/v1"}) {
        SCOPED_TRACE(route);
        // Built without the client, so the route is the only thing that differs between the two
        // rounds. The authority of the fake goes into the Host line of each part.
        auto encoded = encode_gets({{"INBOX", label_path("INBOX")}}, apis.authority());
        ASSERT_TRUE(encoded);
        core::http::Request req;
        req.method = "POST";
        req.url = apis.base_url() + route;
        req.headers = {{"Authorization", "Bearer " + *token, true},
                       {"Content-Type", "multipart/mixed; boundary=" + encoded->boundary}};
        req.body = encoded->body;
        auto answer = http->send(std::move(req));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status(), 200);
        // Reads at most 1 MiB of the answer.
        auto body = answer->read_all(1 << 20);
        ASSERT_TRUE(body);
        auto parts = parse_response(std::string(answer->header("Content-Type").value_or("")), *body, 0);
        ASSERT_TRUE(parts) << parts.error().text();
        ASSERT_EQ(parts->size(), 1u);
        // The 200 checked earlier is for the batch as a whole; each part carries a status of its
        // own.
        EXPECT_EQ(parts->at(0).status, 200);
    }
    EXPECT_TRUE(apis.refusals().empty());
    EXPECT_TRUE(gmail.refusals().empty());
}

TEST_F(BatchClient, EmptyIdIsRefusedWithoutRequest) {
    // One empty id refuses the whole call, INBOX included, before a batch is sent.
    auto r = batch_client().batch_get_labels({"INBOX", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GmailError::Kind::Invalid);
    EXPECT_TRUE(apis.batch_calls().empty());
}

}  // namespace
}  // namespace core::gmail::batch

namespace {

// The standalone fake serves the batch route on its one host, as the demo
// reaches it: label counts arrive instead of the listing's 404 fallback.
TEST(BatchOnTheGmailHost, LabelCountsArriveThroughTheOneBaseAddress) {
    test::FakeClock clock;
    test::fake_google::FakeGoogle google;
    test::fake_google::FakeApisHost apis{google};
    // Hands the batch route of `google` over to `apis`, so one server answers the listing, single
    // reads and batches.
    google.serve_batch([&apis](const httplib::Request& q, httplib::Response& r) { apis.answer_batch(q, r); });
    ASSERT_TRUE(google.start());
    apis.set_batch_authority(google.base_url().substr(std::string_view("http://").size()));
    auto& gmail = google.gmail();
    const auto label = gmail.add_label(gmail_test::kAccount, "Work");
    gmail.add_message(gmail_test::kAccount, "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n",
                      {"INBOX", "UNREAD", label});
    auto http = core::http::Client::create().value();
    // There is no fixture here, so the session is built by hand from a refresh token the fake has
    // issued, on the same fake clock as the client.
    auto session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
        gmail_test::kAccount, google.issue_refresh_token(gmail_test::kAccount), http, google.auth_config(), clock));
    core::gmail::client::ClientOptions o;
    o.clock = &clock;
    o.gmail_host = google.base_url();
    o.batch_host = google.base_url();
    const core::gmail::client::GmailClient c(http, session, o);
    auto labels = c.list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().text();
    // A batch call on record shows the counts came through the batch route on this host.
    ASSERT_EQ(apis.batch_calls().size(), 1u);
    EXPECT_TRUE(apis.batch_calls()[0].well_formed);
    const auto work = std::find_if(labels->begin(), labels->end(), [&](const auto& l) { return l.id == label; });
    ASSERT_NE(work, labels->end());
    // Compared as an optional, so a label without a count fails the check just as a wrong number
    // does.
    EXPECT_EQ(work->messages_unread, std::optional<std::uint64_t>(1));
    const auto inbox = std::find_if(labels->begin(), labels->end(), [](const auto& l) { return l.id == "INBOX"; });
    ASSERT_NE(inbox, labels->end());
    EXPECT_EQ(inbox->messages_unread, std::optional<std::uint64_t>(1));
}

}  // namespace
