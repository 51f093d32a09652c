// Terminal output through the real window: bytes per second that reach the terminal view for
// a flood of base64 text, with the peak memory of the program and its web process, printed
// beside the bare pseudo-terminal loop and the service path of the same run.
// Run by bench/window.sh (a virtual display, the built program). Argument: raw bytes (512 MiB).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { App, rssBytes } from '../tests/window/app.mjs';
import { sleep } from '../tests/window/webdriver.mjs';

const raw = Number(process.argv[2] || 536870912);
// `base64` wraps at 76 columns; the terminal keeps "\n" as it is (-onlcr).
const chars = 4 * Math.ceil(raw / 3);
const expected = chars + Math.ceil(chars / 76);

const app = await App.start();
try {
  await app.session.setScriptTimeout(600000);
  const id = await app.openCountingPanel(
    `stty -echo -onlcr; read go; head -c ${raw} /dev/urandom | base64; exec sleep 600`);
  const procs = app.processes();
  const peak = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  const start = { ...peak };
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
  await sleep(3000);
  const after = { main: rssBytes(procs.main), web: rssBytes(procs.web) };
  const mib = (b) => (b / 2 ** 20).toFixed(0);
  console.log(`window path: ${(taken / secs / 1e6).toFixed(1)} MB/s of terminal text into the view ` +
    `(${taken} of ${expected} bytes in ${secs.toFixed(1)} s)`);
  console.log(`  main process RSS: ${mib(start.main)} MiB before, ${mib(peak.main)} MiB peak, ` +
    `${mib(after.main)} MiB 3 s after`);
  console.log(`  web process RSS:  ${mib(start.web)} MiB before, ${mib(peak.web)} MiB peak, ` +
    `${mib(after.web)} MiB 3 s after`);
} finally {
  await app.stop();
}

const binary = join(process.env.MIREVOLT_BINARY, '..', 'bench', 'pty_throughput');
process.stdout.write(execFileSync(binary, [String(raw), '1'], { encoding: 'utf8' }));
