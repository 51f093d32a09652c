// Floods under real viewers: the desktop side's own page, the desktop interface at "/" and the
// terminal page "/remote" in Chromium, against the real remote host. A viewer that reads at full
// speed is never cut off, later output still shows everywhere, and keys typed with no delay
// reach the shell in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startRemoteSide } from './harness.mjs';
import { screenText } from './app-suite.mjs';

let host;
let browser;
let base;
let desktopInvoke;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 5;

before(async () => {
  browser = await startBrowser();
  ({ host, base, invoke: desktopInvoke } = await startRemoteSide(browser, { firstPort, ports: 2 }));
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

const BURSTS = [
  ['yes | head -c 10000000; echo burst-done-$((6*7))', 'burst-done-42'],
  ['head -c 30000000 /dev/urandom | base64; echo burst-done-$((7*7))', 'burst-done-49'],
];

async function until(page, what, check, timeout = 90000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await page.waitForTimeout(200);
  }
  assert.fail(`never: ${what}`);
}

async function openDesktop() {
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => document.getElementById('menuRemoteStop')?.disabled === false, null, { timeout: 15000 });
  await page.evaluate(async () => {
    window.__state = await import('/shared/state.js');
  });
  return page;
}

async function typeInto(page, termId, text) {
  await page.evaluate((id) => window.__state.panels.find((p) => p.termId === id).terminal.focus(), termId);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function openRemoteView() {
  const page = await browser.newPage();
  await page.goto(`${base}/remote`);
  await until(page, 'the /remote page connected', async () => (await remoteBadge(page)) === 'connected', 15000);
  return page;
}

const remoteBadge = (page) => page.$eval('#connBadge', (el) => el.textContent);
const remoteView = (page) => page.$eval('#terminalView .xterm-rows', (el) => el.innerText);

test('bursts of 10 MB and 30 MB, then a later command shows at "/" and "/remote"; typed keys keep their order', { timeout: 300_000 }, async () => {
  const termId = await desktopInvoke('pty_spawn', { cwd: host.workspace, command: '' });
  const page = await openDesktop();
  const remote = await openRemoteView();
  try {
    await page.waitForFunction((id) => window.__state.panels.some((p) => p.termId === id), termId, { timeout: 10000 });
    for (const [command, done] of BURSTS) {
      await typeInto(page, termId, command);
      await until(page, done, async () => (await screenText(page, termId)).includes(done));
    }
    await typeInto(page, termId, 'clear; echo later-$((5*5))');
    await until(page, 'later-25 at "/"', async () => (await screenText(page, termId)).includes('later-25'), 20000);
    try {
      await until(remote, 'later-25 on "/remote"', async () => (await remoteView(remote)).includes('later-25'), 20000);
    } catch (err) {
      err.message += `\nbadge: ${await remoteBadge(remote)}`;
      throw err;
    }
    assert.equal(await remoteBadge(remote), 'connected');

    // Fifty commands typed with no delay: every key in order, so each prints 42.
    await typeInto(page, termId, 'clear');
    await page.waitForTimeout(500);
    for (let i = 0; i < 50; i++) await typeInto(page, termId, 'echo $((40+2))');
    const answers = async () => (await screenText(page, termId)).split('\n').filter((l) => l.trim() === '42').length;
    await until(page, '50 answers', async () => (await answers()) >= 50, 30000);
    assert.equal(await answers(), 50, await screenText(page, termId));
    // The desktop side's own page kept up with the bursts and still answers.
    assert.equal((await desktopInvoke('get_remote_host_status')).running, true);
  } finally {
    await remote.close();
    await page.close();
    await desktopInvoke('pty_kill', { termId });
  }
});
