// The window as the desktop sees it: the tray item on a private session bus with a tray host
// of our own, paste from an X11 clipboard owner, a web process that dies, a second launch,
// the window's size kept between runs, and closing without a tray host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { isAlive, sleep } from './webdriver.mjs';
import { App, screenOf as screenIn, closeAllPanels as closeAllIn, until } from './app.mjs';
import { TrayHost } from './trayhost.mjs';

const run = promisify(execFile);

let app, session, agents, trayHost, itemService;
const screenOf = (id) => screenIn(session, id);
const closeAllPanels = () => closeAllIn(session);

const gdbus = async (...args) => (await run('gdbus', ['call', '--session', ...args])).stdout;
const item = (method, ...args) =>
  gdbus('--dest', itemService, '--object-path', '/StatusNotifierItem', '--method', method, ...args);
const menu = (method, ...args) =>
  gdbus('--dest', itemService, '--object-path', '/MenuBar', '--method', method, ...args);
const tooltip = async () => {
  const out = await item('org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip');
  return /\[\], '([^']*)'/.exec(out)?.[1];
};

before(async () => {
  agents = mkdtempSync(join(tmpdir(), 'mirevolt-agents-'));
  writeFileSync(join(agents, 'claude'), '#!/bin/sh\necho fake-claude\nexec cat\n');
  chmodSync(join(agents, 'claude'), 0o755);
  trayHost = await TrayHost.start();
  app = await App.start({}, { profile: `export PATH=${agents}:$PATH\n` });
  session = app.session;
  await session.setScriptTimeout(60000);
});

after(async () => {
  if (app) await app.stop();
  if (trayHost) await trayHost.stop();
  if (agents) rmSync(agents, { recursive: true, force: true });
});

