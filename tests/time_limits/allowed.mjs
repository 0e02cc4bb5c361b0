// The time limits under 90 s that stay. Nearly all are the subject of their
// test (a time-out that must fire, on a fake clock or against a local peer
// that never answers in time), so a slow machine reaches them only sooner,
// never wrongly; the fake servers' keep-alive is a trade, its reason below.
// An entry names a file and a piece of the line the check reports; an entry
// that matches nothing fails the check, so the list stays true.
const poolBusy = 'the only pooled connection is held: the check-out must time out and the command answer the pool\'s text';
const sqliteBusy = 'a lock is held on purpose: SQLite\'s busy wait is cut short so the step fails busy at once';
const stopBound = 'on a fake clock: the bound of the workers\' stop is the subject, and real time never reaches it';
const keepAlive = 'cpp-httplib\'s stop waits for every idle connection up to this time-out, and curl keeps idle connections: '
  + 'a longer one would hold each test\'s end. Its clients (curl, node\'s fetch) send a request as they connect; '
  + 'the page harness, whose Chromium may not, keeps 90 s and never stops in order';

export const allowed = [
  { file: 'tests/commands/actions_test.cpp', text: 'checkout_timeout = std::chrono::milliseconds(200)', reason: poolBusy },
  { file: 'tests/commands/auth_test.cpp', text: 'checkout_timeout = 150ms', reason: poolBusy },
  { file: 'tests/commands/badge_test.cpp', text: 'checkout_timeout = std::chrono::milliseconds(100)', reason: poolBusy },
  { file: 'tests/commands/basic_test.cpp', text: 'checkout_timeout = std::chrono::milliseconds(150)', reason: poolBusy },
  { file: 'tests/commands/settings_test.cpp', text: 'checkout_timeout = std::chrono::milliseconds(150)', reason: poolBusy },
  { file: 'tests/commands/threads_test.cpp', text: 'checkout_timeout = std::chrono::milliseconds(150)', reason: poolBusy },

  { file: 'tests/commands/settings_test.cpp', text: 'PRAGMA busy_timeout = 50', reason: sqliteBusy },
  { file: 'tests/core/store/storage_test.cpp', text: 'PRAGMA busy_timeout = 50', reason: sqliteBusy },
  { file: 'tests/core/sync/history_sync_test.cpp', text: 'PRAGMA busy_timeout = 100', reason: sqliteBusy },
  { file: 'tests/core/sync/initial_sync_test.cpp', text: 'PRAGMA busy_timeout = 100', reason: sqliteBusy },

  { file: 'tests/core/http/client_test.cpp', text: '.timeout = 300ms, .connect_timeout = 300ms',
    reason: 'the client\'s time-out against the fake holding its answer back is the subject' },
  { file: 'tests/core/http/transfer_timeout_test.cpp', text: '.timeout = 1s, .connect_timeout = 2s, .stall_timeout = 3s',
    reason: 'the whole-transfer and stall time-outs over a throttled and a stalled loopback link are the subject' },
  { file: 'tests/core/gmail/client_pipeline_test.cpp', text: 'kCallTimeout = 2000ms',
    reason: 'the call\'s time-out ends each wait for an answer the fake holds for ten minutes: retries on the back-off schedule are the subject' },
  { file: 'tests/core/gmail/client_pipeline_test.cpp', text: 'outlasts ? 400ms',
    reason: 'the slow and the stalled answers must outlast the time-out, the subject of those cases; the others get 90 s' },
  { file: 'tests/core/gmail/client_pipeline_test.cpp', text: 'outlasts ? 3s',
    reason: 'the slow and the stalled answers must outlast the time-out, the subject of those cases; the others get 90 s' },
  { file: 'tests/core/sync/outbox_drain_test.cpp', text: 'short_timeout.timeout = std::chrono::milliseconds(1500)',
    reason: 'a send committed at the fake whose answer stalls past the client\'s time-out must end "unknown"' },

  { file: 'tests/shell/backend_test.cpp', text: '5s, never', reason: stopBound },
  { file: 'tests/shell/workers_test.cpp', text: '5s, clock', reason: stopBound },

  { file: 'tests/fake_google/server.cpp', text: 'set_keep_alive_timeout(1)', reason: keepAlive },
  { file: 'tests/fake_google/apis_host.cpp', text: 'set_keep_alive_timeout(1)', reason: keepAlive },
  { file: 'tests/fake_google/main.cpp', text: 'set_keep_alive_timeout(1)', reason: keepAlive },
  { file: 'tests/shell/demo_test.cpp', text: 'set_keep_alive_timeout(1)', reason: keepAlive },

  { file: 'tests/e2e/bridge.test.mjs', text: 'pageLoad: 1500',
    reason: 'a navigation the app refuses never loads: the limit only ends the driver\'s wait for it, and is set back to the safety net after' },

  { file: 'scripts/fuzz.sh', text: '-timeout=10',
    reason: 'the fuzzing run by hand, not a test: an input that runs 10 s is kept as a hang, what the run looks for' },
  { file: 'tests/core/store/write_turns_test.cpp', text: 'PRAGMA busy_timeout = 1000',
    reason: 'the subject: an action must never be kept out this long by a writer that begins again at once (without write turns SQLite\'s busy wait starves it); each of the writer\'s transactions is a few hundred rows' },
  { file: 'tests/ui/counts.test.mjs', text: 'Date.now() + 1000',
    reason: 'not a limit: the page\'s held clock is moved on a second, past its 80 ms repeat guard, so each opening counts' },
  { file: 'ui/test/mailbox.test.mjs', text: 'store.answer = ({ cursor, limit = 50, threadIds }) => {',
    reason: 'not a limit: a page of 50 rows, the default of the fake list\'s answer' },
  { file: 'ui/test/mailbox.test.mjs', text: 'undoUntil: Date.now() + 5000',
    reason: 'not a limit: the undo deadline carried in a fake answer, as the back end gives it' },
];
