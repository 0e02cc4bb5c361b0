// Forward preparation against a temporary store and the fake Gmail service:
// every refusal comes before any request, offline preparation needs the
// cache, and what is staged is byte for byte what Gmail holds.
#include "commands/sentences.h"
#include "core/sync/forward.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/gmail/gmail_fixture.h"
#include "core/store/draft_discard.h"
#include "core/store/drafts.h"
#include "core/sync/thread.h"
#include "support/thread_store.h"

namespace core::sync::forward {
namespace {

using commands::sentences::sync::kNotCachedOfflineText;
using commands::sentences::sync::kSourceNotFetchedText;
using commands::sentences::sync::kTooLargeText;

namespace fs = std::filesystem;
using test::AttachmentRow;
using test::fake_google::GmailFault;

// A base id that tests vary when they need more than one draft: the refusal table appends a
// number, and the second forward swaps the first character.
constexpr const char* kDraft = "0b7e5c1e-8a43-4f6e-9d2a-3c1f5e7a9b20";
// Tests compare the whole error text, so these constants carry the "invariant: " prefix that comes
// before the shared sentence. A change to the sentence itself needs no edit here.
const std::string kNotFetched = "invariant: " + std::string(kSourceNotFetchedText);
const std::string kTooLarge = "invariant: " + std::string(kTooLargeText);
const std::string kOffline = "invariant: " + std::string(kNotCachedOfflineText);

// A received mail with an inline PNG and two regular attachments.
std::string mail_with_attachments() {
    // The nesting gives one part of each sort: multipart/mixed holds a multipart/related (the HTML
    // and the PNG its cid refers to), then the PDF and the CSV. The img cid must equal the PNG's
    // Content-ID. The two regular bodies are base64 of the exact bytes that the staging test
    // compares, so change both together.
    return "From: Tanaka <tanaka@example.jp>\r\nTo: user@example.com\r\nSubject: Minutes\r\n"
           "Message-ID: <minutes@example.jp>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
           "--mix\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
           "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>see <img src=\"cid:logo@example.jp\"></p>\r\n"
           "--rel\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-ID: <logo@example.jp>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\n"
           "iVBORw0KGgo=\r\n--rel--\r\n"
           "--mix\r\nContent-Type: application/pdf; name=\"minutes.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"minutes.pdf\"\r\n\r\nJVBERi0xLjcKbWludXRlcw==\r\n"
           "--mix\r\nContent-Type: text/csv; name=\"budget.csv\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"budget.csv\"\r\n\r\naXRlbSx5ZW4KdGVhLDMwMAo=\r\n"
           "--mix--\r\n";
}

// Pairs the fake Gmail service with a temporary store. gtest builds a new fixture for each test,
// so rows, cache files and staged files do not carry over between tests, though they do between
// the cases of a table inside one test.
class Forward : public gmail_test::GmailFixture {
protected:
    void TearDown() override { expect_no_gmail_refusals(); }

    Result<std::vector<AttachmentRef>> prepare_online(const std::string& local_id, const std::string& message) {
        auto c = client();
        // The client is passed by pointer and captured by reference, so it has to stay alive until
        // driven has handed back the result.
        return driven([&] { return prepare(&c, store.pool(), test::kStoreAccount, local_id, message, store.cache_root()); });
    }
    Result<std::vector<AttachmentRef>> prepare_offline(const std::string& local_id, const std::string& message) {
        // The null client is what makes a preparation offline. No request can be made, so the call
        // needs no driven around it.
        return prepare(nullptr, store.pool(), test::kStoreAccount, local_id, message, store.cache_root());
    }

    // A stored message (fetched in full unless told) with the given rows.
    void source(const std::string& id, const std::vector<AttachmentRow>& rows, bool fetched_full = true) {
        // The message row goes in before its attachment rows. Each row is copied in the loop and
        // given this message's id, which is why the row helpers below leave that field empty.
        test::MessageRow m;
        m.id = id;
        m.fetched_full = fetched_full;
        store.add_message(m);
        for (auto r : rows) {
            r.message_id = id;
            store.add_attachment(r);
        }
    }

