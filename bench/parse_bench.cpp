// Parse throughput of received messages, Gmail payload records and raw RFC 822,
// over a generated mix of plain, HTML, multipart-with-attachments and Japanese
// mail; over hostile headers that must cost no more than their length;
// Base64url decoding of one large body beside the decoder it replaced and
// GLib's; and the peak heap of a 25 MiB message read both ways.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <string>
#include <vector>

#include <glib.h>

#include "core/records/types.h"
#include "core/mime/gmail_json.h"  // tests/ helper: Base64url encoding
#include "core/mime/parse.h"
#include "support/base64_reference.h"

// Heap meter: every allocation of the program (GMime and GLib included) goes
// through these, so the peak of live bytes over one call can be read.
extern "C" {
// glibc's own allocator entry points. The replacements below call these and not the public names,
// which would lead straight back into the replacements.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace heap {
// Both counters are constant-initialized, so they already work for allocations made by static
// constructors before main.
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

// Counts the usable size of the block, which may exceed the size asked for; remove() reads the
// same figure, so the two cancel out. fetch_add returns the total before the addition, hence the
// size is added once more to get this call's own total.
void add(void* p) {
    if (!p) return;
    const long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long high = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads high, so the loop ends either when this total is stored or when
    // another thread has already recorded a higher one.
    while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}
// Must run before the block is released, because the size is read from the block itself.
void remove(void* p) {
    if (p) live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
// Starts a measurement: the peak falls back to what is live now.
long long start() {
    // add() can only raise the peak, so without this reset an earlier, larger measurement would
    // hide the next one. It also means that measurements cannot be nested: a second start()
    // discards the peak of the first.
    peak.store(live.load());
    return live.load();
}
}  // namespace heap

extern "C" {
// Nothing called from these replacements may allocate, or it would enter them again; the heap
// functions therefore use only atomics and malloc_usable_size.
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    heap::add(p);
    return p;
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    heap::add(p);
    return p;
}
void* realloc(void* old, size_t n) {
    // The old size has to be taken off first, since after the call the old block may no longer
    // exist.
    heap::remove(old);
    void* p = __libc_realloc(old, n);
    // Three outcomes: a new block is counted; a failed call with n above 0 leaves the old block
    // valid, so it is counted again; n == 0 with a null result means the block was freed, and
    // nothing is added.
    heap::add(p ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p) {
    heap::remove(p);
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    void* p = __libc_memalign(align, n);
    heap::add(p);
    return p;
}
// Goes through memalign above, which does the counting; adding here as well would count the block
// twice.
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
// Reports failure by its return value and leaves *out untouched then, unlike the other allocators,
// which return null.
int posix_memalign(void** out, size_t align, size_t n) {
    void* p = memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace {

using core::records::types::Body;
using core::records::types::Header;
using core::records::types::Message;
using core::records::types::Part;
using test::gmail_json::b64url;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string to_charset(const std::string& utf8, const char* charset) {
    gsize written = 0;
    gchar* out = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), charset, "UTF-8", nullptr, &written, nullptr);
    std::string s(out ? out : "", written);
    g_free(out);
    return s;
}

// Wraps the Base64 text at 76 characters, as MIME bodies are, with CRLF after each line including
// a shorter last one. The 64 KiB attachment gives 87,384 characters, so 1,150 lines and 89,684
// bytes in all. Empty input gives an empty string without a line break.
std::string b64_lines(std::string_view bytes) {
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string s(enc);
    g_free(enc);
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\r\n";
    return out;
}

const std::string kPlain = repeat("The quarterly report is attached; please review it before Friday.\r\n", 60);
const std::string kHtml = "<html><body>" + repeat("<p>Hello <b>there</b>, see <a href=\"https://example.com\">this</a>.</p>\r\n", 80) +
                          "</body></html>";
const std::string kJapanese = repeat("お世話になっております。来週の会議資料を送付いたします。①から③までご確認ください。\r\n", 40);
// Parentheses are needed here: with braces the two values would be taken as a list of two
// characters.
const std::string kAttachment(64 * 1024, '\x5a');

// The same index in raw and gmail holds the same kind of mail. The byte totals cover one pass over
// each list and are measured differently, raw text against Base64url data plus headers, so the two
// throughputs do not share a base.
struct Corpus {
    std::vector<std::string> raw;
    std::vector<Message> gmail;
    std::size_t raw_bytes = 0;
    std::size_t gmail_bytes = 0;
};

// Builds a part without children. The body's size is that of the decoded bytes, while its data is
// the longer Base64url text. An empty filename leaves the field unset rather than set to an empty
// string.
Part leaf(const std::string& type, const std::string& bytes, std::vector<Header> headers = {},
          std::string filename = {}) {
    Part p;
    p.mime_type = type;
    p.headers = std::move(headers);
    if (!filename.empty()) p.filename = filename;
    p.body = Body{std::nullopt, bytes.size(), b64url(bytes)};
    return p;
}

// The top part of a record carries the message headers too, so they are put in front of any
// headers the part already has.
Message gmail_message(Part payload, std::vector<Header> headers) {
    payload.headers.insert(payload.headers.begin(), headers.begin(), headers.end());
    Message m;
    m.id = "m";
    m.payload = std::move(payload);
    return m;
}

// Adds up encoded data and header text through the whole tree; types, ids and filenames are left
// out. The plain body of 4,020 bytes, for example, counts as 5,360 characters. Parts without data,
// such as multipart containers, add only their headers and children.
std::size_t data_size(const Part& p) {
    std::size_t n = p.body && p.body->data ? p.body->data->size() : 0;
    for (const auto& h : p.headers) n += h.name.size() + h.value.size();
    for (const auto& c : p.parts) n += data_size(c);
    return n;
}

// Adds to both lists in step, one raw mail and one record for each kind. A record's body is always
// the content bytes in Base64url, whatever transfer encoding its raw twin uses.
Corpus make_corpus() {
    Corpus c;
    std::vector<Header> hs = {{"From", "\"Sato, Hanako\" <hanako@example.jp>"},
                              {"To", "a@example.com, \"B\" <b@example.com>"},
                              {"Subject", "Quarterly report"}};
    // Ends after a complete header line, so each mail can go on with its own Content-Type and must
    // supply the blank line before the body.
    std::string common = "From: \"Sato, Hanako\" <hanako@example.jp>\r\nTo: a@example.com, \"B\" <b@example.com>\r\n"
                         "Subject: =?UTF-8?B?5Zub5Y2K5pyf?= =?UTF-8?B?44Gu5aCx5ZGK?=\r\nMIME-Version: 1.0\r\n";

    // Plain
    c.raw.push_back(common + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + kPlain);
    c.gmail.push_back(gmail_message(leaf("text/plain; charset=utf-8", kPlain), hs));
    // HTML, quoted-printable free, base64 body
    c.raw.push_back(common + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    b64_lines(kHtml));
    c.gmail.push_back(gmail_message(leaf("text/html; charset=utf-8", kHtml), hs));
    // Multipart: alternative plus two attachments
    c.raw.push_back(common + "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                    "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" + kPlain + "\r\n--a\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + kHtml + "\r\n--a--\r\n--m\r\n"
                    "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''%E5%A0%B1.pdf\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines(kAttachment) + "--m\r\n"
                    "Content-Type: image/png\r\nContent-ID: <img@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    b64_lines(kAttachment) + "--m--\r\n");
    {
        // The nesting of parts takes the place of boundaries here, so the containers need only a
        // type and no Content-Type header.
        Part alt;
        alt.mime_type = "multipart/alternative";
        alt.parts = {leaf("text/plain", kPlain), leaf("text/html", kHtml)};
        Part mixed;
        mixed.mime_type = "multipart/mixed";
        // The two attachments differ on purpose in how they are marked: one has a disposition and
        // a filename, the other only a Content-ID.
        mixed.parts = {alt, leaf("application/pdf", kAttachment, {{"Content-Disposition", "attachment"}}, "r.pdf"),
                       leaf("image/png", kAttachment, {{"Content-ID", "<img@x>"}})};
        c.gmail.push_back(gmail_message(mixed, hs));
    }
    // Japanese: ISO-2022-JP and Shift_JIS bodies
    std::string jis = to_charset(kJapanese, "ISO-2022-JP");
    // CP932 stands behind the Shift_JIS label because the text holds circled digits such as ①,
    // which CP932 has and strict Shift_JIS lacks.
    std::string sjis = to_charset(kJapanese, "CP932");
    c.raw.push_back(common + "Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\n" + jis);
    c.raw.push_back(common + "Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                    b64_lines(sjis));
    c.gmail.push_back(gmail_message(leaf("text/plain; charset=ISO-2022-JP", jis), hs));
    c.gmail.push_back(gmail_message(leaf("text/plain; charset=Shift_JIS", sjis), hs));

    for (const auto& r : c.raw) c.raw_bytes += r.size();
    for (const auto& m : c.gmail) c.gmail_bytes += data_size(*m.payload);
    return c;
}

const Corpus& corpus() {
    // Built on first use and then shared. The benchmarks fetch it before their loops, so the
    // building is never timed.
    static const Corpus c = make_corpus();
    return c;
}

void BM_ParseGmailPayload(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state)
        for (const auto& m : c.gmail) benchmark::DoNotOptimize(core::mime::parse::parse_gmail_message(m));
    // One iteration parses the whole list, hence the total of all its mails per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.gmail_bytes));
}
BENCHMARK(BM_ParseGmailPayload);

void BM_ParseRawRfc822(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state)
        for (const auto& r : c.raw) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822(r));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.raw_bytes));
}
BENCHMARK(BM_ParseRawRfc822);

