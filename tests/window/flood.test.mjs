// A terminal that floods while the window shows it, does not listen, or is hidden: every byte
// reaches the view, memory stays bounded, and nothing else waits behind the flood.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep } from './webdriver.mjs';
import { App, rssBytes } from './app.mjs';

// 64 MiB by default so the suite stays quick on a busy machine; MIREVOLT_FLOOD_BYTES=268435456
// runs the full-size flood.
const FLOOD_BYTES = Number(process.env.MIREVOLT_FLOOD_BYTES || 67108864);
const growth = {}; // main process RSS growth per flood
let app, session;

before(async () => {
  app = await App.start();
  session = app.session;
});

after(async () => {
  if (app) await app.stop();
});

// The flood waits for a line on its input, then writes base64 of random bytes, notes the
// stream's size as `wc -c` counts it, and stays open so no end notice follows in the view.
function floodCommand(tag) {
  const out = join(app.work, `${tag}.count`);
  return {
    out,
    command: `stty -echo -onlcr; read go; head -c ${FLOOD_BYTES} /dev/urandom | base64 | ` +
      `tee >(wc -c > ${out}.tmp; mv ${out}.tmp ${out}) >/dev/tty; wait; exec sleep 600`,
  };
}

function streamSize(out) {
  return existsSync(out) ? Number(readFileSync(out, 'utf8').trim()) : undefined;
}

// Samples the program's resident memory until `done` or the time limit.
async function peakRss(done, limitMs) {
  let peak = rssBytes(app.pid);
  const end = Date.now() + limitMs;
  while (!(await done()) && Date.now() < end) {
    peak = Math.max(peak, rssBytes(app.pid));
    await sleep(200);
  }
  return peak;
}

const sendLine = (id) => session.bridge(
  'window.__MIREVOLT__.core.invoke("pty_write", { termId: arguments[0], data: btoa("go\\n") })', [id]);

const openCountingPanel = (command) => app.openCountingPanel(command);
const taken = () => session.execute('return window.__counted.taken;');

test('a flood shown in a panel reaches the view whole, with bounded memory', async () => {
  const { out, command } = floodCommand('panel');
  const id = await openCountingPanel(command);
  const before = rssBytes(app.pid);
  assert.equal((await sendLine(id)).ok, true);

  await session.waitFor('return window.__counted.taken > 8e6;', { timeout: 60000 });
  // While it floods: a command answers at once and another terminal echoes.
  const during = await session.executeAsync(`
    (async () => {
      const api = window.__MIREVOLT__;
      const t0 = performance.now();
      await api.core.invoke('get_config');
      const answerMs = performance.now() - t0;
      const id = await api.core.invoke('pty_spawn', { cwd: '', command: 'stty -echo; exec cat' });
      let echoed = '';
      await api.event.listen('pty-data-' + id, (e) => { echoed += atob(e.payload); });
      const t1 = performance.now();
      await api.core.invoke('pty_write', { termId: id, data: btoa('echo-during-flood\\n') });
      while (!echoed.includes('echo-during-flood') && performance.now() - t1 < 20000)
        await new Promise((r) => setTimeout(r, 5));
      done({ answerMs, echoMs: performance.now() - t1, echoed: echoed.includes('echo-during-flood'),
             takenThen: window.__counted.taken });
    })();`);
  assert.ok(during.echoed, 'the second terminal echoed');
  const size = () => streamSize(out);
  const peak = await peakRss(async () => size() !== undefined && (await taken()) >= size(), 300000);
  assert.ok(size() > FLOOD_BYTES, 'the stream was written');
  assert.ok(during.takenThen < size(), 'the answer and the echo came while the flood ran');
  await sleep(500);
  assert.equal(await taken(), size(), 'every byte reached the view once');
  console.log(`flood ${size()} bytes; answer ${during.answerMs.toFixed(1)} ms, echo ` +
    `${during.echoMs.toFixed(1)} ms; main RSS +${((peak - before) / 2 ** 20).toFixed(0)} MiB`);
  growth.panel = peak - before;
});

test('a flood with no listener in the page completes', async () => {
  const { out, command } = floodCommand('unwatched');
  const r = await session.bridge(
    'window.__MIREVOLT__.core.invoke("pty_spawn", { cwd: "", command: arguments[0] })', [command]);
  assert.equal(r.ok, true, r.error);
  await sleep(300);
  const before = rssBytes(app.pid);
  assert.equal((await sendLine(r.value)).ok, true);
  const peak = await peakRss(async () => streamSize(out) !== undefined, 300000);
  assert.ok(streamSize(out) > FLOOD_BYTES, 'the flood ran to its end');
  growth.unwatched = peak - before;
});

test('a flood shown in a panel of a hidden window completes and loses nothing', async () => {
  const { out, command } = floodCommand('hidden');
  const id = await openCountingPanel(command);
  const hidden = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().hide()');
  assert.equal(hidden.ok, true, hidden.error);
  await session.waitFor('return document.visibilityState === "hidden";');
  const before = rssBytes(app.pid);
  assert.equal((await sendLine(id)).ok, true);
  const peak = await peakRss(async () => streamSize(out) !== undefined, 300000);
  assert.ok(streamSize(out) > FLOOD_BYTES, 'the flood ran to its end');
  growth.hidden = peak - before;
  const shown = await session.bridge('window.__MIREVOLT__.window.getCurrentWindow().show()');
  assert.equal(shown.ok, true, shown.error);
  await session.waitFor('return window.__counted.taken >= arguments[0];', { timeout: 300000, args: [streamSize(out)] });
  assert.equal(await taken(), streamSize(out));
});

test('the main process grows by less than a quarter of each flood', () => {
  console.log(`main RSS growth per flood (MiB): ${JSON.stringify(Object.fromEntries(
    Object.entries(growth).map(([k, v]) => [k, Math.round(v / 2 ** 20)])))}`);
  for (const [flood, bytes] of Object.entries(growth))
    assert.ok(bytes < FLOOD_BYTES / 4, `${flood}: main process grew by ${bytes} bytes`);
});
