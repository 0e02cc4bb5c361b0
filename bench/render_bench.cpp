// Render throughput of message HTML: the 200-page newsletter corpus
// (tests/support/newsletter_corpus), generated newsletter-style pages (head
// styles, nested layout tables, inline styles, links, cid and remote images,
// Japanese text) from 50 KB to 2 MB, the start-tag limit case (rejected by
// the scan before any parse), and the CSS filter alone.
#include <benchmark/benchmark.h>

#include <gumbo.h>

#include <sys/resource.h>

#include <chrono>

#include <string>
#include <vector>

#include "core/mime/css.h"
#include "core/mime/sanitize.h"
#include "support/newsletter_corpus.h"

namespace {

namespace s = core::mime::sanitize;

// Built on the first call and then shared by reference. The entries pair the content ids img0 to
// img19 with the local addresses numbered 10000000 to 10000019, so an article's cid image finds
// its entry by the same index.
const std::vector<s::InlineImage>& images() {
    static const std::vector<s::InlineImage> v = [] {
        std::vector<s::InlineImage> out;
        // This bound and the i < 20 test in article() go together: a cid image past the last entry
        // here would have nothing to resolve to.
        for (int i = 0; i < 20; ++i)
            out.emplace_back("img" + std::to_string(i) + "@news.example",
                             "mail-cid://localhost/" + std::to_string(10000000 + i));
        return out;
    }();
    return v;
}

// Leaves the body element open. newsletter() appends the articles after it and writes the closing
// tags itself.
const char* kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Weekly</title><style>"
    "body{margin:0;padding:0;background:#f4f4f4}table{border-collapse:collapse}"
    ".wrap{width:600px;margin:0 auto;background:#fff}.btn{display:inline-block;padding:10px 18px;"
    "background:#1967d2;color:#fff;border-radius:4px;text-decoration:none}"
    "h1,h2{font-family:'Hiragino Sans',Arial,sans-serif;color:#202124}"
    "@media only screen and (max-width:600px){.wrap{width:100%!important}.col{display:block!important}}"
    "</style></head><body style=\"margin:0;background-color:#f4f4f4\" class=\"nl\">";

// Articles 0 to 19 point their main image at an inline part and later ones at a remote jpg, so
// article 3 asks for img3 and article 25 for a remote 25.jpg. The parentheses around the choice
// are needed because + binds tighter than ?:. The onclick, the target and the 1x1 image give the
// sanitizer markup of the kind real mail carries.
std::string article(int i) {
    std::string n = std::to_string(i);
    return "<table class=\"wrap\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" align=\"center\">"
           "<tr><td class=\"col\" style=\"padding:16px 24px;font-size:15px;line-height:1.6;color:#3c4043\">"
           "<h2 style=\"margin:0 0 8px\">記事 " + n + ": 今週のお知らせ</h2>"
           "<img src=\"" + (i < 20 ? "cid:img" + n + "@news.example" : "https://cdn.news.example/" + n + ".jpg") +
           "\" width=\"552\" alt=\"\" style=\"display:block;border:0\">"
           "<p>いつもご利用いただきありがとうございます。Lorem ipsum dolor sit amet, consectetur "
           "adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. "
           "Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea "
           "commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum "
           "dolore eu fugiat nulla pariatur. 今月の新機能と、お得なキャンペーンのご案内です。"
           "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
           "anim id est laborum. 詳しくは下のボタンからご覧ください。 Sed ut perspiciatis unde omnis "
           "iste natus error sit voluptatem accusantium doloremque laudantium, totam rem aperiam, eaque "
           "ipsa quae ab illo inventore veritatis et quasi architecto beatae vitae dicta sunt explicabo. "
           "Nemo enim ipsam voluptatem quia voluptas sit aspernatur aut odit aut fugit.</p>"
           "<p><a class=\"btn\" href=\"https://news.example/a/" + n +
           "?utm_source=mail&amp;utm_medium=email\" target=\"_blank\" onclick=\"track()\">続きを読む</a></p>"
           "<img src=\"https://t.news.example/o.gif?i=" + n + "\" width=\"1\" height=\"1\">"
           "</td></tr></table>";
}

// The size is tested before each article, so the page passes the requested size by less than one
// article plus the closing tags. A size smaller than the head gives a page without articles.
std::string newsletter(std::size_t bytes) {
    std::string html = kHead;
    for (int i = 0; html.size() < bytes; ++i) html += article(i);
    html += "</body></html>";
    return html;
}

// Gumbo's own parse of a page into a tree, as the renderer asks for it (a
// fragment in a div), freed with gumbo's own allocator: what rendering
// cannot go below while it parses with gumbo.
std::size_t gumbo_parse_only(const std::string& html) {
    // A local copy of gumbo's defaults, so the changes below stay within this call.
    GumboOptions options = kGumboDefaultOptions;
    // Zero keeps gumbo from recording parse errors, so their storage does not count towards the
    // parse time.
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // The tree holds pointers into the text of html instead of copies of it, so html has to
    // outlive the output.
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    // Read before the tree is freed. The count is returned so that the caller has a result to
    // keep, which stops the parse from being dropped as unused work.
    const std::size_t children = out->root->v.element.children.length;
    // Takes the same options as the parse, because they carry the deallocator that matches the
    // allocator used for the tree.
    gumbo_destroy_output(&options, out);
    return children;
}

// Every page of the corpus once per iteration, remote images blocked, beside
// gumbo's parse alone of the same pages in the same loop.
void BM_RenderNewsletterCorpus(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& corpus = test::newsletter_corpus();
    std::size_t notice_pages = 0, out_bytes = 0;
    double render_s = 0, gumbo_s = 0;
    for (auto _ : state) {
        // Reset on each pass, so both counters describe one trip through the corpus. render_s and
        // gumbo_s are left to add up over all iterations.
        notice_pages = out_bytes = 0;
        auto t = Clock::now();
        for (const auto& page : corpus.documents) {
            auto r = s::render(page, corpus.inline_images, false);
            notice_pages += r.resource_limit_hit ? 1 : 0;
            out_bytes += r.html.size();
            benchmark::DoNotOptimize(r.html.data());
        }
        // Taken before gumbo's pass starts, so the time handed to the benchmark covers rendering
        // alone.
        const double one = std::chrono::duration<double>(Clock::now() - t).count();
        state.SetIterationTime(one);
        render_s += one;
        // The clock restarts here, which keeps the two measurements apart although they share an
        // iteration.
        t = Clock::now();
        std::size_t nodes = 0;
        for (const auto& page : corpus.documents) nodes += gumbo_parse_only(page);
        benchmark::DoNotOptimize(nodes);
        gumbo_s += std::chrono::duration<double>(Clock::now() - t).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(corpus.bytes));
    // Megabytes over all iterations, to match gumbo_s, which is also a total. With an 8 MB corpus
    // and 5 iterations, 40 MB is divided by the summed seconds.
    const double mb = static_cast<double>(corpus.bytes) / 1e6 * static_cast<double>(state.iterations());
    state.counters["pages"] = static_cast<double>(corpus.documents.size());
    state.counters["input_MB"] = static_cast<double>(corpus.bytes) / 1e6;
    state.counters["output_MB"] = static_cast<double>(out_bytes) / 1e6;
    state.counters["notice_pages"] = static_cast<double>(notice_pages);
    state.counters["gumbo_parse_MBps"] = mb / gumbo_s;
    // A ratio of two totals over the same pages: 3 means that rendering took three times as long
    // as gumbo's parse alone.
    state.counters["render_to_gumbo"] = render_s / gumbo_s;
}
// UseManualTime makes the benchmark use the value from SetIterationTime. Without it the reported
// time would include gumbo's pass as well.
BENCHMARK(BM_RenderNewsletterCorpus)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_RenderNewsletter(benchmark::State& state) {
    // Built before the loop, so generating the page is not timed.
    const std::string html = newsletter(static_cast<std::size_t>(state.range(0)));
    bool notice_page = false;
    for (auto _ : state) {
        auto r = s::render(html, images(), false);
        // Overwritten on each pass. The input does not change, so the last value stands for the
        // run.
        notice_page = r.resource_limit_hit;
        benchmark::DoNotOptimize(r.html.data());
    }
    state.counters["notice_page"] = notice_page ? 1 : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(html.size()));
    // The real size of the page, which lies slightly above the requested argument.
    state.counters["input_bytes"] = static_cast<double>(html.size());
}
// The largest argument leaves 7,152 bytes below 2 MiB (2,097,152), more than the one article and
// closing tags by which newsletter() can overshoot.
BENCHMARK(BM_RenderNewsletter)
    ->Arg(50 * 1000)
    ->Arg(200 * 1000)
    ->Arg(500 * 1000)
    ->Arg(1000 * 1000)
    ->Arg(2000 * 1000)
    ->Arg(2090 * 1000)
    ->Unit(benchmark::kMillisecond);

