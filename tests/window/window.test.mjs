// The real window under a virtual display, driven through its script bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isAlive, sleep } from './webdriver.mjs';
import { App } from './app.mjs';
import { TrayHost } from './trayhost.mjs';

const OUTER_CLAUDECODE = 'outer-claudecode-marker-7f3a';

let app, session, appPid, agents, trayHost;

before(async () => {
  // An installed claude, so the dashboard is the agent's own and not its installer.
  agents = mkdtempSync(join(tmpdir(), 'mirevolt-agents-'));
  writeFileSync(join(agents, 'claude'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(agents, 'claude'), 0o755);
  // Closing the window hides it only where a tray icon can bring it back.
  trayHost = await TrayHost.start();
  // Found the way the user's terminals find it: through the login shell's start-up files.
  app = await App.start({ CLAUDECODE: OUTER_CLAUDECODE }, { profile: `export PATH=${agents}:$PATH\n` });
  session = app.session;
  appPid = app.pid;
});

after(async () => {
  if (app) await app.stop();
  if (trayHost) await trayHost.stop();
  if (agents) rmSync(agents, { recursive: true, force: true });
});

test('the window opens with its title and size', () => {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert.match(tree, /"Mirevolt": \("mirevolt" "Mirevolt"\)\s+820x600/);
});

function mainWindowSize() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const m = /"Mirevolt": \("mirevolt" "Mirevolt"\)\s+(\d+)x(\d+)/.exec(tree);
  assert.ok(m, tree);
  return [Number(m[1]), Number(m[2])];
}

// Polls the window's size until it equals `want` or ten seconds pass.
async function sizeBecomes(want) {
  let size;
  for (let i = 0; i < 100; i++) {
    size = mainWindowSize();
    if (size[0] === want[0] && size[1] === want[1]) break;
    await sleep(100);
  }
  return size;
}

test('the window cannot be made smaller than 600 x 400', async () => {
  await session.setWindowRect({ width: 900, height: 700 });
  assert.deepEqual(await sizeBecomes([900, 700]), [900, 700]);
  await session.setWindowRect({ width: 300, height: 200 });
  assert.deepEqual(await sizeBecomes([600, 400]), [600, 400]);
  await session.setWindowRect({ width: 820, height: 600 });
});

test('the page is ours and gets the bridge', async () => {
  const info = await session.execute(
    'return { url: location.href, keys: Object.keys(window.__MIREVOLT__).sort() };');
  assert.equal(info.url, 'mirevolt://localhost/index.html');
  assert.deepEqual(info.keys, ['app', 'clipboard', 'core', 'dialog', 'event', 'opener', 'process', 'updater', 'window']);
});

test('get_config answers the configuration', async () => {
  const r = await session.bridge('window.__MIREVOLT__.core.invoke("get_config")');
  assert.equal(r.ok, true, r.error);
  assert.equal(typeof r.value.workspaceRoot, 'string');
  assert.equal(r.value.gridCols, 3);
});

test('an unknown command rejects with the not-found text', async () => {
  const r = await session.bridge('window.__MIREVOLT__.core.invoke("no_such_command", {})');
  assert.deepEqual(r, { ok: false, error: 'Command no_such_command not found' });
});

test('shell commands: version, update check, opener scope', async () => {
  const version = await session.bridge('window.__MIREVOLT__.app.getVersion()');
  assert.deepEqual(version, { ok: true, value: '0.4.3' });
  // The shipped build has no update endpoint: the check says so instead of "no update".
  const update = await session.bridge('window.__MIREVOLT__.updater.check({})');
  assert.deepEqual(update, { ok: false, error: 'No update endpoint is configured' });
  const file = await session.bridge('window.__MIREVOLT__.opener.openUrl("file:///etc/passwd")');
  assert.equal(file.ok, false);
  const maximized = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().isMaximized()');
  assert.deepEqual(maximized, { ok: true, value: false });
});

test('under automation the driver still answers the page\'s dialogs', async () => {
  await session.execute('window.__answer = undefined; setTimeout(() => { window.__answer = confirm("Leave?"); }, 0);');
  const text = await (async () => {
    for (let i = 0; i < 50; i++) {
      try { return await session.alertText(); } catch { await sleep(100); }
    }
    return session.alertText();
  })();
  assert.equal(text, 'Leave?');
  await session.acceptAlert();
  await session.waitFor('return window.__answer === true;');
});