void BM_ParseRawSubjectOnly(benchmark::State& state) {
    const std::string subject = "Re: =?UTF-8?B?5Zub5Y2K5pyf?= =?UTF-8?B?44Gu5aCx5ZGK?= =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=";
    // The message is put together inside the loop, so a small string concatenation is part of the
    // measured time.
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822("Subject: " + subject + "\r\n\r\n"));
    // The 13 are the 9 characters of "Subject: " and the two CRLF pairs that end the header.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (subject.size() + 13)));
}
BENCHMARK(BM_ParseRawSubjectOnly);

// ---- One large body ----

// A 25 MiB message: a short text and one attachment of 18.4 MB, whose
// Base64 text is 24.5 million characters.
constexpr std::size_t kLargeAttachment = 18'375'000;

// Gives the same pseudo-random bytes in every run and keeps them until the program ends. Its
// length divides by 3, so the 18,375,000 bytes encode to exactly 24,500,000 characters with no
// padding needed.
const std::string& large_attachment() {
    static const std::string bytes = [] {
        std::string b(kLargeAttachment, '\0');
        // The xorshift state must not start at 0, since shifts and XORs would keep it at 0 and
        // every byte would be the same.
        std::uint32_t x = 2463534242u;
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return b;
    }();
    return bytes;
}

