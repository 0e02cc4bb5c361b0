// Decoding speed of Gmail replies: a full-format thread, a large raw message,
// and a reply dominated by members that are skipped.
#include <benchmark/benchmark.h>

#include <string>

#include "core/records/types.h"

namespace {

using core::records::types::Message;
using core::records::types::Thread;

std::string full_thread(int messages) {
    std::string s = R"({"id":"18c2f0a1b2c3d4e5","historyId":"9876543","messages":[)";
    for (int i = 0; i < messages; ++i) {
        // A comma goes before each message but the first, which keeps the array valid JSON for any
        // count.
        if (i) s += ',';
        s += R"({"id":"m)" + std::to_string(i) + R"(","threadId":"18c2f0a1b2c3d4e5","labelIds":["INBOX","UNREAD"],)"
             R"("snippet":"来週の打ち合わせについてご連絡します。","internalDate":"1701648900000","sizeEstimate":65536,)"
             R"("payload":{"partId":"","mimeType":"multipart/alternative","filename":"","headers":[)"
             R"({"name":"From","value":"山田 太郎 <taro@example.jp>"},{"name":"Subject","value":"\u6253\u3061\u5408\u308f\u305b"},)"
             R"({"name":"Date","value":"Mon, 4 Dec 2023 09:15:00 +0900"}],"body":{"size":0},"parts":[)"
             R"({"partId":"0","mimeType":"text/plain","filename":"","headers":[],"body":{"size":4000,"data":")" +
             std::string(5400, 'A') + R"("}}]}})";
    }
    return s + "]}";
}

void BM_DecodeFullThread(benchmark::State& state) {
    const std::string body = full_thread(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto t = Thread::from_json(body);
        benchmark::DoNotOptimize(t);
    }
    // The rate is over the whole JSON text, so the runs with 1 and 50 messages can be compared per
    // byte although their sizes differ widely.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeFullThread)->Arg(1)->Arg(50);

void BM_DecodeRawMessage(benchmark::State& state) {
    // The raw member holds 33 MiB of a valid base64 letter. The length is a multiple of four, so
    // it needs no padding and stands for 24.75 MiB of message.
    const std::string body = R"({"id":"m","threadId":"t","raw":")" + std::string(33 * 1024 * 1024, 'Q') + R"("})";
    for (auto _ : state) {
        auto m = Message::from_json(body);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRawMessage)->Unit(benchmark::kMillisecond);

// Puts 20,000 nested objects of 68 bytes, about 1.36 MB, beside a single short id, so nearly all
// the time goes into passing over the array.
void BM_SkipUnknownMembers(benchmark::State& state) {
    std::string extra = "[";
    for (int i = 0; i < 20000; ++i) extra += R"({"labelId":"x","fieldValues":[{"fieldId":"f","n":12345,"ok":true}]},)";
    // Each object above ends in a comma; the closing null takes the place after the last one,
    // since JSON allows no trailing comma.
    extra += "null]";
    const std::string body = R"({"id":"m","classificationLabelValues":)" + extra + "}";
    for (auto _ : state) {
        auto m = Message::from_json(body);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SkipUnknownMembers);

}  // namespace