test('the pin and the title-bar glyphs are drawn, the pin in colour', async () => {
  const drawn = await session.execute(`
    const paint = (text) => {
      const c = document.createElement('canvas');
      c.width = c.height = 48;
      const g = c.getContext('2d');
      g.font = '32px sans-serif';
      g.textBaseline = 'top';
      g.fillStyle = '#000';
      g.fillText(text, 4, 4);
      return g.getImageData(0, 0, 48, 48).data;
    };
    const colourful = (d) => {
      let n = 0;
      for (let i = 0; i < d.length; i += 4)
        if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
      return n;
    };
    const missing = paint('\u{10FFFD}').join();
    const glyphs = ['\u{1F4CC}', '\u2500', '\u25A1', '\u2715'];
    return { pin: colourful(paint(glyphs[0])), boxes: glyphs.filter((t) => paint(t).join() === missing) };`);
  assert.ok(drawn.pin > 50, `the pin has ${drawn.pin} coloured pixels`);
  assert.deepEqual(drawn.boxes, []);
});

test('pages are served with exact types and the security policy', async () => {
  const r = await session.executeAsync(`
    fetch('/index.html').then(async (res) => done({
      status: res.status, type: res.headers.get('content-type'),
      csp: res.headers.get('content-security-policy'),
      missing: (await fetch('/no/such/file.js')).status }));`);
  assert.equal(r.status, 200);
  assert.equal(r.type, 'text/html');
  assert.match(r.csp, /^default-src 'self'; script-src 'self';/);
  assert.match(r.csp, /frame-ancestors 'none'$/);
  assert.equal(r.missing, 404);
});

// Collects the events of one terminal in the page.
async function spawnTerminal(command) {
  return session.executeAsync(`
    const api = window.__MIREVOLT__;
    window.__terms = window.__terms || {};
    api.core.invoke('pty_spawn', { cwd: '', command: arguments[0] }).then(async (id) => {
      const t = window.__terms[id] = { data: '', exited: false };
      // Output comes as base64 text, kept as a byte-valued string; any other payload is noted.
      await api.event.listen('pty-data-' + id, (e) => {
        if (typeof e.payload === 'string') t.data += atob(e.payload);
        else t.data += '<not base64>';
      });
      await api.event.listen('pty-exit-' + id, () => { t.exited = true; });
      done({ ok: true, id });
    }, (error) => done({ ok: false, error: String(error) }));`, [command]);
}

function skipWithoutTerminals(t, r) {
  if (!r.ok && /not found/.test(r.error)) {
    t.skip('pty_spawn is not registered in this build');
    return true;
  }
  return false;
}

const output = (id) => session.execute('return window.__terms[arguments[0]].data;', [id]);

test('a terminal streams its output and takes input', async (t) => {
  const r = await spawnTerminal('cat');
  if (skipWithoutTerminals(t, r)) return;
  assert.equal(r.ok, true, r.error);
  const data = Buffer.from('hello from the bridge\n').toString('base64');
  const w = await session.bridge(
    'window.__MIREVOLT__.core.invoke("pty_write", { termId: arguments[0], data: arguments[1] })',
    [r.id, data]);
  assert.equal(w.ok, true, w.error);
  await session.waitFor('return window.__terms[arguments[0]].data.includes("hello from the bridge");',
    { args: [r.id] });
});

test('terminal output keeps every byte: text, a character split across deliveries, invalid bytes, NUL', async (t) => {
  const r = await spawnTerminal(
    "stty -onlcr; printf 'a\\342\\202'; sleep 0.5; printf '\\254b\\377c\\000d\\303\\251\\n'; exec sleep 600");
  if (skipWithoutTerminals(t, r)) return;
  assert.equal(r.ok, true, r.error);
  await session.waitFor('return window.__terms[arguments[0]].data.includes("\\n");', { args: [r.id] });
  const bytes = Buffer.from(await output(r.id), 'latin1');
  // a € b 0xff c NUL d é \n
  assert.equal(bytes.toString('hex'), '61e282ac62ff630064c3a90a');
});

