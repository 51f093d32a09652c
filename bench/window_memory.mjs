// What a user of the real window feels: proportional memory (PSS) of the program and its
// WebKit processes idle; over a working session of 20 rounds that each open 8 panels, print
// into every one (a full-screen program's alternate screen too) and close them all (each
// round's figures 2 s and 20 s after the close; the targets: growth from round 2 under 10 %,
// and within 60 MB of idle at the end); 8 panels that each filled their scrollback with
// `seq 1 300000`, then all closed: the program's figure every 5 s for 60 s (target: within
// 60 MB of idle); and the time from a key press (sent with xdotool) to its echo drawn in the
// page, over 200 keys, while seven other panels print at full speed (target: median 16 ms).
// MODE=full instead prints memory "if alone" (distinct physical pages, as root): the program
// idle against the floor of its stack (a GTK 3 window with one WebKitGTK view, both started
// plainly, measured SETTLE_MS= (default 5000) ms after their first paint; goal at most 1.15 ×),
// eight X11 xterms of 80 × 24 with the panels' 10,000 lines of scrollback after `seq 1 300000`,
// and what each of 8 such panels adds to the program's idle figure (goal: at most what one
// xterm holds). MODE=idle prints the idle comparison only.
// Run by bench/window.sh (a virtual display, the built program). ROUNDS= changes the 20;
// ONLY=keys runs the key-to-echo step alone.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { aloneBytes } from './memory_alone.mjs';
import { App, pssBytes } from '../tests/window/app.mjs';
import { childPids, sleep } from '../tests/window/webdriver.mjs';

const PANELS = 8;
const KEYS = 200;
const ROUNDS = Number(process.env.ROUNDS) || 20;
// About 130 KB per panel, more than its scrollback holds, part of it on the alternate screen as
// a full-screen program draws.
const ROUND_COMMAND = "printf '\\033[?1049h'; seq 1 5000; printf '\\033[?1049l'; seq 1 20000; echo round-done; exec cat";

function pss(app) {
  const procs = app.processes();
  const out = {};
  for (const [name, pid] of Object.entries(procs)) out[name] = pid ? pssBytes(pid) : 0;
  out.total = Object.values(out).reduce((a, b) => a + b, 0);
  out.anon = Object.values(procs).reduce((a, pid) => a + (pid ? pssBytes(pid, 'Pss_Anon') : 0), 0);
  out.webAnon = procs.web ? pssBytes(procs.web, 'Pss_Anon') : 0;
  return out;
}

const mb = (b) => (b / 1e6).toFixed(0);

function printPss(label, p) {
  console.log(`${label}: ${mb(p.total)} MB PSS in all (program ${mb(p.main)}, web ${mb(p.web)}, ` +
    `network ${mb(p.network)}; anonymous ${mb(p.anon)} in all, web ${mb(p.webAnon)})`);
}

// One round: 8 panels opened, each printing until its last line shows, then all closed.
async function sessionRound(app) {
  const opened = await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      for (let i = 0; i < arguments[0]; i++)
        await grid.spawnTerminal(null, 'Round ' + i, '', arguments[1]);
      done(state.panels.length);
    })().catch((e) => done(String(e)));`, [PANELS, ROUND_COMMAND]);
  if (opened !== PANELS) throw new Error(`opened ${opened} panels`);
  await app.session.waitFor(`
    return import('/app/state.js').then((state) => state.panels.every((p) => {
      const b = p.terminal.buffer.active;
      for (let y = 0; y <= b.baseY + b.cursorY; y++)
        if (b.getLine(y)?.translateToString(true) === 'round-done') return true;
      return false;
    }));`, { timeout: 300000 });
  await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      for (const p of [...state.panels]) grid.closePanel(p.key);
      done(state.panels.length);
    })();`);
}

// Freed memory goes back to the system over some seconds (garbage collection, then the
// allocator): the figure 2 s after the close, and the one 20 s after it that the targets use.
async function settledPss(app) {
  await sleep(2000);
  const first = pss(app);
  await sleep(18000);
  return { first, last: pss(app), waited: 20 };
}

async function workingSession(app, idle) {
  const totals = [];
  const anons = [];
  for (let round = 1; round <= ROUNDS; round++) {
    await sessionRound(app);
    const { first, last, waited } = await settledPss(app);
    totals.push(last.total);
    anons.push(last.anon);
    printPss(`round ${round}, all closed, after ${waited} s`, last);
    console.log(`  (2 s after the close: ${mb(first.total)} MB; program ${mb(first.main)}, web ${mb(first.web)})`);
  }
  const second = totals[Math.min(1, totals.length - 1)];
  const last = totals[totals.length - 1];
  console.log(`growth from round 2 to round ${ROUNDS}: ${(((last - second) / second) * 100).toFixed(1)} % ` +
    `(target under 10 %); all closed vs idle: ${mb(last - idle.total)} MB (target within 60 MB)`);
  // The shared libraries' part of PSS falls as other WebKit programs start on the machine; the
  // anonymous part is this program's alone.
  const anonSecond = anons[Math.min(1, anons.length - 1)];
  const anonLast = anons[anons.length - 1];
  console.log(`anonymous memory alone: growth ${(((anonLast - anonSecond) / anonSecond) * 100).toFixed(1)} %, ` +
    `all closed vs idle ${mb(anonLast - idle.anon)} MB`);
}

