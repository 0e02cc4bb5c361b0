// Compose staging: record parsing, handle checks, the three size limits with
// full rollback, unsafe sources, forwarding from the cache and reading back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/sentences.h"
#include "core/store/accounts.h"
#include "core/store/draft_discard.h"
#include "core/store/drafts.h"
#include "core/store/staged_attachments.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace core::store::staged_attachments {
namespace {

using commands::sentences::store::kAreaFullText;
using commands::sentences::store::kListTooLargeText;
using commands::sentences::store::kNoRootText;
using commands::sentences::store::kReselectText;
using commands::sentences::store::kSourceMissingText;

namespace fs = std::filesystem;

constexpr const char* kMe = "me@example.com";
// Spelled out here so that the exact wording is pinned.
constexpr const char* kOversize = "添付がサイズ上限を超えています（最大25MiB）";

// Members are built in the order declared: the pool needs dir, conn needs the pool, and c refers
// into conn. Destruction runs the other way, so the connection goes before the pool and the
// temporary directory goes last. Reordering the members breaks this.
struct Staging {
    test::TempDir tmp;
    // Staging refuses a source with a link among its parent folders, so a temporary directory
    // reached through a link would make good picks fail.
    fs::path dir = fs::canonical(tmp.path());
    fs::path staging = dir / "compose-attachments";
    fs::path picks = dir / "picked";
    ConnectionPool pool = open_pool(dir / "mail.db").value();
    PooledConnection conn = pool.get().value();
    Connection& c = *conn;

    Staging() {
        // The second account lets tests check that limits count across accounts while handles do
        // not cross them.
        EXPECT_TRUE(c.execute("INSERT INTO accounts (id) VALUES (?1), ('other@example.com')", kMe));
        fs::create_directories(picks);
    }

    // A picked file of `size` bytes (sparse beyond a short marker).
    fs::path pick(const std::string& name, std::uintmax_t size, const std::string& marker = "") {
        fs::path p = picks / name;
        test::write_file(p, marker);
        // The resize sets the final length: a short marker is followed by zero bytes, and a marker
        // longer than size is cut. "head" with size 26,214,400 gives those four bytes and then
        // zeros.
        fs::resize_file(p, size);
        return p;
    }
    // Counts rows of kMe only, so rows inserted for the other account do not disturb the expected
    // numbers.
    std::int64_t rows() {
        auto st = c.prepare("SELECT COUNT(*) FROM staged_attachments WHERE account_id = ?1");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, kMe));
        EXPECT_TRUE(st->one());
        return st->int_or(0, -1);
    }
    // A missing directory counts as zero, because iterating over it would throw. Callers that care
    // whether it was created must test for its existence themselves.
    std::size_t files() {
        if (!fs::exists(staging)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
    }
    Result<std::vector<AttachmentRef>> batch(const std::vector<fs::path>& paths, const char* draft = "d1") {
        return stage_batch(c, kMe, draft, paths);
    }
    // Rows and files are checked together because a failed batch must leave neither a row without
    // its file nor a file without its row. The transaction must be closed too, since tests go on
    // using the same connection.
    void expect_nothing_staged() {
        EXPECT_EQ(rows(), 0);
        EXPECT_EQ(files(), 0u);
        EXPECT_FALSE(c.in_transaction());
    }
};

std::string error_text(const StoreError& e) { return e.inner_text(); }

