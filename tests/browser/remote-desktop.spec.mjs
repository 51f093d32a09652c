// The whole desktop interface in a browser, end to end: the browser test host is the desktop
// side and starts the real remote host; a browser logs in on the server's own port, and "/"
// runs the unchanged front end through the bridge script on the proxy socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startRemoteSide } from './harness.mjs';
import { screenText, waitForScreen } from './app-suite.mjs';

let host;
let browser;
let desktop;
let base;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 1;

const invokeIn = (page, cmd, args) => page.evaluate(([c, a]) => window.__MIREVOLT__.core.invoke(c, a), [cmd, args]);
let desktopInvoke;

before(async () => {
  browser = await startBrowser();
  ({ host, desktop, base, invoke: desktopInvoke } = await startRemoteSide(browser, { firstPort, ports: 2 }));
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// The desktop page from the remote host, ready once its terminals are attached and the
// remote-access feature has read the server's state.
async function openRemoteDesktop({ prepare = null } = {}) {
  const page = await browser.newPage();
  page.violations = [];
  page.on('console', (m) => {
    if (m.text().includes('Content Security Policy')) page.violations.push(m.text());
  });
  if (prepare) await prepare(page);
  await page.goto(`${base}/`);
  await page.waitForFunction(() => document.getElementById('menuRemoteStop')?.disabled === false, null, { timeout: 15000 });
  await page.evaluate(async () => {
    window.__state = await import('/shared/state.js');
  });
  return page;
}

const panelIds = (page) => page.evaluate(() => window.__state.panels.map((p) => p.termId));

async function typeInto(page, termId, text) {
  await page.evaluate((id) => window.__state.panels.find((p) => p.termId === id).terminal.focus(), termId);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

function occurrences(haystack, needle) {
  return haystack.split(needle).length - 1;
}

test('"/" boots the desktop interface in remote mode; running and new terminals attach and echo', async () => {
  const early = await desktopInvoke('pty_spawn', { cwd: host.workspace, command: 'cat' });
  const page = await openRemoteDesktop();
  try {
    assert.equal(await page.evaluate(() => document.body.classList.contains('remote-mode')), true);
    assert.equal(await page.$eval('.titlebar', (t) => getComputedStyle(t).display), 'none');
    assert.equal(await page.evaluate(() => typeof window.__MIREVOLT__.app), 'undefined');
    // No version in a browser: the remote door has no command for it, the status bar keeps its
    // placeholder.
    assert.match(await desktop.textContent('#statusVersion'), /^v\d+\.\d+\.\d+/);
    await page.waitForFunction((id) => window.__state.panels.some((p) => p.termId === id), early, { timeout: 10000 });
    assert.equal(await page.textContent('#statusVersion'), 'v0.0.0');
    const refused = await page.evaluate(() =>
      window.__MIREVOLT__.core.invoke('get_app_version').then(() => 'answered', (e) => String(e?.message ?? e)));
    assert.equal(refused, 'Unknown command: get_app_version');
    await page.waitForFunction((id) => window.__state.panels.some((p) => p.termId === id), early, { timeout: 10000 });
    await typeInto(page, early, 'typed in a browser');
    await waitForScreen(page, early, 'typed in a browser\ntyped in a browser');

    // A terminal the desktop opens now reaches the browser through the remote events.
    const late = await desktopInvoke('pty_spawn', { cwd: host.workspace, command: 'sh -c "echo desk-side; exec cat"' });
    await page.waitForFunction((id) => window.__state.panels.some((p) => p.termId === id), late, { timeout: 10000 });
    await waitForScreen(page, late, 'desk-side');
    await typeInto(page, late, 'second');
    await waitForScreen(page, late, 'second\nsecond');

    // And one the browser opens shows on the desktop.
    const mine = await invokeIn(page, 'pty_spawn', { cwd: host.workspace, command: 'cat' });
    await desktop.evaluate(async () => {
      window.__state = await import('/shared/state.js');
    });
    await desktop.waitForFunction((id) => window.__state.panels.some((p) => p.termId === id), mine, { timeout: 10000 });
    assert.deepEqual(page.violations, []);
    for (const id of [early, late, mine]) await desktopInvoke('pty_kill', { termId: id });
    await page.waitForFunction(() => window.__state.panels.length === 0, null, { timeout: 10000 });
  } finally {
    await page.close();
  }
});

test('a plain load asks the remote door nothing it refuses and shows no error', async () => {
  const refused = [];
  const statuses = [];
  const page = await openRemoteDesktop({
    prepare: async (p) => {
      p.on('websocket', (ws) => {
        if (!ws.url().includes('/ws/proxy')) return;
        ws.on('framereceived', ({ payload }) => {
          try {
            const m = JSON.parse(String(payload));
            if (m.type === 'error' && /^Unknown command: /.test(m.data)) refused.push(m.data);
          } catch {}
        });
      });
      await p.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
          const status = document.getElementById('status');
          window.__statuses = [];
          new MutationObserver(() => window.__statuses.push(status.textContent)).observe(status, {
            childList: true,
            characterData: true,
            subtree: true,
          });
        });
      });
    },
  });
  try {
    // The sections and views a user opens first.
    for (const item of await page.$$('[data-section]')) {
      if (await item.isVisible()) await item.click().catch(() => {});
      await page.waitForTimeout(300);
    }
    await page.waitForTimeout(1500);
    statuses.push(...(await page.evaluate(() => window.__statuses || [])));
    assert.deepEqual(refused, []);
    assert.deepEqual(statuses.filter((s) => /failed|error|Unknown command/i.test(s)), []);
  } finally {
    await page.close();
  }
});

