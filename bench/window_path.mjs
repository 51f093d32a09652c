// Terminal output through the real window: bytes per second that reach the terminal view for
// a flood of base64 text, with the peak memory of the program and its web process, printed
// beside the page-only ceiling, X11 xterm taking the same flood on the same display, and the
// bare pseudo-terminal loop and the service path of the same run.
// The ceiling is a fresh view of the panel's size in the same page, with no back end, taking
// the same amount of the same text in chunks of the size the window delivers, a few writes in
// flight; it runs before each window flood, the two alternating (ROUNDS=, default 2).
// Run by bench/window.sh (a virtual display, the built program). Argument: raw bytes (512 MiB).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, rssBytes } from '../tests/window/app.mjs';
import { sleep } from '../tests/window/webdriver.mjs';

const raw = Number(process.argv[2] || 536870912);
const ROUNDS = Number(process.env.ROUNDS) || 2;
// `base64` wraps at 76 columns; the terminal keeps "\n" as it is (-onlcr).
const chars = 4 * Math.ceil(raw / 3);
const expected = chars + Math.ceil(chars / 76);
// What the window joins into one delivery of a flooding terminal.
const CHUNK_BYTES = 256 * 1024;

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

const mib = (b) => (b / 2 ** 20).toFixed(0);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page alone: a fresh view over the panel's, of its size and settings, takes `total` bytes
// of base64 lines as bytes in chunks of CHUNK_BYTES, at most 8 in flight (as the window keeps
// its batches); the chunks are made before the clock starts. MB/s.
function pageOnly(app, total) {
  return app.session.executeAsync(`
    (async () => {
      const [total, chunkBytes] = arguments;
      const { Terminal } = await import('/lib/xterm.mjs');
      const src = window.__counted.panel.terminal;
      const rect = src.element.getBoundingClientRect();
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;z-index:9999;left:' + rect.left + 'px;top:' + rect.top +
        'px;width:' + rect.width + 'px;height:' + rect.height + 'px';
      document.body.append(box);
      const o = src.options;
      const term = new Terminal({ fontFamily: o.fontFamily, fontSize: o.fontSize, cursorBlink: o.cursorBlink,
        scrollback: o.scrollback, allowProposedApi: true, theme: o.theme, cols: src.cols, rows: src.rows });
      term.open(box);
      const random = new Uint8Array(48 * 1024);
      const pool = [];
      let text = '';
      for (let i = 0; i < 16; i++) {
        crypto.getRandomValues(random);
        let bin = '';
        for (let at = 0; at < random.length; at += 8192) bin += String.fromCharCode(...random.subarray(at, at + 8192));
        text += btoa(bin).replace(/.{76}/g, '$&\\n');
      }
      const bytes = new TextEncoder().encode(text);
      for (let at = 0; at + chunkBytes <= bytes.length; at += chunkBytes) pool.push(bytes.subarray(at, at + chunkBytes));
      await new Promise((r) => setTimeout(r, 300));
      let sent = 0, taken = 0, next = 0, outstanding = 0;
      const t0 = performance.now();
      const pump = () => {
        while (outstanding < 8 && sent < total) {
          const chunk = pool[next++ % pool.length].subarray(0, Math.min(chunkBytes, total - sent));
          sent += chunk.length;
          outstanding++;
          term.write(chunk, () => {
            outstanding--;
            taken += chunk.length;
            if (taken < total) { pump(); return; }
            const rate = taken / ((performance.now() - t0) / 1000) / 1e6;
            term.dispose();
            box.remove();
            done(rate);
          });
        }
      };
      pump();
    })().catch((e) => done(String(e && e.stack || e)));`, [total, CHUNK_BYTES]);
}

// One flood of the panel's terminal into the window; its figures.
async function windowFlood(app, id, procs, perfFile) {
  await app.session.execute('window.__counted.taken = 0;');
  const peak = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  const start = { ...peak };
  const record = (pid, file) => spawn('perf', ['record', '-F', '999', '-g', '-p', String(pid), '-o', file],
    { stdio: 'ignore' });
  const perf = perfFile ? record(procs.web, perfFile) : null;
  const perfMain = perfFile && process.env.MAIN_PERF ? record(procs.main, process.env.MAIN_PERF) : null;
  const cpu0 = { main: cpuSeconds(procs.main), web: cpuSeconds(procs.web) };
  // How often the view had nothing left to parse: the delivery kept it waiting.
  await app.session.execute(`
    const s = window.__starved = { idle: 0, all: 0 };
    const wb = window.__counted.panel.terminal._core._writeBuffer;
    s.timer = setInterval(() => { s.all++; if (!wb._pendingData) s.idle++; }, 5);`);
  const t0 = Date.now();
  await app.session.bridge(
    'window.__MIREVOLT__.core.invoke("pty_write", { termId: arguments[0], data: btoa("go\\n") })', [id]);
  let taken = 0;
  let moved = Date.now();
  // A view that drops output never reaches the count: give up after 20 s without progress.
  while (taken < expected && Date.now() - moved < 20000) {
    await sleep(100);
    const now = await app.session.execute('return window.__counted.taken;');
    if (now !== taken) moved = Date.now();
    taken = now;
    peak.main = Math.max(peak.main, rssBytes(procs.main));
    peak.web = Math.max(peak.web, rssBytes(procs.web));
  }
  const secs = (moved - t0) / 1000;
  if (perf) perf.kill('SIGINT');
  if (perfMain) perfMain.kill('SIGINT');
  const cpu = { main: cpuSeconds(procs.main) - cpu0.main, web: cpuSeconds(procs.web) - cpu0.web };
  const starved = await app.session.execute(
    'clearInterval(window.__starved.timer); return window.__starved;');
  await sleep(3000);
  const after = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  return { rate: taken / secs / 1e6, taken, secs, cpu, starved, start, peak, after };
}

