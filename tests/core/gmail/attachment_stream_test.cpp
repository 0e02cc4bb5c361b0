// The streaming attachment decoder, and downloads into the attachment cache
// through the fake streamed replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/sentences.h"
#include "core/gmail/attachment_stream.h"
#include "core/gmail/attachment_stream_internal.h"
#include "core/store/attachment_cache.h"
#include "core/store/attachment_cache_internal.h"
#include "core/fs/safe_files.h"
#include "fake_google/apis_host.h"
#include "gmail_fixture.h"
#include "support/temp_dir.h"

namespace core::gmail::attachment_stream {
namespace {

using namespace commands::sentences::gmail;

namespace fs = std::filesystem;
// Spelled out here, so the comparisons with it fail if the wording of the error changes.
constexpr std::string_view kTooLarge = "添付がサイズ上限を超えています（最大25MiB）";

// Feeds `reply` in chunks of `step` bytes and finishes.
std::expected<std::string, IoError> run(std::string_view reply, std::size_t step, std::uint64_t limit = 1 << 20) {
    AttachmentDecoder d(limit);
    std::string out;
    // `step` must be above zero, or `at` stays put and the loop does not end. The last chunk may
    // be shorter, since substr stops at the end; an empty reply skips the loop and is judged by
    // finish() alone.
    for (std::size_t at = 0; at < reply.size(); at += step) {
        auto bytes = d.feed(reply.substr(at, step));
        if (!bytes) return std::unexpected(bytes.error());
        out += *bytes;
    }
    // A reply that stops early shows up only here: `{"data": "TWFu"` without its brace is the
    // start of a good reply, so feed() has to accept it. finish() is called on an rvalue, which
    // uses the decoder up.
    if (auto f = std::move(d).finish(); !f) return std::unexpected(f.error());
    return out;
}

TEST(AttachmentErrors, TooLargeIsTheCacheError) {
    EXPECT_EQ(too_large().message, core::fs::safe_files::too_large().message);
    EXPECT_EQ(too_large().kind, IoError::Kind::Other);
    EXPECT_EQ(too_large().errnum, 0);
    EXPECT_EQ(invalid().message, "添付データの形式が不正です");
    // The wire limit is the base64 length of the limit plus the envelope cap: 26,214,400 bytes
    // make 8,738,134 groups of four characters, 34,952,536 in all, and 16,384 more gives
    // 34,968,920.
    EXPECT_EQ(wire_limit(26'214'400), 34'968'920u);
}

TEST(AttachmentDecoder, Table) {
    struct Case {
        std::string reply;
        std::optional<std::string> bytes;  // none: invalid
    };
    // Padding may be left off but must be right when present, and unused bits must be zero: Q is
    // 16, 010000, so "TQ" leaves four zero bits after M, while R is 17, 010001, and "TR==" is
    // refused. The alphabet is the URL one, with - and _ for 62 and 63, so + is refused. The
    // member must be a string at the top level under an unescaped key, and a `size` that disagrees
    // with the decoded count is refused too.
    const Case cases[] = {
        {R"({"size": 3, "data": "TWFu"})", "Man"},
        {R"({"data": "TWFu", "size": 3})", "Man"},
        {R"({"data":"TWFu","attachmentId":"x"})", "Man"},
        {R"({"size": 4, "data": "TWFu"})", std::nullopt},
        {R"({"data": "TWE"})", "Ma"},
        {R"({"data": "TWE="})", "Ma"},
        {R"({"data": "TQ=="})", "M"},
        {R"({"data": "TQ"})", "M"},
        {R"({"data": "T"})", std::nullopt},
        {R"({"data": "TQ="})", std::nullopt},
        {R"({"data": "TR=="})", std::nullopt},  // low bits set
        {R"({"data": "T=Q="})", std::nullopt},
        {R"({"data": "TQ==TWFu"})", std::nullopt},
        {R"({"data": "TW\/u"})", std::nullopt},
        {R"({"data": "TW u"})", std::nullopt},
        {R"({"data": "TW+u"})", std::nullopt},
        {"{\"data\": \"-_-_\"}", std::string("\xfb\xff\xbf")},
        {R"({"data": ""})", ""},
        {R"({"x": {"data": "TWFu"}})", std::nullopt},
        {R"({"data": 12})", std::nullopt},
        {R"({"data": "TWFu", "data": "TWFu"})", std::nullopt},
        {R"({"data": "TWFu")", std::nullopt},
        {R"({"data": "TWFu)", std::nullopt},
        {R"({"note": "a \"quoted\" data", "data": "TWFu"})", "Man"},
        {R"({"data": "TWFu"} trailing)", std::nullopt},
        {R"({"d\u0061ta": "TWFu"})", std::nullopt},
        {R"(["data", "TWFu"])", std::nullopt},
    };
    for (const auto& c : cases) {
        // One byte at a time puts a chunk border inside every key, escape and group; three is out
        // of step with the groups of four. The result must not depend on where the borders fall.
        for (std::size_t step : {c.reply.size(), std::size_t{1}, std::size_t{3}}) {
            auto r = run(c.reply, step);
            // Asks whether bytes are expected, not whether there are some: `{"data": ""}` is a
            // good reply of no bytes.
            if (c.bytes) {
                ASSERT_TRUE(r) << c.reply << " step " << step << ": " << r.error().message;
                EXPECT_EQ(*r, *c.bytes) << c.reply;
            } else {
                ASSERT_FALSE(r) << c.reply << " step " << step;
                EXPECT_EQ(r.error().message, kInvalidText) << c.reply;
            }
        }
    }
}

TEST(AttachmentDecoder, FailsAtTheFirstByteAfterPadding) {
    AttachmentDecoder d(100);
    // The chunk ends with the string still open. After full padding only the closing quote may
    // follow, so the "T" is refused by feed() at once, without waiting for finish().
    ASSERT_TRUE(d.feed(R"({"data": "TQ==)"));
    auto r = d.feed("T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInvalidText);
}

TEST(AttachmentDecoder, SecondDataFailsWhenItStarts) {
    AttachmentDecoder d(100);
    // The second key and its colon are let through; the refusal comes with the quote that opens
    // its value, before any of it is decoded.
    ASSERT_TRUE(d.feed(R"({"data": "TWFu", "data": )"));
    auto r = d.feed("\"");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInvalidText);
}

TEST(AttachmentDecoder, LimitCountsDecodedBytes) {
    // The limit is inclusive and ignores the length of the reply: three decoded bytes pass under a
    // limit of 3.
    EXPECT_TRUE(run(R"({"data": "TWFu"})", 1, 3));
    AttachmentDecoder d(3);
    // "TWFu" is a whole group and comes out at once as "Man". "TQ" is an unfinished group, held
    // until the closing quote ends the data; only then is it a fourth byte, one over the limit of
    // 3.
    auto first = d.feed(R"({"data": "TWFuTQ)");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Man");
    auto r = d.feed("\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTooLarge);
}

TEST(AttachmentDecoder, EnvelopeCap) {
    // {"data":"" + padding spaces + } : exactly 16,384 envelope bytes.
    const std::string head = R"({"data":")";
    // `head` is 9 bytes, and the 2 taken off are the quote and the brace, which leaves 16,373
    // spaces: 9 + 1 + 16,373 + 1 = 16,384. The four characters of "TWFu" are data and do not
    // count.
    const std::string tail = "\"" + std::string(kEnvelopeCap - head.size() - 2, ' ') + "}";
    AttachmentDecoder ok(100);
    ASSERT_TRUE(ok.feed(head + "TWFu" + tail));
    EXPECT_EQ(ok.envelope_size_for_testing(), kEnvelopeCap);
    EXPECT_TRUE(std::move(ok).finish());

    AttachmentDecoder over(100);
    ASSERT_TRUE(over.feed(head + "TWFu" + tail));
    // The cap itself is allowed; this space would be envelope byte 16,385.
    auto r = over.feed(" ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTooLarge);
}

// The whole body is never held: output per slice is at most 3/4 of it (plus a
// carried quartet), the envelope and key stay tiny.
TEST(AttachmentDecoder, TwentyFiveMiBInOddChunksStaysSmall) {
    constexpr std::uint64_t size = 26'214'400;
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    AttachmentDecoder d(size);
    ASSERT_TRUE(d.feed(R"({"size": 26214400, "data": ")"));
    std::uint64_t produced = 0, checked = 0;
    std::size_t largest = 0;
    // Whole groups are added until `want` is reached, so a full chunk is the wanted size rounded
    // up to a multiple of four: 1 and 2 give 4, 4093 gives 4096, 8191 gives 8192 and 7777 gives
    // 7780.
    const std::size_t steps[] = {1, 4093, 8191, 2, 7777};
    std::string chunk;
    std::uint64_t group = 0;
    for (std::size_t k = 0; group * 3 < size; ++k) {
        chunk.clear();
        const std::size_t want = steps[k % std::size(steps)];
        while (chunk.size() < want && group * 3 < size) {
            // 26,214,400 is 3 × 8,738,133 + 1, so the last group holds one byte. It is sent as two
            // characters without padding, and the missing bytes count as zero so that the unused
            // bits are clear, as the decoder demands.
            const std::uint64_t left = std::min<std::uint64_t>(size - group * 3, 3);
            std::uint32_t bits = 0;
            for (std::uint64_t j = 0; j < 3; ++j)
                bits = (bits << 8) | (j < left ? test::fake_google::FakeApisHost::pattern_byte(group * 3 + j) : 0u);
            // `left` bytes need one character more than their number, cut six bits at a time from
            // the top with shifts of 18, 12, 6 and 0.
            for (std::uint64_t k2 = 0; k2 < left + 1; ++k2) chunk.push_back(kB64[(bits >> (18 - 6 * k2)) & 63]);
            ++group;
        }
        auto out = d.feed(chunk);
        ASSERT_TRUE(out);
        largest = std::max(largest, out->size());
        ASSERT_LE(out->size(), chunk.size() / 4 * 3 + 3);
        // `checked` runs on across chunks, so a byte lost or doubled at a border puts the later
        // comparisons out of step.
        for (char c : *out)
            ASSERT_EQ(static_cast<unsigned char>(c), test::fake_google::FakeApisHost::pattern_byte(checked++));
        produced += out->size();
    }
    // The two characters of the last group are held back until the string closes, so the final
    // byte comes out here and has to be counted.
    auto tail = d.feed("\"}");
    ASSERT_TRUE(tail);
    produced += tail->size();
    EXPECT_EQ(produced, size);
    // In integer arithmetic this is 2047 * 3 + 3 = 6144, just what the 8192-character chunk
    // decodes to.
    EXPECT_LE(largest, 8191u / 4 * 3 + 3);
    EXPECT_LT(d.envelope_size_for_testing(), 64u);
    EXPECT_LE(d.key_size_for_testing(), 4u);
    EXPECT_TRUE(std::move(d).finish());
}

// --- downloads through the client ---

using store::attachment_cache::CacheWrite;
using test::fake_google::StreamedAttachment;

// A streamed reply of `size` bytes; `change` adjusts the rest.
template <class F = void (*)(StreamedAttachment&)>
StreamedAttachment streamed(std::uint64_t size, F change = [](StreamedAttachment&) {}) {
    StreamedAttachment a;
    a.size = size;
    change(a);
    return a;
}

std::size_t files_under(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // A directory that does not exist sets `ec` and gives the end iterator, so the count is 0 and
    // nothing is thrown. The cache's lock file is no download and is passed over.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && it->path().filename() != core::fs::safe_files::kCacheLockFile) ++n;
    return n;
}

// Downloads patterned attachments from `apis` into a cache under a temporary directory. fetch()
// registers a reply, opens a cache write and gives both to download(), which hands the open file
// back on success.
class Download : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        GmailFixture::SetUp();
        ASSERT_TRUE(apis.start());
    }

    client::GmailClient streaming_client() {
        client::ClientOptions o;
        o.clock = &clock;
        // Streamed replies are registered with `apis`, so the client has to ask there and not at
        // `google`.
        o.gmail_host = apis.base_url();
        return client::GmailClient(bulk_http, session, o);
    }

    // 25 MiB through an in-process server can pass the 20 s request limit
    // in a sanitizer build on a busy machine; the limit is not under test here.
    static std::shared_ptr<core::http::Client> roomy_client() {
        core::http::ClientOptions opts;
        opts.timeout = std::chrono::milliseconds(300'000);
        return core::http::Client::create(opts).value();
    }
    std::shared_ptr<core::http::Client> bulk_http = roomy_client();

    CacheWrite begin(std::uint64_t expected) {
        // The entry is filed under "m1" and "file.bin" whatever message is read; the mailbox test
        // uses it for another message id.
        auto w = CacheWrite::begin(cache, gmail_test::kAccount, "m1", "file.bin", expected);
        EXPECT_TRUE(w) << w.error().message;
        return std::move(*w);
    }

    // The cache file a download wrote and the decoded bytes it answered;
    // on a failure the file is dropped here, as the thread view does.
    struct Downloaded {
        CacheWrite file;
        std::uint64_t size = 0;
    };
    client::Result<Downloaded> download(const client::GmailClient& c, const std::string& message_id,
                                        const std::string& id, CacheWrite file, std::uint64_t limit) {
        // The sink writes through the descriptor taken from `file`, so `file` has to stay alive
        // during the download and is moved out only afterwards.
        client::FileSink sink(file.fd());
        auto got = c.download_attachment_to(message_id, id, sink, limit);
        if (!got) return std::unexpected(std::move(got.error()));
        return Downloaded{std::move(file), *got};
    }

    client::Result<Downloaded> fetch(const std::string& id, StreamedAttachment a, std::uint64_t limit = 26'214'400) {
        apis.add_streamed("m1", id, a);
        // The expected size is capped, so the reply of 26,214,401 bytes still gets its cache file
        // and is refused by the download itself.
        return download(streaming_client(), "m1", id, begin(std::min<std::uint64_t>(a.size, 26'214'400)), limit);
    }

    // Compares the file with the pattern, 64 KiB at a time.
    static void expect_pattern(const fs::path& p, std::uint64_t size) {
        ASSERT_EQ(fs::file_size(p), size);
        std::ifstream in(p, std::ios::binary);
        std::vector<char> buf(65536);
        std::uint64_t i = 0;
        // The last read usually comes up short and fails, yet gcount() still holds its bytes:
        // 100,000 bytes arrive as 65,536 and then 34,464.
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            for (std::streamsize k = 0; k < in.gcount(); ++k, ++i)
                ASSERT_EQ(static_cast<unsigned char>(buf[static_cast<std::size_t>(k)]),
                          test::fake_google::FakeApisHost::pattern_byte(i));
            if (!in) break;
        }
        EXPECT_EQ(i, size);
    }

    // Members are built in this order and `cache` is computed from tmp.path(), so `tmp` has to
    // come first. canonical() needs a path that exists, so "cache" is appended after it.
    test::TempDir tmp;
    fs::path cache = fs::canonical(tmp.path()) / "cache";
    test::fake_google::FakeApisHost apis{google};
};

// The decoder's own buffers are counted in TwentyFiveMiBInOddChunksStaysSmall;
// here the whole pipeline carries exactly the limit into the cache file.
TEST_F(Download, ExactlyTheLimitPasses) {
    auto got = fetch("a1", streamed(26'214'400, [](auto& a) { a.chunked = true; }));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, 26'214'400u);
    expect_pattern(got->file.path(), got->size);
}