// With reference set it runs the decoder from the test helper, otherwise the one in
// core::mime::parse, both on the same text and with the same limit.
void BM_DecodeBase64url(benchmark::State& state, bool reference) {
    const std::string text = b64url(large_attachment());
    long long high = 0;
    for (auto _ : state) {
        // Measured anew in each iteration: the previous result is already freed, so the base holds
        // the input text but no output. The decoded bytes alone take about 17.5 MiB, which any
        // result held on the heap must add to it.
        const long long base = heap::start();
        auto r = reference ? test::base64_reference::decode_gmail_data_limited(text, core::mime::parse::kAttachmentLimit)
                           : core::mime::parse::decode_gmail_data_limited(text, core::mime::parse::kAttachmentLimit);
        if (!r || r->size() != kLargeAttachment) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
        high = std::max(high, heap::peak.load() - base);
    }
    state.counters["peak_call_MiB"] = static_cast<double>(high) / 1048576.0;
    // Counts decoded bytes and not characters, as the GLib benchmark does, so that their
    // throughputs can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeAttachment));
    state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_DecodeBase64url, table_driven, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBase64url, reference_before, true)->Unit(benchmark::kMillisecond);

// The peer: GLib's decoder over the same body in the standard alphabet.
void BM_DecodeBase64Glib(benchmark::State& state) {
    std::string text = b64url(large_attachment(), true);
    // g_base64_decode knows only the standard alphabet and skips other characters. Left as they
    // are, '-' and '_' would be dropped and the output would come out too short. The mapping is
    // done once, outside the timed loop.
    for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    for (auto _ : state) {
        gsize n = 0;
        guchar* out = g_base64_decode(text.c_str(), &n);
        if (n != kLargeAttachment) state.SkipWithError("decode failed");
        g_free(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeAttachment));
}
BENCHMARK(BM_DecodeBase64Glib)->Unit(benchmark::kMillisecond);