test('a terminal does not inherit CLAUDECODE from the launch', async (t) => {
  const r = await spawnTerminal('echo "CC=[${CLAUDECODE-unset}]"');
  if (skipWithoutTerminals(t, r)) return;
  assert.equal(r.ok, true, r.error);
  await session.waitFor('return /CC=\\[/.test(window.__terms[arguments[0]].data);', { args: [r.id] });
  const text = await output(r.id);
  assert.ok(!text.includes(OUTER_CLAUDECODE), text);
});

test('closing the window hides it and the process lives on', async () => {
  await trayHost.item();
  const closed = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().close()');
  assert.equal(closed.ok, true, closed.error);
  await session.waitFor('return document.visibilityState === "hidden";');
  const r = await session.bridge('window.__MIREVOLT__.core.invoke("get_config")');
  assert.equal(r.ok, true, r.error);
  if (appPid) assert.ok(isAlive(appPid));
  const shown = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().show()');
  assert.equal(shown.ok, true, shown.error);
  await session.waitFor('return document.visibilityState === "visible";');
});

let sleeper; // pid of a terminal's program that runs until the window is destroyed

test('a terminal runs until the window is destroyed', async (t) => {
  const r = await spawnTerminal('echo "PID=$$"; exec sleep 600');
  if (skipWithoutTerminals(t, r)) return;
  assert.equal(r.ok, true, r.error);
  const text = await session.waitFor(
    'const d = window.__terms[arguments[0]].data; return /PID=\\d+/.test(d) && d;', { args: [r.id] });
  sleeper = Number(/PID=(\d+)/.exec(text)[1]);
  assert.ok(isAlive(sleeper));
});

test('destroying the window ends the terminals and the process', async () => {
  assert.ok(appPid, 'the program runs under the driver');
  await session.execute('localStorage.setItem("todo-kept", "survives restarts");');
  // A termination request destroys the window; its clean-up ends every terminal.
  process.kill(appPid, 'SIGTERM');
  const running = () => isAlive(appPid) || (sleeper !== undefined && isAlive(sleeper));
  for (let i = 0; i < 100 && running(); i++) await sleep(100);
  assert.equal(isAlive(appPid), false, 'the program ended');
  if (sleeper !== undefined) assert.equal(isAlive(sleeper), false, 'the terminal program ended');
});

test('local storage survives a restart', async () => {
  await session.delete();
  await app.open();
  session = app.session;
  appPid = app.pid;
  assert.equal(await session.execute('return localStorage.getItem("todo-kept");'), 'survives restarts');
});

