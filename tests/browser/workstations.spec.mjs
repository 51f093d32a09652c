// The workstations view, relay panels and the DEVICES rows against the browser test host, with
// the cloud and relay commands answered in the page (fake-relay.mjs): remote terminals are the
// host's own terminals under ids counted apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appSuite, waitForScreen } from './app-suite.mjs';
import { fakeRelay } from './fake-relay.mjs';

const suite = appSuite();

const MINUTE = 60_000;
const seen = (msAgo) => new Date(Date.now() - msAgo).toISOString();
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const DEVICES = [
  { id: 'inst-off', name: 'Old Box', os: 'windows', derivedStatus: 'offline', lastSeenAt: seen(0) },
  { id: 'inst-deg', name: 'Flaky', os: 'macos', derivedStatus: 'degraded', lastSeenAt: seen(MINUTE) },
  { id: 'inst-relay', name: 'Lab Linux', os: 'linux', derivedStatus: 'relay_online', appVersion: '1.4.0', activeKeyId: 'k1', lastSeenAt: seen(2 * MINUTE) },
  { id: 'inst-online', name: HOSTILE, os: 'linux', status: 'online', lastSeenAt: seen(5 * MINUTE) },
  { id: 'inst-401', name: 'Refuser', os: 'linux', derivedStatus: 'relay_online' },
];

const REFUSED = 'Relay client connection failed: HTTP 401 Unauthorized';

function controllerFixture(role) {
  return {
    controllerStatus: { enabled: true, hasToken: true, email: 'me@example.test', orgRole: role, organizationType: 'shared' },
    organizationContext: { organizationName: 'Test Org', role, organizationType: 'shared' },
  };
}

function options(extra = {}) {
  return {
    config: {},
    e2e: true,
    prepare: (page) => page.addInitScript(fakeRelay, { devices: DEVICES, refuse: { 'inst-401': REFUSED } }),
    ...extra,
  };
}

async function signIn(page, role = 'member') {
  await page.evaluate(async () => {
    window.__state = await import('/shared/state.js');
    window.__grid = await import('/features/terminals/index.js');
  });
  await page.evaluate(([f]) => window.__MIREVOLT_E2E__.applyFixture(f, 'workstations'), [controllerFixture(role)]);
  await page.waitForSelector('#wsTableBody tr.ws-row');
}

const status = (page) => page.textContent('#status');
const fakeCalls = (page, cmd) => page.evaluate((c) => window.__fakeRelay.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const openSessions = (page) => page.evaluate(() => [...window.__fakeRelay.sessions.keys()]);
const relayPanels = (page) =>
  page.evaluate(() => window.__state.panels.filter((p) => p.isRelay).map((p) => ({ key: p.key, termId: p.termId })));

async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 10000 });
  } catch {
    assert.fail(`${what} did not happen; status "${await status(page)}"`);
  }
}

async function connectTo(page, name) {
  await page.locator('#wsTableBody tr.ws-row', { hasText: name }).locator('[data-action="connect"]').click();
}

