// Remote access in Chromium: the desktop side (the browser test host) starts the real remote
// host; a page on the remote host's port logs in; the desktop page, on another local port,
// cannot open a terminal socket although the browser holds the session cookie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, startBrowser, startHost } from './harness.mjs';

let host;
let browser;
let desktop;
let remotePort;
let termId;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10;

before(async () => {
  host = await startHost({ config: {}, args: ['--remote-ports', `${firstPort}-${firstPort + 5}`] });
  browser = await startBrowser();
  desktop = await openApp(host, browser);
  const status = await desktop.evaluate(async () => {
    const core = window.__MIREVOLT__.core;
    await core.invoke('set_remote_password', { password: 'browser pass' });
    return core.invoke('start_remote_host');
  });
  assert.equal(status.running, true);
  remotePort = status.port;
  termId = await desktop.evaluate(() =>
    window.__MIREVOLT__.core.invoke('pty_spawn', { cwd: '/', command: 'echo remote-hello; sleep 60' }),
  );
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

function socketOutcome(page, url) {
  return page.evaluate(
    (u) =>
      new Promise((resolve) => {
        const ws = new WebSocket(u);
        ws.onmessage = (e) => {
          resolve(`message:${JSON.parse(e.data).type}`);
          ws.close();
        };
        ws.onerror = () => resolve('error');
        ws.onclose = () => resolve('closed');
        setTimeout(() => resolve('timeout'), 10000);
      }),
    url,
  );
}

test('login page, wrong and right password, cookie attributes, no policy violations', async () => {
  const page = await browser.context.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (m.text().includes('Content Security Policy')) violations.push(m.text());
  });
  const base = `http://127.0.0.1:${remotePort}`;
  await page.goto(`${base}/login`);
  assert.equal(await page.title(), 'Mirevolt - Login');
  await page.fill('input[name=password]', 'wrong');
  await page.click('button[type=submit]');
  await page.waitForSelector('.err');
  assert.equal(await page.textContent('.err'), 'Wrong password');
  assert.deepEqual(violations, []);
  await page.fill('input[name=password]', 'browser pass');
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type=submit]')]);
  const cookie = (await browser.context.cookies(base)).find((c) => c.name === 'mirevolt_session');
  assert.ok(cookie);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  // The remote host's own origin may open the terminal socket.
  assert.equal(await socketOutcome(page, `ws://127.0.0.1:${remotePort}/ws/terminal/${termId}`), 'message:snapshot');
  const list = await page.evaluate(async () => (await fetch('/api/terminals')).json());
  assert.equal(list.terminals[0].id, termId);
  await page.close();
});

test('a page of another local port cannot open a terminal socket', async () => {
  const outcome = await socketOutcome(desktop, `ws://127.0.0.1:${remotePort}/ws/terminal/${termId}`);
  assert.notEqual(outcome, 'message:snapshot');
  assert.notEqual(outcome, 'timeout');
});
