// compose_send as the page calls it, through dispatch on a real application
// state: the staged files checked and read, the message built and encoded,
// the send queued and the draft stored, all on the calling (main) thread.
// With 0, 1 and 25 MiB staged (25 MiB: the most a message may carry). The
// queue row is removed between iterations, untimed, so every call queues.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_world.h"
#include "core/json.h"
#include "core/store/staged_attachments.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kAccount = "bench@example.com";
constexpr const char* kLocal = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

bench::CommandWorld& world() {
    static bench::CommandWorld w;
    return w;
}

void exec(const std::string& sql) {
    auto conn = world().state->pool.get();
    if (!conn || !(*conn)->execute(sql)) std::abort();
}

// The payload text for a draft whose attachment list is `refs_json`.
std::string send_args(const std::string& refs_json) {
    return std::string(R"({"account":")") + kAccount + R"(","payload":{"localId":")" + kLocal +
           R"(","mode":"compose","to":[{"name":"田中 太郎","email":"tanaka@example.jp"}],"cc":[],"bcc":[],)"
           R"("subject":"見積のご確認","html":"<p>よろしくお願いします。</p>","attachments":)" +
           refs_json + "}}";
}

void BM_ComposeSend(benchmark::State& st) {
    const auto bytes = static_cast<std::size_t>(st.range(0));
    exec("DELETE FROM op_queue");
    exec("DELETE FROM drafts");
    exec("DELETE FROM staged_attachments");
    exec(std::string("INSERT OR IGNORE INTO accounts (id, is_active) VALUES ('") + kAccount + "', 1)");
    world().sign_in_offline(kAccount);
    std::string refs = "[]";
    if (bytes > 0) {
        const auto file = world().root / ("picked-" + std::to_string(bytes) + ".bin");
        test::write_file(file, std::string(bytes, 'q'));
        auto conn = world().state->pool.get();
        if (!conn) std::abort();
        auto staged = core::store::staged_attachments::stage_batch(**conn, kAccount, kLocal, {file});
        if (!staged) {
            std::fprintf(stderr, "staging: %s\n", staged.error().text().c_str());
            std::abort();
        }
        refs = core::json::dump(nlohmann::ordered_json(*staged));
    }
    const std::string args = send_args(refs);
    for (auto _ : st) {
        auto envelope = world().round_trip("compose_send", args);
        benchmark::DoNotOptimize(envelope);
        st.PauseTiming();
        if (envelope.find("\"ok\":true") == std::string::npos) {
            std::fprintf(stderr, "compose_send: %s\n", envelope.c_str());
            std::abort();
        }
        exec("DELETE FROM op_queue");
        st.ResumeTiming();
    }
    st.counters["staged_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComposeSend)
    ->ArgName("staged_bytes")
    ->Arg(0)
    ->Arg(1 << 20)
    ->Arg(26'214'400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