async function openPanels(app, commands) {
  const opened = await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      for (const [i, command] of arguments[0].entries())
        await grid.spawnTerminal(null, 'Shell ' + i, '', command);
      done(state.panels.length);
    })().catch((e) => done(String(e)));`, [commands]);
  if (opened !== commands.length) throw new Error(`opened ${opened} panels`);
}

async function closeAllPanels(app) {
  await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      for (const p of [...state.panels]) grid.closePanel(p.key);
      done(state.panels.length);
    })();`);
}

// 8 panels that each filled their scrollback, then all closed: when the program is back within
// 60 MB of idle.
async function closedFullPanels(app, idle) {
  await openPanels(app, Array(PANELS).fill('seq 1 300000; exec cat'));
  await app.session.waitFor(`
    return import('/app/state.js').then((state) => state.panels.every((p) => {
      const b = p.terminal.buffer.active;
      return b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true) === '300000';
    }));`, { timeout: 300000 });
  await sleep(3000);
  const full = pss(app);
  printPss(`${PANELS} panels after seq 1 300000`, full);
  await closeAllPanels(app);
  const t0 = Date.now();
  let back = null;
  let last;
  for (let s = 5; s <= 60; s += 5) {
    await sleep(t0 + s * 1000 - Date.now());
    last = pss(app);
    if (back === null && last.total - idle.total <= 60e6) back = s;
  }
  printPss('all closed, after 60 s', last);
  console.log(`closed vs idle: ${mb(last.total - idle.total)} MB after 60 s; within 60 MB of idle ` +
    `${back === null ? 'not within 60 s' : `after ${back} s`} (target: within 60 s)`);
}

