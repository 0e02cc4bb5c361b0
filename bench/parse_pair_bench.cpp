// The raw path's parse beside bare GMime's over the generated corpus of
// 20,000 mails (tests/support/raw_mail_corpus), in alternating passes of one
// process, by CPU time. A program of its own: the heap meter of parse_bench
// would weigh on every allocation of both sides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gmime/gmime.h>

#include "core/mime/parse.h"
#include "support/raw_mail_corpus.h"

namespace {

// What a reader takes from a message with GMime alone: the decoded Subject,
// the sender's and recipients' names, and the first plain-text and HTML
// bodies converted to UTF-8.
void gmime_bodies(GMimeObject* obj, int depth, gchar*& text, gchar*& html) {
    if (!obj || depth > 32 || (text && html)) return;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
            gmime_bodies(g_mime_multipart_get_part(mp, i), depth + 1, text, html);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)))
            gmime_bodies(g_mime_message_get_mime_part(inner), depth + 1, text, html);
        return;
    }
    if (!GMIME_IS_TEXT_PART(obj)) return;
    const char* disposition = g_mime_object_get_disposition(obj);
    if (disposition && g_ascii_strcasecmp(disposition, "attachment") == 0) return;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!text && g_mime_content_type_is_type(ct, "text", "plain"))
        text = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
    else if (!html && g_mime_content_type_is_type(ct, "text", "html"))
        html = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
}

std::size_t gmime_names(InternetAddressList* list) {
    std::size_t n = 0;
    for (int i = 0, count = list ? internet_address_list_length(list) : 0; i < count; ++i) {
        const char* name = internet_address_get_name(internet_address_list_get_address(list, i));
        n += name ? std::strlen(name) + 1 : 1;
    }
    return n;
}

// False when GMime gave no message. `parse_only`: GMime's parse of the
// message and nothing read from it.
bool bare_gmime(const std::string& raw, std::size_t& seen, bool parse_only) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!msg) return false;
    if (parse_only) {
        g_object_unref(msg);
        return true;
    }
    if (const char* subject = g_mime_message_get_subject(msg)) seen += std::strlen(subject);
    seen += gmime_names(g_mime_message_get_from(msg)) + gmime_names(g_mime_message_get_to(msg)) +
            gmime_names(g_mime_message_get_cc(msg)) + gmime_names(g_mime_message_get_bcc(msg));
    gchar* text = nullptr;
    gchar* html = nullptr;
    gmime_bodies(g_mime_message_get_mime_part(msg), 0, text, html);
    seen += (text ? std::strlen(text) : 0) + (html ? std::strlen(html) : 0);
    g_free(text);
    g_free(html);
    g_object_unref(msg);
    return true;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The generated 20,000-mail corpus read by the raw path and by bare GMime in