// Just under and just over the start-tag limit: the first is parsed, the
// second stops at the scan.
void BM_RenderStartTags(benchmark::State& state) {
    std::string html;
    // Each unit is 14 bytes and holds one start tag, so the argument is exactly the number of
    // start tags.
    for (std::int64_t i = 0; i < state.range(0); ++i) html += "<span>x</span>";
    for (auto _ : state) {
        auto r = s::render(html, {}, false);
        benchmark::DoNotOptimize(r.html.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(html.size()));
}
// The 140,000 case comes to 1,960,000 bytes, still below 2 MiB, so it exceeds the tag limit
// without exceeding the size limit.
BENCHMARK(BM_RenderStartTags)->Arg(10'000)->Arg(10'001)->Arg(140'000)->Unit(benchmark::kMicrosecond);

void BM_CssStylesheet(benchmark::State& state) {
    std::string css;
    // The two literals join into one, so each step appends a whole rule and a whole media block,
    // and the stylesheet never ends in the middle of a rule.
    while (css.size() < 100'000)
        css += ".c{color:#333;padding:4px 8px;background:url(cid:x) no-repeat;width:calc(100% - 2px)}"
               "@media (max-width:600px){.c{display:block!important}}";
    // Answers with the value it was given and never with nullopt, so the measurement contains no
    // real lookup of images.
    core::mime::css::Css::Resolver resolver = [](std::string_view v) -> std::optional<std::string> {
        return std::string(v);
    };
    for (auto _ : state) {
        // A fresh filter for each pass, so no state carries over from the previous one. Its
        // construction is part of the measured time.
        core::mime::css::Css filter(resolver);
        auto out = filter.stylesheet(css);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(css.size()));
}
BENCHMARK(BM_CssStylesheet)->Unit(benchmark::kMicrosecond);

// The process's peak resident memory so far; run one case per process
// (--benchmark_filter) for the peak of that case.
double peak_rss_mib() {
    // Linux reports ru_maxrss in kilobytes, hence the division: 51,200 becomes 50 MiB. The value
    // is a high-water mark and does not fall when memory is freed.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One <p> with that many attributes: the tokenizer and the HTML parser read
// at most the cap of them.
void BM_RenderManyAttributes(benchmark::State& state) {
    std::string html = "<p";
    // The names differ (a0, a1, a2 and so on) because an HTML parser drops repeated attribute
    // names, which would shrink the case to a single attribute.
    for (std::int64_t i = 0; i < state.range(0); ++i) html += " a" + std::to_string(i) + "=\"1\"";
    html += ">text</p>";
    for (auto _ : state) {
        auto r = s::render(html, {}, false);
        benchmark::DoNotOptimize(r.html.data());
    }
    state.counters["input_MB"] = static_cast<double>(html.size()) / 1e6;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// The sizes rise because the peak cannot fall within a process: a small case run after a large one
// would show the large one's peak. The 150,000 case is about 1.69 MB of input, below 2 MiB.
BENCHMARK(BM_RenderManyAttributes)->Arg(5'000)->Arg(20'000)->Arg(80'000)->Arg(150'000)->Unit(benchmark::kMillisecond);

// A 2 MB selector in a style element, and a 2 MB value in a style attribute.
void BM_RenderLongCss(benchmark::State& state) {
    std::string filler;
    while (filler.size() < 2'000'000) filler += state.range(0) == 0 ? ".a " : "x ";
    // Argument 0 repeats a class name into one long descendant selector, about 666,667 parts. Any
    // other argument repeats a word into one font-family value, a million words long.
    const std::string html = state.range(0) == 0 ? "<style>" + filler + "{color:red}</style><p>t</p>"
                                                 : "<p style=\"font-family:" + filler + "\">t</p>";
    for (auto _ : state) {
        auto r = s::render(html, {}, false);
        benchmark::DoNotOptimize(r.html.data());
    }
    state.SetLabel(state.range(0) == 0 ? "selector" : "declaration value");
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_RenderLongCss)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Shapes a hostile body can take within the input limits (2 MiB, 10,000
// start tags): time and peak resident memory of one render, one case per
// process for its own peak.
std::string hostile_shape(std::int64_t kind) {
    // Reserves the exact size first, so the string does not regrow. Regrowing would hold two
    // buffers at once and could raise the peak memory reported later.
    auto times = [](std::string_view unit, std::size_t n) {
        std::string out;
        out.reserve(unit.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // Just below the 10,000 limit, so the shapes reach the parser instead of being turned away by
    // the scan. Units with several start tags divide it: 9,990 / 3 gives 3,330 tables with three
    // tags each.
    constexpr std::size_t kTags = 9'990;
    switch (kind) {
        case 0: return times("<div>", kTags) + "deep";
        // Only start tags count towards the limit, so the 1,000 end tags are free. Most of the b
        // elements stay open to the end.
        case 1: return times("<b>", kTags) + "text</p>" + times("x</b>", 1'000);
        case 2: return times("<table><tr><td>", kTags / 3) + "cell";
        case 3: return times("<a href=\"https://e.example/\">x", kTags);
        // The end tags come in the wrong order, b before the inner i, so the parser has to repair
        // the nesting of formatting elements again and again.
        case 4: return times("<b><i>", kTags / 2) + times("</b></i>", kTags / 2);
        case 5: return "<p title=\"" + std::string(2'000'000, 'x') + "\">t</p>";
        case 6: return times("<p style=\"color:red;margin:0 0 8px;font-family:Arial,sans-serif;padding:2px\">x", kTags);
        case 7: return "<!--" + std::string(2'000'000, '-') + "-->";
        // The unit is 5 + 4 + 8 = 17 bytes, so 117,647 copies make 1,999,999 bytes.
        case 8: return times("&amp;&lt;&#x3042;", 2'000'000 / 17);
        default: return times("<select><option>", kTags / 2);
    }
}

// Indexed by the same number as the cases of hostile_shape(). A new shape needs a case there, a
// name here in the same position, and a wider DenseRange below.
const char* const kHostileShapeNames[] = {"10k nested div",  "10k open b, misnested", "3.3k nested tables",
                                          "10k open links",  "5k b/i misnested",     "2 MB attribute value",
                                          "10k styled p",    "2 MB comment",         "2 MB of entities",
                                          "5k select/option"};

void BM_RenderHostileShape(benchmark::State& state) {
    const std::string html = hostile_shape(state.range(0));
    bool notice_page = false;
    for (auto _ : state) {
        auto r = s::render(html, {}, false);
        notice_page = r.resource_limit_hit;
        benchmark::DoNotOptimize(r.html.data());
    }
    state.SetLabel(kHostileShapeNames[state.range(0)]);
    state.counters["input_MB"] = static_cast<double>(html.size()) / 1e6;
    state.counters["notice_page"] = notice_page ? 1 : 0;
    // Covers the whole process up to now, including the building of the input string.
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
// One iteration per shape, so the time is that of a single render and not an average.
BENCHMARK(BM_RenderHostileShape)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
