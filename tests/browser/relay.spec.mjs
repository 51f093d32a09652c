// Workstations and relay panels against the real back end, pointed at the cloud stand-in whose
// runner pairs the controller's client links with an instance running in the runner's process:
// its terminals are real terminals of that instance, reached through the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startBrowser, startCloudHost, openApp } from './harness.mjs';
import { waitForScreen } from './app-suite.mjs';
import { StandIn, completeInBrowser, organization } from '../window/standin.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let browser, cloud, paired;
let codes = 0;

before(async () => {
  cloud = await StandIn.start(['--pair']);
  paired = cloud.info.pairedInstance;
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
});

const instances = () => [
  { id: 'inst-deg', name: HOSTILE, os: 'linux', derivedStatus: 'degraded', lastSeenAt: new Date().toISOString() },
  { id: paired, name: 'Paired workstation', os: 'linux', appVersion: '0.4.3', derivedStatus: 'relay_online', activeKeyId: 'key-1' },
];

async function withApp(role, body) {
  await cloud.command({ instances: instances() });
  const host = await startCloudHost(cloud.info);
  let page;
  try {
    page = await openApp(host, browser);
    await page.evaluate(async () => {
      window.__state = await import('/shared/state.js');
      window.__grid = await import('/features/terminals/index.js');
    });
    await signIn(page, role);
    await body(page, host);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup from the cloud ran');
  } finally {
    await page?.close();
    await host.stop();
  }
}

// The controller sign-in as the cloud's page completes it; the view then lists the workstations.
async function signIn(page, role) {
  const code = `relay-ctl-${++codes}`;
  await cloud.command({ controllerCode: code, deviceId: 'ctl-relay' });
  await cloud.command({
    profile: {
      id: 'user-r',
      email: 'relay@example.com',
      activeOrganization: organization({ organizationName: 'Relay Org', role }),
    },
  });
  const started = await page.evaluate(() =>
    window.__MIREVOLT__.core.invoke('controller_sign_in', { platform: 'linux', displayName: 'Relay test' }),
  );
  assert.equal((await completeInBrowser(started.port, started.nonce, code)).status, 200);
  await page.waitForSelector('#wsTableBody tr.ws-row', { timeout: 20000 });
  await page.waitForFunction((r) => window.__state.cloudControllerInfo?.orgRole === r, role);
}

const status = (page) => page.textContent('#status');
const relayPanels = (page) =>
  page.evaluate(() => window.__state.panels.filter((p) => p.isRelay).map((p) => ({ key: p.key, termId: p.termId })));