test('a terminal panel of the grid shows what its shell prints', async () => {
  const r = await session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/shared/state.js');
      await grid.spawnTerminal(null, 'Window shell', '', '');
      const panel = state.panels[state.panels.length - 1];
      if (!panel) return done({ ok: false, error: document.getElementById('status').textContent });
      await grid.focusTerminal(panel.key);
      panel.terminal.paste('echo grid-$((6*7))\\r');
      const screen = () => {
        const buf = panel.terminal.buffer.active;
        let text = '';
        for (let i = 0; i < buf.length; i++) text += buf.getLine(i).translateToString(true) + '\\n';
        return text;
      };
      for (let i = 0; i < 100; i++) {
        if (/^grid-42$/m.test(screen())) return done({ ok: true });
        await new Promise((res) => setTimeout(res, 100));
      }
      done({ ok: false, error: screen() + ' | ' + document.getElementById('status').textContent });
    })().catch((e) => done({ ok: false, error: String(e && e.stack || e) }));`);
  assert.deepEqual(r, { ok: true });
});

// WebDriver's codes of the keys that have no character.
const KEY = {
  F1: '\uE031',
  F5: '\uE035',
  F10: '\uE03A',
  Escape: '\uE00C',
  Enter: '\uE007',
  Control: '\uE009',
  ArrowDown: '\uE015',
};

test('shortcuts typed inside a terminal of the window reach the page, other keys the shell', async () => {
  const opened = await session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/shared/state.js');
      const id = await grid.spawnTerminal(null, 'Keys', '', 'cat -v');
      const panel = state.panels.find((p) => p.termId === id);
      window.__keys = {
        panel,
        screen() {
          const buf = panel.terminal.buffer.active;
          const lines = [];
          for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
          return lines.join('\\n');
        },
      };
      grid.focusTerminal(id);
      done(id);
    })().catch((e) => done(String(e)));`);
  assert.match(String(opened), /^term-\d+$/);
  const cheatsheetOpen = 'return document.getElementById("cheatsheet").classList.contains("open");';

  await session.keys([KEY.F1]);
  await session.waitFor(cheatsheetOpen);
  await session.keys([KEY.Escape]);
  assert.equal(await session.execute(cheatsheetOpen), false);
  // cat -v shows every byte that reaches the shell: F1 and F5 would show as ^[OP and ^[[15~,
  // and the keypress WebKit sends after the Escape as ^[.
  await session.keys([KEY.F5, 'o', 'k', KEY.Enter]);
  await session.waitFor('return /^ok$/m.test(window.__keys.screen());');
  const text = await session.execute('return window.__keys.screen();');
  assert.doesNotMatch(text, /\^\[/, text);

  // Zoomed, the panel's Escape still goes to cat, and the zoom stays.
  await session.execute('return import("/features/terminals/index.js").then((g) => { g.toggleZoom(window.__keys.panel.key); g.focusTerminal(window.__keys.panel.key); });');
  await session.keys([KEY.Escape, 'z', KEY.Enter]);
  await session.waitFor('return /^\\^\\[z$/m.test(window.__keys.screen());');
  assert.equal(await session.execute('return document.getElementById("termGrid").classList.contains("zoomed");'), true);

  // F10 opens the first title-bar menu, the arrows move, Escape gives the focus back.
  await session.keys([KEY.F10]);
  await session.waitFor('return document.getElementById("fileDropdown").classList.contains("open");');
  await session.keys([KEY.ArrowDown]);
  assert.equal(await session.execute('return document.activeElement.id;'), 'menuOpenNewWindow');
  await session.keys([KEY.Escape]);
  assert.equal(await session.execute('return document.querySelectorAll(".titlebar-dropdown.open").length;'), 0);
  assert.equal(await session.execute('return document.activeElement.classList.contains("xterm-helper-textarea");'), true);

  // cat still runs: Ctrl+W asks first, and closes once the question is accepted.
  // The driver answers the key press only once the question is answered.
  const pressed = session.keys([[KEY.Control, 'w']]).catch((e) => e);
  assert.equal(await alertWhenShown(), 'A program is still running in "Keys". Close it anyway?');
  await session.acceptAlert();
  await pressed;
  await session.waitFor('return window.__keys.panel.closed === true;');
});

async function alertWhenShown() {
  for (let i = 0; i < 50; i++) {
    try {
      return await session.alertText();
    } catch {
      await sleep(100);
    }
  }
  return session.alertText();
}

// A workspace with one file, and claude logs with token counts in HOME.
function writeWorkspaceFixture() {
  const ws = join(app.work, 'ws');
  mkdirSync(ws, { recursive: true });
  writeFileSync(join(ws, 'notes.txt'), 'before\n');
  const logs = join(app.work, 'home', '.claude', 'projects', '-ws');
  mkdirSync(logs, { recursive: true });
  const line = (input, output) =>
    JSON.stringify({ type: 'assistant', message: { usage: { input_tokens: input, output_tokens: output } } });
  writeFileSync(join(logs, 'a.jsonl'), `${line(1000, 200)}\n`);
  writeFileSync(join(logs, 'b.jsonl'), `${line(5, 7)}\n`);
  return ws;
}

async function openWorkspace(ws) {
  const saved = await session.bridge(
    `window.__MIREVOLT__.core.invoke("save_config_cmd", { data: { workspaceRoot: ${JSON.stringify(ws)} } })`);
  assert.equal(saved.ok, true, saved.error);
  await session.execute('location.reload();');
  await session.waitFor(
    'return document.readyState === "complete" && document.getElementById("folderPath").textContent === arguments[0];',
    { args: [ws] });
}

