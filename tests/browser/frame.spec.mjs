// The page and the front-end frame against the browser test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openApp } from './harness.mjs';
import { appSuite } from './app-suite.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const suite = appSuite();
const { withApp } = suite;

const isVisible = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return !!el && getComputedStyle(el).display !== 'none';
  }, id);

const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

// Polls an asynchronous condition (host records) for up to five seconds.
async function until(cond) {
  for (let i = 0; i < 250; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('condition not reached');
}
// Waits until the page has received every event emitted before this call: events reach the
// page in order on one socket.
async function settle(page, host) {
  const token = Math.random().toString(36).slice(2);
  await page.evaluate(
    (t) =>
      new Promise((ready) => {
        window.__settled = window.__settled || new Set();
        window.__MIREVOLT__.event.listen('test-settle', (e) => window.__settled.add(e.payload)).then(() => ready());
      }),
    token,
  );
  await host.emit('test-settle', token);
  await waitFor(page, (t) => window.__settled.has(t), token);
}

const called = (host, name) => async () => (await host.records()).calls.some((c) => c.name === name);

test('initial page state and a screenshot', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const initial = await page.evaluate(() => ({
      open: [...document.querySelectorAll('.sb-section.open')].map((s) => s.id),
      version: document.getElementById('statusVersion').textContent,
      path: document.getElementById('folderPath').textContent,
      activeNav: [...document.querySelectorAll('.nav-rail-item.active')].map((b) => b.dataset.section),
      drag: [...document.querySelectorAll('[data-mirevolt-drag-region]')].map((e) => e.id || e.className),
      tabStrip: getComputedStyle(document.getElementById('sidebarTabs')).display,
      e2e: typeof window.__MIREVOLT_E2E__,
    }));
    // Start-up opens DEVICES with what it has: the link item, or the list.
    assert.deepEqual(initial.open, ['secSessions', 'secDevices']);
    assert.equal(initial.version, 'v0.4.3');
    assert.equal(initial.path, host.workspace);
    assert.deepEqual(initial.activeNav, ['local']);
    assert.deepEqual(initial.drag, ['titlebar', 'titlebar-left', 'titlebar-center', 'titlebar-name', 'folderPath']);
    assert.equal(initial.tabStrip, 'flex');
    assert.equal(initial.e2e, 'undefined');
    for (const id of ['contextBar', 'updateBanner', 'welcomeOverlay', 'remoteOverlay', 'cheatsheet', 'aboutOverlay',
      'providerModal', 'commandPalette', 'detailOverlay', 'view-workstations', 'view-governance']) {
      assert.equal(await isVisible(page, id), false, id);
    }
    assert.equal(await isVisible(page, 'sidebar'), true);
    mkdirSync(path.join(root, 'test-results'), { recursive: true });
    await page.screenshot({ path: path.join(root, 'test-results/frame.png') });
  });
});

test('welcome overlay shows for an empty or AppData workspace root only', async () => {
  const cases = [
    ['', true],
    ['C:\\Users\\me\\AppData\\Local\\Mirevolt', true],
    [null, false],
  ];
  for (const [root, shown] of cases) {
    const config = root === null ? {} : { workspaceRoot: root };
    // Start-up waits for the welcome to close, so the page is not ready while it shows.
    await withApp({ config, waitReady: !shown }, async (page) => {
      if (shown) await page.locator('#welcomeOverlay.visible').waitFor();
      assert.equal(await isVisible(page, 'welcomeOverlay'), shown, String(root));
    });
  }
});

test('grid size falls back to 3 × 2 for 0 and takes configured values', async () => {
  for (const [cfg, expected] of [
    [{ gridCols: 0, gridRows: 0 }, [3, 2]],
    [{ gridCols: 2, gridRows: 1 }, [2, 1]],
  ]) {
    await withApp({ config: cfg }, async (page) => {
      const got = await page.evaluate(async () => {
        const s = await import('/shared/state.js');
        return [s.gridCols, s.gridRows];
      });
      assert.deepEqual(got, expected);
    });
  }
});

