// The time-limit check catches each form of a short limit the tests use,
// and leaves alone what only looks like one: sleeps, fake clocks, limits of
// 90 s and more, sizes named "limit", comments.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { check, scan } from './check.mjs';

// [what, file, source, the form reported (null: nothing)]
const probes = [
  // JavaScript: Playwright, WebDriver, fetch, timers, deadlines.
  ['a goto time-out', 'a.mjs', "await page.goto(url, { waitUntil: 'load', timeout: 15000 });", 'option timeout'],
  ['a waitFor time-out', 'a.mjs', "await h.page.getByText('x').waitFor({ state: 'visible', timeout: 5_000 });", 'option timeout'],
  ['a time-out as a product', 'a.mjs', 'await locator.click({ timeout: 30 * 1000 });', 'option timeout'],
  ['a node:test time-out', 'a.mjs', "test('x', { timeout: 60000 }, async () => {});", 'option timeout'],
  ['a fetch time-out option', 'a.mjs', 'const agent = new Agent({ headersTimeout: 10_000 });', 'option headersTimeout'],
  ['a default time-out', 'a.mjs', 'context.setDefaultTimeout(30000);', 'setDefaultTimeout'],
  ['a default navigation time-out', 'a.mjs', 'page.setDefaultNavigationTimeout(45000);', 'setDefaultNavigationTimeout'],
  ['a Playwright page left at its default', 'a.mjs', 'const page = await browser.newPage();\nawait page.goto(u);', "Playwright's default"],
  ['a WebDriver session left at its defaults', 'a.mjs', "await driver.newSession({ browserName: 'x' });", "WebDriver's default"],
  ['a WebDriver page-load time-out', 'a.mjs', 'await driver.timeouts({ pageLoad: 1500 });', 'option pageLoad'],
  ['a WebDriver script time-out', 'a.mjs', 'await driver.timeouts({ script: 20000 });', 'option script'],
  ['a fetch aborted by a signal', 'a.mjs', 'await fetch(url, { signal: AbortSignal.timeout(5000) });', 'AbortSignal.timeout'],
  ['a fixed wait', 'a.mjs', 'await page.waitForTimeout(500);', 'waitForTimeout'],
  ['a deadline from now', 'a.mjs', 'const end = Date.now() + 20_000;', 'now() + N'],
  ['a named limit', 'a.mjs', 'const START_LIMIT_MS = 15_000;', 'name START_LIMIT_MS'],
  ['a parameter\'s default limit', 'a.mjs', 'async function until(probe, limitMs = 10000) {}', 'name limitMs'],
  ['a default in destructured options', 'a.mjs', 'async function until(what, probe, { limitMs = 15_000, everyMs = 100 } = {}) {}', 'name limitMs'],
  ['a limit in an options object', 'a.mjs', "await until('x', probe, { limitMs: 30_000 });", 'option limitMs'],
  ['a timer that rejects', 'a.mjs', "setTimeout(() => reject(new Error('late')), 10000);", 'setTimeout deadline'],
  ['a timer that kills', 'a.mjs', "const t = setTimeout(() => child.kill('SIGKILL'), 5000);", 'setTimeout deadline'],
  ['a timer raced against the work', 'a.mjs',
    'const late = new Promise((r) => { timer = setTimeout(r, 10_000); });\nawait Promise.race([ended, late]);', 'setTimeout deadline'],
  ['a timer raced inline', 'a.mjs', 'await Promise.race([work, new Promise((r) => setTimeout(r, 2000))]);', 'setTimeout deadline'],
  ['a poll\'s pause', 'a.mjs', 'await new Promise((r) => setTimeout(r, 50));', null],
  ['a pause before the next probe', 'a.mjs', 'for (;;) { if (await ok()) break; await new Promise((r) => setTimeout(r, every)); }', null],
  ['a page script re-arming its poll', 'a.mjs', 'const s = `if (got.length >= n) done(got); else setTimeout(poll, 20);`;', null],
  ['a safety net', 'a.mjs', "await page.goto(url, { timeout: 90_000 });\ncontext.setDefaultTimeout(90_000);", null],
  ['a page size named limit', 'a.mjs', "await h.invoke('threads_list', { account: A, limit: 50 });", null],
  ['a limit in a comment', 'a.mjs', '// page.goto(url, { timeout: 15000 }) failed on a loaded machine\nconst x = 1;', null],
  ['a time-out in a regular expression', 'a.mjs', "const ok = /timeout: 15/.test(line);", null],

  // C++: gtest deadlines, poll helpers, HTTP clients, the fake's servers.
  ['a real deadline', 'a.cpp', 'const auto end = std::chrono::steady_clock::now() + 60s;', 'now() + D'],
  ['a deadline in chrono units', 'a.cpp', 'auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);', 'now() + D'],
  ['an HTTP client\'s time-outs', 'a.cpp', 'auto c = Client::create(ClientOptions{.timeout = 5s, .connect_timeout = 5s});', 'name timeout'],
  ['a time-out constant', 'a.cpp', 'constexpr auto kCallTimeout = 2000ms;', 'name kCallTimeout'],
  ['a time-out on either side of a choice', 'a.cpp', 'opts.timeout = slow ? 400ms : 90s;', 'name timeout'],
  ['a default limit of a wait helper', 'a.cpp', 'bool wait_for_events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;', 'name limit'],
  ['SQLite\'s busy time-out', 'a.cpp', 'ASSERT_TRUE(c.exec("PRAGMA busy_timeout = 50"));', 'name busy_timeout'],
  ['SQLite\'s busy time-out by the C call', 'a.cpp', 'sqlite3_busy_timeout(conn().raw(), 5000);', 'sqlite3_busy_timeout'],
  ['a safe busy time-out by the C call', 'a.cpp', "sqlite3_busy_timeout(db, 90'000);", null],
  ['a condition variable\'s deadline', 'a.cpp', 'ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return done; }));', 'wait_for(D)'],
  ['a deadline in minutes', 'a.cpp', 'return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return n > 0; });', 'wait_for(D)'],
  ['a helper\'s deadline', 'a.cpp', 'auto code = server->wait_for_code("st", 60s);', 'wait_for_code(D)'],
  ['a bounded stop', 'a.cpp', 'ok = shell::stop_background_workers(std::move(workers), 10s);', 'stop_background_workers(D)'],
  ['an upper bound on real time', 'a.cpp',
    'const auto before = std::chrono::steady_clock::now();\nworkers->stop();\nconst auto took = std::chrono::steady_clock::now() - before;\nEXPECT_LT(took, 5s);',
    'EXPECT_LT on a real clock'],
  ['an upper bound read in place', 'a.cpp', 'EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);', 'EXPECT_LT on a real clock'],
  ['a server\'s write time-out', 'a.cpp', 'server_->set_write_timeout(30, 0);', 'set_write_timeout'],
  ['a server\'s keep-alive time-out', 'a.cpp', 'srv.set_keep_alive_timeout(1);', 'set_keep_alive_timeout'],
  ['a poll\'s step', 'a.cpp', 'while (future.wait_for(1ms) != std::future_status::ready) clock.advance(2s);', null],
  ['a poll\'s step under a deadline', 'a.cpp', 'while (!done() && std::chrono::steady_clock::now() < deadline) cv_.wait_for(lock, 5ms);', null],
  ['a readiness check', 'a.cpp', 'return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;', null],
  ['a fake server\'s slow answer', 'a.cpp', 'gmail.set_slow_delay(std::chrono::milliseconds(3000));', null],
  ['a fault injection\'s sleep', 'a.cpp', 'std::this_thread::sleep_for(std::chrono::milliseconds(700));', null],
  ['a fake clock moved on', 'a.cpp', 'clock.advance(30s);\nEXPECT_LT(clock.steady_now() - start, 31s);', null],
  ['a simulated minute', 'a.cpp', 'run_until(61\'500ms);', null],
  ['a zero check-out wait', 'a.cpp', 'one.checkout_timeout = 0ms;', null],
  ['a size named limit', 'a.cpp', 'std::uint64_t limit = 26\'214\'400;\nstatic constexpr int kLimit = 16;', null],
  ['a safety net', 'a.cpp', 'const auto limit = std::chrono::steady_clock::now() + 90s;\nASSERT_TRUE(cv.wait_for(l, 120s, ready));', null],
  ['a deadline in a comment', 'a.cpp', '/* cv.wait_for(l, 30s, ready) */ int x = 0;  // wait_for(l, 5s)', null],
  ['a deadline in a raw string', 'a.cpp', 'const char* k = R"(cv.wait_for(l, 30s))";', 'wait_for(D)'],

  // CMake and shell.
  ['a CTest time-out', 'CMakeLists.txt', 'set_tests_properties(t PROPERTIES LABELS slow TIMEOUT 60)', 'TIMEOUT'],
  ['a listing\'s time-out', 'x.cmake', 'execute_process(COMMAND x RESULT_VARIABLE r TIMEOUT 30)', 'TIMEOUT'],
  ['a dashboard script\'s test time-out', 'x.cmake', 'set(CTEST_TEST_TIMEOUT 60)', 'TIMEOUT'],
  ['a CTest safety net', 'CMakeLists.txt', 'set_tests_properties(t PROPERTIES TIMEOUT 600)', null],
  ['a CTest time-out in a comment', 'CMakeLists.txt', '# TIMEOUT 60 was too short\nset(x 1)', null],
  ['a libFuzzer time-out', 'a.sh', '"$dir/$t" -timeout=60 "${files[@]}"', 'timeout'],
  ['a command under timeout', 'a.sh', 'timeout 30 node check.mjs', 'timeout'],
  ['ctest with a time-out', 'a.sh', 'ctest --test-dir build --timeout 45', 'timeout'],
  ['timeout with a kill-after', 'a.sh', 'timeout -k 5 30 ./run', 'timeout'],
  ['timeout with a signal', 'a.sh', 'timeout --signal=KILL 20s node x.mjs', 'timeout'],
  ['a fractional timeout', 'a.sh', 'timeout 0.5 true', 'timeout'],
  ['curl\'s whole-transfer limit', 'a.sh', 'curl -sf --max-time 5 "$url"', 'curl --max-time'],
  ['curl\'s short form', 'a.sh', 'curl -s -m 10 http://127.0.0.1/', 'curl -m'],
  ['curl\'s connect limit', 'a.sh', 'curl --connect-timeout=3 "$u"', 'curl --connect-timeout'],
  ['a read with a time-out', 'a.sh', 'read -r -t 5 line < "$fifo"', 'read -t'],
  ['a directory\'s mode', 'a.sh', 'mkdir -p -m 0700 "$state_dir"', null],
  ['a bounded background load', 'a.sh', 'stress-ng --cpu 8 --timeout 4h', null],
];

