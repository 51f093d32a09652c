// The terminal page against the real remote host: the browser test host is the desktop side and
// starts the server; the page is loaded from the server's own port after a real login.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startRemoteSide } from './harness.mjs';

let host;
let browser;
let base;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 3;

let desktopInvoke;

before(async () => {
  browser = await startBrowser();
  ({ host, base, invoke: desktopInvoke } = await startRemoteSide(browser, { firstPort, ports: 3 }));
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function spawn(command) {
  return desktopInvoke('pty_spawn', { cwd: host.workspace, command });
}

async function openPage(query = '') {
  const page = await browser.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (m.text().includes('Content Security Policy')) violations.push(m.text());
  });
  page.violations = violations;
  await page.goto(`${base}/remote${query}`);
  return page;
}

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const viewText = (page) => page.$eval('#terminalView .xterm-rows', (el) => el.innerText);

async function until(page, check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`never: ${what}`);
}

async function waitView(page, needle) {
  try {
    await until(page, async () => (await viewText(page)).includes(needle), `"${needle}" on screen`);
  } catch (err) {
    err.message += `\n${await viewText(page)}\nlist: ${await text(page, 'terminalList')} badge: ${await text(page, 'connBadge')}`;
    throw err;
  }
}

async function waitBadge(page, expected) {
  await until(page, async () => (await text(page, 'connBadge')) === expected, `badge ${expected}`);
}

test('no token; the first terminal is shown; typing echoes through cat; resizes reach the terminal', async () => {
  const first = await spawn('cat');
  const page = await openPage();
  let sized = null;
  try {
    assert.equal(await text(page, 'tokenLine'), 'no token');
    await waitBadge(page, 'connected');
    assert.equal(await text(page, 'termTitle'), 'cat');
    assert.equal(await text(page, 'termCwd'), host.workspace);
    assert.equal(await page.$eval('#termSep', (e) => e.hidden), false);
    assert.match(await text(page, 'hostLine'), /:\d+$/);
    assert.equal(await page.$eval('#statusDot', (d) => d.classList.contains('ok')), true);
    await page.click('#terminalView');
    await page.keyboard.type('hello from the page');
    await page.keyboard.press('Enter');
    await waitView(page, 'hello from the page\nhello from the page');

    sized = await spawn('sh -c "while :; do stty size; sleep 0.3; done"');
    await page.click('#refreshBtn');
    await page.click(`.term-item:nth-child(2)`);
    await waitBadge(page, 'connected');
    // The desktop's own panel sizes the terminal too (the last size sent wins): let both land
    // before the page's size changes.
    const sizes = async () => (await viewText(page)).split('\n').filter((l) => /^\d+ \d+$/.test(l.trim()));
    let settled;
    await until(page, async () => {
      const seen = await sizes();
      settled = seen.at(-1);
      return seen.length >= 3 && settled !== '24 80' && settled === seen.at(-2) && settled === seen.at(-3);
    }, 'a settled size', 15000);
    await page.setViewportSize({ width: 900, height: 500 });
    const shownRows = () => page.evaluate(() => document.querySelector('#terminalView .xterm-rows').children.length);
    await until(page, async () => {
      const rows = await shownRows();
      return `${rows}` !== settled.split(' ')[0] && (await sizes()).at(-1)?.startsWith(`${rows} `);
    }, 'the page size in the terminal', 15000);
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(page.violations, []);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await desktopInvoke('pty_kill', { termId: first });
    if (sized) await desktopInvoke('pty_kill', { termId: sized });
  }
});

test('snapshot, then output, then the exit badge; a token is shown cut to 8 characters', async () => {
  const id = await spawn("sh -c 'echo before-open; read line; echo after-$line; exit 3'");
  await new Promise((r) => setTimeout(r, 500));
  const page = await openPage('?token=abcdefghijklmnop');
  try {
    assert.equal(await text(page, 'tokenLine'), 'abcdefgh...');
    await waitBadge(page, 'connected');
    await waitView(page, 'before-open');
    await page.click('#terminalView');
    await page.keyboard.type('typed');
    await page.keyboard.press('Enter');
    await waitView(page, 'after-typed');
    await waitBadge(page, 'exited');
    assert.equal(await page.$eval('#connBadge', (b) => b.classList.contains('err')), true);
  } finally {
    await page.close();
    await desktopInvoke('pty_kill', { termId: id });
  }
});

test('a vanished terminal clears the view and the first listed one is shown; no terminals says so', async () => {
  const keep = await spawn('sh -c "echo keep-me; exec cat"');
  const gone = await spawn('sh -c "echo going-away; exec cat"');
  const page = await openPage();
  try {
    await waitBadge(page, 'connected');
    await page.click('.term-item:nth-child(2)');
    await waitView(page, 'going-away');
    assert.equal(await page.$eval('.term-item:nth-child(2)', (b) => b.classList.contains('active')), true);
    await desktopInvoke('pty_kill', { termId: gone });
    await waitView(page, 'keep-me');
    assert.doesNotMatch(await viewText(page), /going-away/);
    assert.equal(await page.$$eval('.term-item', (items) => items.length), 1);

    await desktopInvoke('pty_kill', { termId: keep });
    await until(page, async () => (await text(page, 'termTitle')) === 'No terminal selected', 'cleared title');
    assert.equal(await text(page, 'terminalList'), 'No terminals running. Open one in Mirevolt first.');
    assert.equal(await page.$eval('#terminalSelect', (s) => s.options[0].text), 'No terminals');
    assert.equal(await page.$eval('#termSep', (e) => e.hidden), true);
    assert.equal(await text(page, 'termCwd'), '');
    assert.doesNotMatch(await viewText(page), /keep-me/);
  } finally {
    await page.close();
  }
});

test('at 768 px the selector replaces the side column, at 769 px the column is back', async () => {
  const a = await spawn('cat');
  const b = await spawn('sh -c "echo second-one; exec cat"');
  const page = await openPage();
  const visible = (sel) => page.$eval(sel, (e) => getComputedStyle(e).display !== 'none');
  try {
    await waitBadge(page, 'connected');
    await page.setViewportSize({ width: 768, height: 700 });
    assert.equal(await visible('#sideColumn'), false);
    assert.equal(await visible('#terminalSelect'), true);
    await page.selectOption('#terminalSelect', b);
    await waitView(page, 'second-one');
    assert.equal(await text(page, 'termTitle'), 'sh');
    await page.setViewportSize({ width: 769, height: 700 });
    assert.equal(await visible('#sideColumn'), true);
    assert.equal(await visible('#terminalSelect'), false);
  } finally {
    await page.close();
    await desktopInvoke('pty_kill', { termId: a });
    await desktopInvoke('pty_kill', { termId: b });
  }
});

test('a changed password ends the session: the page goes to the login page', async () => {
  const id = await spawn('cat');
  const page = await openPage();
  try {
    await waitBadge(page, 'connected');
    await desktopInvoke('set_remote_password', { password: 'another pass' });
    await page.waitForURL(`${base}/login`, { timeout: 10000 });
  } finally {
    await page.close();
    await desktopInvoke('pty_kill', { termId: id });
  }
});