// Keys into a panel running cat while the seven others print at full speed.
async function keyLatency(app) {
  await openPanels(app, [...Array(PANELS - 1).fill('while :; do seq 1 1000000; done'), 'exec cat']);
  await sleep(3000);
  printPss(`${PANELS} terminals, ${PANELS - 1} printing`, pss(app));

  // Each key comes back as the terminal's echo.
  await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      const panel = state.panels[state.panels.length - 1];
      await grid.focusTerminal(panel.key);
      panel.terminal.focus();
      const samples = window.__latency = [];
      window.__keydowns = 0;
      let pressed = [];
      // The event's own time stamp has another origin in WebKitGTK: take the handler's time.
      document.addEventListener('keydown', () => { window.__keydowns++; pressed.push(performance.now()); }, true);
      panel.terminal.onWriteParsed(() => {
        if (!pressed.length) return;
        const waiting = pressed;
        pressed = [];
        requestAnimationFrame(() => { const t = performance.now(); for (const t0 of waiting) samples.push(t - t0); });
      });
      done(true);
    })();`);
  const win = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Mirevolt$'],
    { encoding: 'utf8' }).trim().split('\n')[0];
  execFileSync('xdotool', ['windowfocus', '--sync', win]);
  await sleep(300);
  for (let i = 0; i < KEYS; i += 20) {
    execFileSync('xdotool', ['key', '--delay', '40', ...Array(Math.min(20, KEYS - i)).fill('a')]);
    execFileSync('xdotool', ['key', 'Return']);
    await sleep(200);
  }
  await sleep(500);
  const samples = (await app.session.execute('return window.__latency;')).sort((a, b) => a - b);
  const seen = await app.session.execute(`return import('/app/state.js').then((state) => {
    const b = state.panels[state.panels.length - 1].terminal.buffer.active;
    let echoed = 0;
    for (let y = 0; y < b.length; y++) echoed += (b.getLine(y)?.translateToString(true).match(/a/g) || []).length;
    return { keydowns: window.__keydowns, echoed };
  });`);
  console.log(`keys sent ${KEYS + Math.ceil(KEYS / 20)}, seen by the page ${seen.keydowns}, ` +
    `"a" shown in the panel ${seen.echoed} (typed ${KEYS}, cat repeats each line)`);
  if (!samples.length) throw new Error('no key came back as an echo');
  const pct = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
  console.log(`key to echo drawn (${samples.length} keys, ${PANELS - 1} panels printing): median ` +
    `${pct(0.5).toFixed(1)} ms (target at most 16), p90 ${pct(0.9).toFixed(1)} ms, p99 ${pct(0.99).toFixed(1)} ms`);
  await closeAllPanels(app);
}

// Memory "if alone" (distinct physical pages, bench/memory_alone.mjs) of the program, of the
// floor of its stack (a GTK 3 window with one WebKitGTK view, ../shared/peers/webkit_floor.c or
// FLOOR_SOURCE=) and of eight X11 xterms with the panels' scrollback.
const FULL_LINES = 300000;
const SCROLLBACK = 10000;
const SETTLE_MS = Number(process.env.SETTLE_MS) || 5000;
// The floor's source: FLOOR_SOURCE, else shared/peers/ in a folder above the repository.
function floorSource() {
  if (process.env.FLOOR_SOURCE) return process.env.FLOOR_SOURCE;
  for (let dir = dirname(fileURLToPath(import.meta.url)); dir !== dirname(dir); dir = dirname(dir)) {
    const candidate = join(dir, 'shared', 'peers', 'webkit_floor.c');
    if (existsSync(candidate)) return candidate;
  }
  throw new Error('webkit_floor.c not found: set FLOOR_SOURCE');
}

// A program and its WebKit helpers (behind a sandbox process when there is one).
function webkitGroup(pid) {
  const out = [pid];
  const walk = (p) => {
    for (const child of childPids(p)) {
      try {
        const comm = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
        if (comm.startsWith('WebKit')) out.push(child);
        else if (comm === 'bwrap') walk(child);
      } catch {}
    }
  };
  walk(pid);
  return out;
}

function privateHome() {
  const work = mkdtempSync(join(tmpdir(), 'mirevolt-alone-'));
  for (const d of ['bin', 'home', 'data', 'cache', 'config']) mkdirSync(join(work, d));
  mkdirSync(join(work, 'run'), { mode: 0o700 });
  const env = { ...process.env, HOME: join(work, 'home'), XDG_DATA_HOME: join(work, 'data'),
    XDG_CACHE_HOME: join(work, 'cache'), XDG_CONFIG_HOME: join(work, 'config'),
    XDG_RUNTIME_DIR: join(work, 'run'), SHELL: '/bin/bash', MIREVOLT_STARTUP_TRACE: '1' };
  delete env.MIREVOLT_WORKSPACE;
  return { work, env };
}

// Starts `binary` plainly (no driver) in a private home, waits for "interface drawn" and
// SETTLE_MS more, and measures it and its WebKit helpers; then ends it.
async function idleAlone(binary) {
  const { work, env } = privateHome();
  const copy = join(work, 'bin', basename(binary));
  copyFileSync(binary, copy);
  chmodSync(copy, 0o755);
  const child = spawn(copy, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  try {
    for (let waited = 0; !stderr.includes('interface drawn'); waited += 50) {
      if (waited > 60000 || child.exitCode !== null) throw new Error(`${binary} drew nothing: ${stderr}`);
      await sleep(50);
    }
    await sleep(SETTLE_MS);
    const group = webkitGroup(child.pid);
    const each = group.map((pid) => `${readFileSync(`/proc/${pid}/comm`, 'utf8').trim()} ${mbAlone(aloneBytes([pid]))}`);
    return { ...aloneBytes(group), each: each.join(', ') };
  } finally {
    child.kill('SIGKILL');
    await sleep(500);
    rmSync(work, { recursive: true, force: true });
  }
}

function buildFloor(dir) {
  const out = join(dir, 'webkit_floor');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1'],
    { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('gcc', ['-O2', '-o', out, floorSource(), ...flags]);
  return out;
}

// Eight xterms of 80 x 24 with the panels' scrollback, each after the same output as a panel:
// {all, one} if alone, `one` the first xterm by itself.
async function xtermsAlone() {
  const { work, env } = privateHome();
  const xterms = [];
  try {
    for (let i = 0; i < PANELS; i++) {
      const mark = join(work, `done-${i}`);
      xterms.push(spawn('xterm', ['-geometry', '80x24', '-sl', String(SCROLLBACK), '-e', 'sh', '-c',
        `seq 1 ${FULL_LINES}; : > ${mark}; exec cat`], { env, stdio: 'ignore' }));
    }
    for (let waited = 0; ![...Array(PANELS).keys()].every((i) => existsSync(join(work, `done-${i}`))); waited += 100) {
      if (waited > 300000) throw new Error('the xterms did not finish printing');
      await sleep(100);
    }
    await sleep(SETTLE_MS);
    return { all: aloneBytes(xterms.map((x) => x.pid)), one: aloneBytes([xterms[0].pid]) };
  } finally {
    for (const x of xterms) x.kill('SIGKILL');
    await sleep(300);
    rmSync(work, { recursive: true, force: true });
  }
}

// 8 panels in a 4 × 2 grid, each terminal made exactly 80 × 24, each printing more lines than
// its scrollback holds; the figure once freed memory had its time. The window keeps its idle
// size: a larger one costs its drawing buffers in both processes, which no panel adds.
async function fullPanels(app) {
  const sizes = await app.session.executeAsync(`
    (async () => {
      const grid = await import('/features/terminals/index.js');
      const state = await import('/app/state.js');
      state.setGridCols(4);
      state.setGridRows(2);
      for (let i = 0; i < arguments[0]; i++)
        await grid.spawnTerminal(null, 'Full ' + i, '', 'read -r go; seq 1 ' + arguments[1] + '; exec cat');
      await new Promise((r) => setTimeout(r, 500));
      for (const p of state.panels) {
        p.terminal.resize(80, 24);
        p.transport.resize(24, 80);
      }
      await new Promise((r) => setTimeout(r, 200));
      for (const p of state.panels) p.transport.writeText('\\r');
      done(state.panels.map((p) => p.terminal.cols + 'x' + p.terminal.rows).join(' '));
    })().catch((e) => done(String(e)));`, [PANELS, FULL_LINES]);
  await app.session.waitFor(`
    return import('/app/state.js').then((state) => state.panels.every((p) => {
      const b = p.terminal.buffer.active;
      return b.length > ${SCROLLBACK} && b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true) === '${FULL_LINES}';
    }));`, { timeout: 600000 });
  const { first, last } = await settledPss(app);
  return { sizes, first, last, alone: aloneBytes(webkitGroup(app.pid)) };
}

const ratio = (a, b) => (a / b).toFixed(2);
const mbAlone = (a) => `${mb(a.total)} MB (anonymous ${mb(a.anon)})`;

// Idle: the program and the floor, each started plainly; then 8 xterms; then the program's
// panels under the driver, against its own idle under the driver.
async function aloneFigures() {
  const dir = mkdtempSync(join(tmpdir(), 'mirevolt-floor-'));
  let floor;
  try {
    floor = await idleAlone(buildFloor(dir));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const ours = await idleAlone(process.env.MIREVOLT_BINARY);
  console.log(`idle if alone: ours ${mbAlone(ours)}, floor ${mbAlone(floor)}: ` +
    `ours / floor ${ratio(ours.total, floor.total)} (goal at most 1.15)`);
  console.log(`  each process by itself: ours ${ours.each}; floor ${floor.each}`);
  if (process.env.MODE === 'idle') process.exit(0);
  const xterms = await xtermsAlone();
  console.log(`${PANELS} xterms of 80 x 24, ${SCROLLBACK} lines of scrollback, after seq 1 ${FULL_LINES}, ` +
    `if alone: ${mbAlone(xterms.all)}; one of them by itself ${mbAlone(xterms.one)}`);
  return { ours, floor, xterms };
}

const figures = ['full', 'idle'].includes(process.env.MODE) ? await aloneFigures() : null;
const app = await App.start();
try {
  await app.session.setScriptTimeout(600000);
  await sleep(3000);
  const idle = pss(app);
  printPss('idle', idle);
  if (process.env.MODE === 'full') {
    const idleAloneDriven = aloneBytes(webkitGroup(app.pid));
    const { sizes, first, last, alone } = await fullPanels(app);
    console.log(`views: ${sizes}`);
    printPss(`${PANELS} panels of 80 x 24, scrollback full, after 20 s`, last);
    console.log(`  (2 s after the last line: ${mb(first.total)} MB; program ${mb(first.main)}, web ${mb(first.web)})`);
    const perPanel = (alone.total - idleAloneDriven.total) / PANELS;
    const perXterm = figures.xterms.all.total / PANELS;
    console.log(`${PANELS} panels if alone: ${mbAlone(alone)} against ${mbAlone(idleAloneDriven)} idle under ` +
      `the driver: each panel adds ${mb(perPanel)} MB (anonymous ${mb((alone.anon - idleAloneDriven.anon) / PANELS)}); ` +
      `one xterm ${mb(perXterm)} MB (an eighth of the eight); panel / xterm ${ratio(perPanel, perXterm)} (goal at most 1)`);
    console.log(`idle ours / floor ${ratio(figures.ours.total, figures.floor.total)} (goal at most 1.15); ` +
      `panel / xterm ${ratio(perPanel, perXterm)} (goal at most 1)`);
  } else if (process.env.ONLY === 'keys') {
    await keyLatency(app);
  } else {
    await workingSession(app, idle);
    await closedFullPanels(app, idle);
    await keyLatency(app);
  }
} finally {
  await app.stop();
}