test('the table sorts, filters and keeps cloud texts as text', async () => {
  await suite.withApp(options(), async (page) => {
    await signIn(page);
    const names = await page.$$eval('#wsTableBody tr.ws-row .ws-col-name', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(names, ['Lab Linux', 'Refuser', HOSTILE, 'Old Box', 'Flaky']);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#wsTableBody img').count(), 0);

    const degraded = page.locator('#wsTableBody tr.ws-row', { hasText: 'Flaky' });
    assert.equal(await degraded.locator('.ws-dot').getAttribute('class'), 'ws-dot ws-dot-online');
    assert.equal(await degraded.locator('.ws-dot').getAttribute('title'), 'degraded');
    assert.equal(await degraded.locator('[data-action="connect"]').count(), 0);
    const relay = page.locator('#wsTableBody tr.ws-row', { hasText: 'Lab Linux' });
    assert.deepEqual(await relay.locator('td').allTextContents(), ['', 'Lab Linux', 'Linux', 'v1.4.0', '2m ago', 'Verified', 'ConnectDetails']);

    await page.fill('#wsSearch', 'LIN');
    const filtered = await page.$$eval('#wsTableBody tr.ws-row .ws-col-name', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(filtered, ['Lab Linux', 'Refuser', HOSTILE]);
    await page.fill('#wsSearch', 'no such thing');
    assert.equal(await page.textContent('#wsTableBody'), 'No matching workstations');
    assert.deepEqual(page.errors, []);
  });
});

test('rights: a viewer has no Connect, a member no Re-pair, an admin both', async () => {
  await suite.withApp(options(), async (page, host) => {
    const cases = [
      ['viewer', 0, []],
      ['member', 2, ['Connect']],
      ['admin', 2, ['Connect', 'Re-pair']],
    ];
    for (const [role, connects, actions] of cases) {
      await signIn(page, role);
      assert.equal(await page.locator('#wsTableBody [data-action="connect"]').count(), connects, role);
      await page.locator('#wsTableBody tr.ws-row', { hasText: 'Lab Linux' }).locator('[data-action="details"]').click();
      assert.equal(await page.textContent('#wsDetailTitle'), 'Lab Linux');
      assert.deepEqual(await page.locator('#wsDetailBody .ws-detail-actions button').allTextContents(), actions, role);
      assert.match(await page.textContent('#wsDetailBody'), /Relay Connected/);
      await page.click('#wsDetailClose');
      assert.equal(await page.locator('#wsDetail.open').count(), 0);
    }
    // The admin's Re-pair opens the device page and starts nothing.
    await page.locator('#wsTableBody tr.ws-row', { hasText: 'Lab Linux' }).click();
    await page.click('#wsDetailBody [data-action="repair"]');
    await waitFor(page, () => document.getElementById('status').textContent === 'Re-pairing Lab Linux...', null, 're-pair');
    const records = await host.records();
    const opened = records.calls.filter((c) => c.name === 'opener.openUrl').map((c) => c.args.url);
    assert.equal(opened.length, 1);
    assert.match(opened[0], /\/auth\/device\?device_type=desktop&os=linux&instance_id=inst-relay$/);
    assert.ok(!records.invokes.some((i) => /sign_in/.test(i.cmd)));
  });
});

test('Connect opens a relay panel on a remote shell; close ends only the session', async () => {
  await suite.withApp(options(), async (page, host) => {
    await signIn(page);
    // A local "term-1" first: the remote shell gets "term-1" on its own side too.
    await page.evaluate(() => window.__grid.spawnTerminal(null, 'Local', '', ''));
    assert.equal(await page.evaluate(() => window.__state.panels[0].termId), 'term-1');
    await connectTo(page, 'Lab Linux');
    await waitFor(page, () => window.__state.panels.some((p) => p.isRelay), null, 'relay panel');
    assert.equal(await status(page), 'Connected to Lab Linux');
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'local');
    const [panel] = await relayPanels(page);
    assert.equal(panel.termId, 'term-1');
    const header = page.locator(`.term-panel[data-term-key="${panel.key}"] .term-header`);
    assert.equal(await header.locator('.term-relay-badge').textContent(), 'RELAY');
    assert.equal(await header.locator('.term-relay-badge').getAttribute('title'), 'Connected via relay to Lab Linux');
    assert.equal(await header.locator('.term-header-name').getAttribute('title'), 'Relay terminal \u2014 inst-relay');
    assert.equal(await page.locator(`.term-panel[data-term-key="${panel.key}"] .term-toolbar`).count(), 0);

    // Output of the remote shell reaches the panel; typed keys reach the shell.
    await page.evaluate((k) => window.__grid.focusTerminal(k), panel.key);
    await page.keyboard.type('echo relay-$((6*7))\n');
    await waitForScreen(page, panel.key, 'relay-42');

    // The view's size reaches the remote terminal.
    await page.keyboard.type('stty size\n');
    const dims = await page.evaluate((k) => {
      const p = window.__state.panels.find((x) => x.key === k);
      return `${p.terminal.rows} ${p.terminal.cols}`;
    }, panel.key);
    await waitForScreen(page, panel.key, dims);

    // The local and the remote "term-1" close separately; the remote terminal runs on.
    await page.evaluate((k) => window.__grid.closePanel(k), panel.key);
    assert.deepEqual(await relayPanels(page), []);
    assert.equal(await page.evaluate(() => window.__state.panels.length), 1);
    assert.deepEqual(await openSessions(page), []);
    assert.deepEqual(await fakeCalls(page, 'relay_client_disconnect'), [{ sessionId: 'fake-session-1' }]);
    await page.evaluate(() => window.__grid.closePanel('term-1'));
    assert.equal(await page.evaluate(() => window.__state.panels.length), 0);
    const killed = (await host.records()).invokes.filter((i) => i.cmd === 'pty_kill').map((i) => i.args.termId);
    assert.deepEqual(killed, ['term-1']);
    const running = await page.evaluate(() => window.__MIREVOLT__.core.invoke('list_running_terminals'));
    assert.deepEqual(running.map((t) => t.id), ['term-2']);
    assert.deepEqual(page.errors, []);
  });
});

test('a full grid opens no panel and closes the session; a refused relay says why', async () => {
  await suite.withApp(options(), async (page) => {
    await signIn(page);
    await page.evaluate(async () => {
      const settings = await import('/shared/state.js');
      settings.setGridCols(1);
      settings.setGridRows(1);
      await window.__grid.spawnTerminal(null, 'Only', '', '');
    });
    await connectTo(page, 'Lab Linux');
    await waitFor(page, () => window.__fakeRelay.calls.some((c) => c.cmd === 'relay_client_disconnect'), null, 'disconnect');
    assert.equal(await status(page), 'Grid full (1 max). Change grid layout in View menu or close a terminal.');
    assert.deepEqual(await relayPanels(page), []);
    assert.deepEqual(await openSessions(page), []);
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'workstations');

    await connectTo(page, 'Refuser');
    await waitFor(page, () => /^Connect failed/.test(document.getElementById('status').textContent), null, 'refusal');
    assert.equal(await status(page), `Connect failed: ${REFUSED}`);
    assert.equal((await fakeCalls(page, 'relay_client_disconnect')).length, 1);
  });
});

