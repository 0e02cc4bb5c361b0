// Cost of the command layer around a command: reading the page's JSON text,
// the permission check and dispatch with argument reading, and writing the
// answer envelope; for `ping` (a whole round trip through a real store) and
// for a thread-list answer of 50 rows. Target: under 1 ms for 50 rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "command_world.h"
#include "commands/invoke.h"
#include "commands/threads.h"

namespace {

using commands::Reply;

bench::CommandWorld& world() {
    static bench::CommandWorld w;
    return w;
}

std::string round_trip(std::string_view name, std::string_view args_text) {
    return world().round_trip(name, args_text);
}

commands::threads::ThreadListResult fifty_rows() {
    commands::threads::ThreadListResult r;
    for (int i = 0; i < 50; ++i) {
        core::store::threads::ThreadSummary s;
        s.id = "18c" + std::to_string(1000000 + i) + "ab34ef";
        s.snippet = "来週の打ち合わせについて、資料を添付しますのでご確認ください。 Please review the attached agenda before Monday.";
        s.subject = "Re: 【重要】第" + std::to_string(i) + "回 定例会議の議事録と次回の予定について";
        s.last_message_at = 1'700'000'000'000 - i * 60'000;
        s.message_count = 1 + i % 7;
        s.is_unread = i % 3 == 0;
        s.is_starred = i % 11 == 0;
        s.has_attachment = i % 4 == 0;
        s.participants = {{"山田 太郎", "taro.yamada@example.co.jp"}, {"Alice Example", "alice@example.com"}};
        s.labels = {"INBOX", "UNREAD", "Label_12", "CATEGORY_UPDATES"};
        r.items.push_back(std::move(s));
    }
    r.next_cursor = core::store::threads::ThreadCursor{r.items.back().last_message_at, r.items.back().id};
    return r;
}

void BM_PingRoundTrip(benchmark::State& st) {
    world();
    for (auto _ : st) {
        auto e = round_trip("ping", "{}");
        if (e != R"({"ok":true,"value":"pong"})") std::abort();
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_PingRoundTrip);

// Text to arguments to the command (its reading of account, label, cursor
// and limit), on an empty store: the query finds nothing. The command on a
// full store is measured by threads_command_bench.
void BM_ThreadsListDecodeAndDispatch(benchmark::State& st) {
    world();
    const std::string args =
        R"({"account":"acct0@example.com","labelId":"INBOX","cursor":{"lastMessageAt":1699999999999,"threadId":"18c1000049ab34ef"},"limit":50})";
    for (auto _ : st) benchmark::DoNotOptimize(round_trip("threads_list", args));
}
BENCHMARK(BM_ThreadsListDecodeAndDispatch);

void BM_ThreadListResultEncode50(benchmark::State& st) {
    const auto result = fifty_rows();
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto e = Reply::success(commands::detail::encode(result)).envelope();
        bytes = e.size();
        benchmark::DoNotOptimize(e);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadListResultEncode50);

// The whole layer for a 50-row page: decode, dispatch and argument reading,
// then the result written as the envelope.
void BM_ThreadListRoundTrip50(benchmark::State& st) {
    world();
    const auto result = fifty_rows();
    const std::string args =
        R"({"account":"acct0@example.com","labelId":"INBOX","cursor":1699999999999,"limit":50})";
    for (auto _ : st) {
        benchmark::DoNotOptimize(round_trip("threads_list", args));
        auto e = Reply::success(commands::detail::encode(result)).envelope();
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_ThreadListRoundTrip50);

}  // namespace
