// The browser bridge script on its own: a page served by routes, the proxy socket answered by the
// test, time driven by the page clock. Nothing leaves the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser, startHost, openApp } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bridgeScript = readFileSync(path.join(root, 'frontend/remote-proxy.js'), 'utf8');
// Routed only: the port is never contacted.
const ORIGIN = 'http://127.0.0.1:9';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// A page with the bridge and, optionally, a script that runs right after it (before any socket
// has opened). `probe` answers the session check: a status, 'fail', or 'hold' (answered by
// the test through `release(status)`).
async function bridgePage({ early = '', probe = 200 } = {}) {
  const page = await browser.newPage();
  await page.clock.install();
  const sockets = [];
  const waiting = [];
  const held = [];
  const state = { probe, probes: 0 };
  await page.routeWebSocket(`${ORIGIN.replace('http', 'ws')}/ws/proxy`, (ws) => {
    const conn = { ws, frames: [], closed: false };
    ws.onMessage((m) => conn.frames.push(JSON.parse(m)));
    ws.onClose(() => {
      conn.closed = true;
    });
    sockets.push(conn);
    for (const w of waiting.splice(0)) w();
  });
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const html = (body) => route.fulfill({ status: 200, contentType: 'text/html', body });
    const js = (body) => route.fulfill({ status: 200, contentType: 'text/javascript', body });
    if (url.pathname === '/') return html('<!DOCTYPE html><html><body><script src="/remote-proxy.js"></script><script src="/early.js"></script></body></html>');
    if (url.pathname === '/remote-proxy.js') return js(bridgeScript);
    if (url.pathname === '/early.js') return js(early);
    if (url.pathname === '/login') return html('<!DOCTYPE html><title>login</title>');
    if (url.pathname === '/api/terminals') {
      state.probes += 1;
      if (state.probe === 'hold') return void held.push(route);
      if (state.probe === 'fail') return route.abort('connectionrefused');
      return route.fulfill({ status: state.probe, contentType: 'application/json', body: '{}' });
    }
    return route.fulfill({ status: 404, body: '' });
  });
  await page.goto(`${ORIGIN}/`);
  const socket = async (n) => {
    while (sockets.length <= n) await new Promise((r) => waiting.push(r));
    return sockets[n];
  };
  await socket(0);
  return {
    page,
    state,
    sockets,
    socket,
    release: (status) => held.splice(0).forEach((r) => r.fulfill({ status, body: '{}' })),
    heldCount: () => held.length,
  };
}

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`never: ${what}`);
}

const invokes = (conn) => conn.frames.filter((f) => f.type === 'invoke');

test('the object has exactly the members the bridge module reads, and the body is marked', async () => {
  const { page } = await bridgePage();
  const shape = await page.evaluate(async () => {
    const m = window.__MIREVOLT__;
    const win = m.window.getCurrentWindow();
    return {
      top: Object.keys(m),
      members: Object.fromEntries(Object.entries(m).map(([k, v]) => [k, Object.keys(v)])),
      win: Object.keys(win).sort(),
      maximized: await win.isMaximized(),
      dialog: await m.dialog.open({ directory: true }),
      frozen: Object.isFrozen(m),
      remote: document.body.classList.contains('remote-mode'),
      badUrl: await m.opener.openUrl('javascript:alert(1)').then(() => 'opened', (e) => e.message),
    };
  });
  assert.deepEqual(shape.top, ['core', 'event', 'window', 'dialog', 'opener']);
  assert.deepEqual(shape.members, {
    core: ['invoke'],
    event: ['listen'],
    window: ['getCurrentWindow'],
    dialog: ['open'],
    opener: ['openUrl'],
  });
  assert.deepEqual(shape.win, ['close', 'hide', 'isMaximized', 'maximize', 'minimize', 'setFocus', 'setTitle', 'show', 'toggleMaximize', 'unmaximize']);
  assert.equal(shape.maximized, false);
  assert.equal(shape.dialog, null);
  assert.equal(shape.frozen, true);
  assert.equal(shape.remote, true);
  assert.equal(shape.badUrl, 'Not allowed to open this URL');
  await page.close();
});

test('invokes: ids from 1, results and errors by id, unknown ids and late replies ignored, time-out text', async () => {
  const { page, socket } = await bridgePage();
  const conn = await socket(0);
  await page.evaluate(() => {
    const core = window.__MIREVOLT__.core;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e instanceof Error ? e.message : `not an Error: ${e}` }));
    window.outcomes = [
      settle(core.invoke('get_config')),
      settle(core.invoke('pty_write', { termId: 'term-1', data: 'YQ==' })),
      settle(core.invoke('silent_cmd')),
    ];
  });
  await until(() => invokes(conn).length === 3, 'three invokes');
  assert.deepEqual(invokes(conn), [
    { id: 1, type: 'invoke', cmd: 'get_config', args: {} },
    { id: 2, type: 'invoke', cmd: 'pty_write', args: { termId: 'term-1', data: 'YQ==' } },
    { id: 3, type: 'invoke', cmd: 'silent_cmd', args: {} },
  ]);
  conn.ws.send(JSON.stringify({ data: 'Terminal not found', id: 2, type: 'error' }));
  conn.ws.send(JSON.stringify({ data: { late: true }, id: 99, type: 'result' }));
  conn.ws.send(JSON.stringify({ data: { workspaceRoot: '/w' }, id: 1, type: 'result' }));
  await page.clock.runFor(30000);
  // The reply after the time-out finds nothing pending.
  conn.ws.send(JSON.stringify({ data: 'late', id: 3, type: 'result' }));
  const outcomes = await page.evaluate(() => Promise.all(window.outcomes));
  assert.deepEqual(outcomes, [{ ok: { workspaceRoot: '/w' } }, { err: 'Terminal not found' }, { err: 'Timeout: silent_cmd' }]);
  await page.close();
});

