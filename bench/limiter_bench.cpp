// Per-request overhead of the rate limiter (unbound, and bound to the store
// where every check reads the persisted back-off) and of answer mapping.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "core/gmail/error.h"
#include "core/limiter/limiter.h"
#include "core/store/mail_db.h"

namespace {

using core::limiter::RateLimiter;

void BM_UnboundAcquire(benchmark::State& state) {
    // One limiter serves all iterations, so its construction is not timed.
    RateLimiter l;
    for (auto _ : state) benchmark::DoNotOptimize(l.acquire(0));
}
BENCHMARK(BM_UnboundAcquire);

void BM_BoundCheck(benchmark::State& state) {
    // Must be a writable array: mkdtemp replaces the X's in place and returns a pointer into it,
    // so dir is valid only as long as tmpl.
    char tmpl[] = "/tmp/quillory-limiter-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    {
        // The inner block destroys the limiter and then the pool before remove_all deletes the
        // directory under them.
        auto pool = core::store::open_pool(std::filesystem::path(dir) / "mail.db");
        if (!pool) {
            state.SkipWithError("open_pool failed");
            return;
        }
        // The account row goes in before the limiter is bound to that id. The connection is held
        // only for this statement and is released before the limiter is made.
        if (auto c = pool->get()) (void)(*c)->execute("INSERT INTO accounts (id) VALUES (?1)", "a@example.com");
        RateLimiter l = RateLimiter().with_store(*pool, "a@example.com");
        for (auto _ : state) benchmark::DoNotOptimize(l.check());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BoundCheck);

// A 403 can mean a missing permission or an exhausted quota, so the status alone does not tell
// them apart; here the reason in the body names a rate limit.
void BM_FromHttpQuotaBody(benchmark::State& state) {
    const std::string body =
        R"({"error":{"code":403,"message":"Quota exceeded for quota metric 'Queries'","errors":[{"reason":"rateLimitExceeded","domain":"usageLimits"}],"status":"PERMISSION_DENIED"}})";
    for (auto _ : state) benchmark::DoNotOptimize(core::gmail::error::GmailError::from_http(403, body));
}
BENCHMARK(BM_FromHttpQuotaBody);

}  // namespace