// A grid panel running `command`; `window.__shell[id]` reads its screen.
async function openPanel(name, command) {
  const r = await session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/shared/state.js');
      const id = await grid.spawnTerminal(null, arguments[0], '', arguments[1]);
      if (!id) return done({ ok: false, error: document.getElementById('status').textContent });
      done({ ok: true, id });
    })().catch((e) => done({ ok: false, error: String(e && e.stack || e) }));`, [name, command]);
  assert.equal(r.ok, true, r.error);
  return r.id;
}

async function loadState() {
  await session.executeAsync(`import('/shared/state.js').then((s) => { window.__state = s; done(); });`);
}

async function focusPanel(id) {
  await session.executeAsync(`
    import('/features/terminals/index.js').then((grid) => {
      grid.focusTerminal(arguments[0]);
      window.__state.panels.find((p) => p.termId === arguments[0]).terminal.focus();
      done();
    });`, [id]);
}

const visible = () => session.execute('return document.visibilityState === "visible";');

test('the tray item registers with the host and its tooltip counts agents and terminals', async () => {
  itemService = await trayHost.item();
  assert.equal(await tooltip(), 'Mirevolt -- no agents running');
  await loadState();
  const agent = await openPanel('Agent', 'claude');
  await until(async () => /fake-claude/.test(await screenOf(agent)), 'the agent to start');
  assert.equal(await tooltip(), 'Mirevolt -- 1 agent running');
  await openPanel('Shell', '');
  await until(async () => (await tooltip()) === 'Mirevolt -- 1 agent and 1 terminal running', 'the tooltip');
});

test('Activate (a released left click) shows the hidden window; SecondaryActivate (the middle button) does nothing', async () => {
  const hidden = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().hide()');
  assert.equal(hidden.ok, true, hidden.error);
  await session.waitFor('return document.visibilityState === "hidden";');
  await item('org.kde.StatusNotifierItem.SecondaryActivate', '0', '0');
  await sleep(1000);
  assert.equal(await visible(), false, 'the middle button leaves the window hidden');
  await item('org.kde.StatusNotifierItem.Activate', '0', '0');
  await session.waitFor('return document.visibilityState === "visible";');
});

test('the exported menu: Show brings the window back, Quit asks with agents and terminals apart', async () => {
  const layout = await menu('com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '@as []');
  const idOf = (label) => {
    const m = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout);
    assert.ok(m, `no menu item ${label} in ${layout}`);
    return m[1];
  };
  const show = idOf('Show Mirevolt');
  const quit = idOf('Quit');

  await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().hide()');
  await session.waitFor('return document.visibilityState === "hidden";');
  await menu('com.canonical.dbusmenu.Event', show, "'clicked'", '<0>', '0');
  await session.waitFor('return document.visibilityState === "visible";');

  await session.execute('window.__asked = []; window.confirm = (m) => { window.__asked.push(m); return false; };');
  await menu('com.canonical.dbusmenu.Event', quit, "'clicked'", '<0>', '0');
  const asked = await session.waitFor('return window.__asked.length && window.__asked;');
  assert.deepEqual(asked, ['1 agent and 1 terminal still running. Quit anyway?']);
  assert.ok(isAlive(app.pid), 'refused: the program goes on');
});

// xclip offers UTF8_STRING and STRING only, as xterm and other X11 programs do.
async function ownClipboard(text) {
  const owner = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  await until(async () => {
    try {
      return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout === text;
    } catch {
      return false;
    }
  }, 'xclip to own the clipboard');
  return owner;
}

test('paste from an X11 owner with only UTF8_STRING: Ctrl+V, Ctrl+Shift+V, the context menu, the Paste button', async () => {
  await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().show()');
  await session.waitFor('return document.visibilityState === "visible";');
  await loadState();
  const id = await openPanel('Paste', 'cat');
  await until(async () => (await screenOf(id)) !== null, 'the panel');
  const ways = {
    'ctrl-v': async () => session.keys([['\uE009', 'v']]),
    'ctrl-shift-v': async () => session.keys([['\uE009', '\uE008', 'V']]),
    'context-menu': async () =>
      session.execute(`
        const panel = window.__state.panels.find((p) => p.termId === arguments[0]);
        panel.panel.querySelector('.term-body').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 }));`,
      [id]),
    'paste-button': async () =>
      session.execute(`
        const panel = window.__state.panels.find((p) => p.termId === arguments[0]);
        [...panel.panel.querySelectorAll('.term-tool')].find((b) => b.textContent === 'Paste').click();`,
      [id]),
  };
  for (const [way, act] of Object.entries(ways)) {
    const text = `from-xclip-${way}-\u00e4\u00f6`;
    const owner = await ownClipboard(text);
    try {
      await focusPanel(id);
      await act();
      await until(async () => (await screenOf(id))?.includes(text), `${way} to paste`, 10000).catch(async (e) => {
        throw new Error(`${e.message}: ${await screenOf(id)}`);
      });
    } finally {
      owner.kill('SIGTERM');
    }
  }
});

test('a page loaded again finds the three running terminals: panels with their output that take keys', async () => {
  await closeAllPanels();
  const ids = [];
  for (const n of [1, 2, 3]) ids.push(await openPanel(`Keep ${n}`, `echo kept-${n}-$((6*7)); exec cat`));
  for (const [i, id] of ids.entries())
    await until(async () => (await screenOf(id))?.includes(`kept-${i + 1}-42`), `terminal ${i + 1}`);
  await session.execute('location.reload();');
  await session.waitFor('return document.readyState === "complete" && !!window.__MIREVOLT__;');
  await loadState();
  await session.waitFor('return window.__state.panels.length === 3;', { timeout: 20000 });
  assert.deepEqual((await session.execute('return window.__state.panels.map((p) => p.termId);')).sort(), [...ids].sort());
  for (const [i, id] of ids.entries())
    await until(async () => (await screenOf(id))?.includes(`kept-${i + 1}-42`), `the output of terminal ${i + 1}`);
  for (const id of ids) {
    await focusPanel(id);
    await session.keys(['a', 'l', 'i', 'v', 'e', '\uE007']);
    await until(async () => /^alive$/m.test(await screenOf(id)), `keys into ${id}`);
  }
  await closeAllPanels();
});

test('a second launch for the same workspace shows the running window and ends; another workspace runs apart', async () => {
  await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().hide()');
  await session.waitFor('return document.visibilityState === "hidden";');
  const second = spawn(app.copy, [], { env: app.env, stdio: 'ignore' });
  const code = await new Promise((resolve) => second.on('exit', (c) => resolve(c)));
  assert.equal(code, 0);
  await session.waitFor('return document.visibilityState === "visible";');

  const ws = mkdtempSync(join(app.work, 'other-ws-'));
  const other = spawn(app.copy, [], { env: { ...app.env, MIREVOLT_WORKSPACE: ws }, stdio: 'ignore' });
  try {
    await sleep(3000);
    assert.equal(other.exitCode, null, 'a window of another workspace is its own process');
  } finally {
    other.kill('SIGKILL');
  }
});

test('the window opens where and as large as it was left', async () => {
  await session.setWindowRect({ x: 40, y: 30, width: 900, height: 650 });
  await until(async () => {
    const r = await session.windowRect();
    return r.width === 900 && r.height === 650;
  }, 'the new size');
  await sleep(1500); // saved a moment after the last change
  await app.restart();
  session = app.session;
  const r = await session.windowRect();
  assert.deepEqual({ x: r.x, y: r.y, width: r.width, height: r.height }, { x: 40, y: 30, width: 900, height: 650 });
});

// A real click on the title bar's × (the window is undecorated: it is the close people use).
async function clickClose() {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(app.pid)]);
  const win = stdout.trim().split('\n')[0];
  const at = await session.execute(`
    const r = document.getElementById('btnClose').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  await run('xdotool', ['mousemove', '--window', win, String(at.x), String(at.y), 'click', '1']);
}

