// The window and exit protocol in the real application: closing puts the
// window away (minimised: no tray host runs here to bring a hidden one
// back), a second launch shows it; the tray's quit and SIGTERM ask the page
// to save ("draft-flush" true), the process lives until app_finish_exit and
// then exits 0; a page that never answers is given up on at the deadline; a
// send on the wire at the quit is let finish.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { randomUUID } from 'node:crypto';
import { App, BUILD, Fake, rowSubjects, signInButton, storeCount, until } from './harness.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// The exit protocol's own events: the background workers' reports of the
// network ("net-offline", once a minute) may come between them.
const waitEvents = (app, n) => until(`${n} events`, async () => {
  const ev = (await app.events()).filter(([name]) => name !== 'net-offline');
  return ev.length >= n ? ev : null;
});

test('closing puts the window away; a second launch shows it; quitting waits for app_finish_exit', async () => {
  const app = await App.start();
  try {
    assert.equal(await app.hook({ op: 'visible' }), 'true');
    await app.recordEvents();
    await app.hook({ op: 'close-main' });
    assert.deepEqual(await waitEvents(app, 1), [['draft-flush', 'false']]);
    assert.equal(await app.hook({ op: 'visible' }), 'false');
    assert.ok(app.alive());
    // Closing saved the geometry (the default size: nothing was saved before).
    const saved = JSON.parse(readFileSync(join(app.env.XDG_CONFIG_HOME, 'quillory-demo/quillorydesk/.window-state.json'), 'utf8'));
    assert.deepEqual([saved.w, saved.h, saved.maximized], [1280, 820, false]);

    const second = spawn(join(BUILD, 'quillory-demo'), app.args, {
      env: { ...app.env, DBUS_SESSION_BUS_ADDRESS: app.busAddress() }, stdio: 'inherit',
    });
    const code = await new Promise((r) => second.once('exit', r));
    assert.equal(code, 0);
    await until('the window to show', async () => (await app.hook({ op: 'visible' })) === 'true');

    // The tray's compose shows the window and asks twice (menu bar and tray
    // handler alike); the page drops the repeat.
    await app.hook({ op: 'close-main' });
    await app.hook({ op: 'menu', id: 'compose' });
    await waitEvents(app, 4);
    assert.equal(await app.hook({ op: 'visible' }), 'true');

    // Two refused requests (the tray's quit, SIGTERM), two flushes; the
    // process stays.
    await app.hook({ op: 'close-main' });
    await app.hook({ op: 'menu', id: 'quit' });
    await waitEvents(app, 6);
    assert.ok(app.alive());
    process.kill(app.pid, 'SIGTERM');
    const events = await waitEvents(app, 7);
    assert.deepEqual(events.slice(1), [
      ['draft-flush', 'false'], ['menu-command', '"compose"'], ['menu-command', '"compose"'],
      ['draft-flush', 'false'], ['draft-flush', 'true'], ['draft-flush', 'true']]);
    assert.ok(app.alive());
    assert.equal(await app.hook({ op: 'visible' }), 'true', 'a refused exit shows the window');

    // The process may end before the driver hears back from the script.
    await app.driver.execute(
      `window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: 'app_finish_exit', args: {} }));`)
      .catch(() => {});
    assert.deepEqual(await app.exit(), { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});

test('a silent page: the exit goes ahead at the deadline, with a warning', async () => {
  const app = await App.start({ args: ['--exit-grace-ms', '1500'] });
  try {
    await app.recordEvents();
    const sent = Date.now();
    process.kill(app.pid, 'SIGTERM');
    await waitEvents(app, 1);
    assert.deepEqual(await app.exit(), { code: 0, signal: null });
    assert.ok(Date.now() - sent >= 1500, 'not before the deadline');
    assert.match(app.logText(), / WARN larkspur_lib::shell exit_protocol\.cpp:\d+ /);
  } finally {
    await app.stop();
  }
});

// A send on a slow but working link when the user quits: the window goes
// at once, the process waits for the send to finish and exits; Gmail has it
// once, and nothing is left to search for as unknown.
test('quitting with a send on the wire lets it finish: it arrives once and nothing is unknown', async () => {
  const fake = await Fake.start({ generate: 3, slow: 'messages.send:2500' });
  const app = await App.start({ fake, keyring: true });
  try {
    const account = 'user@example.com';
    await app.driver.click(await signInButton(app));
    await until('the inbox', async () => (await rowSubjects(app)).length > 0);
    const subject = 'Sent while quitting';
    const sent = await app.invoke('compose_send', { account, payload: {
      localId: randomUUID(), mode: 'compose', to: [{ name: '', email: 'hanako@example.jp' }], cc: [], bcc: [],
      subject, html: '<p>Bye</p>', attachments: [],
    } });
    assert.equal(sent.ok, true, JSON.stringify(sent));
    // Past its undo window the outbox sends it; the fake holds the answer.
    await until('the send on the wire', async () => (await fake.requests()).some((r) => r.operation === 'messages.send'));
    process.kill(app.pid, 'SIGTERM');
    assert.deepEqual(await app.exit(), { code: 0, signal: null });
    const atGmail = (await fake.messages()).filter((m) => m.labels.includes('SENT') && m.raw.includes(`Subject: ${subject}`));
    assert.equal(atGmail.length, 1);
    assert.equal((await fake.requests()).filter((r) => r.operation === 'messages.send').length, 1);
    assert.equal(storeCount(app, "SELECT COUNT(*) FROM op_queue WHERE kind = 'send_mail' AND dispatch_state IN ('sent', 'reconciled')"), 1);
    assert.equal(storeCount(app, "SELECT COUNT(*) FROM op_queue WHERE dispatch_state NOT IN ('sent', 'reconciled')"), 0);
  } finally {
    await app.stop();
    await fake.stop();
  }
});
