// The remote-access overlay's tunnel controls in Chromium against the browser test host's real
// back end: the tunnel program is the test's stand-in, downloaded from a loopback server of the
// test (the host is told its address and digest) or found on the search path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RECORD_STATUS, openApp, startBrowser, startHost } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = readFileSync(path.join(root, 'tests/support/fake_cloudflared.sh'));
const releasePath = '/cloudflare/cloudflared/releases/download/2025.2.1/cloudflared-linux-amd64';
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 8;

let browser;
let release;
let bin;
let answers = [];

before(async () => {
  browser = await startBrowser();
  bin = mkdtempSync(path.join(tmpdir(), 'mirevolt-tunnel-bin-'));
  // Each request takes the next queued answer; the release path alone is served.
  release = createServer((req, res) => {
    const body = req.url === releasePath ? (answers.shift() ?? program) : null;
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/html' }).end('<h1>404 Not Found</h1>');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(body);
  });
  await new Promise((r) => release.listen(0, '127.0.0.1', r));
});

after(async () => {
  await browser?.close();
  await new Promise((r) => release?.close(r));
  rmSync(bin, { recursive: true, force: true });
});

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);

// The tunnel controls at a glance: the address line, the start button's text when it is enabled
// (null when disabled), whether Stop is enabled, the download button's text when it is shown.
const controls = (page) =>
  page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const download = el('tunnelDownloadBtn');
    return {
      line: el('tunnelUrl').textContent,
      start: el('tunnelStartBtn').disabled ? null : el('tunnelStartBtn').textContent,
      stop: !el('tunnelStopBtn').disabled,
      download: getComputedStyle(download).display === 'none' || download.disabled ? null : download.textContent,
    };
  });

async function waitText(page, id, expected, timeout = 15000) {
  await page
    .waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected], { timeout })
    .catch(async () => assert.equal(await text(page, id), expected, id));
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('missing program, failed and good download, start through the downloaded and the search-path program, stop', async () => {
  const record = path.join(bin, 'run');
  const saved = { ...process.env };
  process.env.PATH = `${bin}:/usr/bin:/bin`;
  process.env.FAKE_TUNNEL_MODE = 'late';
  process.env.FAKE_TUNNEL_RECORD = record;
  delete process.env.XDG_DATA_HOME;
  const digest = createHash('sha256').update(program).digest('hex');
  const host = await startHost({
    config: {},
    args: [
      '--remote-ports', `${firstPort}-${firstPort + 1}`,
      '--cloudflared-release', `http://127.0.0.1:${release.address().port}`, digest,
    ],
  });
  process.env = saved;
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.base });
  const page = await openApp(host, browser);
  try {
    await page.evaluate(RECORD_STATUS);
    await page.evaluate(() => window.__MIREVOLT__.core.invoke('set_remote_password', { password: 'pw' }));
    await page.click('#remoteMenu .titlebar-menu-btn');
    await page.click('#menuRemoteAccess');
    await waitText(page, 'remoteStatus', 'Running');
    const notRunning = { line: 'Not running', start: 'Enable Internet Access', stop: false, download: null };
    assert.deepEqual(await controls(page), notRunning);

    await page.click('#tunnelStartBtn');
    const notFound = 'cloudflared not found. Click Download to install it.';
    await waitText(page, 'tunnelUrl', notFound);
    assert.deepEqual(await controls(page), { ...notRunning, line: notFound, download: 'Download cloudflared' });
    assert.equal(await page.$eval('#tunnelUrl .remote-err', (e) => getComputedStyle(e).color), 'rgb(243, 139, 168)');

    // Wrong bytes from the server: nothing is installed, the button offers a retry.
    const wrong = Buffer.from('<html>not the program</html>');
    answers = [wrong];
    await page.click('#tunnelDownloadBtn');
    await waitText(page, 'tunnelDownloadBtn', 'Download failed - retry');
    assert.deepEqual(await controls(page), { ...notRunning, line: notFound, download: 'Download failed - retry' });
    const got = createHash('sha256').update(wrong).digest('hex');
    assert.equal(await text(page, 'status'), `Download failed: Checksum mismatch: expected ${digest}, got ${got}`);

    await page.click('#tunnelDownloadBtn');
    await waitText(page, 'status', 'cloudflared downloaded! Click Enable Internet Access.');
    assert.deepEqual(await controls(page), { ...notRunning, line: notFound });

    // The downloaded program runs; it takes two seconds to print its address.
    await page.click('#tunnelStartBtn');
    await waitText(page, 'tunnelStartBtn', 'Starting tunnel...', 1500);
    assert.equal(await page.$eval('#tunnelStartBtn', (b) => b.disabled), true);
    await page.waitForFunction(() => /^https:\/\/.*\.trycloudflare\.com\/$/.test(document.getElementById('tunnelUrl').textContent), null, { timeout: 15000 });
    const line = await text(page, 'tunnelUrl');
    const address = line.slice(0, -1);
    assert.deepEqual(await controls(page), { line, start: null, stop: true, download: null });
    assert.equal(await text(page, 'tunnelStartBtn'), 'Tunnel Active');
    await waitText(page, 'status', 'Tunnel URL copied!');
    const texts = await page.evaluate(() => window.__said);
    assert.ok(texts.includes('Tunnel active'), texts.join(' | '));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
    const status = await page.evaluate(() => window.__MIREVOLT__.core.invoke('get_tunnel_status'));
    assert.deepEqual(status, { running: true, url: address, hasCloudflared: true });
    const pids = () => readFileSync(`${record}.pids`, 'utf8').trim().split('\n').map(Number);
    const [pid] = pids();
    assert.ok(alive(pid));

    await page.click('#tunnelStopBtn');
    await waitText(page, 'tunnelUrl', 'Not running');
    assert.deepEqual(await controls(page), notRunning);
    assert.equal(await text(page, 'status'), 'Tunnel stopped');
    assert.equal(alive(pid), false);

    // The stand-in on the search path serves as well.
    writeFileSync(path.join(bin, 'cloudflared'), program, { mode: 0o755 });
    await page.click('#tunnelStartBtn');
    await page.waitForFunction(() => document.getElementById('tunnelUrl').textContent.endsWith('.trycloudflare.com/'), null, { timeout: 15000 });
    assert.equal(await text(page, 'tunnelStartBtn'), 'Tunnel Active');
    assert.equal(pids().length, 2);
    await page.click('#tunnelStopBtn');
    await waitText(page, 'tunnelUrl', 'Not running');
    assert.equal(alive(pids()[1]), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await host.stop();
  }
});