TEST_F(Download, DeclaredLengthAndSmallFiles) {
    // Sizes 0 to 3 cover the ways base64 can end: no data, then a last group of 2, 3 or 4
    // characters. Even sizes set size_member; 1 and 3 clear it.
    for (std::uint64_t size : {0u, 1u, 2u, 3u, 100'000u}) {
        auto got = fetch("s" + std::to_string(size), streamed(size, [&](auto& a) { a.size_member = size % 2 == 0; }));
        ASSERT_TRUE(got) << size << ": " << got.error().text();
        expect_pattern(got->file.path(), size);
    }
}

TEST_F(Download, FailuresLeaveNothingInTheCache) {
    struct Case {
        std::string name;
        StreamedAttachment a;
        std::uint64_t limit;
        core::gmail::error::GmailError::Kind kind;
        std::string text;  // for Invalid
    };
    using Kind = core::gmail::error::GmailError::Kind;
    // 34,968,921 is one above wire_limit(26,214,400), while that reply holds only 10 bytes, so the
    // declared length alone is the cause. A broken connection is a Transport error; too many bytes
    // or a malformed body is Invalid.
    const Case cases[] = {
        {"one byte over", streamed(26'214'401, [](auto& a) { a.chunked = true; }), 26'214'400, Kind::Invalid,
         std::string(kTooLarge)},
        {"over a smaller limit", streamed(1001), 1000, Kind::Invalid, std::string(kTooLarge)},
        {"declared length over the wire limit", streamed(10, [](auto& a) { a.declared_length = 34'968'921; }),
         26'214'400, Kind::Invalid, std::string(kTooLarge)},
        {"connection cut mid-body", streamed(3'000'000, [](auto& a) { a.cut_after = 2'000'000; }), 26'214'400,
         Kind::Transport, ""},
        {"chunked stream cut",
         streamed(3'000'000,
                  [](auto& a) {
                      a.chunked = true;
                      a.cut_after = 2'000'000;
                  }),
         26'214'400, Kind::Transport, ""},
        {"body ends inside the data",
         streamed(3'000'000,
                  [](auto& a) {
                      a.chunked = true;
                      a.cut_after = 2'000'000;
                      // The chunked body is ended in good order here, so HTTP sees a whole reply
                      // and it is the decoder that refuses the unfinished string.
                      a.cut_cleanly = true;
                  }),
         26'214'400, Kind::Invalid, std::string(kInvalidText)},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto got = fetch("fail" + std::to_string(n++), c.a, c.limit);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(got.error().message(), c.text) << c.name;
        }
        // download() has destroyed its CacheWrite by now, which has to take away both the partial
        // file and its entry among the active paths.
        EXPECT_EQ(files_under(cache), 0u) << c.name;
        EXPECT_TRUE(store::attachment_cache::active_paths().empty()) << c.name;
    }
}