// The same 25 MiB message as a Gmail "full" record and as raw RFC 822 with
// its attachment in 76-character lines.
struct LargeMessage {
    // Only the form asked for is filled and the other stays empty, so the heap meter never counts
    // both as input.
    Message gmail;
    std::string rfc822;
};

LargeMessage large_message(bool raw) {
    const std::string& bytes = large_attachment();
    const std::string text = "Please find the scans attached.\r\n";
    LargeMessage m;
    if (raw) {
        // The CRLF in front of "--b" belongs to the boundary, not to the text. The attachment
        // needs none added, because b64_lines already ends with one.
        m.rfc822 = "From: Scanner <scan@example.jp>\r\nTo: a@example.com\r\nSubject: Scans\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--b\r\n"
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"scans.pdf\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines(bytes) + "--b--\r\n";
        // Appending may leave spare capacity, which the meter would count as part of the message.
        m.rfc822.shrink_to_fit();
    } else {
        Part mixed;
        mixed.mime_type = "multipart/mixed";
        mixed.parts = {leaf("text/plain; charset=utf-8", text),
                       leaf("application/pdf", bytes, {{"Content-Disposition", "attachment; filename=\"scans.pdf\""}},
                            "scans.pdf")};
        m.gmail = gmail_message(mixed, {{"From", "Scanner <scan@example.jp>"}, {"To", "a@example.com"},
                                        {"Subject", "Scans"}, {"MIME-Version", "1.0"}});
        // Same reason as for the raw text: spare room in the Base64 strings would inflate the
        // input figure.
        for (auto& p : m.gmail.payload->parts) p.body->data->shrink_to_fit();
    }
    return m;
}

// One parse; false when it did not give what the message holds.
bool parse_large(const LargeMessage& m, bool raw) {
    // The two branches check different things: the raw result must have a text body, the Gmail
    // result exactly one attachment with data. The result is freed on return, so it shows in the
    // peak but not in what stays live.
    if (raw) {
        auto r = core::mime::parse::parse_raw_rfc822(m.rfc822);
        return r && r->text;
    }
    auto r = core::mime::parse::parse_gmail_message(m.gmail);
    return r.attachments.size() == 1 && r.attachments[0].data;
}

struct Peak {
    double input_mib;
    double call_mib;  // beyond what was live before the call
};

// Expects large_attachment() to exist already, as it does once the caller has built a message;
// otherwise its 17.5 MiB would be counted as input. Memory the caller holds is in both baselines
// and cancels out.
Peak measure_peak(bool raw) {
    const long long before = heap::start();
    const LargeMessage m = large_message(raw);
    // The second start also drops the peak reached while building the message, with its temporary
    // copies, so what follows belongs to the parse alone.
    const long long held = heap::start();
    // There is no benchmark state to report to here, and figures from a failed parse would be
    // meaningless.
    if (!parse_large(m, raw)) std::abort();
    return {static_cast<double>(held - before) / 1048576.0, static_cast<double>(heap::peak.load() - held) / 1048576.0};
}

void BM_Parse25MiBMessage(benchmark::State& state, bool raw) {
    const LargeMessage m = large_message(raw);
    for (auto _ : state)
        if (!parse_large(m, raw)) state.SkipWithError("parse gave no body or attachment");
    // Peak heap of one parse, beside the raw parser's on the same message;
    // "with input" counts the message held in memory as well.
    const Peak self = measure_peak(raw);
    const Peak other = measure_peak(!raw);
    // Sorts the two measurements by format, so the ratios below mean Gmail over raw in both
    // registrations, whichever side is being timed.
    const Peak& gmail = raw ? other : self;
    const Peak& rfc = raw ? self : other;
    state.counters["input_MiB"] = self.input_mib;
    state.counters["peak_call_MiB"] = self.call_mib;
    state.counters["peak_with_input_MiB"] = self.input_mib + self.call_mib;
    state.counters["gmail_to_raw_call"] = gmail.call_mib / rfc.call_mib;
    state.counters["gmail_to_raw_with_input"] = (gmail.input_mib + gmail.call_mib) / (rfc.input_mib + rfc.call_mib);
}
BENCHMARK_CAPTURE(BM_Parse25MiBMessage, gmail_full, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse25MiBMessage, raw_rfc822, true)->Unit(benchmark::kMillisecond);

