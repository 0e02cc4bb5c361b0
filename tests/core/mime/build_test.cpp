// Outgoing messages: the stable Message-ID, the plain-text alternative,
// reference ids, header order and refusal of injected line breaks, and round
// trips through the project's own parser (Japanese names, subjects and files).
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include "core/mime/build.h"
#include "core/mime/build_internal.h"
#include "core/mime/parse.h"
#include "core/mime/text_decode.h"
#include "support/raw_message.h"
#include "support/temp_dir.h"

namespace core::mime::build {
namespace {

namespace fs = std::filesystem;
using test::from_base64url;
using test::header;
using test::top_headers;

// A CR goes in before each LF without a look at what precedes it: "a\nb" becomes "a\r\nb", but
// "a\r\nb" would become "a\r\r\nb". Pass it text with bare LF line ends.
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A char pointer turns into a view that ends at the first NUL, so binary content has to come in as
// a std::string, as the attachment round trip does.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The valid starting point that the tests alter field by field. It has no attachments, so it
// builds to two leaves, and its html gives "Hello\nWorld" as the plain text. Message id and date
// stay unset, and tests that need them set them.
OutgoingMail simple_mail() {
    OutgoingMail m;
    m.from = {"me@example.com", "me@example.com"};
    m.to = {{"山田 太郎", "taro@example.jp"}};
    m.subject = "会議の件";
    m.html = "<p>Hello</p><p>World</p>";
    return m;
}

// A failed build is recorded with its error text and an empty string is returned, so the caller
// keeps running and its own checks fail as well. ASSERT cannot be used here, because it returns
// without a value.
std::string built(const OutgoingMail& m) {
    auto r = build_message(m);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or("");
}


template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
// Takes over one reference and drops it at scope end. Use it for objects the caller owns, such as
// new streams and parsers. A borrowed pointer, such as the root part of a message, must stay raw,
// or the reference its owner still counts on would be dropped.
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Everything is copied into strings, so a part stays usable after the GMime message is gone. The
// two header values are kept beside GMime's own reading of the filename, so that the project's
// filename reader can be run on the same headers and compared with it.
struct ParsedPart {
    std::string type;  // "type/subtype"
    std::string disposition, content_type_header;
    std::string gmime_filename;
    std::string data;
};

// Leaf parts of the message in order, decoded by GMime.
std::vector<ParsedPart> leaf_parts(const std::string& raw, std::string* top_type = nullptr) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // The null argument selects GMime's default parser options.
    GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
    EXPECT_TRUE(msg);
    std::vector<ParsedPart> out;
    // The EXPECT above records the failure but does not return. Without this exit the null message
    // would be used on the next line.
    if (!msg) return out;
    GMimeObject* root = g_mime_message_get_mime_part(msg.get());
    // The walk below leaves containers out of its result, so this is how a test learns whether the
    // outermost type is mixed or alternative.
    if (top_type) {
        GMimeContentType* ct = g_mime_object_get_content_type(root);
        *top_type = std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
    }
    // Held in a std::function because the lambda calls itself by name, which a lambda stored in an
    // auto variable cannot do through a capture of itself.
    std::function<void(GMimeObject*)> walk = [&](GMimeObject* obj) {
        // A container contributes its children and no entry of its own. A mixed message holding an
        // alternative pair and one file therefore gives plain, html, file, which is why the tests
        // find attachment i at index i + 2.
        if (GMIME_IS_MULTIPART(obj)) {
            auto* mp = GMIME_MULTIPART(obj);
            for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) walk(g_mime_multipart_get_part(mp, i));
            return;
        }
        ParsedPart p;
        GMimeContentType* ct = g_mime_object_get_content_type(obj);
        p.type = std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
        // A missing header comes back as null, and building a std::string from null is undefined,
        // so the field stays empty in that case.
        if (const char* d = g_mime_object_get_header(obj, "Content-Disposition")) p.disposition = d;
        if (const char* c = g_mime_object_get_header(obj, "Content-Type")) p.content_type_header = c;
        if (GMIME_IS_PART(obj)) {
            if (const char* f = g_mime_part_get_filename(GMIME_PART(obj))) p.gmime_filename = f;
            // Writing the content through its wrapper undoes the transfer encoding, so data holds
            // the original bytes and not Base64 text. The byte array belongs to the sink, hence
            // the copy before the sink is released.
            GPtr<GMimeStream> sink(g_mime_stream_mem_new());
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(obj)), sink.get());
            GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
            p.data.assign(reinterpret_cast<const char*>(b->data), b->len);
        }
        out.push_back(std::move(p));
    };
    walk(root);
    return out;
}