TEST_F(Download, AttachmentOfTheMailbox) {
    // The base64 body stands for the eight bytes 0 to 7, compared at the end.
    const std::string mail =
        "From: a@example.org\r\nSubject: att\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\n"
        "Content-Type: text/plain\r\n\r\nhello\r\n--XX\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "AAECAwQFBgc=\r\n--XX--\r\n";
    const std::string id = gmail.add_message(gmail_test::kAccount, mail);
    client::ClientOptions o;
    o.clock = &clock;
    o.gmail_host = google.base_url();
    client::GmailClient direct(http, session, o);
    auto message = direct.get_message(id, client::MessageFormat::Full);
    ASSERT_TRUE(message) << message.error().text();
    std::string attachment_id;
    // The fake assigns the attachment id, so it has to be read from the message before the
    // download can name it.
    for (const auto& p : message->payload->parts)
        if (p.body && p.body->attachment_id) attachment_id = *p.body->attachment_id;
    ASSERT_FALSE(attachment_id.empty());
    auto got = download(direct, id, attachment_id, begin(8), 1000);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size, 8u);
    // The length is given because the text starts with a NUL, where a plain C string would end.
    EXPECT_EQ(test::read_file(got->file.path()), std::string("\0\1\2\3\4\5\6\7", 8));
}

}  // namespace
}  // namespace core::gmail::attachment_stream
