// Cost of composing an outgoing message: a Japanese reply without
// attachments, and one carrying attachments of the given total size.
#include <benchmark/benchmark.h>

#include <string>

#include "core/mime/build.h"

namespace {

using core::mime::build::OutgoingMail;

// Fills the same mail on each call, for both benchmarks. One recipient has a Japanese display
// name, which a header cannot carry as plain ASCII, and the other has none, so both address forms
// are built.
OutgoingMail reply() {
    OutgoingMail m;
    m.from = {"me@example.com", "me@example.com"};
    m.to = {{"山田 太郎", "taro@example.jp"}, {"", "hanako@example.jp"}};
    m.subject = "Re: 来週の打ち合わせについて";
    // Forty equal paragraphs make the body mostly multi-byte text.
    for (int i = 0; i < 40; ++i) m.html += "<p>来週の打ち合わせは第２会議室で行います。資料をご確認ください。</p>";
    m.message_id = core::mime::build::message_id_for("1f0c6a52-8d5e-4d0b-9a51-0c2b7f1e9d10");
    m.in_reply_to = "<orig@mail.example.jp>";
    m.references = "<root@mail.example.jp> <orig@mail.example.jp>";
    return m;
}

// The mail is filled once outside the loop, so only build_draft_raw is timed.
void BM_BuildReply(benchmark::State& state) {
    const OutgoingMail m = reply();
    for (auto _ : state) {
        auto raw = core::mime::build::build_draft_raw(m);
        benchmark::DoNotOptimize(raw);
    }
}
BENCHMARK(BM_BuildReply);

void BM_BuildWithAttachments(benchmark::State& state) {
    OutgoingMail m = reply();
    const auto bytes = static_cast<std::size_t>(state.range(0));
    // The second size is the remainder, so the two always add up to the requested total, odd or
    // even: 26,214,400 bytes become 13,107,200 each.
    m.attachments = {{"見積書.pdf", "application/pdf", std::vector<std::uint8_t>(bytes / 2, 0x5a)},
                     {"資料.xlsx", "application/octet-stream", std::vector<std::uint8_t>(bytes - bytes / 2, 0xa5)}};
    for (auto _ : state) {
        auto raw = core::mime::build::build_draft_raw(m);
        benchmark::DoNotOptimize(raw);
    }
    // Counts attachment bytes before any encoding; the HTML body and headers are left out of the
    // rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildWithAttachments)->Arg(1 << 20)->Arg(25 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