test('each form of a short time limit is caught; sleeps, fake clocks and safety nets are not', () => {
  const wrong = [];
  for (const [what, file, source, form] of probes) {
    const got = scan(file, source);
    const ok = form === null ? got.length === 0 : got.some((f) => f.form.startsWith(form));
    if (!ok) wrong.push(`${what} (${file}): wanted ${form ?? 'nothing'}, got ${JSON.stringify(got.map((f) => f.form))}`);
  }
  assert.deepEqual(wrong, []);
});

test('a finding names its line and the limit in milliseconds', () => {
  const got = scan('a.cpp', 'int a;\n\nauto c = Client::create(ClientOptions{.timeout = 10s});\n');
  assert.deepEqual(got.map(({ line, form, ms }) => ({ line, form, ms })), [{ line: 3, form: 'name timeout', ms: 10_000 }]);
  assert.equal(got[0].text, 'auto c = Client::create(ClientOptions{.timeout = 10s});');
});

test('over a tree: an allowed limit passes, a new one is reported, an entry that covers nothing is stale', () => {
  const root = mkdtempSync(join(tmpdir(), 'time-limits-'));
  try {
    mkdirSync(join(root, 'tests/core'), { recursive: true });
    mkdirSync(join(root, 'tests/data'), { recursive: true });
    writeFileSync(join(root, 'tests/core/a_test.cpp'),
      'auto a = ClientOptions{.timeout = 300ms};  // the subject\nASSERT_TRUE(cv.wait_for(l, 30s, ready));\n');
    writeFileSync(join(root, 'tests/data/fixture.js'), 'setTimeout(() => { throw 1; }, 10);');  // a fixture, not a test
    const allowed = [
      { file: 'tests/core/a_test.cpp', text: '.timeout = 300ms', reason: 'the subject' },
      { file: 'tests/core/a_test.cpp', text: 'wait_for(l, 5s', reason: 'gone' },
    ];
    const { findings, unallowed, stale } = check(root, allowed);
    assert.equal(findings.length, 2);
    assert.deepEqual(unallowed.map((f) => [f.file, f.line, f.form]), [['tests/core/a_test.cpp', 2, 'wait_for(D)']]);
    assert.deepEqual(stale.map((a) => a.reason), ['gone']);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a time limit planted in a test fails the check, whose message says what to change', () => {
  const root = mkdtempSync(join(tmpdir(), 'time-limits-'));
  try {
    mkdirSync(join(root, 'tests/ui'), { recursive: true });
    writeFileSync(join(root, 'tests/ui/new.test.mjs'),
      "test('x', async () => {\n  await h.page.getByText('届きました').waitFor({ timeout: 5000 });\n});\n");
    const list = join(root, 'allowed.mjs');
    writeFileSync(list, 'export const allowed = [];\n');
    const script = join(dirname(fileURLToPath(import.meta.url)), 'check.mjs');
    const run = () => spawnSync(process.execPath, [script, root, list], { encoding: 'utf8' });

    const planted = run();
    assert.equal(planted.status, 1);
    assert.match(planted.stderr, /^tests\/ui\/new\.test\.mjs:2: option timeout: a time limit of 5 s, under 90 s/m);
    assert.match(planted.stderr, /fix: make it a safety net of 90 s/);
    assert.match(planted.stderr, /\{ file: 'tests\/ui\/new\.test\.mjs', text: '.*timeout: 5000.*', reason: /);

    writeFileSync(join(root, 'tests/ui/new.test.mjs'), "await h.page.getByText('届きました').waitFor({ timeout: 90_000 });\n");
    const mended = run();
    assert.equal(mended.status, 0, mended.stderr);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