// An independent FNV-1a 64 reference.
std::uint64_t reference_fnv(std::string_view s, std::uint64_t h) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cast matters for text outside ASCII: where char is signed, a byte such as 0xE4 would
        // be sign-extended and flip the upper 56 bits of the hash as well.
        h = h ^ static_cast<std::uint8_t>(s[i]);
        h = static_cast<std::uint64_t>(h * 1099511628211ULL);
    }
    return h;
}

TEST(MessageId, KnownAnswers) {
    // With no input bytes the hash loop never runs, so the id shows the two start values
    // themselves: cbf29ce484222325, then 84222325cbf29ce4, which is the same number with its
    // 32-bit halves swapped.
    EXPECT_EQ(message_id_for(""), "quillory-cbf29ce48422232584222325cbf29ce4@quillory.invalid");
    // FNV-1a 64 of "a" is the published af63dc4c8601ec8c.
    EXPECT_EQ(message_id_for("a").substr(9, 16), "af63dc4c8601ec8c");
    for (std::string_view id : {"a", "d1", "1f0c6a52-8d5e-4d0b-9a51-0c2b7f1e9d10", "下書き"}) {
        // The text is 9 characters of prefix, 32 hex digits and 17 of domain, 58 in all, so it
        // fits with its terminator.
        char expected[80];
        std::snprintf(expected, sizeof expected, "quillory-%016llx%016llx@quillory.invalid",
                      static_cast<unsigned long long>(reference_fnv(id, 14695981039346656037ULL)),
                      static_cast<unsigned long long>(reference_fnv(id, 0x84222325cbf29ce4ULL)));
        EXPECT_EQ(message_id_for(id), expected) << id;
    }
    // The id depends on the input alone. A random or clock-based part would make the second of
    // these two checks fail.
    EXPECT_NE(message_id_for("d1"), message_id_for("d2"));
    EXPECT_EQ(message_id_for("d1"), message_id_for("d1"));
}