test('a file opened from the Files tab is edited and saved with Ctrl+S', async () => {
  const ws = writeWorkspaceFixture();
  await openWorkspace(ws);
  await session.execute('document.getElementById("tabBtnFiles").click();');
  await session.waitFor('return !!document.querySelector(\'#filesTabList .file-entry[data-name="notes.txt"]\');');
  await session.execute('document.querySelector(\'#filesTabList .file-entry[data-name="notes.txt"]\').click();');
  await session.waitFor('return document.getElementById("detailContent").value === "before\\n";');
  await session.execute(
    'const t = document.getElementById("detailContent"); t.focus(); t.setSelectionRange(t.value.length, t.value.length);');
  await session.keys(['a', 'f', 't', 'e', 'r']);
  await session.waitFor('return document.getElementById("detailSave").classList.contains("dirty");');
  await session.keys([[KEY.Control, 's']]);
  for (let i = 0; i < 100 && readFileSync(join(ws, 'notes.txt'), 'utf8') !== 'before\nafter'; i++) await sleep(100);
  assert.equal(readFileSync(join(ws, 'notes.txt'), 'utf8'), 'before\nafter');
  await session.waitFor('return document.getElementById("status").textContent === "Saved: notes.txt";');
});

const hasUsage = existsSync(new URL('../../src/integrations/usage.cpp', import.meta.url));

test('the Claude dashboard shows the usage rows of HOME', { skip: hasUsage ? false : 'the usage commands are not in this build yet' }, async () => {
  await session.execute('document.getElementById("detailClose").click();');
  await session.execute('document.getElementById("menuProviderClaude").click();');
  const rows = await session.waitFor(`
    const rows = [...document.querySelectorAll('#providerModalContent .pv-usage')];
    return rows.length === 4 && rows.map((r) => r.innerText.replace(/\\s+/g, ' ').trim()).join('|');`);
  assert.equal(rows, 'Total Sessions 2|Input Tokens 1005|Output Tokens 207|Estimated Cost $0.0061');
});

test('the Remote menu and overlay in the window: refusal, password, start, QR note, connect prompt, stop', async () => {
  const text = (id) => session.execute('return document.getElementById(arguments[0]).textContent;', [id]);
  const click = (id) => session.execute('document.getElementById(arguments[0]).click();', [id]);
  await session.bridge('window.__MIREVOLT__.core.invoke("clear_remote_password")');
  await click('menuRemoteAccess');
  await session.waitFor('return document.getElementById("remoteUrls").textContent === "Set a remote password before starting remote access";');
  assert.equal(await text('remoteStatus'), 'Stopped');
  await session.execute(`
    const input = document.getElementById('remotePasswordInput');
    input.value = 'window pass';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
  await session.waitFor('return document.getElementById("remotePasswordState").textContent === "Enabled";');
  // The refusal gave way to the next step.
  assert.equal(await text('remoteUrls'), 'No remote URL available yet.');
  assert.equal(await session.execute('return document.getElementById("remoteStartBtn").disabled;'), false);
  await click('remoteQrBtn');
  assert.equal(await text('status'), 'Start remote access first');

  await click('remoteStartBtn');
  await session.waitFor('return document.getElementById("remoteStatus").textContent === "Running";');
  const port = Number(await text('remotePort'));
  assert.ok(port >= 3210 && port <= 3215, `port ${port}`);
  assert.equal(await session.execute('return document.querySelector("#remoteUrls .remote-url").textContent;'), `http://localhost:${port}/`);
  // Loopback only: the QR area says why there is no code.
  assert.equal(await text('remoteQrNote'), 'Only this machine can connect: remote access listens on loopback only.');
  assert.equal(await session.execute('return document.getElementById("remoteQrBtn").disabled;'), true);
  assert.equal(await session.execute('return getComputedStyle(document.getElementById("remoteQrCanvas")).display;'), 'none');

  // The prompt blocks the script that opens it.
  await session.execute('setTimeout(() => document.getElementById("menuConnectRemote").click(), 0);');
  let prompt;
  for (let i = 0; i < 50 && prompt === undefined; i++) {
    try {
      prompt = await session.alertText();
    } catch {
      await sleep(100);
    }
  }
  assert.equal(prompt, 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)');
  await session.acceptAlert();

  await click('remoteStopBtn');
  await session.waitFor('return document.getElementById("remoteStatus").textContent === "Stopped";');
  assert.equal(await text('status'), 'Remote access: OFF');
  assert.equal(await session.execute('return document.getElementById("menuRemoteStop").disabled;'), true);
  await click('remoteClose');
  await session.bridge('window.__MIREVOLT__.core.invoke("clear_remote_password")');
});
