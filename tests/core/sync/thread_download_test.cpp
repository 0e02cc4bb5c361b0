// Attachment downloads into the cache against streamed replies: a cache file
// is complete or absent, the row's path moves only with a complete file, and
// a cached file answers without a request.
#include "core/sync/thread.h"
#include "core/sync/thread_internal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/gmail/gmail_fixture.h"
#include "core/store/attachment_cache.h"
#include "core/store/attachment_cache_internal.h"
#include "fake_google/apis_host.h"
#include "support/faulty_file_ops.h"
#include "support/thread_store.h"

namespace core::sync::thread {
namespace {

namespace fs = std::filesystem;
using core::gmail::error::GmailError;
using test::fake_google::FakeApisHost;
using test::fake_google::StreamedAttachment;
using Kind = SyncError::Kind;
using GKind = GmailError::Kind;

constexpr std::string_view kTooLarge = "添付がサイズ上限を超えています（最大25MiB）";
constexpr std::string_view kMalformed = "添付データの形式が不正です";
constexpr const char* kMessage = "18c00000000000a1";  // an id as Gmail issues them

class CacheDownload : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        GmailFixture::SetUp();
        ASSERT_TRUE(apis.start());
    }
    void TearDown() override {
        for (const auto& r : apis.refusals()) ADD_FAILURE() << r;
        for (const auto& r : gmail.refusals()) ADD_FAILURE() << r.method << " " << r.raw_path << ": " << r.refusal;
    }

    gmail::client::GmailClient streaming() {
        gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = apis.base_url();
        return gmail::client::GmailClient(roomy_http, session, o);
    }

    // The attachment row, pointing at a cache file that is no longer there.
    std::string add_row(const std::string& id, std::int64_t declared) {
        const std::string stale = (store.cache_root() / "attachments" / "gone" / (id + ".pdf")).string();
        store.add_attachment({kMessage, id, id + ".pdf", "application/pdf", declared, std::nullopt, false, stale});
        return stale;
    }

    Result<std::string> download(const std::string& id, std::uint64_t limit) {
        clock.advance(std::chrono::seconds(1));  // the account's bucket refills by four downloads
        return download_attachment_limited(streaming(), store.pool(), test::kStoreAccount, kMessage, id,
                                           store.cache_root(), limit);
    }