TEST(HtmlToText, Cases) {
    struct Case {
        std::string html, text;
    };
    // Rules worth keeping in mind: a closing block tag followed by an opening one gives a single
    // line break, and so does a <br> just before a closing </div>. Entities are decoded once, so
    // "&amp;lt;" ends as "&lt;" and not "<". An entity it does not know and an unterminated tag
    // stay as text. Tag names are compared whole, so <bdi> and <param> do not break the line
    // although they begin like <b> and <p>.
    const Case cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
        {"a<br>b", "a\nb"},
        {"a<BR/>b<br class=x>c", "a\nb\nc"},
        {"", ""},
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt; &quot;q&quot; &amp; x&nbsp;y &copy;", "<b> \"q\" & x y &copy;"},
        {"text <b>bold</b> <unterminated", "text bold <unterminated"},
        {"<div> one </div>\r\n\r\n<div>two</div><ul><li>i1</li><li>i2</li></ul>", "one\ntwo\ni1\ni2"},
        {"  \n\t\n", ""},
        {"<p>\u3000全角で字下げ</p>", "全角で字下げ"},
        {"<span>a</span><span>b</span>", "ab"},
        {"x > y", "x > y"},
        // The editor's own forms: a line typed after the first opens a div
        // without closing anything before it; an empty typed line is <div><br></div>.
        {"Hello Hanako,<div>this is a test body.</div>", "Hello Hanako,\nthis is a test body."},
        {"Hello,<div><br></div><div>body</div><div>end</div>", "Hello,\n\nbody\nend"},
        {"<div>one<br></div><div>two</div>", "one\ntwo"},
        {"a<br><br>b", "a\n\nb"},
        {"<br><p>x</p><br><br>", "x"},
        {"<p>a</p><blockquote>q</blockquote><pre>p</pre>b", "a\nq\np\nb"},
        {"<b>a</b><bdi>b</bdi><param>c", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(MessageIds, ValidDistinctInOrder) {
    struct Case {
        std::string raw;
        std::vector<std::string> ids;
    };
    // A repeated id keeps its first position, and a bad one is skipped while later ones are still
    // read. A CRLF followed by a space is a fold, so <b@y> behind it counts, but behind a NUL it
    // does not. That case passes its length, 11, because the literal would otherwise end at the
    // NUL.
    const Case cases[] = {
        {"<a@x> <b@y> <a@x> <noat>", {"a@x", "b@y"}},
        {"<a@x>\r\n <b@y>", {"a@x", "b@y"}},
        {"<a@x>\r\nBcc: evil@x", {"a@x"}},
        {"<a@x>\nBcc: evil@x", {"a@x"}},
        {"<a@x>\rBcc: evil@x", {"a@x"}},
        {std::string("<a@x>\0<b@y>", 11), {"a@x"}},
        {"<a b@x>", {}},
        {"<日本@x> <ok@y>", {"ok@y"}},
        {"a@x", {}},
        {"", {}},
        {"(comment) <q@r>", {"q@r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(message_ids(c.raw), c.ids) << c.raw;
}

TEST(Addresses, EmptyNameBecomesTheAddress) {
    auto a = addresses({{"", "x@y"}, {"Name", "n@y"}});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"x@y", "x@y"}));
    EXPECT_EQ(a[1], (std::pair<std::string, std::string>{"Name", "n@y"}));
}

TEST(Build, HeaderOrderAndValues) {
    OutgoingMail m = simple_mail();
    m.subject = "";
    m.message_id = message_id_for("d1");
    m.to = {{"", "to@example.com"}};
    m.bcc = {{"Hidden", "bcc@example.com"}};
    // Just the first valid id is used for In-Reply-To: "junk" has no brackets and is skipped,
    // <p@x> is taken and <q@y> dropped. References keeps the distinct ids in order.
    m.in_reply_to = "junk <p@x> <q@y>";
    m.references = "<r1@x> <r2@x> <r1@x>";
    std::string raw = built(m);
    std::vector<std::string> names;
    for (auto& [n, v] : top_headers(raw)) names.push_back(n);
    const std::vector<std::string> order = {"From", "Subject", "Message-ID", "To", "Bcc", "In-Reply-To", "References"};
    // Must stop the test when there are too few headers, since begin() + 7 below would run past
    // the end. Headers after the first seven are not pinned.
    ASSERT_GE(names.size(), order.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), order);
    EXPECT_EQ(header(raw, "From"), "\"me@example.com\" <me@example.com>");
    EXPECT_EQ(header(raw, "Subject"), "");
    EXPECT_EQ(header(raw, "Message-ID"), "<" + message_id_for("d1") + ">");
    EXPECT_EQ(header(raw, "To"), "\"to@example.com\" <to@example.com>");
    EXPECT_EQ(header(raw, "In-Reply-To"), "<p@x>");
    EXPECT_EQ(header(raw, "References"), "<r1@x> <r2@x>");
    // An empty list leaves its header out altogether, whereas an empty subject still gets a
    // Subject line with no value.
    EXPECT_FALSE(header(raw, "Cc"));

    // Neither value holds a valid id now, so both headers must vanish rather than appear empty.
    m.in_reply_to = "no-id-here";
    m.references = "<noat> <a b@c>";
    m.message_id.reset();
    raw = built(m);
    EXPECT_FALSE(header(raw, "In-Reply-To"));
    EXPECT_FALSE(header(raw, "References"));
    EXPECT_FALSE(header(raw, "Message-ID"));
}

