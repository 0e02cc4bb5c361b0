// Parse throughput of received messages, Gmail payload records and raw RFC 822,
// over a generated mix of plain, HTML, multipart-with-attachments and Japanese
// mail, and over hostile headers that must cost no more than their length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <glib.h>

#include "core/gmail/types.h"
#include "core/mime/gmail_json.h"  // tests/ helper: Base64url encoding
#include "core/mime/parse.h"

namespace {

using core::gmail::types::Body;
using core::gmail::types::Header;
using core::gmail::types::Message;
using core::gmail::types::Part;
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
const std::string kAttachment(64 * 1024, '\x5a');

struct Corpus {
    std::vector<std::string> raw;
    std::vector<Message> gmail;
    std::size_t raw_bytes = 0;
    std::size_t gmail_bytes = 0;
};

Part leaf(const std::string& type, const std::string& bytes, std::vector<Header> headers = {},
          std::string filename = {}) {
    Part p;
    p.mime_type = type;
    p.headers = std::move(headers);
    if (!filename.empty()) p.filename = filename;
    p.body = Body{std::nullopt, bytes.size(), b64url(bytes)};
    return p;
}

Message gmail_message(Part payload, std::vector<Header> headers) {
    payload.headers.insert(payload.headers.begin(), headers.begin(), headers.end());
    Message m;
    m.id = "m";
    m.payload = std::move(payload);
    return m;
}

std::size_t data_size(const Part& p) {
    std::size_t n = p.body && p.body->data ? p.body->data->size() : 0;
    for (const auto& h : p.headers) n += h.name.size() + h.value.size();
    for (const auto& c : p.parts) n += data_size(c);
    return n;
}

Corpus make_corpus() {
    Corpus c;
    std::vector<Header> hs = {{"From", "\"Sato, Hanako\" <hanako@example.jp>"},
                              {"To", "a@example.com, \"B\" <b@example.com>"},
                              {"Subject", "Quarterly report"}};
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
        Part alt;
        alt.mime_type = "multipart/alternative";
        alt.parts = {leaf("text/plain", kPlain), leaf("text/html", kHtml)};
        Part mixed;
        mixed.mime_type = "multipart/mixed";
        mixed.parts = {alt, leaf("application/pdf", kAttachment, {{"Content-Disposition", "attachment"}}, "r.pdf"),
                       leaf("image/png", kAttachment, {{"Content-ID", "<img@x>"}})};
        c.gmail.push_back(gmail_message(mixed, hs));
    }
    // Japanese: ISO-2022-JP and Shift_JIS bodies
    std::string jis = to_charset(kJapanese, "ISO-2022-JP");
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
    static const Corpus c = make_corpus();
    return c;
}

void BM_ParseGmailPayload(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state)
        for (const auto& m : c.gmail) benchmark::DoNotOptimize(core::mime::parse::parse_gmail_message(m));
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
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822("Subject: " + subject + "\r\n\r\n"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (subject.size() + 13)));
}
BENCHMARK(BM_ParseRawSubjectOnly);

// ---- hostile headers ----------------------------------------------------------

struct Hostile {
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

std::string hostile_value(const benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    return repeat(h.unit, h.count / static_cast<std::size_t>(state.range(1))) + h.tail;
}

void hostile_args(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < 3; ++i)
        for (int divisor : {4, 1}) b->Args({i, divisor});
}

void BM_HostileGmail(benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    const std::string value = hostile_value(state);
    Message m = gmail_message(leaf("text/plain", "body"), {{h.header, value}});
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_gmail_message(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
    state.SetLabel(std::string(h.header) + " " + std::to_string(value.size() / 1000) + " kB");
}
BENCHMARK(BM_HostileGmail)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

void BM_HostileRaw(benchmark::State& state) {
    const Hostile& h = kHostile[static_cast<std::size_t>(state.range(0))];
    std::string raw = std::string("From: a@example.com\r\n") + h.header + ": " + hostile_value(state) + "\r\n\r\nbody\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(core::mime::parse::parse_raw_rfc822(raw));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
    state.SetLabel(std::string(h.header) + " " + std::to_string(raw.size() / 1000) + " kB");
}
BENCHMARK(BM_HostileRaw)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

}  // namespace