    // 25 MiB through an in-process server can pass the 20 s request limit
    // in a sanitizer build on a busy machine; the limit is not under test.
    std::shared_ptr<core::http::Client> roomy_http = [] {
        core::http::ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(300'000);
        return core::http::Client::create(opts).value();
    }();
    test::ThreadStore store;
    FakeApisHost apis{google};
};

StreamedAttachment streamed(std::uint64_t size) {
    StreamedAttachment a;
    a.size = size;
    return a;
}

// Every way a transfer can end, with the cache listed after each: a failure
// leaves no file (partial or whole) and the row's old path; a success leaves
// exactly one private, non-executable file of the decoded length, recorded
// on the row.
TEST_F(CacheDownload, CompleteOrAbsent) {
    struct Case {
        std::string name;
        std::int64_t declared;  // the row's size
        std::uint64_t limit;
        std::optional<StreamedAttachment> reply;  // none: no request may be made
        std::optional<Kind> fails;                // none: succeeds
        std::optional<GKind> gmail_kind;
        std::string text;  // the error text, when fixed
        std::uint64_t decoded = 0;
    };
    StreamedAttachment at_bound = streamed(26'214'400);
    at_bound.padded = true;
    at_bound.body_length = 34'968'920;  // the transfer bound for 25 MiB
    StreamedAttachment over_bound = streamed(1000);
    over_bound.declared_length = 34'968'921;  // refused on the header: the short body is never read
    StreamedAttachment chunked_past = streamed(26'300'000);
    chunked_past.chunked = true;
    StreamedAttachment bad_envelope = streamed(3000);
    bad_envelope.chunked = true;
    bad_envelope.cut_after = std::string(R"({"size": 3000, "data": ")").size() + 4000 + 1;  // no closing brace
    bad_envelope.cut_cleanly = true;
    StreamedAttachment bad_base64 = streamed(3000);
    bad_base64.corrupt_at = 100;
    StreamedAttachment dropped = streamed(3'000'000);
    dropped.cut_after = 2'000'000;
    const std::string too_large = "io: " + std::string(kTooLarge);

    const Case cases[] = {
        {"Content-Length at the transfer bound is read", 26'214'400, 26'214'400, at_bound, {}, {}, "", 26'214'400},
        {"Content-Length one over is refused before the body", 1000, 26'214'400, over_bound, Kind::Gmail,
         GKind::Invalid, std::string(kTooLarge)},
        {"a chunked body past the bound", 100, 26'214'400, chunked_past, Kind::Gmail, GKind::Invalid,
         std::string(kTooLarge)},
        {"a malformed envelope", 3000, 26'214'400, bad_envelope, Kind::Gmail, GKind::Invalid,
         std::string(kMalformed)},
        {"malformed Base64", 3000, 26'214'400, bad_base64, Kind::Gmail, GKind::Invalid, std::string(kMalformed)},
        {"a drop mid-body", 3'000'000, 26'214'400, dropped, Kind::Gmail, GKind::Transport, ""},
        {"declared -1", -1, 26'214'400, std::nullopt, Kind::Store, {}, too_large},
        {"declared exactly the limit", 8'388'608, 8'388'608, streamed(5000), {}, {}, "", 5000},
        {"declared one byte over the limit", 8'388'609, 8'388'608, std::nullopt, Kind::Store, {}, too_large},
        {"decoded bytes over a smaller limit still name 25 MiB", 100, 8'388'608, streamed(8'388'609), Kind::Gmail,
         GKind::Invalid, std::string(kTooLarge)},
        {"a decoded length other than the declared one", 100, 26'214'400, streamed(70'000), {}, {}, "", 70'000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "a" + std::to_string(n++);
        const std::string old_path = add_row(id, c.declared);
        if (c.reply) apis.add_streamed(kMessage, id, *c.reply);
        const std::size_t requests = apis.attachment_requests();

        auto got = download(id, c.limit);

        EXPECT_EQ(apis.attachment_requests(), requests + (c.reply ? 1 : 0));
        EXPECT_TRUE(store::attachment_cache::active_paths().empty());
        const auto files = store.cache_files();
        if (c.fails) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), *c.fails) << got.error().text();
            if (c.gmail_kind) {
                ASSERT_TRUE(got.error().gmail());
                EXPECT_EQ(got.error().gmail()->kind(), *c.gmail_kind) << got.error().text();
            }
            if (!c.text.empty()) {
                EXPECT_EQ(got.error().text(), c.text);
            }
            EXPECT_TRUE(files.empty()) << files.front();
            EXPECT_EQ(store.stored_path(kMessage, id), old_path);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.front(), fs::path(*got));
        EXPECT_EQ(fs::file_size(*got), c.decoded);
        EXPECT_EQ(test::file_mode(*got), 0600u);  // private, never executable
        EXPECT_EQ(store.stored_path(kMessage, id), *got);
        fs::remove(*got);  // each case lists the cache on its own
    }
}