TEST(Build, DateIsTheInstantOfSendingInUtc) {
    struct Case {
        // Milliseconds since the Unix epoch. 1'709'210'096'789 loses its last 789 and becomes
        // second 1'709'210'096, which is 12:34:56 UTC on 29 February.
        std::int64_t ms;
        const char* header;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {999, "Thu, 01 Jan 1970 00:00:00 +0000"},  // milliseconds are cut, never rounded up
        {1'700'000'000'000, "Tue, 14 Nov 2023 22:13:20 +0000"},
        {1'709'210'096'789, "Thu, 29 Feb 2024 12:34:56 +0000"},
        {4'102'444'799'000, "Thu, 31 Dec 2099 23:59:59 +0000"},
    };
    for (const auto& c : cases) {
        OutgoingMail m = simple_mail();
        m.date_ms = c.ms;
        const std::string raw = built(m);
        EXPECT_EQ(header(raw, "Date"), c.header) << c.ms;
        // GMime's own date reader gives the same second back.
        GDateTime* read = g_mime_utils_header_decode_date(header(raw, "Date").value_or("").c_str());
        ASSERT_NE(read, nullptr) << c.ms;
        EXPECT_EQ(g_date_time_to_unix(read), c.ms / 1000) << c.ms;
        // A GDateTime is not a GObject, so GPtr cannot own it and it needs its own unref call.
        g_date_time_unref(read);
    }
    // A draft's copy carries none.
    EXPECT_FALSE(header(built(simple_mail()), "Date"));
}

// Walks the raw message line by line. The text must end with a line break, and each line may hold
// at most 998 characters before its CRLF, the limit of the mail format. A failing ASSERT leaves
// this helper but not the test that called it.
void expect_short_crlf_lines(const std::string& raw) {
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t nl = raw.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        // Keeps raw[nl - 1] in range when the very first character is an LF.
        ASSERT_GT(nl, 0u);
        EXPECT_EQ(raw[nl - 1], '\r') << "bare LF at " << nl;
        EXPECT_LE(nl - 1 - start, 998u) << raw.substr(start, 80);
        start = nl + 1;
    }
}

TEST(Build, UnbrokenAsciiTextIsFoldedToo) {
    // None of these values contains a space, so there is no natural place to fold them, and each
    // is longer than the 998 characters a line may hold. The Japanese filename is 700 characters
    // of 3 bytes, 2100 bytes before any encoding.
    OutgoingMail m = simple_mail();
    m.subject = std::string(1500, 's');
    m.to = {{std::string(1200, 'n'), "n@example.com"}};
    std::string long_jp;
    for (int i = 0; i < 700; ++i) long_jp += "名";
    m.attachments = {{std::string(1100, 'f') + ".txt", "text/plain", bytes_of("x")},
                     {long_jp + ".txt", "text/plain", bytes_of("y")}};
    std::string raw = built(m);
    expect_short_crlf_lines(raw);
    auto p = parse::parse_raw_rfc822(raw).value();
    EXPECT_EQ(p.subject, m.subject);
    EXPECT_EQ(p.to.at(0).name, m.to[0].name);
    auto parts = leaf_parts(raw);
    ASSERT_EQ(parts.size(), 4u);
    for (int i : {0, 1}) {
        const auto& part = parts[static_cast<std::size_t>(i) + 2];
        // Both readers have to put the split filename together again: the project's own one from
        // the two headers, and GMime's from its parsed part.
        EXPECT_EQ(text_decode::filename_from_params(part.disposition, part.content_type_header),
                  m.attachments[static_cast<std::size_t>(i)].filename);
        EXPECT_EQ(part.gmime_filename, m.attachments[static_cast<std::size_t>(i)].filename);
    }
}

