// Decoding throughput of the legacy East Asian decoders over 256 KiB of text
// each, beside iconv reading the same Shift_JIS bytes.
#include <benchmark/benchmark.h>

#include <string>

#include <glib.h>

#include "core/mime/charset.h"

namespace {

namespace cs = core::mime::charset;

// Repeats the whole UTF-8 sample until it holds at least 256 KiB, then converts it in one go. The
// sample is never cut, so no character is split at the end, and the text overshoots the mark by
// less than one sample.
std::string encoded(const char* utf8, const char* charset) {
    std::string text;
    while (text.size() < 256 * 1024) text += utf8;
    gsize written = 0;
    // g_convert has no fallback: one character the target charset lacks fails the whole conversion
    // and returns null.
    gchar* out = g_convert(text.data(), static_cast<gssize>(text.size()), charset, "UTF-8", nullptr, &written, nullptr);
    // The length comes from the byte count that g_convert reports, not from a terminator. g_free
    // accepts the null of a failed conversion.
    std::string s(out ? out : "", written);
    g_free(out);
    return s;
}

// The circled ① is not in JIS X 0208, so the target charset must carry extensions beyond that set
// for this sample to convert.
const char kJapanese[] = "お世話になっております。来週の会議は第２会議室です。① 議題～\r\n";
const char kKorean[] = "안녕하세요. 다음 주 회의는 제2회의실에서 열립니다.\r\n";
const char kChinese[] = "您好，下周的会议在第二会议室举行。谢谢。\r\n";
const char kTraditional[] = "您好，下週的會議在第二會議室舉行。謝謝。\r\n";

// The caller converts the text before this is entered, so only decoding is timed.
void run(benchmark::State& state, const std::string& bytes, cs::Encoding encoding) {
    for (auto _ : state) benchmark::DoNotOptimize(cs::decode(bytes, encoding, cs::Errors::Replace));
    // Counts legacy bytes, not the longer UTF-8 the sample came from.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ShiftJis(benchmark::State& state) { run(state, encoded(kJapanese, "CP932"), cs::Encoding::ShiftJis); }
BENCHMARK(BM_ShiftJis);

void BM_EucJp(benchmark::State& state) { run(state, encoded(kJapanese, "EUC-JP-MS"), cs::Encoding::EucJp); }
BENCHMARK(BM_EucJp);

void BM_Iso2022Jp(benchmark::State& state) { run(state, encoded(kJapanese, "ISO-2022-JP-2"), cs::Encoding::Iso2022Jp); }
BENCHMARK(BM_Iso2022Jp);

void BM_EucKr(benchmark::State& state) { run(state, encoded(kKorean, "CP949"), cs::Encoding::EucKr); }
BENCHMARK(BM_EucKr);

void BM_Gbk(benchmark::State& state) { run(state, encoded(kChinese, "GBK"), cs::Encoding::Gbk); }
BENCHMARK(BM_Gbk);

void BM_Big5(benchmark::State& state) { run(state, encoded(kTraditional, "BIG5-HKSCS"), cs::Encoding::Big5); }
BENCHMARK(BM_Big5);

// Builds the same input as BM_ShiftJis, so the two throughputs compare directly.
void BM_IconvCp932(benchmark::State& state) {
    std::string bytes = encoded(kJapanese, "CP932");
    for (auto _ : state) benchmark::DoNotOptimize(cs::decode_with_iconv(bytes, "CP932", cs::Errors::Replace));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IconvCp932);

}  // namespace