test('with a tray host the title bar\'s × hides the window and the program lives on', async () => {
  await trayHost.item();
  await clickClose();
  await until(async () => !(await visible()), 'the window to hide');
  assert.ok(isAlive(app.pid), 'the program lives on');
  await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().show()');
  await until(visible, 'the window to come back');
});

test('without a tray host the title bar\'s × asks as File > Exit does, and quits at once with no terminal', async () => {
  await trayHost.stop();
  await sleep(500);
  await loadState();
  await openPanel('Last', '');
  await session.execute('window.__asked = []; window.confirm = (m) => { window.__asked.push(m); return false; };');
  await clickClose();
  const asked = await session.waitFor('return window.__asked.length && window.__asked;');
  assert.deepEqual(asked, ['1 terminal still running. Quit anyway?']);
  assert.ok(await visible(), 'the window stays');

  await closeAllPanels();
  const pid = app.pid;
  await clickClose();
  await until(() => !isAlive(pid), 'the program to end');
});

// WebKitWebDriver ends its session with the page's web process: from here on the program is
// watched through its processes, its terminals and the keyboard of the display.
test('a killed web process: the program and its terminals live on, the page comes back, reattaches them and takes keys', async () => {
  await app.restart();
  session = app.session;
  await loadState();
  const marks = mkdtempSync(join(app.work, 'marks-'));
  // Each program writes down the sizes its terminal is set to and the lines it reads.
  const program = (n) =>
    `(while :; do stty size > ${marks}/size-${n}; sleep 0.2; done) & echo kept-${n}; ` +
    `while :; do read -r line && echo "got $line" >> ${marks}/${n}; done`;
  const ids = [];
  for (const n of [1, 2, 3]) ids.push(await openPanel(`Keep ${n}`, program(n)));
  for (const [i, id] of ids.entries())
    await until(async () => (await screenOf(id))?.includes(`kept-${i + 1}`), `terminal ${i + 1}`);
  // A size no panel has: the reloaded page's panels set their own again.
  for (const id of ids) {
    const r = await session.bridge('window.__MIREVOLT__.core.invoke("pty_resize", { termId: arguments[0], rows: 5, cols: 20 })', [id]);
    assert.equal(r.ok, true, r.error);
  }
  const marksOf = (n) => {
    try {
      return readFileSync(join(marks, String(n)), 'utf8');
    } catch {
      return '';
    }
  };
  for (const n of [1, 2, 3]) await until(() => marksOf(`size-${n}`) === '5 20\n', `terminal ${n} at 5 x 20`);

  const { web } = app.processes();
  assert.ok(web, 'the web process is found');
  process.kill(web, 'SIGKILL');
  await until(() => app.processes().web && app.processes().web !== web, 'a new web process', 20000);
  assert.ok(isAlive(app.pid), 'the program lives on');
  const reattached = (n) => /^\d+ \d+\n$/.test(marksOf(`size-${n}`)) && marksOf(`size-${n}`) !== '5 20\n';
  for (const n of [1, 2, 3]) await until(() => reattached(n), `the panel of terminal ${n} to come back`, 30000);

  // The last panel opened has the focus: keys typed on the display reach its program.
  const windows = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(app.pid)])).stdout.trim().split('\n');
  await run('xdotool', ['windowfocus', '--sync', windows[0]]);
  await run('xdotool', ['type', '--delay', '50', 'alive']);
  await run('xdotool', ['key', 'Return']);
  await until(() => [1, 2, 3].some((n) => marksOf(n).includes('got alive')), 'typed keys to reach a terminal');
});