test('connected devices: replace on reconnect, escape names, empty text', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const rows = () => page.$$eval('#connectedDevicesList .connected-device', (r) => r.length);
    await host.emit('client-connected', { clientId: 'c1', deviceName: 'Phone', ip: '10.0.0.2', connectedAt: 1 });
    await host.emit('client-connected', { clientId: 'c1', deviceName: 'Phone 2', ip: '10.0.0.3', connectedAt: 2 });
    await waitFor(page, () => document.getElementById('connectedDevicesList').textContent.includes('Phone 2'));
    assert.equal(await rows(), 1);

    const evil = '<img src=x onerror="window.__owned=1">';
    await host.emit('client-connected', { clientId: 'c2', deviceName: evil, ip: '10.0.0.4', connectedAt: 3 });
    await waitFor(page, () => document.querySelectorAll('#connectedDevicesList .connected-device').length === 2);
    const shown = await page.evaluate(() => ({
      names: [...document.querySelectorAll('.connected-device-name')].map((e) => e.textContent),
      imgs: document.querySelectorAll('#connectedDevicesList img').length,
      owned: window.__owned ?? null,
    }));
    assert.deepEqual(shown, { names: ['Phone 2', evil], imgs: 0, owned: null });

    await host.emit('client-connected', { deviceName: 'no id' });
    await host.emit('client-disconnected', { clientId: 'c1' });
    await host.emit('client-disconnected', { clientId: 'c2' });
    await waitFor(page, () => document.getElementById('connectedDevicesList').textContent === 'No devices connected');
  });
});

test('tray quit: texts for 0, 1 and 2 terminals, shown and focused first', async () => {
  await withApp({ config: {} }, async (page, host) => {
    await page.click('#btnClose');
    await until(called(host, 'window.close'));
    assert.equal((await host.records()).window.visible, false);

    const dialogs = [];
    page.on('dialog', async (d) => {
      const r = await host.records();
      dialogs.push({ message: d.message(), visible: r.window.visible, focused: r.window.focused });
      await (dialogs.length === 1 ? d.dismiss() : d.accept());
    });
    // No terminal of the host runs: the counts are read as terminals of unknown kind.
    await host.emit('tray-quit-requested', 1);
    await until(() => dialogs.length === 1);
    await host.emit('tray-quit-requested', 2);
    await until(async () => (await host.records()).exits.length === 1);

    assert.deepEqual(dialogs, [
      { message: '1 terminal still running. Quit anyway?', visible: true, focused: true },
      { message: '2 terminals still running. Quit anyway?', visible: true, focused: true },
    ]);
    const records = await host.records();
    const calls = records.calls.map((c) => c.name).filter((n) => n.startsWith('window.'));
    assert.deepEqual(calls.slice(0, 3), ['window.close', 'window.show', 'window.setFocus']);
    assert.deepEqual(records.exits, [0]);

    // With no terminals the quit needs no question.
    await host.reset();
    await host.emit('tray-quit-requested', 0);
    await until(async () => (await host.records()).exits.length === 1);
    assert.deepEqual((await host.records()).exits, [0]);
    assert.equal(dialogs.length, 2);
  });
});