test('a reconnected proxy socket renews the streams and each panel shows its text once', async () => {
  const id = await desktopInvoke('pty_spawn', { cwd: host.workspace, command: 'sh -c "echo once-only-mark; exec cat"' });
  const routes = [];
  const page = await openRemoteDesktop({
    prepare: (p) =>
      p.routeWebSocket(/\/ws\/proxy$/, (ws) => {
        ws.connectToServer();
        routes.push(ws);
      }),
  });
  try {
    await page.waitForFunction((t) => window.__state.panels.some((p) => p.termId === t), id, { timeout: 10000 });
    await waitForScreen(page, id, 'once-only-mark');
    const opened = routes.length;
    await routes.at(-1).close();
    while (routes.length === opened) await page.waitForTimeout(100);
    await typeInto(page, id, 'after-reconnect');
    await waitForScreen(page, id, 'after-reconnect\nafter-reconnect');
    const screen = await screenText(page, id);
    assert.equal(occurrences(screen, 'once-only-mark'), 1, screen);
    assert.equal(occurrences(screen, 'after-reconnect'), 2, screen);
  } finally {
    await page.close();
    await desktopInvoke('pty_kill', { termId: id });
  }
});

test('a resize on the terminal page shows in pty_get_size', async () => {
  const id = await desktopInvoke('pty_spawn', { cwd: host.workspace, command: 'cat' });
  const page = await openRemoteDesktop();
  const terminalPage = await browser.newPage();
  try {
    // The browser's own panel sizes the terminal too: close it first.
    await page.waitForFunction((t) => window.__state.panels.some((p) => p.termId === t), id, { timeout: 10000 });
    await page.evaluate((t) => window.__state.panels.find((p) => p.termId === t).release(), id);
    const before = await invokeIn(page, 'pty_get_size', { termId: id });
    await terminalPage.setViewportSize({ width: 700, height: 420 });
    await terminalPage.goto(`${base}/remote`);
    await terminalPage.waitForFunction(() => document.getElementById('connBadge').textContent === 'connected');
    const rows = await terminalPage.evaluate(() => document.querySelector('#terminalView .xterm-rows').children.length);
    assert.notEqual(rows, before.rows);
    await page.waitForFunction(
      async ([t, r]) => (await window.__MIREVOLT__.core.invoke('pty_get_size', { termId: t })).rows === r,
      [id, rows],
      { timeout: 10000, polling: 200 },
    );
  } finally {
    await terminalPage.close();
    await page.close();
    await desktopInvoke('pty_kill', { termId: id });
  }
});

test('the browser appears under Connected Devices; Kick locks it out', async () => {
  await desktop.evaluate(() => document.getElementById('remoteOverlay').classList.add('visible'));
  const page = await openRemoteDesktop();
  try {
    await desktop.waitForSelector('#connectedDevicesList .connected-device', { timeout: 10000 });
    assert.equal(await desktop.$eval('.connected-device-name', (e) => e.textContent), 'Remote client');
    assert.equal(await desktop.$eval('.connected-device-ip', (e) => e.textContent), '127.0.0.1');
    const clients = await invokeIn(page, 'list_clients', {});
    assert.equal(clients.length, 1);
    await desktop.click('.connected-device-kick');
    await page.waitForURL(`${base}/login`, { timeout: 10000 });
    await desktop.waitForFunction(() => document.getElementById('connectedDevicesList').textContent === 'No devices connected', null, { timeout: 10000 });
    // The kicked browser's session is gone: the desktop page is refused.
    const res = await page.evaluate(async () => (await fetch('/api/terminals')).status);
    assert.equal(res, 401);
  } finally {
    await page.close();
  }
});
