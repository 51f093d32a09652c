// A load that fails says so in the status line instead of passing for an empty list: the page's
// socket answers the chosen commands with an error, the rest reach the test host's back end.
// The page itself loads from its bundle.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { RECORD_STATUS, openApp, startBrowser, startHost, statusSaid } from './harness.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

const FAILING = {
  get_sessions_cmd: 'sessions unreadable',
  detect_installed_agents_cmd: 'no PATH',
  get_skills_cmd: 'skills unreadable',
};

function failCommands(page) {
  return page.routeWebSocket(/\/__host\/ws$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      const msg = JSON.parse(text);
      const error = msg.type === 'invoke' ? FAILING[msg.cmd] : undefined;
      if (error === undefined) server.send(text);
      else ws.send(JSON.stringify({ id: msg.id, type: 'error', data: error }));
    });
  });
}

test('failed loads say so in the status line and show their fallback', async () => {
  const host = await startHost({ config: {} });
  const page = await openApp(host, browser, { initScript: RECORD_STATUS, prepare: failCommands });
  try {
    const said = (text) => statusSaid(page, text);
    await said('Loading sessions failed: sessions unreadable');
    await said('Detecting agents failed: no PATH');
    await page.click('#secAgentConfig .sb-section-header');
    await said('Loading the skills failed: skills unreadable');
    await page.locator('#agentConfigList', { hasText: 'No skills found' }).waitFor();
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await host.stop();
  }
});

// The first screen comes from the bundle in a few requests, not one per module; the terminal
// library, the page's largest code, loads with the first panel.
test('the page starts from its bundle; the terminal library loads with the first panel', async () => {
  const host = await startHost({ config: {} });
  const scripts = [];
  const record = (page) =>
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (r.resourceType() === 'script' && !url.pathname.startsWith('/__host/')) scripts.push(url.pathname);
    });
  const page = await openApp(host, browser, { prepare: record });
  try {
    const atStart = [...scripts];
    assert.ok(atStart.length <= 3, `scripts at start: ${atStart.join(' ')}`);
    assert.deepEqual(atStart.filter((p) => p.startsWith('/lib/') || p.includes('emulator')), []);
    const termId = await page.evaluate(async () =>
      (await import('/features/terminals/index.js')).spawnTerminal(null, 'First', '', 'exec cat'),
    );
    assert.match(termId, /^term-\d+$/);
    await page.locator('.term-panel .xterm').waitFor();
    assert.ok(scripts.some((p) => /^\/chunks\/emulator-library-\w+\.js$/.test(p)), scripts.join(' '));
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await host.stop();
  }
});