test('pty-created attaches once per terminal and session; pty-destroyed removes it', async () => {
  await withApp({ config: {} }, async (page, host) => {
    await page.evaluate(async () => {
      window.__state = await import('/shared/state.js');
    });
    const shown = () => page.evaluate(() => window.__state.panels.map((p) => p.termId));
    await host.emit('pty-created', { id: 'term-1', name: 'one', cwd: '', command: '', sessionId: 's1' });
    await waitFor(page, () => window.__state.panels.length === 1);
    await host.emit('pty-created', { id: 'term-1', name: 'again' });
    await host.emit('pty-created', { id: 'term-2', name: 'same session', sessionId: 's1' });
    await host.emit('pty-created', { name: 'no id' });
    await page.evaluate(async () => {
      const s = await import('/shared/state.js');
      s.locallyCreatedTermIds.add('term-3');
    });
    await host.emit('pty-created', { id: 'term-3', name: 'mine' });
    await settle(page, host);
    await page.evaluate(async () => (await import('/shared/state.js')).setLocalSpawnInProgress(true));
    await host.emit('pty-created', { id: 'term-4', name: 'while spawning' });
    await settle(page, host);
    await page.evaluate(async () => (await import('/shared/state.js')).setLocalSpawnInProgress(false));
    await host.emit('pty-created', { id: 'term-5', name: 'other client' });
    await waitFor(page, () => window.__state.panels.length === 2);
    assert.deepEqual(await shown(), ['term-1', 'term-5']);
    assert.equal(await page.$$eval('#termGrid .term-panel', (p) => p.length), 2);

    await page.evaluate(async () => (await import('/features/terminals/index.js')).focusTerminal('term-1'));
    assert.equal(await page.evaluate(async () => (await import('/shared/state.js')).focusedTermId), 'term-1');
    await host.emit('pty-destroyed', { id: 'term-9' });
    await host.emit('pty-destroyed', { id: 'term-1' });
    await waitFor(page, () => window.__state.panels.length === 1);
    const after = await page.evaluate(async () => {
      const s = await import('/shared/state.js');
      return { ids: s.panels.map((p) => p.termId), focused: s.focusedTermId, elements: document.querySelectorAll('#termGrid .term-panel').length };
    });
    assert.deepEqual(after, { ids: ['term-5'], focused: 'term-5', elements: 1 });
  });
});

test('a terminal another client opens and kills appears and goes here too', async () => {
  const host = await startHost({ config: {} });
  let a;
  let b;
  try {
    a = await openApp(host, suite.browser);
    b = await openApp(host, suite.browser);
    await a.evaluate(async () => {
      window.__state = await import('/shared/state.js');
    });
    const id = await b.evaluate(
      (cwd) => window.__MIREVOLT__.core.invoke('pty_spawn', { cwd, command: 'sleep 30' }),
      host.workspace,
    );
    await waitFor(a, (t) => window.__state.panels.some((p) => p.termId === t), id);
    await b.evaluate((t) => window.__MIREVOLT__.core.invoke('pty_kill', { termId: t }), id);
    await waitFor(a, () => window.__state.panels.length === 0);
    assert.equal(await a.$$eval('#termGrid .term-panel', (p) => p.length), 0);
  } finally {
    await a?.close();
    await b?.close();
    await host.stop();
  }
});

test('Escape closes the palette first, then the cheat sheet', async () => {
  await withApp({ config: {} }, async (page) => {
    await page.keyboard.press('F1');
    assert.equal(await isVisible(page, 'cheatsheet'), true);
    await page.evaluate(() => document.getElementById('commandPalette').classList.add('open'));
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Escape');
    assert.equal(await isVisible(page, 'commandPalette'), false);
    assert.equal(await isVisible(page, 'cheatsheet'), true);
    await page.keyboard.press('Escape');
    assert.equal(await isVisible(page, 'cheatsheet'), false);

    // A click inside the panel keeps the sheet open, a click on the backdrop closes it.
    await page.keyboard.press('F1');
    await page.click('.cheatsheet-title');
    assert.equal(await isVisible(page, 'cheatsheet'), true);
    await page.mouse.click(5, 400);
    assert.equal(await isVisible(page, 'cheatsheet'), false);
  });
});