test('before the first open: the invoke goes first, the queued listen and its renewal follow', async () => {
  const early = `
    window.__MIREVOLT__.core.invoke('get_config');
    window.__MIREVOLT__.event.listen('pty-created', () => {});`;
  const { socket } = await bridgePage({ early });
  const conn = await socket(0);
  await until(() => conn.frames.length === 3, 'three frames');
  assert.deepEqual(conn.frames, [
    { id: 1, type: 'invoke', cmd: 'get_config', args: {} },
    { type: 'listen', event: 'pty-created' },
    { type: 'listen', event: 'pty-created' },
  ]);
});

test('listens: one frame per name, unlisten with the last callback, events in registration order', async () => {
  const { page, socket } = await bridgePage();
  const conn = await socket(0);
  await page.evaluate(async () => {
    const ev = window.__MIREVOLT__.event;
    window.calls = [];
    const shared = (e) => window.calls.push(['shared', e]);
    window.offA = await ev.listen('pty-data-term-1', (e) => window.calls.push(['a', e]));
    window.offB = await ev.listen('pty-data-term-1', shared);
    window.offC = await ev.listen('pty-data-term-1', shared);
  });
  await until(() => conn.frames.length >= 1, 'listen frame');
  conn.ws.send(JSON.stringify({ event: 'pty-data-term-1', payload: 'aGk=', type: 'event' }));
  conn.ws.send(JSON.stringify({ type: 'event', event: 'kicked', payload: {} }));
  await until(() => page.evaluate(() => window.calls.length === 3), 'three calls');
  assert.deepEqual(await page.evaluate(() => window.calls), [
    ['a', { payload: 'aGk=' }],
    ['shared', { payload: 'aGk=' }],
    ['shared', { payload: 'aGk=' }],
  ]);
  await page.evaluate(() => {
    window.offA();
    window.offB();
    window.offB();
  });
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(conn.frames, [{ type: 'listen', event: 'pty-data-term-1' }]);
  await page.evaluate(() => window.offC());
  await until(() => conn.frames.length === 2, 'unlisten frame');
  assert.deepEqual(conn.frames[1], { type: 'unlisten', event: 'pty-data-term-1' });
  await page.close();
});

test('a reconnection: a timed-out invoke is dropped from the queue, queued invokes precede the renewed listens', async () => {
  const { page, socket, state, release, heldCount } = await bridgePage();
  const first = await socket(0);
  await page.evaluate(async () => {
    const m = window.__MIREVOLT__;
    window.reconnects = 0;
    window.addEventListener('mirevolt-proxy-reconnected', () => window.reconnects++);
    await m.event.listen('pty-created', () => {});
    await m.event.listen('pty-exit-term-4', () => {});
  });
  await until(() => first.frames.length === 2, 'listens');
  state.probe = 'hold';
  first.ws.close();
  await until(() => heldCount() === 1, 'session probe');
  await page.evaluate(() => {
    const core = window.__MIREVOLT__.core;
    window.stale = core.invoke('pty_spawn', { cwd: '/' }).catch((e) => e.message);
  });
  await page.clock.runFor(20000);
  await page.evaluate(() => {
    window.kept = window.__MIREVOLT__.core.invoke('get_config');
  });
  await page.clock.runFor(10000);
  assert.equal(await page.evaluate(() => window.stale), 'Timeout: pty_spawn');
  release(200);
  await page.clock.runFor(2000);
  const second = await socket(1);
  await until(() => second.frames.length === 3, 'frames on the new socket');
  assert.deepEqual(second.frames, [
    { id: 2, type: 'invoke', cmd: 'get_config', args: {} },
    { type: 'listen', event: 'pty-created' },
    { type: 'listen', event: 'pty-exit-term-4' },
  ]);
  assert.equal(await page.evaluate(() => window.reconnects), 1);
  await page.close();
});

test('after a close: a network failure retries every 2 s, a 401 goes to the login page', async () => {
  const { page, socket, state } = await bridgePage({ probe: 'fail' });
  (await socket(0)).ws.close();
  await until(() => state.probes === 1, 'first probe');
  await page.clock.runFor(2000);
  const second = await socket(1);
  state.probe = 401;
  second.ws.send(JSON.stringify({ type: 'event', event: 'kicked', payload: {} }));
  second.ws.close();
  await page.waitForURL(`${ORIGIN}/login`);
  await page.close();
});

test('inside a page that has the shell object the script changes nothing', async () => {
  const host = await startHost({ config: {} });
  const page = await openApp(host, browser);
  try {
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    const outcome = await page.evaluate(async () => {
      const before = window.__MIREVOLT__;
      await new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = '/remote-proxy.js';
        s.onload = resolve;
        s.onerror = reject;
        document.body.append(s);
      });
      return { same: window.__MIREVOLT__ === before, remote: document.body.classList.contains('remote-mode') };
    });
    assert.deepEqual(outcome, { same: true, remote: false });
    await page.waitForTimeout(300);
    assert.deepEqual(sockets.filter((u) => u.includes('/ws/proxy')), []);
  } finally {
    await page.close();
    await host.stop();
  }
});
