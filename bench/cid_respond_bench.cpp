// Answering one "mail-cid" GET (on the GTK thread, where it holds up the
// window) for a 100 KB and an 8 MiB cached image while the registry holds
// its full 2048 entries: look-up with pruning, the safe open, the size
// check and the bounded read. Target: 8 MiB under 20 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cid_protocol/cid_protocol.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void BM_RespondGet(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "cache";
    const fs::path file = root / "attachments/acct/m1/image.png";
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    test::write_file(file, bytes);

    cid_protocol::CidResourceRegistry registry;
    for (std::size_t i = 0; i + 1 < cid_protocol::kMaxEntries; ++i)
        if (!registry.register_image(root, file, "image/png")) state.SkipWithError("registration refused");
    const auto url = registry.register_image(root, file, "image/png");
    if (!url || registry.size() != cid_protocol::kMaxEntries) state.SkipWithError("registry not full");
    const cid_protocol::Request request{"GET", url.value_or(""), {}, {}};

    for (auto _ : state) {
        auto response = cid_protocol::respond(registry, request);
        if (response.status != 200 || response.body.size() != size) state.SkipWithError("not served");
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RespondGet)->Arg(100'000)->Arg(8'388'608)->Unit(benchmark::kMillisecond);

}  // namespace