test('sections: rail, Alt keys, old names and the mode indicator', async () => {
  await withApp({ config: {} }, async (page) => {
    const mode = () =>
      page.evaluate(() => {
        const m = document.getElementById('ctxModeIndicator');
        return [m.textContent, m.classList.contains('cloud')];
      });
    await page.keyboard.press('Alt+2');
    assert.equal(await isVisible(page, 'view-workstations'), true);
    assert.equal(await isVisible(page, 'sidebar'), false);
    assert.deepEqual(await mode(), ['Workstations', true]);

    // Governance needs an admin of a shared organisation.
    await page.evaluate(async () => {
      (await import('/shared/state.js')).setCloudControllerInfo({ organizationType: 'shared', orgRole: 'admin' });
      (await import('/features/navigation.js')).switchSection('audit');
    });
    assert.equal(await isVisible(page, 'view-governance'), true);
    assert.equal(await isVisible(page, 'view-workstations'), false);

    await page.evaluate(async () => (await import('/features/navigation.js')).switchSection('settings'));
    assert.equal(await isVisible(page, 'view-organization'), true);

    await page.click('[data-testid="nav-local"]');
    assert.equal(await isVisible(page, 'sidebar'), true);
    assert.equal(await isVisible(page, 'view-organization'), false);
    assert.deepEqual(await mode(), ['Local', false]);
    const active = await page.$$eval('.nav-rail-item.active', (b) => b.map((x) => x.dataset.section));
    assert.deepEqual(active, ['local']);

    // A remote browser's page has no title bar.
    assert.equal(await isVisible(page, 'titlebar'), true);
    await page.evaluate(() => document.body.classList.add('remote-mode'));
    assert.equal(await isVisible(page, 'titlebar'), false);
  });
});

test('a section added as one row gets its rail item and its view, which shows when chosen', async () => {
  await withApp({ config: {} }, async (page) => {
    await page.evaluate(async () => {
      const { sections } = await import('/features/sections.js');
      window.__extraShown = 0;
      const view = { show: () => window.__extraShown++ };
      sections().push({ id: 'extra', label: 'Extra <b>', access: null, view });
      (await import('/features/navigation.js')).initNavRail();
    });
    const label = await page.textContent('[data-testid="nav-extra"] .nav-rail-label');
    assert.equal(label, 'Extra <b>');
    await page.click('[data-testid="nav-extra"]');
    assert.equal(await isVisible(page, 'view-extra'), true);
    assert.equal(await isVisible(page, 'sidebar'), false);
    assert.equal(await page.textContent('#view-extra .cv-title'), 'Extra <b>');
    assert.equal(await page.evaluate(() => window.__extraShown), 1);
    assert.equal(await page.textContent('#ctxModeIndicator'), 'Extra <b>');
  });
});

test('context bar stays hidden when the controller status cannot be read', async () => {
  await withApp({ config: {} }, async (page) => {
    const signedIn = await page.evaluate(async () => {
      const state = await import('/shared/state.js');
      state.setCloudSignedIn(true);
      document.getElementById('contextBar').style.display = 'flex';
      await (await import('/features/context-bar.js')).updateContextBar();
      return state.cloudSignedIn;
    });
    assert.equal(signedIn, false);
    assert.equal(await isVisible(page, 'contextBar'), false);
  });
});

// The bridge script with chosen commands answered by the page itself (window.__answers), for
// commands whose back-end bodies are not part of this build.
async function bridgeWithAnswers(host) {
  const original = await (await fetch(host.base + '/__host/bridge.js')).text();
  const hook = 'const invoke = (cmd, args) =>';
  assert.ok(original.includes(hook));
  return original.replace(
    hook,
    `${hook} window.__failures && cmd in window.__failures ? Promise.reject(window.__failures[cmd]) : ` +
      `window.__answers && cmd in window.__answers ? Promise.resolve(window.__answers[cmd]) :`,
  );
}