    test::ThreadStore store;
};

// Fields are positional, the first being the message id that source() fills in. The declared size
// is free to differ from the cached file's length, which lets a table row claim 25 MiB with a few
// bytes on disk.
AttachmentRow regular(const std::string& id, std::int64_t size) {
    return {"", id, id + ".bin", "application/octet-stream", size, std::nullopt, false, std::nullopt};
}
AttachmentRow inline_image(const std::string& id) {
    return {"", id, id + ".png", "image/png", 100, id + "@example.jp", true, std::nullopt};
}

// Every refusal and every offline answer, with what it leaves: nothing is
// requested in any of them, and nothing is staged by a failure.
TEST_F(Forward, RefusalsAndOfflinePreparation) {
    // Defaults describe an online preparation that succeeds and stages nothing, so a row names
    // only what differs. Designated initialisers must follow the order of declaration, so a new
    // field's position matters to the rows that use it.
    struct Case {
        std::string name;
        std::vector<AttachmentRow> rows{};
        std::vector<std::string> cached{};  // attachment ids given a cache file
        std::string error{};                // empty: succeeds
        std::size_t staged = 0;
        bool offline = false;  // no client
        bool fetched_full = true;
        bool empty_local_id = false;
        bool discarded = false;
        bool stored = true;  // the message row exists
    };
    // 12.5 MiB in bytes: two of them are 26,214,400, exactly the 25 MiB limit.
    const std::int64_t half = 13'107'200;
    const std::string discarded = "invariant: " + std::string(commands::sentences::store::kDiscardedText);
    // Size rows turn on the declared sizes of regular attachments: half + half passes, half + half
    // + 1 = 26,214,401 does not, and a full 2 * half still passes beside an inline image of 100.
    // Refusal rows mostly have their attachment cached, so a missing file cannot be the cause of
    // the error. The last row has nothing cached and no client, yet expects the not-fetched text,
    // which fixes the order of the checks.
    const Case cases[] = {
        {.name = "only inline images: nothing to stage", .rows = {inline_image("i1"), inline_image("i2")}},
        {.name = "exactly 25 MiB together passes", .rows = {regular("a", half), regular("b", half)},
         .cached = {"a", "b"}, .staged = 2},
        {.name = "one byte more is refused", .rows = {regular("a", half), regular("b", half + 1)},
         .cached = {"a", "b"}, .error = kTooLarge},
        {.name = "inline images do not count", .rows = {regular("a", 2 * half), inline_image("i1")},
         .cached = {"a"}, .staged = 1},
        {.name = "a negative declared size", .rows = {regular("a", -1)}, .cached = {"a"}, .error = kTooLarge},
        {.name = "sizes whose sum overflows", .rows = {regular("a", INT64_MAX), regular("b", INT64_MAX)},
         .error = kTooLarge},
        {.name = "a source stored from metadata only, all cached", .rows = {regular("a", 10)}, .cached = {"a"},
         .error = kNotFetched, .fetched_full = false},
        {.name = "an empty local id", .rows = {regular("a", 10)}, .cached = {"a"}, .error = kNotFetched,
         .empty_local_id = true},
        {.name = "a discarded draft", .rows = {regular("a", 10)}, .cached = {"a"}, .error = discarded,
         .discarded = true},
        {.name = "no message row", .error = "sqlite: query returned no rows", .stored = false},
        {.name = "offline with every regular attachment cached",
         .rows = {regular("a", 10), inline_image("i1"), regular("b", 20)}, .cached = {"a", "b"}, .staged = 2,
         .offline = true},
        {.name = "offline with the second one missing", .rows = {regular("a", 10), regular("b", 20)},
         .cached = {"a"}, .error = kOffline, .offline = true},
        {.name = "offline, a refusal still comes first", .rows = {regular("a", 10)}, .error = kNotFetched,
         .offline = true, .fetched_full = false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so each gets its own ids. n is raised here and read again
        // below: the first case uses message "m0" and a draft id ending in "1".
        const std::string message = "m" + std::to_string(n++);
        const std::string local_id = c.empty_local_id ? "" : kDraft + std::to_string(n);
        if (c.stored) source(message, c.rows, c.fetched_full);
        for (const auto& id : c.cached) store.cache_file(message, id, "bytes of " + id);
        // The connection is held only in this block and is released before the preparation asks
        // the pool for its own.
        if (c.discarded) {
            auto conn = store.pool().get();
            ASSERT_TRUE(conn);
            ASSERT_TRUE(core::store::draft_discard::discard(**conn, test::kStoreAccount, local_id));
        }
        // Staged files from earlier cases are still there, so the outcome is judged against this
        // snapshot rather than against an empty directory.
        const auto before = store.staged_files();

        auto got = c.offline ? prepare_offline(local_id, message) : prepare_online(local_id, message);
        // The log is not cleared between cases, so a request made by one case also fails the check
        // in those after it.
        EXPECT_EQ(gmail.requests().size(), 0u);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->size(), c.staged);
            EXPECT_EQ(store.staged_files().size(), before.size() + c.staged);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
            EXPECT_EQ(store.staged_files(), before);
        }
    }
}

// Offline, the missing attachment is reported only after the cached ones
// before it were looked at (each look-up refreshes its file's time).
TEST_F(Forward, OfflineChecksTheCachedOnesFirst) {
    source("m1", {regular("a", 10), regular("b", 20)});
    const std::string path = store.cache_file("m1", "a", "first");
    // Sets access and modification time far in the past, so a refresh shows without waiting for
    // the clock to move on.
    struct utimbuf old{1'000'000'000, 1'000'000'000};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);

