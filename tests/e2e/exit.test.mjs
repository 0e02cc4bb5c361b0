// The window and exit protocol in the real application: closing puts the
// window away (minimised: no tray host runs here to bring a hidden one
// back), a second launch shows it; the tray's quit and SIGTERM ask the page
// to save ("draft-flush" true), the process lives until app_finish_exit and
// then exits 0; a page that never answers is given up on at the deadline.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { App, BUILD, until } from './harness.mjs';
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