test('context bar texts for a signed-in controller', async () => {
  const host = await startHost({ config: {} });
  let page;
  try {
    page = await openApp(host, suite.browser, { stubs: { '/__host/bridge.js': await bridgeWithAnswers(host) } });
    const show = (status, org) =>
      page.evaluate(
        async ([st, og]) => {
          window.__answers = { get_controller_status: st, get_org_context: og };
          await (await import('/features/context-bar.js')).updateContextBar();
          const text = (id) => document.getElementById(id).textContent;
          const state = await import('/shared/state.js');
          return {
            shown: getComputedStyle(document.getElementById('contextBar')).display !== 'none',
            org: text('ctxOrg'),
            label: text('ctxControllerLabel'),
            badge: text('ctxTrustBadge'),
            dot: document.getElementById('ctxControllerDot').classList.contains('trusted'),
            signedIn: state.cloudSignedIn,
            info: state.cloudControllerInfo,
          };
        },
        [status, org],
      );

    let got = await show({ enabled: true, hasToken: true, email: 'me@x.io' }, null);
    assert.equal(got.shown, true);
    assert.equal(got.label, 'Controller: This device');
    assert.equal(got.org, 'me@x.io');
    assert.equal(got.badge, 'Trusted');
    assert.equal(got.dot, true);
    assert.equal(got.signedIn, true);

    got = await show(
      { enabled: true, hasToken: true, orgRole: 'admin', organizationType: 'shared' },
      { organizationName: '<b>Acme</b>' },
    );
    assert.equal(got.label, 'Controller: This device · admin');
    assert.equal(got.org, '<b>Acme</b> · Shared org');
    assert.equal(got.info.org, '<b>Acme</b>');
    assert.equal(got.info.organizationType, 'shared');

    got = await show({ enabled: true, hasToken: false }, null);
    assert.equal(got.shown, false);
    assert.equal(got.signedIn, false);
    assert.equal(got.info, null);
  } finally {
    await page?.close();
    await host.stop();
  }
});

test('File > Exit asks with the running count, quits at once with none', async () => {
  const host = await startHost({ config: {} });
  let page;
  try {
    page = await openApp(host, suite.browser, { stubs: { '/__host/bridge.js': await bridgeWithAnswers(host) } });
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await (dialogs.length === 1 ? d.dismiss() : d.accept());
    });
    const exitWith = async (count) => {
      await page.evaluate((n) => {
        // An agent first, then plain shells.
        const command = (i) => (i === 0 ? 'claude' : '');
        window.__answers = { list_running_terminals: Array.from({ length: n }, (_, i) => ({ id: `term-${i + 1}`, command: command(i) })) };
      }, count);
      await page.click('#fileMenu .titlebar-menu-btn');
      await page.click('#menuExit');
    };
    await exitWith(1);
    await until(() => dialogs.length === 1);
    await exitWith(2);
    await until(async () => (await host.records()).exits.length === 1);
    assert.deepEqual(dialogs, ['1 agent still running. Quit anyway?', '1 agent and 1 terminal still running. Quit anyway?']);
    await host.reset();
    await exitWith(0);
    await until(async () => (await host.records()).exits.length === 1);
    assert.equal(dialogs.length, 2);

    // When the count cannot be read nothing quits and the status line says why.
    await host.reset();
    await page.evaluate(() => {
      window.__answers = {};
      window.__failures = { list_running_terminals: 'no terminals here' };
    });
    await page.click('#fileMenu .titlebar-menu-btn');
    await page.click('#menuExit');
    await waitFor(page, () => document.getElementById('status').textContent === 'Exit failed: no terminals here');
    assert.deepEqual((await host.records()).exits, []);
  } finally {
    await page?.close();
    await host.stop();
  }
});

test('a failed start-up step is reported and the later steps still run', async () => {
  const host = await startHost({ config: {} });
  let page;
  try {
    const initScript = `
      window.__failures = { get_config: 'config <broken>', get_e2e_runtime: 'no' };
      window.__statusLog = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('status');
        new MutationObserver(() => window.__statusLog.push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      });`;
    page = await openApp(host, suite.browser, {
      stubs: { '/__host/bridge.js': await bridgeWithAnswers(host) },
      initScript,
    });
    const seen = await page.evaluate(() => ({
      log: window.__statusLog,
      welcome: document.getElementById('welcomeOverlay').classList.contains('visible'),
    }));
    assert.ok(seen.log.includes('Reading the configuration failed: config <broken>'), seen.log.join(' | '));
    // Without a configuration the workspace is unknown: no welcome, and start-up went on.
    assert.equal(seen.welcome, false);
    const invoked = (await host.records()).invokes.map((i) => i.cmd);
    for (const cmd of ['detect_installed_agents_cmd', 'get_git_branch', 'launch_pinned_workspaces']) {
      assert.ok(invoked.includes(cmd), cmd);
    }
    assert.equal(await page.evaluate(() => typeof window.__MIREVOLT_E2E__), 'undefined');
  } finally {
    await page?.close();
    await host.stop();
  }
});