async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) assert.fail(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Clicks Connect and answers the relay panel that opened.
async function connect(page) {
  const before = (await relayPanels(page)).length;
  await page.locator('#wsTableBody tr.ws-row', { hasText: 'Paired workstation' }).locator('[data-action="connect"]').click();
  const panels = await until('a relay panel', async () => {
    const now = await relayPanels(page);
    return now.length > before ? now : null;
  });
  return panels[panels.length - 1];
}

async function typeInto(page, key, text) {
  await page.evaluate(([k, t]) => window.__state.panels.find((p) => p.key === k).input(t), [key, text]);
}

test('the list comes from the cloud; a viewer sees no Connect', async () => {
  await withApp('viewer', async (page) => {
    const names = await page.$$eval('#wsTableBody tr.ws-row .ws-col-name', (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(names, ['Paired workstation', HOSTILE]);
    assert.equal(await page.locator('#wsTableBody [data-action="connect"]').count(), 0);
    const degraded = page.locator('#wsTableBody tr.ws-row', { hasText: HOSTILE });
    assert.equal(await degraded.locator('.ws-dot').getAttribute('title'), 'degraded');
  });
});

test('a relay panel on the paired instance: output, input in order, size, close; the remote terminal runs on', async () => {
  await withApp('member', async (page, host) => {
    // A local "term-1" beside the remote one.
    await page.evaluate(() => window.__grid.spawnTerminal(null, 'Local', '', ''));
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    const links = cloud.clientLinks.length;
    const panel = await connect(page);
    assert.equal(await status(page), 'Connected to Paired workstation');
    assert.equal(cloud.clientLinks.length, links + 1);
    assert.equal(panel.termId, 'term-1');
    assert.deepEqual(await page.evaluate(() => window.__state.panels.map((p) => p.termId)), ['term-1', 'term-1']);

    await typeInto(page, panel.key, 'echo relay-$((6*7))\r');
    await waitForScreen(page, panel.key, 'relay-42');

    // Keystrokes sent as fast as the page makes them keep their order through the relay.
    const typed = Array.from({ length: 3000 }, (_, i) => 'abcdefghijklmnopqrstuvwxyz0123456789'[i % 36]).join('');
    await typeInto(page, panel.key, 'cat > typed.txt\r');
    await page.waitForTimeout(300);
    await page.evaluate(
      ([k, text]) => {
        const p = window.__state.panels.find((x) => x.key === k);
        for (const ch of text) p.input(ch);
        p.input('\r\x04');
      },
      [panel.key, typed],
    );
    await typeInto(page, panel.key, 'md5sum typed.txt\r');
    await waitForScreen(page, panel.key, createHash('md5').update(`${typed}\n`).digest('hex'));

    const dims = await page.evaluate((k) => {
      const p = window.__state.panels.find((x) => x.key === k);
      return `${p.terminal.rows} ${p.terminal.cols}`;
    }, panel.key);
    await typeInto(page, panel.key, 'stty size\r');
    await waitForScreen(page, panel.key, dims);

    // Closing the relay panel ends the client link at the relay; the local panel stays.
    const left = cloud.clientsLeft.length;
    await page.evaluate((k) => window.__grid.closePanel(k), panel.key);
    await until('the client link to end', () => cloud.clientsLeft.length > left);
    assert.deepEqual(await page.evaluate(() => window.__state.panels.map((p) => p.key)), ['term-1']);
    const killed = (await host.records()).invokes.filter((i) => i.cmd === 'pty_kill');
    assert.deepEqual(killed, []);

    // The remote terminal ran on: connecting again attaches to it, its output so far first.
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    const again = await connect(page);
    assert.equal(again.termId, 'term-1');
    await waitForScreen(page, again.key, 'relay-42');
    await page.evaluate(() => window.__grid.closePanel('term-1'));
    assert.deepEqual(await relayPanels(page), [again]);
  });
});

test('a full grid opens no panel and ends the session; a refused relay says why', async () => {
  await withApp('member', async (page) => {
    await page.evaluate(async () => {
      window.__state.setGridCols(1);
      window.__state.setGridRows(1);
      await window.__grid.spawnTerminal(null, 'Only', '', '');
    });
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    const links = cloud.clientLinks.length;
    const left = cloud.clientsLeft.length;
    await page.locator('#wsTableBody tr.ws-row', { hasText: 'Paired workstation' }).locator('[data-action="connect"]').click();
    await until('the client link to end', () => cloud.clientLinks.length > links && cloud.clientsLeft.length > left);
    assert.equal(await status(page), 'Grid full (1 max). Change grid layout in View menu or close a terminal.');
    assert.deepEqual(await relayPanels(page), []);
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'workstations');

    await cloud.command({ reply: { method: 'GET', path: '/ws/client/{}', status: 401, body: '{"error":"unauthorized"}' } });
    await page.locator('#wsTableBody tr.ws-row', { hasText: 'Paired workstation' }).locator('[data-action="connect"]').click();
    await until('the refusal', async () => /^Connect failed/.test(await status(page)));
    assert.match(await status(page), /^Connect failed: Relay client connection failed: /);
  });
});

test('a relay panel whose link the relay closes says so, and the next key closes it', async () => {
  await withApp('member', async (page) => {
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    const panel = await connect(page);
    await typeInto(page, panel.key, 'echo before-$((6*7))\r');
    await waitForScreen(page, panel.key, 'before-42');

    await cloud.command({ closeClients: true });
    await waitForScreen(page, panel.key, 'Disconnected from Paired workstation');
    assert.equal(
      await page.evaluate((k) => window.__state.panels.find((p) => p.key === k).header.classList.contains('terminated'), panel.key),
      true,
    );
    await typeInto(page, panel.key, 'x');
    await until('the panel to close', async () => !(await relayPanels(page)).some((p) => p.key === panel.key));
  });
});
