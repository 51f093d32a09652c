// What a user of the real window feels: proportional memory (PSS) of the program and its
// WebKit processes idle; over a working session of 20 rounds that each open 8 panels, print
// into every one (a full-screen program's alternate screen too) and close them all (each
// round's figures 2 s and 20 s after the close; the targets: growth from round 2 under 10 %,
// and within 60 MB of idle at the end); 8 panels that each filled their scrollback with
// `seq 1 300000`, then all closed: the program's figure every 5 s for 60 s (target: within
// 60 MB of idle); and the time from a key press (sent with xdotool) to its echo drawn in the
// page, over 200 keys, while seven other panels print at full speed (target: median 16 ms).
// MODE=full instead prints the idle figure and that of 8 panels of 80 × 24 whose 10,000-line
// scrollback is full, each beside its goal.
// Run by bench/window.sh (a virtual display, the built program). ROUNDS= changes the 20;
// ONLY=keys runs the key-to-echo step alone.
import { execFileSync } from 'node:child_process';
import { App, pssBytes } from '../tests/window/app.mjs';
import { sleep } from '../tests/window/webdriver.mjs';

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

const FULL_LINES = 30000;

// 8 panels in a 4 × 2 grid of a window large enough for them, each terminal made exactly 80 × 24,
// each printing more lines than its scrollback holds; the figure once freed memory had its time.
async function fullPanels(app) {
  await app.session.setWindowRect({ width: 3200, height: 1200 });
  await sleep(1000);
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
      return b.length > 10000 && b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true) === '${FULL_LINES}';
    }));`, { timeout: 300000 });
  const { first, last } = await settledPss(app);
  return { sizes, first, last };
}

const app = await App.start();
try {
  await app.session.setScriptTimeout(600000);
  await sleep(3000);
  const idle = pss(app);
  printPss('idle', idle);
  if (process.env.MODE === 'full') {
    const { sizes, first, last } = await fullPanels(app);
    console.log(`views: ${sizes}`);
    printPss(`${PANELS} panels of 80 x 24, scrollback full, after 20 s`, last);
    console.log(`  (2 s after the last line: ${mb(first.total)} MB; program ${mb(first.main)}, web ${mb(first.web)})`);
    console.log(`idle ${mb(idle.total)} MB (goal at most 150 MB); ${PANELS} full panels ${mb(last.total)} MB ` +
      `(goal at most 300 MB)`);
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
