// Terminal output through the real window: bytes per second that reach the terminal view for
// a flood of base64 text, with the peak memory of the program and its web process, printed
// beside the page-only ceiling (the same page writing the same amount of text straight into a
// panel's view, no back end), X11 xterm taking the same flood on the same display, and the bare
// pseudo-terminal loop and the service path of the same run.
// Run by bench/window.sh (a virtual display, the built program). Argument: raw bytes (512 MiB).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, rssBytes } from '../tests/window/app.mjs';
import { sleep } from '../tests/window/webdriver.mjs';

const raw = Number(process.argv[2] || 536870912);
// `base64` wraps at 76 columns; the terminal keeps "\n" as it is (-onlcr).
const chars = 4 * Math.ceil(raw / 3);
const expected = chars + Math.ceil(chars / 76);

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

let windowRate = 0;
const app = await App.start();
try {
  await app.session.setScriptTimeout(600000);
  const id = await app.openCountingPanel(
    `stty -echo -onlcr; read go; head -c ${raw} /dev/urandom | base64; exec sleep 600`);
  const procs = app.processes();
  const peak = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  const start = { ...peak };
  // WINDOW_PERF=<file>: samples of the web process during the flood, for `perf report -i`.
  const perf = process.env.WINDOW_PERF
    ? spawn('perf', ['record', '-F', '999', '-g', '-p', String(procs.web), '-o', process.env.WINDOW_PERF],
      { stdio: 'ignore' })
    : null;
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
  const cpu = { main: cpuSeconds(procs.main) - cpu0.main, web: cpuSeconds(procs.web) - cpu0.web };
  const starved = await app.session.execute(
    'clearInterval(window.__starved.timer); return window.__starved;');
  await sleep(3000);
  const after = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  const mib = (b) => (b / 2 ** 20).toFixed(0);
  console.log(`window path: ${(taken / secs / 1e6).toFixed(1)} MB/s of terminal text into the view ` +
    `(${taken} of ${expected} bytes in ${secs.toFixed(1)} s)`);
  console.log(`  CPU during the flood: main ${(100 * cpu.main / secs).toFixed(0)} %, ` +
    `web ${(100 * cpu.web / secs).toFixed(0)} %; the view waited for output in ` +
    `${(100 * starved.idle / Math.max(1, starved.all)).toFixed(0)} % of ${starved.all} samples`);
  console.log(`  main process RSS: ${mib(start.main)} MiB before, ${mib(peak.main)} MiB peak, ` +
    `${mib(after.main)} MiB 3 s after; growth ${mib(peak.main - start.main)} MiB (goal < 64)`);
  console.log(`  web process RSS:  ${mib(start.web)} MiB before, ${mib(peak.web)} MiB peak, ` +
    `${mib(after.web)} MiB 3 s after`);
  windowRate = taken / secs / 1e6;

  // The page alone: base64 lines of the same length written straight into the panel's view,
  // a few writes in flight as the back end keeps them.
  const pageOnly = async () => {
    await app.session.execute('window.__counted.taken = 0;');
    return app.session.executeAsync(`
    const total = arguments[0];
    const term = window.__counted.panel.terminal;
    const line = 'QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\\n';
    const chunk = new TextEncoder().encode(line.repeat(Math.floor(65536 / line.length)));
    let sent = 0, outstanding = 0;
    const t0 = performance.now();
    const pump = () => {
      while (outstanding < 4 && sent < total) {
        sent += chunk.length;
        outstanding++;
        term.write(chunk, () => {
          outstanding--;
          if (window.__counted.taken >= total) done((window.__counted.taken / ((performance.now() - t0) / 1000)) / 1e6);
          else pump();
        });
      }
    };
    pump();`, [taken]);
  };
  const ceiling = await pageOnly();
  console.log(`page-only ceiling: ${ceiling.toFixed(1)} MB/s into the same view; ` +
    `window / page-only ${(windowRate / ceiling).toFixed(2)} (goal >= 0.9)`);
} finally {
  await app.stop();
}

// X11 xterm taking the same flood on the same display.
const hasXterm = spawnSync('sh', ['-c', 'command -v xterm'], { encoding: 'utf8' }).status === 0;
if (hasXterm) {
  const t0 = Date.now();
  spawnSync('xterm', ['-geometry', '120x40', '-e', 'sh', '-c', `head -c ${raw} /dev/urandom | base64`]);
  const xtermRate = expected / ((Date.now() - t0) / 1000) / 1e6;
  console.log(`X11 xterm: ${xtermRate.toFixed(1)} MB/s of the same flood; ` +
    `window / xterm ${(windowRate / xtermRate).toFixed(2)} (goal >= 2)`);
} else {
  console.log('X11 xterm: skipped (xterm is not installed)');
}

const binary = join(process.env.MIREVOLT_BINARY, '..', 'bench', 'pty_throughput');
process.stdout.write(execFileSync(binary, [String(raw), '1'], { encoding: 'utf8' }));