    auto got = prepare_offline(kDraft, "m1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kOffline);
    struct stat s{};
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    // A newer time proves that "a" was looked up before the missing "b" ended the call.
    EXPECT_GT(s.st_mtime, 1'000'000'000);
    EXPECT_TRUE(store.staged_files().empty());
}

// Online: the missing regular attachments are downloaded, the inline image
// is not, and the staged copies hold Gmail's bytes in row order.
TEST_F(Forward, StagesTheRegularAttachmentsWithGmailsBytes) {
    const std::string id = gmail.add_message(gmail_test::kAccount, mail_with_attachments(), {"INBOX"});
    // The full fetch must come first: it stores the attachment rows, and a source without it is
    // refused. Clearing the log afterwards leaves only the preparation's own requests to count.
    ASSERT_TRUE(driven([&] { return thread::fetch_full(client(), store.pool(), test::kStoreAccount, id, store.cache_root()); }));
    gmail.clear_log();

    auto got = prepare_online(kDraft, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(gmail.count("messages.attachments.get"), 2u);
    // Together with the count above, this shows that the two downloads were the only requests:
    // neither the message nor the inline image was asked for again.
    EXPECT_EQ(gmail.requests().size(), 2u);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].filename, "minutes.pdf");
    EXPECT_EQ((*got)[0].mime, "application/pdf");
    EXPECT_EQ((*got)[1].filename, "budget.csv");
    // The handle is the staged file's name inside the staging directory.
    EXPECT_EQ(test::file_bytes(store.staging_dir() / (*got)[0].handle), std::string("%PDF-1.7\nminutes"));
    EXPECT_EQ(test::file_bytes(store.staging_dir() / (*got)[1].handle), "item,yen\ntea,300\n");

    // A second forward of the same message downloads nothing.
    gmail.clear_log();
    // Changing the leading "0" to "1" gives a second draft id of the same length. The cache now
    // serves both attachments, but the new draft gets a staged copy under its own handle.
    auto again = prepare_online(std::string(kDraft).replace(0, 1, "1"), id);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(gmail.requests().size(), 0u);
    EXPECT_EQ(again->size(), 2u);
    EXPECT_NE((*again)[0].handle, (*got)[0].handle);
}

// A download that fails ends the preparation: the attachment fetched before
// it stays in the cache, and nothing is staged.
TEST_F(Forward, AFailedDownloadStagesNothing) {
    const std::string id = gmail.add_message(gmail_test::kAccount, mail_with_attachments(), {"INBOX"});
    ASSERT_TRUE(driven([&] { return thread::fetch_full(client(), store.pool(), test::kStoreAccount, id, store.cache_root()); }));
    gmail.clear_log();
    // The first download passes, the second meets a 404.
    std::vector<std::string> regular_ids;
    {
        auto conn = store.pool().get();
        ASSERT_TRUE(conn);
        // The fake assigns the attachment ids, so they are read back from the store. Their order
        // matters: the fault must hit the second regular attachment for the first download to
        // pass.
        auto rows = core::store::messages::list_attachments(**conn, test::kStoreAccount, id);
        ASSERT_TRUE(rows);
        for (const auto& a : *rows)
            if (!a.is_inline) regular_ids.push_back(a.attachment_id);
    }
    ASSERT_EQ(regular_ids.size(), 2u);
    gmail.inject(GmailFault(GmailFault::NotFound, 1, "messages.attachments.get", regular_ids[1]));

    auto got = prepare_online(kDraft, id);
    ASSERT_FALSE(got);
    // The kind is asserted first because the next line dereferences the Gmail error.
    ASSERT_EQ(got.error().kind(), SyncError::Kind::Gmail);
    EXPECT_EQ(got.error().gmail()->kind(), core::gmail::error::GmailError::Kind::NotFound);
    // The first file stays cached although the preparation failed, while the one that met the 404
    // has no stored path.
    EXPECT_TRUE(store.stored_path(id, regular_ids[0]));
    EXPECT_FALSE(store.stored_path(id, regular_ids[1]));
    EXPECT_TRUE(store.staged_files().empty());
}

TEST(ForwardLimit, DeclaredSizesFitTheSendLimit) {
    struct Case {
        std::vector<std::int64_t> sizes;
        bool fits;
    };
    // The limit is inclusive and applies to the sum: 20,971,520 + 6,291,456 = 27,262,976 is
    // refused though each fits alone. {0, -1} sums to less than the limit and is still refused, so
    // a negative entry counts by itself. INT64_MAX + 1 must be refused without the sum wrapping to
    // a negative number that would seem to fit.
    const Case cases[] = {
        {{}, true},
        {{26'214'400}, true},
        {{26'214'401}, false},
        {{26'214'400, 0}, true},
        {{20'971'520, 6'291'456}, false},
        {{0, -1}, false},
        {{INT64_MAX, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(fits_send_limit(c.sizes), c.fits) << ::testing::PrintToString(c.sizes);
}

}  // namespace
}  // namespace core::sync::forward