// alternating passes of one process; `ratio` is GMime's CPU time over the
// project's, pass by pass (above 1: the project is faster). GMime reads what
// the reader shows (argument 0) or only parses (1). Passes:
// QUILLORY_PAIR_PASSES, default 9.
void BM_ParsePairVsGmime(benchmark::State& state) {
    g_mime_init();
    // QUILLORY_PAIR_MAILS: fewer mails, for a profile under callgrind.
    const char* mails = std::getenv("QUILLORY_PAIR_MAILS");
    const std::size_t count = mails ? static_cast<std::size_t>(std::atol(mails)) : static_cast<std::size_t>(state.range(0));
    const bool parse_only = state.range(1) == 1;
    const test::RawMailCorpus corpus = test::raw_mail_corpus(count);
    const char* env = std::getenv("QUILLORY_PAIR_PASSES");
    const int passes = env ? std::max(1, std::atoi(env)) : 9;
    // For a profile of one side: QUILLORY_PAIR_SIDE=project or gmime.
    const char* only = std::getenv("QUILLORY_PAIR_SIDE");
    std::vector<double> ratios, project, gmime;
    std::size_t with_body = 0, seen = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < passes; ++pass) {
            // Which side goes first alternates too.
            double times[2] = {0, 0};
            for (int side : {pass % 2, 1 - pass % 2}) {
                if (only && std::string_view(only) != (side == 0 ? "project" : "gmime")) {
                    times[side] = 1;
                    continue;
                }
                const double t = thread_cpu_seconds();
                if (side == 0) {
                    with_body = 0;
                    for (const auto& raw : corpus.messages) {
                        auto m = core::mime::parse::parse_raw_rfc822(raw);
                        with_body += m && (m->text || m->html) ? 1 : 0;
                        benchmark::DoNotOptimize(m);
                    }
                } else {
                    for (const auto& raw : corpus.messages)
                        if (!bare_gmime(raw, seen, parse_only)) state.SkipWithError("GMime gave no message");
                }
                times[side] = thread_cpu_seconds() - t;
            }
            project.push_back(times[0]);
            gmime.push_back(times[1]);
            ratios.push_back(times[1] / times[0]);
        }
    }
    benchmark::DoNotOptimize(seen);
    const double mb = static_cast<double>(corpus.bytes) / 1e6;
    state.counters["mails"] = static_cast<double>(corpus.messages.size());
    state.counters["corpus_MB"] = mb;
    state.counters["with_body"] = static_cast<double>(with_body);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["project_cpu_s"] = median(project);
    state.counters["gmime_cpu_s"] = median(gmime);
    state.counters["project_MBps"] = mb / median(project);
    state.counters["gmime_MBps"] = mb / median(gmime);
    state.SetLabel(parse_only ? "GMime parse alone" : "GMime reading subject, names and bodies");
}
BENCHMARK(BM_ParsePairVsGmime)->Args({20'000, 0})->Args({20'000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// A digest of everything the raw path gives for the corpus, to show that a
// change to the parse changed no output (compare the label across builds).
void BM_ParseCorpusDigest(benchmark::State& state) {
    const test::RawMailCorpus corpus = test::raw_mail_corpus(static_cast<std::size_t>(state.range(0)));
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    // QUILLORY_DIGEST_DUMP=FILE: each mail's output, one line a mail, to find one that changed.
    const char* dump_to = std::getenv("QUILLORY_DIGEST_DUMP");
    std::FILE* dump = dump_to ? std::fopen(dump_to, "w") : nullptr;
    for (auto _ : state) {
        for (const auto& raw : corpus.messages) {
            if (dump) std::fprintf(dump, "%016llx\n", static_cast<unsigned long long>(h));
            auto m = core::mime::parse::parse_raw_rfc822(raw);
            if (dump && m) {
                std::fprintf(dump, "S[%s] F[%s|%s]", m->subject.c_str(), m->from.name.c_str(), m->from.email.c_str());
                for (const auto* list : {&m->to, &m->cc, &m->bcc})
                    for (const auto& p : *list) std::fprintf(dump, " [%s|%s]", p.name.c_str(), p.email.c_str());
                std::fprintf(dump, " T%zu H%zu\n", m->text ? m->text->size() : 0, m->html ? m->html->size() : 0);
                if (const char* show = std::getenv("QUILLORY_DIGEST_SHOW"); show && &raw - corpus.messages.data() == std::atol(show))
                    std::fprintf(dump, "RAW<<%s>>\nTEXT<<%s>>\nHTML<<%s>>\n", raw.c_str(), m->text.value_or("").c_str(),
                                 m->html.value_or("").c_str());
            }
            if (!m) {
                mix("error");
                continue;
            }
            mix(m->subject);
            for (const auto* list : {&m->to, &m->cc, &m->bcc})
                for (const auto& p : *list) mix(p.name), mix(p.email);
            mix(m->from.name), mix(m->from.email);
            mix(m->text.value_or("-")), mix(m->html.value_or("-"));
        }
    }
    if (dump) std::fclose(dump);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    state.SetLabel(hex);
}
BENCHMARK(BM_ParseCorpusDigest)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