TEST(Build, LinesEndInCrlfAndStayShort) {
    OutgoingMail m = simple_mail();
    std::string long_jp;
    for (int i = 0; i < 400; ++i) long_jp += "長い件名";
    m.subject = long_jp;
    m.to = {{long_jp, "a@example.jp"}, {std::string(300, 'n') + " " + std::string(300, 'm'), "b@example.jp"}};
    std::string refs;
    // The running number makes the ids distinct. Without it message_ids would fold them into one
    // and the count of 60 at the end could not hold. Together they come to 3710 characters, far
    // more than one line may carry.
    for (int i = 0; i < 60; ++i) refs += "<ref-" + std::to_string(i) + "-" + std::string(40, 'x') + "@example.com> ";
    m.references = refs;
    // The cut at 600 bytes falls between characters: the repeated text is 4 characters of 3 bytes,
    // so 600 bytes are 50 whole repeats. A length not divisible by 3 would leave broken UTF-8 in
    // the filename.
    m.attachments = {{long_jp.substr(0, 600) + ".pdf", "application/pdf", bytes_of("%PDF")}};
    std::string raw = built(m);
    expect_short_crlf_lines(raw);
    auto parsed = parse::parse_raw_rfc822(raw).value();
    EXPECT_EQ(parsed.subject, long_jp);
    EXPECT_EQ(parsed.to.at(0).name, long_jp);
    EXPECT_EQ(message_ids(*header(raw, "References")).size(), 60u);
}

struct RoundTrip {
    std::string label;
    std::string html;
    std::string text;  // expected plain part, LF line ends
};

TEST(Build, RoundTripBodies) {
    // Empty html still yields a plain part, made of one space, while the html part stays empty.
    // The NUL case gives its length of 3, as the literal would otherwise stop after "a".
    const RoundTrip cases[] = {
        {"html", "<p>こんにちは</p><p>World &amp; co</p>", "こんにちは\nWorld & co"},
        {"text only", "ただの文章です", "ただの文章です"},
        {"empty", "", " "},
        {"multi-line", "line one\nline two", "line one\nline two"},
        {"nul inside", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        OutgoingMail m = simple_mail();
        m.html = c.html;
        std::string raw = built(m);
        std::string top;
        auto parts = leaf_parts(raw, &top);
        EXPECT_EQ(top, "multipart/alternative") << c.label;
        ASSERT_EQ(parts.size(), 2u) << c.label;
        // The order matters: in a multipart/alternative the preferred form comes last, so html has
        // to follow plain text.
        EXPECT_EQ(parts[0].type, "text/plain");
        EXPECT_EQ(parts[1].type, "text/html");
        // Bodies go in with LF and come out with CRLF, in both parts.
        EXPECT_EQ(parts[0].data, crlf(c.text)) << c.label;
        EXPECT_EQ(parts[1].data, crlf(c.html)) << c.label;
        if (c.text.find('\0') != std::string::npos) continue;  // the parser shows NUL as U+FFFD
        auto p = parse::parse_raw_rfc822(raw);
        ASSERT_TRUE(p) << c.label;
        EXPECT_EQ(p->text, crlf(c.text)) << c.label;
        EXPECT_EQ(p->html, crlf(c.html)) << c.label;
    }
}

TEST(Build, RoundTripJapaneseHeadersAndReplies) {
    OutgoingMail m = simple_mail();
    m.from = {"送信者 名前", "me@example.com"};
    m.subject = "【重要】来週の打ち合わせについて（再送）";
    // The second name holds a comma, quotes and parentheses, all of which have a meaning in an
    // address list. Written without quoting, its comma would split the entry, and the count of 3
    // below would be wrong. The cc name does the same for a semicolon and angle brackets.
    m.to = {{"山田 太郎", "taro@example.jp"}, {"Doe, John \"JD\" (Sales)", "john@example.com"}, {"", "plain@x.jp"}};
    m.cc = {{"佐藤; 花子 <営業>", "hanako@example.jp"}};
    m.bcc = {{"", "hidden@example.jp"}};
    m.in_reply_to = "<orig-1@mail.example.jp>";
    m.references = "<root@mail.example.jp>\r\n <orig-1@mail.example.jp>";
    std::string raw = built(m);
    auto p = parse::parse_raw_rfc822(raw).value();
    EXPECT_EQ(p.subject, m.subject);
    EXPECT_EQ(p.from, m.from);
    ASSERT_EQ(p.to.size(), 3u);
    EXPECT_EQ(p.to[0], m.to[0]);
    // The project's parser keeps quoted-pair backslashes, so the quoted name
    // is checked with GMime's own address parser.
    EXPECT_EQ(p.to[1].email, m.to[1].email);
    // The caller owns the list and unrefs it below. The address fetched from it is borrowed, so
    // its name and mailbox are read before that.
    InternetAddressList* list = internet_address_list_parse(nullptr, header(raw, "To")->c_str());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(internet_address_list_length(list), 3);
    InternetAddress* second = internet_address_list_get_address(list, 1);
    EXPECT_EQ(std::string(internet_address_get_name(second)), m.to[1].name);
    EXPECT_EQ(std::string(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(second))), m.to[1].email);
    g_object_unref(list);
    EXPECT_EQ(p.to[2], (Participant{"plain@x.jp", "plain@x.jp"}));
    ASSERT_EQ(p.cc.size(), 1u);
    EXPECT_EQ(p.cc[0].name, m.cc[0].name) << *header(raw, "Cc");
    EXPECT_EQ(p.cc[0].email, m.cc[0].email);
    ASSERT_EQ(p.bcc.size(), 1u);
    EXPECT_EQ(p.bcc[0].email, "hidden@example.jp");
    EXPECT_EQ(header(raw, "In-Reply-To"), "<orig-1@mail.example.jp>");
    EXPECT_EQ(message_ids(*header(raw, "References")),
              (std::vector<std::string>{"root@mail.example.jp", "orig-1@mail.example.jp"}));
    // Nothing outside ASCII reaches the wire.
    for (unsigned char c : raw) ASSERT_LT(c, 0x80);
}