const rounds = [];
let size = '120x40';
const app = await App.start();
try {
  await app.session.setScriptTimeout(600000);
  const id = await app.openCountingPanel(
    `stty -echo -onlcr; while read go; do head -c ${raw} /dev/urandom | base64; done; exec sleep 600`);
  const procs = app.processes();
  size = await app.session.execute('const t = window.__counted.panel.terminal; return t.cols + "x" + t.rows;');
  for (let round = 1; round <= ROUNDS; round++) {
    const pageCpu0 = cpuSeconds(procs.web);
    const ceiling = await pageOnly(app, expected);
    if (typeof ceiling !== 'number') throw new Error(`page-only run failed: ${ceiling}`);
    const pageCpuPerMB = (cpuSeconds(procs.web) - pageCpu0) / (expected / 1e6);
    await sleep(1000);
    // WINDOW_PERF=<file>: samples of the web process during the last flood, for `perf report -i`;
    // MAIN_PERF=<file> beside it: those of the program's own process.
    const w = await windowFlood(app, id, procs, round === ROUNDS ? process.env.WINDOW_PERF : undefined);
    rounds.push({ ceiling, window: w.rate });
    console.log(`round ${round}: page-only ceiling ${ceiling.toFixed(1)} MB/s, window ${w.rate.toFixed(1)} MB/s ` +
      `(${w.taken} of ${expected} bytes in ${w.secs.toFixed(1)} s); window / page-only ` +
      `${(w.rate / ceiling).toFixed(2)}`);
    console.log(`  CPU during the flood: main ${(100 * w.cpu.main / w.secs).toFixed(0)} %, ` +
      `web ${(100 * w.cpu.web / w.secs).toFixed(0)} %; the view waited for output in ` +
      `${(100 * w.starved.idle / Math.max(1, w.starved.all)).toFixed(0)} % of ${w.starved.all} samples`);
    // CPU per MB, which the machine's load changes less than the rates.
    const windowCpuPerMB = w.cpu.web / (w.taken / 1e6);
    console.log(`  web process CPU per MB: page-only ${(1e3 * pageCpuPerMB).toFixed(1)} ms, window ` +
      `${(1e3 * windowCpuPerMB).toFixed(1)} ms (page-only / window ${(pageCpuPerMB / windowCpuPerMB).toFixed(2)}); ` +
      `program ${(1e3 * w.cpu.main / (w.taken / 1e6)).toFixed(1)} ms`);
    console.log(`  main process RSS: ${mib(w.start.main)} MiB before, ${mib(w.peak.main)} MiB peak, ` +
      `${mib(w.after.main)} MiB 3 s after; growth ${mib(w.peak.main - w.start.main)} MiB (goal < 64)`);
    console.log(`  web process RSS:  ${mib(w.start.web)} MiB before, ${mib(w.peak.web)} MiB peak, ` +
      `${mib(w.after.web)} MiB 3 s after`);
  }
} finally {
  await app.stop();
}
const windowRate = median(rounds.map((r) => r.window));
const ceilingRate = median(rounds.map((r) => r.ceiling));
console.log(`window ${windowRate.toFixed(1)} MB/s, page-only ceiling ${ceilingRate.toFixed(1)} MB/s (medians of ` +
  `${rounds.length} rounds): window / page-only ${(windowRate / ceilingRate).toFixed(2)} (goal >= 0.9)`);

// X11 xterm of the panel's size taking the same flood on the same display.
const hasXterm = spawnSync('sh', ['-c', 'command -v xterm'], { encoding: 'utf8' }).status === 0;
if (hasXterm) {
  const t0 = Date.now();
  spawnSync('xterm', ['-geometry', size, '-e', 'sh', '-c', `head -c ${raw} /dev/urandom | base64`]);
  const xtermRate = expected / ((Date.now() - t0) / 1000) / 1e6;
  console.log(`X11 xterm: ${xtermRate.toFixed(1)} MB/s of the same flood; ` +
    `window / xterm ${(windowRate / xtermRate).toFixed(2)} (goal >= 2)`);
} else {
  console.log('X11 xterm: skipped (xterm is not installed)');
}

const binary = join(process.env.MIREVOLT_BINARY, '..', 'bench', 'pty_throughput');
process.stdout.write(execFileSync(binary, [String(raw), '1'], { encoding: 'utf8' }));