// A record is either an object with exactly the keys handle, filename and mime in any order, or an
// array of three strings in that order. An absent value means no attachments. The handle "x" is
// accepted, so parsing does not check the form of a handle; validate and load do that.
TEST(StagedParse, RecordsAndTheirFaults) {
    const std::string h = core::uuid::v4();
    struct Case {
        std::optional<std::string> json;
        std::optional<std::vector<AttachmentRef>> expected;  // none: the re-select text
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::vector<AttachmentRef>{}},
        {"[]", std::vector<AttachmentRef>{}},
        {R"([{"handle":")" + h + R"(","filename":"見積.pdf","mime":"application/pdf"}])",
         std::vector<AttachmentRef>{{h, "見積.pdf", "application/pdf"}}},
        {R"([{"mime":"m","filename":"f","handle":"x"}, ["y","g","n"]])",
         std::vector<AttachmentRef>{{"x", "f", "m"}, {"y", "g", "n"}}},
        {R"([{"handle":"x","filename":"f","mime":"m","size":1}])", std::nullopt},
        // A repeated key is refused, not read as its last value.
        {R"([{"handle":"x","filename":"f","mime":"m","mime":"n"}])", std::nullopt},
        {R"([{"handle":"x","handle":"y","filename":"f","mime":"m"}])", std::nullopt},
        {R"([["x","f","m"],{"handle":"x","filename":"f","mime":"m","filename":"f"}])", std::nullopt},
        {R"([{"handle":"x","filename":"f"}])", std::nullopt},
        {R"([{"handle":"x","filename":"f","mime":3}])", std::nullopt},
        {R"([["x","f"]])", std::nullopt},
        {R"([["x","f","m","extra"]])", std::nullopt},
        {R"({"handle":"x","filename":"f","mime":"m"})", std::nullopt},
        {"null", std::nullopt},
        {"[{", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse(c.json);
        if (c.expected) {
            ASSERT_TRUE(r) << c.json.value_or("(absent)");
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r) << c.json.value_or("(absent)");
            // Broken JSON and a wrong shape give the same Invariant error, so the caller has a
            // single failure to show.
            EXPECT_EQ(r.error().kind(), StoreError::Kind::Invariant);
            EXPECT_EQ(error_text(r.error()), kReselectText);
        }
    }
}

TEST(StagedParse, WritesKeysInOrder) {
    // ordered_json keeps insertion order, whereas the plain json type would sort the keys and put
    // filename first.
    nlohmann::ordered_json j = AttachmentRef{"h", "名前.txt", "text/plain"};
    EXPECT_EQ(j.dump(), R"({"handle":"h","filename":"名前.txt","mime":"text/plain"})");
    auto back = parse(nlohmann::ordered_json::array({j}).dump());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0), (AttachmentRef{"h", "名前.txt", "text/plain"}));
}

TEST(StagedHandle, OnlyCanonicalText) {
    std::string u = core::uuid::v4();
    EXPECT_TRUE(canonical_handle(u));
    EXPECT_TRUE(canonical_handle("00000000-0000-1000-8000-000000000000"));  // any version
    std::string upper = u;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string bare = u;
    std::erase(bare, '-');
    // A handle is also the name of the file in the staging directory, so a "../" prefix would lead
    // out of it. Other spellings of the same UUID are refused as well, which leaves one text per
    // handle.
    for (const std::string& bad : {upper, bare, "{" + u + "}", std::string("../") + u, std::string()})
        EXPECT_FALSE(canonical_handle(bad)) << bad;
}

TEST(StagedRoot, BesideTheDatabaseOrRefused) {
    Staging s;
    EXPECT_EQ(root(s.c).value(), s.staging);
    EXPECT_FALSE(fs::exists(s.staging));  // nothing created
    // An in-memory database has no file, so there is no directory beside it to use.
    auto mem = Connection::open(":memory:");
    ASSERT_TRUE(mem);
    auto r = root(*mem);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), kNoRootText);
}

TEST(StagedBatch, FileLimitIsInclusiveAndOverLeavesNothing) {
    Staging s;
    // 25 * 1024 * 1024 = 26,214,400 bytes, the largest single file accepted. The second half of
    // the test adds one byte and is refused.
    auto exact = s.batch({s.pick("exact.bin", 26'214'400, "head")});
    ASSERT_TRUE(exact) << exact.error().text();
    ASSERT_EQ(exact->size(), 1u);
    const auto& ref = exact->front();
    EXPECT_TRUE(canonical_handle(ref.handle));
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8 + 1 + 4 + 1),
    // which holds the UUID version.
    EXPECT_EQ(ref.handle[14], '4');
    EXPECT_EQ(ref.filename, "exact.bin");
    EXPECT_EQ(ref.mime, "application/octet-stream");
    // The copy is stored under its handle; the picked name lives only in the record and the row.
    fs::path staged = s.staging / ref.handle;
    EXPECT_EQ(fs::file_size(staged), 26'214'400u);
    EXPECT_EQ(test::read_file(staged).substr(0, 4), "head");
    struct stat st{};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    // Only the owner may read the copy or enter the directory. The mask drops the file type bits
    // from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(s.staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(validate(s.c, kMe, "d1", *exact));

    // A separate instance has its own database and directory, so the file staged above does not
    // count in the check for nothing staged.
    Staging t;
    auto over = t.batch({t.pick("over.bin", 26'214'401)});
    ASSERT_FALSE(over);
    ASSERT_TRUE(over.error().io());
    EXPECT_EQ(over.error().io()->message, kOversize);
    t.expect_nothing_staged();
}