TEST(Build, RoundTripAttachments) {
    OutgoingMail m = simple_mail();
    std::string binary;
    // Runs through all 256 byte values, NUL, CR and LF among them, so any line end conversion or
    // stop at a NUL would show up.
    for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i % 256);
    // The text file has bare LFs and must come back unchanged, unlike the message body. A type
    // that cannot be parsed, such as "not a type", is no error and is sent as
    // application/octet-stream.
    m.attachments = {
        {"請求書（12月）.pdf", "application/pdf", bytes_of(binary)},
        {"report \"final\" \\v2.txt", "text/plain", bytes_of("plain\nlines\n")},
        {"とても長いファイル名のテストをしますよ長い長い長い長い長い長い長い長い長い長い.xlsx",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", bytes_of("PK")},
        {"empty.bin", "not a type", {}},
    };
    std::string raw = built(m);
    std::string top;
    auto parts = leaf_parts(raw, &top);
    EXPECT_EQ(top, "multipart/mixed");
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(parts[1].type, "text/html");
    const std::vector<std::string> types = {"application/pdf", "text/plain",
                                            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                            "application/octet-stream"};
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        const auto& want = m.attachments[i];
        const auto& got = parts[i + 2];
        EXPECT_EQ(got.type, types[i]);
        EXPECT_TRUE(got.disposition.starts_with("attachment")) << got.disposition;
        EXPECT_EQ(text_decode::filename_from_params(got.disposition, got.content_type_header), want.filename);
        // An empty disposition forces the reader onto the Content-Type header, so this proves the
        // filename is written there as well.
        EXPECT_EQ(text_decode::filename_from_params("", got.content_type_header), want.filename) << "name fallback";
        EXPECT_EQ(got.gmime_filename, want.filename);
        EXPECT_EQ(got.data, std::string(want.data.begin(), want.data.end())) << want.filename;
    }
    EXPECT_NE(parts[2].disposition.find("filename*"), std::string::npos) << parts[2].disposition;
    auto p = parse::parse_raw_rfc822(raw).value();
    EXPECT_EQ(p.text, crlf("Hello\nWorld"));
}