// ---- hostile headers ----------------------------------------------------------

struct Hostile {
    // The header's value is unit repeated count times, then tail once.
    const char* header;
    std::string unit;
    std::size_t count;  // of units at full size
    std::string tail = {};
};

// 1 MB of "=?" that never close, a 10 MB address line, 500,000 nested groups;
// each also at a quarter of its size, to show the cost grows only linearly.
const std::vector<Hostile> kHostile = {
    {"Subject", "=?x?B?abc ", 100'000},
    {"To", "user@example.com, ", 580'000},
    {"To", "g:", 500'000, "a@example.com;"},
};

// The first argument picks the entry, the second divides its count; the tail is kept whole at
// either size. Entry 1 with divisor 4 gives 145,000 units of 18 characters, 2,610,000 in all.
std::string hostile_value(const benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    return repeat(h.unit, h.count / static_cast<std::size_t>(state.range(1))) + h.tail;
}

void hostile_args(benchmark::internal::Benchmark* b) {
    // The 3 is the number of entries in kHostile and has to follow it when an entry is added.
    for (int i = 0; i < 3; ++i)
        for (int divisor : {4, 1}) b->Args({i, divisor});
}

void BM_HostileGmail(benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    const std::string value = hostile_value(state);
    Message m = gmail_message(leaf("text/plain", "body"), {{h.header, value}});
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_gmail_message(m));
    // Counts the hostile value only; the tiny body and the other fields are negligible beside it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
    state.SetLabel(std::string(h.header) + " " + std::to_string(value.size() / 1000) + " kB");
}
BENCHMARK(BM_HostileGmail)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

void BM_HostileRaw(benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    // The value goes in as one unfolded header line, so its full length reaches the parser as a
    // single field.
    std::string raw = std::string("From: a@example.com\r\n") + h.header + ": " + hostile_value(state) + "\r\n\r\nbody\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822(raw));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
    state.SetLabel(std::string(h.header) + " " + std::to_string(raw.size() / 1000) + " kB");
}
BENCHMARK(BM_HostileRaw)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

// ---- raw mail of 25 MiB that costs memory by its structure ------------------

// 25 MiB of mail whose cost lies in its structure: empty MIME parts after a
// text part, a Subject of encoded-word openings that never close, header
// fields, Content-Type parameters, recipients, and one quoted-printable text
// body (over the body limit): time and peak heap of one parse beyond the
// input held, and that peak over the input.
constexpr std::size_t kStructureBytes = 25u * 1024 * 1024;

// Indexed by the same number as the cases in structure_mail, so the order of both must match.
const char* const kStructureNames[] = {"empty parts",        "Subject of unclosed words", "header fields",
                                       "Content-Type parameters", "recipients",           "quoted-printable body"};

// Shared by the raw mail and by the count below, which the Gmail record uses too, so both forms
// get the same number of parts. It ends with CRLF so that the next boundary starts a line.
std::string many_parts_head() {
    return "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nfirst\r\n";
}

// The 7 is the length of "--b\r\n\r\n", one empty part. With a head of 106 bytes this comes to
// 3,744,899 parts.
std::size_t many_parts_count() { return (kStructureBytes - many_parts_head().size()) / 7; }

std::string structure_mail(std::int64_t kind) {
    const std::string from = "From: a@example.com\r\n";
    // Repeats unit between head and tail for as long as the whole stays within kStructureBytes, so
    // the result is less than one unit short of it. Reserving first saves the loop from regrowing
    // a string of many megabytes.
    auto filled = [&](std::string head, std::string_view unit, std::string tail) {
        head.reserve(kStructureBytes + tail.size());
        while (head.size() + unit.size() + tail.size() <= kStructureBytes) head += unit;
        return head + tail;
    };
    switch (kind) {
        case 0: {
            std::string m = many_parts_head();
            // A boundary line followed directly by a blank line is a part with neither header
            // fields nor content.
            m += repeat("--b\r\n\r\n", many_parts_count());
            return m + "--b--\r\n";
        }
        case 1: return filled(from + "Subject: ", "=?x?B?abc ", "\r\n\r\nbody\r\n");
        // Each unit already ends its line, so the tail opens with a single CRLF for the blank
        // line; the other header cases need two, the first to end the long field.
        case 2: return filled(from, "X-A: 1\r\n", "\r\nbody\r\n");
        case 3: return filled(from + "Content-Type: text/plain; charset=utf-8", "; x=y", "\r\n\r\nbody\r\n");
        // The list starts with a complete address so that every unit can begin with its comma and
        // none is left dangling at the end.
        case 4: return filled(from + "To: a@example.com", ", b@example.com", "\r\n\r\nbody\r\n");
        default:
            // The "=" at each line end is a soft break, which decoding removes together with the
            // CRLF, so the whole body becomes one very long line.
            return filled(from + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                                 "quoted-printable\r\n\r\n",
                          "Caf=C3=A9 au lait, s'il vous pla=C3=AEt. =E2=98=95 Merci beaucoup.=\r\n", "\r\n");
    }
}

void BM_ParseRaw25MiBStructure(benchmark::State& state) {
    const std::string raw = structure_mail(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822(raw));
    // The heap is measured on an extra parse after the timed loop, when the loop's results are
    // freed and only the input is held.
    const long long held = heap::start();
    // The result is gone at the end of this condition, but the peak it reached stays recorded
    // until the next start().
    if (!core::mime::parse::parse_raw_rfc822(raw)) std::abort();
    const double input = static_cast<double>(raw.size()) / 1048576.0;
    const double peak = static_cast<double>(heap::peak.load() - held) / 1048576.0;
    state.counters["input_MiB"] = input;
    state.counters["peak_call_MiB"] = peak;
    state.counters["peak_to_input"] = peak / input;
    state.SetLabel(kStructureNames[state.range(0)]);
}
// The range covers the six kinds, 0 to 5, and has to grow together with kStructureNames.
BENCHMARK(BM_ParseRaw25MiBStructure)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same many-parts mail as Gmail's record of it: a text part and the
// same number of empty parts. The record held is counted apart.
void BM_ParseGmail25MiBParts(benchmark::State& state) {
    const long long before = heap::start();
    Message m;
    {
        Part mixed;
        mixed.mime_type = "multipart/mixed";
        mixed.headers = {{"Content-Type", "multipart/mixed; boundary=b"}};
        // Room for the text part and all empty ones at once: growing would leave spare capacity in
        // the vector, which would then count towards the record's size.
        mixed.parts.reserve(many_parts_count() + 1);
        mixed.parts.push_back(leaf("text/plain", "first\r\n"));
        mixed.parts.back().part_id = "0";
        for (std::size_t i = 0; i < many_parts_count(); ++i) {
            Part empty;
            // Ids go on from 1, as the text part has taken "0".
            empty.part_id = std::to_string(i + 1);
            empty.mime_type = "text/plain";
            // Sets the filename to an empty string, unlike leaf(), which leaves it unset.
            empty.filename = "";
            empty.body = Body{std::nullopt, 0, std::nullopt};
            mixed.parts.push_back(std::move(empty));
        }
        // Moved, not copied: a copy would duplicate millions of parts while the original is still
        // alive.
        m = gmail_message(std::move(mixed), {{"From", "a@example.com"}});
    }
    const long long held = heap::start();
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_gmail_message(m));
    // Called only to reset the peak after the timed parse; held remains the base for the figure
    // below.
    heap::start();
    // The text must come from the first part, since the empty parts carry no data.
    if (!core::mime::parse::parse_gmail_message(m).text) std::abort();
    state.counters["parts"] = static_cast<double>(m.payload->parts.size());
    state.counters["record_MiB"] = static_cast<double>(held - before) / 1048576.0;
    state.counters["peak_call_MiB"] = static_cast<double>(heap::peak.load() - held) / 1048576.0;
}
BENCHMARK(BM_ParseGmail25MiBParts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
