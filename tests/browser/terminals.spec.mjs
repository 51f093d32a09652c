// Terminal grid against the browser test host with real terminals.
// Run with `node --test tests/browser/`; MIREVOLT_TEST_HOST may name the host binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './harness.mjs';
import { screenText, waitForScreen } from './app-suite.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const hostBin =
  process.env.MIREVOLT_TEST_HOST || path.join(root, 'build/test_host/mirevolt_test_host');
const ready = fs.existsSync(hostBin) && fs.existsSync(path.join(root, 'frontend/shared/state.js'));

let host;
let browser;
let context;
let page;
let base;
let tmp;

async function startHost() {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevolt-grid-'));
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  host = spawn(hostBin, ['--config-dir', tmp], {
    env: { ...process.env, HOME: home, SHELL: '/bin/bash', TERM: 'xterm-256color' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    host.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\s*$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    host.on('exit', (code) => reject(new Error(`test host exited with ${code}`)));
  });
  return `http://127.0.0.1:${port}`;
}

async function openPage() {
  page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => !!document.getElementById('termGrid'));
  await page.evaluate(async () => {
    window.__grid = await import('/features/terminals/index.js');
    window.__settings = await import('/features/settings/index.js');
    window.__state = await import('/shared/state.js');
  });
}

async function typeLine(termId, text) {
  await page.evaluate((id) => window.__grid.focusTerminal(id), termId);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

function openShell(name, cwd = '') {
  return page.evaluate(([n, c]) => window.__grid.spawnTerminal(null, n, c, ''), [name, cwd]);
}

async function closeAll() {
  await page.evaluate(() => {
    for (const p of [...window.__state.panels]) window.__grid.closePanel(p.key);
  });
}

before(async () => {
  if (!ready) return;
  base = await startHost();
  browser = await chromium.launch(chromiumOptions);
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await openPage();
});

after(async () => {
  if (browser) await browser.close();
  if (host) host.kill('SIGTERM');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('a shell panel runs a typed command', { skip: !ready && 'test host not built' }, async () => {
  const id = await openShell('Shell');
  assert.match(id, /^term-\d+$/);
  await typeLine(id, 'echo grid-$((6*7))');
  await waitForScreen(page, id, 'grid-42');
  await closeAll();
});

test('a 100 KB paste arrives whole', { skip: !ready && 'test host not built' }, async () => {
  const size = 100 * 1024;
  const file = path.join(tmp, 'paste.bin');
  const id = await openShell('Paste', tmp);
  // The marker is computed by the shell, so the echoed command line itself never matches.
  await typeLine(id, `stty raw -echo; head -c ${size} > '${file}'; stty sane; echo pasted-$((40+2))`);
  await page.waitForTimeout(500);
  const text = Array.from({ length: size }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.evaluate((i) => window.__grid.focusTerminal(i), id);
  await page.keyboard.press('Control+v');
  await waitForScreen(page, id, 'pasted-42');
  const got = fs.readFileSync(file, 'latin1');
  assert.equal(got.length, text.length);
  assert.ok(got === text, 'the pasted bytes differ');
  await closeAll();
});

test('a full grid refuses another terminal', { skip: !ready && 'test host not built' }, async () => {
  await page.evaluate(() => window.__settings.selectGrid('1x1'));
  await openShell('One');
  const ok = await page.evaluate(() => window.__grid.checkGridSpace());
  assert.equal(ok, false);
  assert.equal(
    await page.textContent('#status'),
    'Grid full (1 max). Change grid layout in View menu or close a terminal.',
  );
  await closeAll();
  await page.evaluate(() => window.__settings.selectGrid('2x3'));
  assert.equal(await page.evaluate(() => window.__grid.checkGridSpace()), true);
});

test('zoom and close', { skip: !ready && 'test host not built' }, async () => {
  const a = await openShell('A');
  const b = await openShell('B');
  await page.click(`[data-term-key="${b}"] .term-zoom`);
  assert.equal(await page.evaluate(() => window.__state.zoomedTermId), b);
  assert.match(await page.getAttribute('#termGrid', 'class'), /zoomed/);
  assert.equal(await page.textContent(`[data-term-key="${b}"] .term-zoom`), '\u2750');
  // The close button first asks the service whether a program still runs (idle shells: no).
  await page.click(`[data-term-key="${b}"] .term-close`);
  await page.waitForFunction((id) => !window.__state.panels.some((p) => p.termId === id), b);
  assert.equal(await page.evaluate(() => window.__state.zoomedTermId), null);
  assert.doesNotMatch((await page.getAttribute('#termGrid', 'class')) || '', /zoomed/);
  const running = await page.evaluate(() =>
    window.__MIREVOLT__.core.invoke('list_running_terminals'),
  );
  assert.deepEqual(running.map((t) => t.id).filter((t) => t === a || t === b), [a]);
  await page.click(`[data-term-key="${a}"] .term-close`);
  await page.waitForFunction(() => window.__state.panels.length === 0);
  assert.notEqual(await page.$eval('#termEmpty', (e) => getComputedStyle(e).display), 'none');
});

test('the TODO list survives a reload', { skip: !ready && 'test host not built' }, async () => {
  const id = await openShell('Todo Panel');
  await page.click(`[data-term-key="${id}"] .term-toolbar button:nth-child(3)`);
  await page.fill(`#todo-${id} .todo-input`, 'write the tests');
  await page.press(`#todo-${id} .todo-input`, 'Enter');
  await closeAll();
  await page.close();
  await openPage();
  const again = await openShell('Todo Panel');
  const items = await page.$$eval(`#todo-${again} .todo-text`, (els) => els.map((e) => e.textContent));
  assert.deepEqual(items, ['write the tests']);
  await closeAll();
});