TEST(Build, AttachmentLimitAndBase64url) {
    OutgoingMail m = simple_mail();
    // 20 and 6 MiB make 26, over the limit. It is the sum of the attachments that counts, as
    // neither one is too large alone.
    m.attachments = {{"a", "application/octet-stream", std::vector<std::uint8_t>(20 * 1048576, 'a')},
                     {"b", "application/octet-stream", std::vector<std::uint8_t>(6 * 1048576, 'b')}};
    auto over = build_draft_raw(m);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is<BuildError::TooLarge>());
    EXPECT_EQ(over.error().text(), "添付が 25MB を超えています");

    // The limit itself is allowed: 20 + 5 MiB is accepted, measured on the attachment bytes and
    // not on their longer Base64 form.
    m.attachments[1].data.resize(5 * 1048576);  // exactly 25 MiB together
    auto ok = build_draft_raw(m);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    m.attachments.clear();
    for (std::string subject : {"", "a", "ab", "abc", "件名?>~"}) {
        m.subject = subject;
        auto raw = build_draft_raw(m).value();
        // Boundaries are random: compare everything before the body.
        std::string decoded = from_base64url(raw), direct = built(m);
        // Keeps what stands before the first Content-Type header, which leaves the random boundary
        // out of the comparison.
        auto head = [](const std::string& s) { return s.substr(0, s.find("Content-Type:")); };
        EXPECT_EQ(head(decoded), head(direct));
        EXPECT_EQ(parse::parse_raw_rfc822(decoded).value(), parse::parse_raw_rfc822(direct).value());
        EXPECT_EQ(raw.find('='), std::string::npos);
    }
    // Every length of the last group, and a message's spare room after it.
    EXPECT_EQ(base64url(""), "");
    EXPECT_EQ(base64url("f"), "Zg");
    EXPECT_EQ(base64url("fo"), "Zm8");
    EXPECT_EQ(base64url("foo"), "Zm9v");
    EXPECT_EQ(base64url("foob"), "Zm9vYg");
    // Three bytes give 4 characters and the fourth gives 2 more, without padding, so 6, the length
    // of "Zm9vYg" above.
    EXPECT_EQ(base64url_size(4), 6u);
    EXPECT_GE(ok->capacity(), ok->size() + kRawRoomAround);
    // The bits of 0xfb 0xff split into 62, 63 and 60, so this reaches both characters in which the
    // URL alphabet differs from plain Base64.
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64url("fooba"), "Zm9vYmE");
}

// The Base64url of a send is encoded as GMime writes the message, in pieces
// of any length: it decodes to a message carrying every attachment's bytes
// (lengths of every remainder by three, an empty one, one larger than any
// piece), and the mail's buffers are only read.
TEST(Build, TheSendsTextDecodesToItsAttachmentsWhateverTheirLengths) {
    OutgoingMail m = simple_mail();
    std::uint32_t x = 12345;
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 77u, 3u * 4096u + 2u, (1u << 20) + 1u}) {
        std::vector<std::uint8_t> data(size);
        // A fixed seed gives the same bytes on each run. The unsigned product wraps, and the top
        // byte is taken because the low bits of such a generator repeat after short periods.
        for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        m.attachments.push_back({"f" + std::to_string(size) + ".bin", "application/octet-stream", std::move(data)});
    }
    // A real copy taken before the build, so a change made to the mail's buffers would show in the
    // comparison.
    const auto before = m.attachments;
    auto raw = build_draft_raw(m);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(m.attachments, before);
    EXPECT_GE(raw->capacity(), raw->size() + kRawRoomAround);
    const auto parts = leaf_parts(from_base64url(*raw), nullptr);
    ASSERT_EQ(parts.size(), m.attachments.size() + 2);
    for (std::size_t i = 0; i < m.attachments.size(); ++i)
        EXPECT_EQ(parts[i + 2].data, std::string(m.attachments[i].data.begin(), m.attachments[i].data.end()))
            << m.attachments[i].filename;
}