test('title-bar menus open one at a time and close on any click', async () => {
  await withApp({ config: {} }, async (page) => {
    await page.click('#fileMenu .titlebar-menu-btn');
    assert.equal(await isVisible(page, 'fileDropdown'), true);
    await page.click('#viewMenu .titlebar-menu-btn');
    assert.equal(await isVisible(page, 'fileDropdown'), false);
    assert.equal(await isVisible(page, 'viewDropdown'), true);
    await page.click('#fontSizeLabel');
    assert.equal(await isVisible(page, 'viewDropdown'), true);
    await page.click('#termEmpty');
    assert.equal(await isVisible(page, 'viewDropdown'), false);
  });
});

test('window buttons reach the window', async () => {
  await withApp({ config: {} }, async (page, host) => {
    await page.click('#btnMax');
    await until(async () => (await host.records()).window.maximized);
    await page.click('#btnMax');
    await until(async () => !(await host.records()).window.maximized);
    await page.click('#btnMin');
    await until(called(host, 'window.minimize'));
    const names = (await host.records()).calls.map((c) => c.name).filter((n) => n.startsWith('window.'));
    assert.deepEqual(names, [
      'window.isMaximized', 'window.maximize', 'window.isMaximized', 'window.unmaximize', 'window.minimize',
    ]);
  });
});

test('narrow window: one grid column at 768 px, configured columns at 769 px', async () => {
  await withApp({ config: {} }, async (page) => {
    const columns = () =>
      page.evaluate(() => getComputedStyle(document.getElementById('termGrid')).gridTemplateColumns.split(' ').length);
    // The layout a grid of three panels side by side gets from the terminal module.
    await page.evaluate(() => {
      document.getElementById('termGrid').style.gridTemplateColumns = 'repeat(3, 1fr)';
    });
    await page.setViewportSize({ width: 768, height: 700 });
    assert.equal(await columns(), 1);
    // The hidden sidebar stays in the layout as an off-screen drawer.
    const drawer = await page.evaluate(() => {
      const sb = document.getElementById('sidebar');
      sb.classList.add('hidden');
      const cs = getComputedStyle(sb);
      return { position: cs.position, display: cs.display, zIndex: cs.zIndex };
    });
    assert.deepEqual(drawer, { position: 'fixed', display: 'flex', zIndex: '9000' });
    await page.evaluate(() => document.getElementById('sidebar').classList.remove('hidden'));
    await page.setViewportSize({ width: 769, height: 700 });
    assert.equal(await columns(), 3);
  });
});

test('end-to-end object exists only in end-to-end mode', async () => {
  await withApp({ config: {}, e2e: true }, async (page, host) => {
    const shape = await page.evaluate(() => {
      const o = window.__MIREVOLT_E2E__;
      return o && ['applyFixture', 'clearFixture', 'refresh', 'switchSection', 'getActiveSection'].every(
        (k) => typeof o[k] === 'function',
      );
    });
    assert.equal(shape, true);
    const section = await page.evaluate(() => {
      window.__MIREVOLT_E2E__.switchSection('dispatch');
      return window.__MIREVOLT_E2E__.getActiveSection();
    });
    assert.equal(section, 'dispatch');

    const applied = await page.evaluate(async () => {
      await window.__MIREVOLT_E2E__.applyFixture({ controllerStatus: { enabled: false } }, 'organization');
      const afterApply = window.__MIREVOLT_E2E__.getActiveSection();
      await window.__MIREVOLT_E2E__.clearFixture();
      return [afterApply, window.__MIREVOLT_E2E__.getActiveSection()];
    });
    assert.deepEqual(applied, ['organization', 'local']);
    const sent = (await host.records()).invokes.map((i) => i.cmd);
    assert.ok(sent.includes('set_e2e_fixture') && sent.includes('clear_e2e_fixture'));
  });
});