// The file side of the same promise: a write or a sync that fails leaves no
// file and the row as it was; a write that stops short is carried on.
TEST_F(CacheDownload, FileFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        test::FileFault fault;
        std::optional<Kind> fails;
        std::string text;
    };
    const Case cases[] = {
        {"a write fails during the transfer", test::fail_at(test::FileOp::Write, 2, ENOSPC), Kind::Gmail,
         IoError::from_errno(ENOSPC).text()},
        {"a write accepts no bytes", test::short_write_at(1, 0), Kind::Gmail, "write accepted no bytes"},
        {"the sync fails", test::fail_at(test::FileOp::Sync, 1, EIO), Kind::Store,
         "io: " + IoError::from_errno(EIO).text()},
        {"a write stops short", test::short_write_at(1, 100), std::nullopt, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "f" + std::to_string(n++);
        const std::string old_path = add_row(id, 100'000);
        apis.add_streamed(kMessage, id, streamed(100'000));
        Result<std::string> got = std::unexpected(SyncError(store::StoreError::invariant("not run")));
        {
            test::FaultyFileOps ops({c.fault});
            got = download(id, 26'214'400);
            EXPECT_TRUE(ops.all_fired());
        }
        EXPECT_TRUE(store::attachment_cache::active_paths().empty());
        if (!c.fails) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(fs::file_size(*got), 100'000u);
            EXPECT_EQ(test::file_bytes(*got)[5000], static_cast<char>(FakeApisHost::pattern_byte(5000)));
            fs::remove(*got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), *c.fails);
        EXPECT_EQ(got.error().text(), c.text);
        EXPECT_TRUE(store.cache_files().empty());
        EXPECT_EQ(store.stored_path(kMessage, id), old_path);
    }
}

TEST_F(CacheDownload, TheFileHoldsTheDecodedBytes) {
    add_row("p", 1);
    apis.add_streamed(kMessage, "p", streamed(100'003));
    auto got = download("p", 26'214'400);
    ASSERT_TRUE(got) << got.error().text();
    const std::string bytes = test::file_bytes(*got);
    ASSERT_EQ(bytes.size(), 100'003u);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), FakeApisHost::pattern_byte(i)) << i;
}

TEST_F(CacheDownload, ACacheHitMakesNoRequestAndRefreshesTheFile) {
    store.add_attachment({kMessage, "c", "c.pdf", "application/pdf", 3, std::nullopt, false, std::nullopt});
    const std::string path = store.cache_file(kMessage, "c", "abc");
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    auto got = download("c", 26'214'400);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, path);
    EXPECT_EQ(apis.attachment_requests(), 0u);
    EXPECT_GT(fs::last_write_time(path).time_since_epoch(),
              fs::file_time_type::clock::now().time_since_epoch() - std::chrono::hours(1));

    auto found = cached_attachment_path(store.pool(), test::kStoreAccount, kMessage, "c", store.cache_root());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, path);
}

TEST_F(CacheDownload, ARowWhoseFileIsGoneDownloadsAgainAndEachAttachmentGetsItsFile) {
    add_row("x", 10);
    add_row("y", 10);
    apis.add_streamed(kMessage, "x", streamed(10));
    apis.add_streamed(kMessage, "y", streamed(20));
    auto cached = cached_attachment_path(store.pool(), test::kStoreAccount, kMessage, "x", store.cache_root());
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached);  // the stored path names no file

    auto x = download("x", 26'214'400);
    auto y = download("y", 26'214'400);
    ASSERT_TRUE(x && y);
    EXPECT_NE(*x, *y);
    EXPECT_EQ(store.stored_path(kMessage, "x"), *x);
    EXPECT_EQ(store.stored_path(kMessage, "y"), *y);
    EXPECT_EQ(fs::file_size(*y), 20u);
    EXPECT_EQ(store.cache_files().size(), 2u);
    EXPECT_EQ(apis.attachment_requests(), 2u);
    // Now cached: a second download asks nothing.
    ASSERT_TRUE(download("x", 26'214'400));
    EXPECT_EQ(apis.attachment_requests(), 2u);
}

TEST_F(CacheDownload, NoRowIsAttachmentNotFound) {
    auto got = download("nothing", 26'214'400);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Store);
    EXPECT_EQ(got.error().text(), "io: attachment not found");
    EXPECT_EQ(apis.attachment_requests(), 0u);
    auto cached = cached_attachment_path(store.pool(), test::kStoreAccount, kMessage, "nothing", store.cache_root());
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached);
}

TEST_F(CacheDownload, GmailRefusalsPassThrough) {
    // Not streamed by the second host: answered by the fake Gmail API, which
    // has no such message.
    add_row("absent", 10);
    auto got = download("absent", 26'214'400);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().gmail());
    EXPECT_EQ(got.error().gmail()->kind(), GKind::NotFound);
    EXPECT_EQ(got.error().text(), "not found");
    EXPECT_TRUE(store.cache_files().empty());
    ASSERT_EQ(gmail.refusals().size(), 1u);  // the one 404 asked for
    EXPECT_EQ(gmail.refusals()[0].status, 404);
    gmail.clear_log();
}

TEST_F(CacheDownload, TheOrdinaryLimitIs25MiB) {
    add_row("big", 26'214'401);
    clock.advance(std::chrono::seconds(1));
    auto got = download_attachment(streaming(), store.pool(), test::kStoreAccount, kMessage, "big", store.cache_root());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "io: " + std::string(kTooLarge));
    EXPECT_EQ(apis.attachment_requests(), 0u);
}

}  // namespace
}  // namespace core::sync::thread
