// Building the thread view from the store: threads of 1, 10 and 50 messages,
// each with a 50 KB newsletter-style HTML body and five cached inline images
// (read in one snapshot, each image checked and registered, each body
// rendered). Target: 10 messages under 100 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "cid_protocol/cid_protocol.h"
#include "core/sync/thread_view.h"
#include "support/thread_store.h"

namespace {

constexpr int kImagesPerMessage = 5;

// About 50 KB of HTML: styled tables, Japanese and English text, links, the
// message's cid images and a few remote ones.
std::string body(int message) {
    std::string html =
        "<!doctype html><html><head><style>body{margin:0;background:#f4f4f4}.wrap{width:600px;margin:0 auto}"
        ".btn{display:inline-block;padding:10px 18px;background:#1967d2;color:#fff}</style></head><body>";
    for (int i = 0; html.size() < 50'000; ++i) {
        const std::string n = std::to_string(i);
        html += "<table class=\"wrap\" cellpadding=\"0\"><tr><td style=\"padding:16px;font-size:15px\">"
                "<h2>記事 " + n + ": 今週のお知らせ</h2>";
        if (i < kImagesPerMessage)
            html += "<img src=\"cid:img" + n + "-" + std::to_string(message) + "@news.example\" width=\"552\">";
        else
            html += "<img src=\"https://cdn.news.example/" + n + ".jpg\" width=\"552\">";
        html += "<p>いつもご利用いただきありがとうございます。Lorem ipsum dolor sit amet, consectetur adipiscing "
                "elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. 今月の新機能と、お得な"
                "キャンペーンのご案内です。Duis aute irure dolor in reprehenderit in voluptate velit esse.</p>"
                "<p><a class=\"btn\" href=\"https://news.example/a/" + n + "?utm_source=mail\">続きを読む</a></p>"
                "</td></tr></table>";
    }
    return html + "</body></html>";
}

void BM_LoadCachedThread(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    test::ThreadStore store;
    store.add_thread("t1", "今週のお知らせ", {"INBOX", "CATEGORY_UPDATES"});
    for (int m = 0; m < messages; ++m) {
        test::MessageRow row;
        row.id = "m" + std::to_string(m);
        row.internal_date = 1'700'000'000'000 + m;
        row.body_html = body(m);
        row.labels = {"INBOX"};
        store.add_message(row);
        for (int i = 0; i < kImagesPerMessage; ++i) {
            const std::string n = std::to_string(i);
            store.cached_inline(row.id, "img" + n, "img" + n + "-" + std::to_string(m) + "@news.example", 20'000);
        }
    }
    cid_protocol::CidResourceRegistry registry;
    for (auto _ : state) {
        auto view = core::sync::thread::load_cached_thread(store.pool(), test::kStoreAccount, "t1", store.cache_root(),
                                                           registry, std::nullopt);
        if (!view || static_cast<int>(view->messages.size()) != messages) {
            state.SkipWithError("view failed");
            break;
        }
        benchmark::DoNotOptimize(view->messages.back().html.data());
    }
    state.counters["messages"] = messages;
}
BENCHMARK(BM_LoadCachedThread)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