TEST(StagedBatch, ListLimitRollsBackTheWholeBatch) {
    Staging s;
    // Each file is below the single-file limit, but together they make 40,000,000 bytes, so only
    // the limit on the sum can refuse them.
    auto r = s.batch({s.pick("a.bin", 20'000'000), s.pick("b.bin", 20'000'000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Invariant);
    EXPECT_EQ(error_text(r.error()), kListTooLargeText);
    s.expect_nothing_staged();

    // Exactly 25 MiB together passes.
    auto ok = s.batch({s.pick("c.bin", 13'107'200), s.pick("d.bin", 13'107'200)});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(s.rows(), 2);
    EXPECT_EQ(s.files(), 2u);
}

TEST(StagedBatch, AreaLimitCountsEveryAccount) {
    Staging s;
    // 999,999,000 bytes staged by another account (rows only; the check reads the table).
    std::int64_t left = 999'999'000;
    // The total is split into rows no larger than one allowed file: 38 full ones make 996,147,200
    // bytes and the last holds 3,851,800.
    while (left > 0) {
        std::int64_t n = std::min<std::int64_t>(left, 26'214'400);
        ASSERT_TRUE(s.c.execute("INSERT INTO staged_attachments VALUES (?1, 'other@example.com', 'dx', 'f', 'm', ?2)",
                                core::uuid::v4(), n));
        left -= n;
    }
    // 999,999,000 + 1,001 is one byte over 1,000,000,000. The next batch of 1,000 bytes lands
    // exactly on that limit and passes.
    auto over = s.batch({s.pick("over.bin", 1'001)});
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), kAreaFullText);
    s.expect_nothing_staged();

    auto fits = s.batch({s.pick("fits.bin", 1'000)});
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(s.rows(), 1);
    // With the area exactly full even one byte is refused, and the file staged just before must
    // remain untouched.
    auto full = s.batch({s.pick("one.bin", 1)});
    ASSERT_FALSE(full);
    EXPECT_EQ(error_text(full.error()), kAreaFullText);
    EXPECT_EQ(s.rows(), 1);
    EXPECT_EQ(s.files(), 1u);
}

TEST(StagedBatch, EmptyListAndRefusedDrafts) {
    Staging s;
    auto empty = s.batch({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    s.expect_nothing_staged();

    drafts::DraftRow gone;
    gone.local_id = "gone";
    gone.mode = "compose";
    // The draft has to exist before it is discarded, so that the refusal below comes from the
    // discard.
    ASSERT_TRUE(drafts::upsert(s.c, kMe, gone));
    ASSERT_TRUE(draft_discard::discard(s.c, kMe, "gone"));
    auto discarded = s.batch({s.pick("a.txt", 3)}, "gone");
    ASSERT_FALSE(discarded);
    EXPECT_EQ(error_text(discarded.error()), commands::sentences::store::kDiscardedText);
    // The directory is absent and not merely empty, so neither the empty list nor the discarded
    // draft got as far as creating it.
    EXPECT_FALSE(fs::exists(s.staging));

    auto stranger = stage_batch(s.c, "nobody@example.com", "d1", {s.pick("b.txt", 3)});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(error_text(stranger.error()), commands::sentences::store::kNoAccount);
    // rows() looks at kMe only, so for the unknown account it is the file count that shows nothing
    // was left behind.
    s.expect_nothing_staged();
}

TEST(StagedBatch, UnsafeSourcesAreRefusedAndEarlierFilesRemoved) {
    Staging s;
    fs::path real = s.pick("real.txt", 5, "hello");
    fs::create_directories(s.dir / "folder");
    fs::path inside = s.dir / "folder" / "in.txt";
    test::write_file(inside, "x");
    // Both links lead to ordinary existing files, so the refusal comes from the link and not from
    // its target.
    fs::create_symlink(real, s.picks / "link.txt");
    fs::create_directory_symlink(s.dir / "folder", s.dir / "linked-folder");
    // The extra name raises the link count of hard.txt itself, so the original name is refused
    // too.
    fs::create_hard_link(s.pick("hard.txt", 4, "hard"), s.picks / "hard2.txt");

    const std::vector<fs::path> bad = {
        s.picks / "link.txt",                 // the file is a link
        s.dir / "linked-folder" / "in.txt",   // a folder on the way is a link
        s.picks / "hard.txt",                 // two links
        s.picks / "missing.txt",
        fs::path("picked/real.txt"),          // relative
        s.picks,                              // a directory
    };
    for (const auto& p : bad) {
        // A good file first: it must not survive the failed batch.
        auto r = s.batch({real, p});
        ASSERT_FALSE(r) << p;
        // Refused sources are reported as Io, unlike the list limit, which is reported as
        // Invariant.
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Io) << p;
        s.expect_nothing_staged();
    }
}

TEST(StagedBatch, NamesThatAreNotUtf8BecomeAttachment) {
    Staging s;
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The whole name is replaced, extension
    // included, while the content is staged as usual.
    auto r = s.batch({s.pick(std::string("bad\xff\xfe.txt"), 2, "ok"), s.pick("請求書.pdf", 1, "p")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)[0].filename, "attachment");
    EXPECT_EQ((*r)[0].mime, "application/octet-stream");
    EXPECT_EQ((*r)[1].filename, "請求書.pdf");
    auto loaded = load(s.c, kMe, "d1", *r);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ((*loaded)[0].filename, "attachment");
    EXPECT_EQ((*loaded)[0].data, (std::vector<std::uint8_t>{'o', 'k'}));
    // The type of a picked file is not derived from its extension: even a name ending in .pdf gets
    // the general binary type.
    EXPECT_EQ((*loaded)[1].mime_type, "application/octet-stream");
}

TEST(StagedValidate, HandlesMustBeCanonicalAndOfThisDraft) {
    Staging s;
    auto r = s.batch({s.pick("a.txt", 3)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(validate(s.c, kMe, "d1", {}));

    // The handle is well formed and its file exists, but the lookup also matches account and
    // draft, so it finds no row.
    auto other_draft = validate(s.c, kMe, "d2", *r);
    ASSERT_FALSE(other_draft);
    EXPECT_TRUE(other_draft.error().is_no_rows_for_testing());
    auto other_account = validate(s.c, "other@example.com", "d1", *r);
    ASSERT_FALSE(other_account);
    EXPECT_TRUE(other_account.error().is_no_rows_for_testing());

    auto upper = *r;
    for (auto& ch : upper[0].handle) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The form is checked before the row lookup, which is why these give the re-select text and
    // not the no-rows error. "../mail.db" would name the database file next to the staging
    // directory.
    for (const auto& bad : {upper, std::vector<AttachmentRef>{{"../mail.db", "f", "m"}}}) {
        auto v = validate(s.c, kMe, "d1", bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(error_text(v.error()), kReselectText);
        auto l = load(s.c, kMe, "d1", bad);
        EXPECT_FALSE(l);
    }
}

TEST(StagedLoad, ReadsBackWithinTheMessageLimit) {
    Staging s;
    auto r = s.batch({s.pick("a.bin", 15'000'000), s.pick("b.bin", 5, "bbbbb")});
    ASSERT_TRUE(r) << r.error().text();
    // The references are passed in reverse to show that results follow the order of the request,
    // not the order of staging.
    auto loaded = load(s.c, kMe, "d1", {(*r)[1], (*r)[0]});
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ((*loaded)[0].filename, "b.bin");
    EXPECT_EQ((*loaded)[1].data.size(), 15'000'000u);

    // Names come from the row, not from the page's record.
    auto renamed = *r;
    renamed[1].filename = "evil\r\n.exe";
    EXPECT_EQ(load(s.c, kMe, "d1", {renamed[1]}).value()[0].filename, "b.bin");

    // Two 15,000,000-byte attachments (staged separately) fail on the second.
    auto second = s.batch({s.pick("c.bin", 15'000'000)});
    ASSERT_TRUE(second);
    // The sum is checked again when loading, because separate batches can together exceed what one
    // message may carry: here 30,000,000 bytes.
    auto over = load(s.c, kMe, "d1", {(*r)[0], (*second)[0]});
    ASSERT_FALSE(over);
    ASSERT_TRUE(over.error().io());
    EXPECT_EQ(over.error().io()->message, "添付が 25MB を超えています");

    // Only the file goes; the row stays. The handle therefore still passes the row lookup and the
    // failure comes from reading, as Io.
    fs::remove(s.staging / (*r)[1].handle);
    auto missing = load(s.c, kMe, "d1", {(*r)[1]});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::Io);
    EXPECT_TRUE(load(s.c, kMe, "d2", {(*r)[0]}).error().is_no_rows_for_testing());
}

// Adds a received message m1 and a cache directory. The base is built first, so dir and c are
// ready when the members and the constructor here use them.
struct Forward : Staging {
    fs::path cache = dir / "cache";

    Forward() {
        EXPECT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date) VALUES (?1, 'm1', 't', 1)",
                              kMe));
    }
    // Inserts one attachment row of m1. A body of nullopt stands for an attachment not yet cached:
    // no file is written, local_path is NULL and size is 0. The type follows is_inline and not the
    // name. A failed ASSERT leaves only this helper, not the calling test.
    void attachment(const std::string& id, const std::string& name, bool is_inline, std::optional<std::string> body) {
        std::optional<std::string> rel;
        if (body) {
            // local_path is stored relative to the cache directory, and the file is written at the
            // same relative place.
            rel = "attachments/acct/m1/" + core::uuid::v4() + "-" + id;
            test::write_file(cache / *rel, *body);
        }
        ASSERT_TRUE(c.execute("INSERT INTO attachments (account_id, message_id, attachment_id, filename, mime_type, "
                              "size, is_inline, local_path) VALUES (?1, 'm1', ?2, ?3, ?4, ?5, ?6, ?7)",
                              kMe, id, name, is_inline ? "image/png" : "application/pdf",
                              static_cast<std::int64_t>(body ? body->size() : 0), is_inline, rel));
    }
};

TEST(StagedReceived, CopiesCachedAttachmentsInRowOrder) {
    Forward f;
    f.attachment("a1", "見積書.pdf", false, "pdf-1");
    f.attachment("a2", "logo.png", true, "png");
    f.attachment("a3", "契約.pdf", false, "pdf-3");

    // The last argument decides about inline attachments: false leaves out logo.png, true keeps it
    // at its place between the two PDFs.
    auto forwarded = stage_received(f.c, kMe, "d1", "m1", f.cache, false);
    ASSERT_TRUE(forwarded) << forwarded.error().text();
    ASSERT_EQ(forwarded->size(), 2u);
    EXPECT_EQ((*forwarded)[0].filename, "見積書.pdf");
    EXPECT_EQ((*forwarded)[0].mime, "application/pdf");
    EXPECT_EQ((*forwarded)[1].filename, "契約.pdf");

    // The same cached files are staged a second time for another draft, so staging must copy them
    // and leave the cache intact.
    auto editing = stage_received(f.c, kMe, "d2", "m1", f.cache, true);
    ASSERT_TRUE(editing) << editing.error().text();
    ASSERT_EQ(editing->size(), 3u);
    // Here the type comes from the attachment row, unlike picked files, which get the general
    // binary type.
    EXPECT_EQ((*editing)[1].mime, "image/png");
    auto bytes = load(f.c, kMe, "d2", *editing).value();
    EXPECT_EQ(std::string(bytes[2].data.begin(), bytes[2].data.end()), "pdf-3");
}

TEST(StagedReceived, AnUncachedAttachmentFailsTheWholeCall) {
    Forward f;
    f.attachment("a1", "one.pdf", false, "1");
    f.attachment("a2", "two.pdf", false, std::nullopt);
    // The first attachment could be copied, but a forward with a part silently dropped must not
    // happen, so the second one's missing file fails both.
    auto r = stage_received(f.c, kMe, "d1", "m1", f.cache, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), kSourceMissingText);
    f.expect_nothing_staged();

    // A message that does not exist gives the no-rows error, which tells it apart from a message
    // whose files are not cached.
    auto unknown = stage_received(f.c, kMe, "d1", "nope", f.cache, false);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is_no_rows_for_testing());
}

TEST(StagedReceived, CachedPathsOutsideTheCacheAreRefused) {
    Forward f;
    test::write_file(f.dir / "secret.txt", "s");
    // The stored path is absolute and the file exists. Joining an absolute path to the cache
    // directory with operator/ discards the directory, so a plain join would open this file; the
    // call has to refuse it.
    ASSERT_TRUE(f.c.execute("INSERT INTO attachments (account_id, message_id, attachment_id, filename, mime_type, "
                            "size, is_inline, local_path) VALUES (?1, 'm1', 'a1', 'f', 'text/plain', 1, 0, ?2)",
                            kMe, (f.dir / "secret.txt").string()));
    auto r = stage_received(f.c, kMe, "d1", "m1", f.cache, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
    f.expect_nothing_staged();
}

}  // namespace
}  // namespace core::store::staged_attachments