TEST(Build, LineBreaksInHeaderFieldsAreRefused) {
    using Edit = std::function<void(OutgoingMail&, const std::string&)>;
    // Each edit puts the break into one field, in places that differ: inside the value, at its end
    // for the cc address, at its start for both bcc fields. Trimming the ends would therefore not
    // be enough to pass as a refusal.
    const std::vector<std::pair<std::string, Edit>> fields = {
        {"to name", [](OutgoingMail& m, const std::string& v) { m.to = {{"Eve" + v + "Bcc: x@evil", "e@x"}}; }},
        {"to address", [](OutgoingMail& m, const std::string& v) { m.to = {{"", "e@x" + v + "Bcc: x@evil"}}; }},
        {"cc name", [](OutgoingMail& m, const std::string& v) { m.cc = {{"C" + v + "X-Evil: 1", "c@x"}}; }},
        {"cc address", [](OutgoingMail& m, const std::string& v) { m.cc = {{"C", "c@x" + v}}; }},
        {"bcc name", [](OutgoingMail& m, const std::string& v) { m.bcc = {{v + "B", "b@x"}}; }},
        {"bcc address", [](OutgoingMail& m, const std::string& v) { m.bcc = {{"B", v + "b@x"}}; }},
        {"from name", [](OutgoingMail& m, const std::string& v) { m.from.name = "Me" + v + "Reply-To: e@x"; }},
        {"subject", [](OutgoingMail& m, const std::string& v) { m.subject = "件名" + v + "Bcc: x@evil"; }},
        {"message id", [](OutgoingMail& m, const std::string& v) { m.message_id = "a@x" + v + "Bcc: x@evil"; }},
        {"filename",
         [](OutgoingMail& m, const std::string& v) {
             m.attachments = {{"a.pdf" + v + "Content-Type: text/html", "application/pdf", bytes_of("x")}};
         }},
        {"attachment type",
         [](OutgoingMail& m, const std::string& v) {
             m.attachments = {{"a.pdf", "application/pdf" + v + "X-Evil: 1", bytes_of("x")}};
         }},
    };
    // The NUL is built by count because the literal "\0" would convert to an empty string, and the
    // edited mail would then contain nothing to refuse.
    for (const std::string& breaker : std::vector<std::string>{"\r", "\n", "\r\n", std::string(1, '\0')}) {
        for (const auto& [label, edit] : fields) {
            OutgoingMail m = simple_mail();
            edit(m, breaker);
            auto r = build_draft_raw(m);
            ASSERT_FALSE(r) << label;
            EXPECT_TRUE(r.error().is<BuildError::Mime>()) << label;
            EXPECT_TRUE(r.error().text().starts_with("mime: ")) << label;
        }
        // Reference values are reduced to their valid ids instead.
        OutgoingMail m = simple_mail();
        m.in_reply_to = "<a@x>" + breaker + "Bcc: x@evil";
        m.references = "<a@x>" + breaker + "X-Evil: 1" + breaker + " <b@y>";
        std::string raw = built(m);
        EXPECT_EQ(raw.find("evil"), std::string::npos);
        EXPECT_EQ(raw.find("Evil"), std::string::npos);
        EXPECT_EQ(header(raw, "In-Reply-To"), "<a@x>");
        // Compares just the start, so the test leaves open whether <b@y> after the injected text
        // is kept.
        EXPECT_TRUE(header(raw, "References").value_or("").starts_with("<a@x>"));
    }
    // A message id without an at sign is refused too, although it holds no line break.
    OutgoingMail bad_id = simple_mail();
    bad_id.message_id = "no at sign";
    EXPECT_TRUE(build_draft_raw(bad_id).error().is<BuildError::Mime>());
    EXPECT_EQ(BuildError(BuildError::NoRecipients{}).text(), "宛先がありません");
}

}  // namespace
}  // namespace core::mime::build