test('DEVICES rows: dots, labels, the Connect badge, and what a click asks', async () => {
  await suite.withApp(options(), async (page, host) => {
    await page.waitForSelector('#deviceList .device-row');
    const rows = page.locator('#deviceList .device-row');
    assert.equal(await rows.count(), DEVICES.length);
    assert.deepEqual(await rows.locator('.sb-item-meta').allTextContents(), [
      'Windows · Offline',
      'macOS · Online',
      'Linux · v1.4.0 · Connected',
      'Linux · Online',
      'Linux · Connected',
    ]);
    assert.equal(await rows.nth(2).locator('.device-connect').textContent(), 'Connect');
    assert.equal(await rows.nth(2).getAttribute('title'), 'Click to connect');
    assert.equal(await rows.nth(1).getAttribute('title'), 'Online');
    assert.equal(await rows.nth(3).locator('.sb-item-name').textContent(), HOSTILE);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await rows.nth(1).click();
    assert.equal(await status(page), 'Device is not relay-connected. Start Mirevolt on that machine.');
    assert.deepEqual(await fakeCalls(page, 'get_cloud_devices_ticket'), []);

    await rows.nth(2).click();
    await waitFor(page, () => document.getElementById('status').textContent === 'Opening remote connection...', null, 'ticket');
    assert.deepEqual(await fakeCalls(page, 'get_cloud_devices_ticket'), [{ instanceId: 'inst-relay' }]);
    const opened = (await host.records()).calls.filter((c) => c.name === 'opener.openUrl').map((c) => c.args.url);
    assert.equal(opened.length, 1);
    assert.match(opened[0], /\/dashboard\/inst-relay$/);
  });
});
