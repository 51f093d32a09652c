// Screenshots of the generated rows, panels and overlays, for looking at the styling.
// Run with `node tests/browser/screenshots.mjs` after building the test host; the pictures go
// to test-results/screenshots/.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, startBrowser, openApp } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const outDir = path.join(root, 'test-results', 'screenshots');
const HOUR = 3600;
const DAY = 24 * HOUR;

function writeJsonl(file, records, minBytes, ageSeconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  let text = records.map((r) => JSON.stringify(r)).join('\n') + '\n';
  while (Buffer.byteLength(text) < minBytes) {
    text += JSON.stringify({ type: 'summary', padding: 'x'.repeat(200) }) + '\n';
  }
  fs.writeFileSync(file, text);
  const t = Date.now() / 1000 - ageSeconds;
  fs.utimesSync(file, t, t);
}

function claudeSession(home, ws, id, name, branch, ageSeconds, sub = '') {
  writeJsonl(
    path.join(home, '.claude', 'projects', '-ws', `${id}.jsonl`),
    [{ type: 'user', cwd: sub ? path.join(ws, sub) : ws, gitBranch: branch, message: { role: 'user', content: name } }],
    2048,
    ageSeconds,
  );
}

function codexSession(home, ws, id, name, file, ageSeconds) {
  writeJsonl(
    path.join(home, '.codex', 'sessions', '2026', '03', file),
    [
      { type: 'session_meta', payload: { sessionId: id, cwd: ws } },
      { type: 'event_msg', payload: { type: 'user_message', content: name } },
    ],
    512,
    ageSeconds,
  );
  fs.appendFileSync(path.join(home, '.codex', 'session_index.jsonl'), JSON.stringify({ id, thread_name: name }) + '\n');
}

function geminiSession(home, id, text, file, ageSeconds) {
  const chats = path.join(home, '.gemini', 'tmp', 'h1', 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const chat = path.join(chats, file);
  fs.writeFileSync(
    chat,
    JSON.stringify({ sessionId: id, messages: [{ type: 'user', content: [{ text }] }], padding: 'x'.repeat(300) }),
  );
  const t = Date.now() / 1000 - ageSeconds;
  fs.utimesSync(chat, t, t);
}

function writeFixtures(home, ws) {
  fs.mkdirSync(path.join(ws, 'server'), { recursive: true });
  claudeSession(home, ws, 'c-1', 'refactor the parser into small modules', 'main', HOUR);
  claudeSession(home, ws, 'c-2', 'fix flaky login test', 'feature/login-retry', 5 * HOUR, 'server');
  claudeSession(home, ws, 'c-3', 'write release notes', 'HEAD', 3 * DAY);
  claudeSession(home, ws, 'c-4', 'old migration work', 'db/migrate', 12 * DAY);
  fs.mkdirSync(path.join(home, '.codex'), { recursive: true });
  codexSession(home, ws, 'x-1', 'codex: add CSV export', 'rollout-1.jsonl', 2 * HOUR);
  codexSession(home, ws, 'x-2', 'codex: tidy imports', 'rollout-2.jsonl', 4 * DAY);
  geminiSession(home, 'g-1', 'gemini: explain the build', 'session-1.json', 3 * HOUR);
  geminiSession(home, 'g-2', 'gemini: review the README', 'session-2.json', 9 * DAY);
}

// Only `claude` is "installed", so the picker shows both states.
function writeStubs(bin) {
  fs.mkdirSync(bin, { recursive: true });
  const file = path.join(bin, 'claude');
  fs.writeFileSync(file, '#!/bin/sh\necho "stub claude: $*"\n');
  fs.chmodSync(file, 0o755);
}

async function shot(page, name, clip) {
  await page.waitForTimeout(150);
  const file = path.join(outDir, `${name}.png`);
  await page.screenshot({ path: file, clip });
  console.log(file);
}

async function openShell(page, name, cwd) {
  return page.evaluate(([n, c]) => window.__grid.spawnTerminal(null, n, c, ''), [name, cwd]);
}

async function typeInto(page, termId, text) {
  await page.evaluate((id) => window.__grid.focusTerminal(id), termId);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

const panelSel = (termId) => `[data-term-key="${termId}"]`;

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevolt-shots-'));
  const bin = path.join(scratch, 'bin');
  writeStubs(bin);
  process.env.PATH = `${bin}:${process.env.PATH}`;
  process.env.SHELL = '/bin/bash';

  const host = await startHost({ config: { pinnedSessions: ['c-3'], gridCols: 3, gridRows: 2 } });
  const home = path.join(path.dirname(host.workspace), 'home');
  writeFixtures(home, host.workspace);
  fs.writeFileSync(path.join(home, '.profile'), `export PATH="${bin}:$PATH"\nexport PS1='$ '\n`);
  fs.writeFileSync(path.join(home, '.bashrc'), "PS1='\\w $ '\n");

  const browser = await startBrowser({ width: 1400, height: 860 });
  try {
    const page = await openApp(host, browser);
    await page.evaluate(async () => {
      window.__grid = await import('/features/terminals/index.js');
      window.__state = await import('/shared/state.js');
    });
    await page.locator('#sessionList .session').first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#sessionList .session').length >= 8);

    // Sessions: a multi-selection, a hovered entry (pin and export buttons), the picker.
    await page.locator('#sessionList .session[data-id="x-2"]').click({ modifiers: ['Control'] });
    await page.locator('#sessionList .session[data-id="g-2"]').click({ modifiers: ['Control'] });
    await page.locator('#sessionList .session[data-id="c-2"]').hover();
    await shot(page, 'sessions', { x: 0, y: 0, width: 420, height: 860 });

    await page.click('#agentMenu .titlebar-menu-btn');
    await shot(page, 'agents-menu', { x: 0, y: 0, width: 420, height: 160 });
    await page.click('#agentMenu .titlebar-menu-btn');

    for (const id of ['x-2', 'g-2']) {
      await page.locator(`#sessionList .session[data-id="${id}"]`).click({ modifiers: ['Control'] });
    }
    // A past session opened: the entry is active; the stub exits, so its header is terminated.
    await page.locator('#sessionList .session[data-id="c-1"]').click();
    await page.locator('#sessionList .session.active[data-id="c-1"]').waitFor();
    await page.waitForTimeout(800);
    await shot(page, 'session-open');
    await page.evaluate(() => {
      for (const p of [...window.__state.panels]) window.__grid.closePanel(p.key);
    });

    // Three shells: one focused, one with output that arrived unfocused, one with its slash menu.
    const a = await openShell(page, 'build watcher', path.join(host.workspace, 'server'));
    const b = await openShell(page, 'shell', host.workspace);
    const c = await openShell(page, 'a rather long terminal name that will not fit', '');
    await typeInto(page, a, 'echo building; ls -la /');
    await typeInto(page, b, 'echo hello from b');
    await typeInto(page, c, 'echo third');
    await page.waitForTimeout(500);
    await page.evaluate((id) => window.__grid.focusTerminal(id), b);
    await page.evaluate((id) => window.__grid.focusTerminal(id), c);
    await typeInto(page, c, '');
    await page.evaluate((id) => window.__grid.focusTerminal(id), a);
    // Output into b while a has the focus marks b's header.
    await page.evaluate((id) => {
      const p = window.__state.panels.find((x) => x.termId === id);
      p.header.classList.add('has-activity');
      p.spinner.classList.add('active');
    }, b);
    await page.click(`${panelSel(c)} .term-tool:has-text("/ Cmd")`);
    await shot(page, 'grid');
    await page.mouse.click(700, 400);

    // Toolbars hidden: the show tabs.
    await page.evaluate(() => window.__grid.toggleToolbar());
    await shot(page, 'grid-toolbar-hidden');
    await page.evaluate(() => window.__grid.toggleToolbar());

    // Search bar in the focused panel.
    await page.evaluate((id) => window.__grid.focusTerminal(id), a);
    await page.keyboard.press('Control+f');
    await page.keyboard.type('bin');
    await shot(page, 'search');
    await page.keyboard.press('Escape');

    // Rename input.
    await page.dblclick(`${panelSel(b)} .term-header-name`);
    await shot(page, 'rename', { x: 0, y: 0, width: 1400, height: 120 });
    await page.keyboard.press('Escape');

    // Files dragged from the desktop over panel c; panel a dragged over b.
    const box = await page.locator(`${panelSel(c)} .term-body`).boundingBox();
    await host.emit('mirevolt://drag-over', { position: { x: box.x + 50, y: box.y + 50 } });
    await page.evaluate(([x, y]) => {
      const p = window.__state.panels;
      p.find((q) => q.termId === x).panel.classList.add('dragging');
      p.find((q) => q.termId === y).panel.classList.add('drag-over');
    }, [a, b]);
    await shot(page, 'drag');
    await host.emit('mirevolt://drag-leave', {});
    await page.evaluate(() => {
      for (const p of window.__state.panels) p.panel.classList.remove('dragging', 'drag-over');
    });

    // Zoom.
    await page.click(`${panelSel(b)} .term-zoom`);
    await shot(page, 'zoomed');
    await page.click(`${panelSel(b)} .term-zoom`);

    // TODO panel with a few items, one checked.
    await page.click(`${panelSel(a)} .term-tool:has-text("TODO")`);
    for (const t of ['write the tests', 'update the changelog with every user-visible change of this release', 'ask for review']) {
      await page.fill(`#todo-${a} .todo-input`, t);
      await page.press(`#todo-${a} .todo-input`, 'Enter');
    }
    await page.check(`#todo-${a} .todo-item:nth-child(2) .todo-check`);
    await shot(page, 'todo');

    // Terminated panel.
    await typeInto(page, c, 'exit');
    await page.locator(`${panelSel(c)} .term-header.terminated`).waitFor();
    await shot(page, 'terminated', { x: 0, y: 0, width: 1400, height: 120 });

    // Each title-bar menu open; later features' items are disabled with their reason.
    for (const menu of ['fileMenu', 'agentMenu', 'viewMenu', 'remoteMenu', 'helpMenu']) {
      await page.click(`#${menu} .titlebar-menu-btn`);
      await shot(page, `menu-${menu}`, { x: 0, y: 0, width: 520, height: 360 });
    }
    await page.mouse.click(700, 400);

    // View menu items as a user clicks them: grid, font size, sidebar, toolbar, cheat sheet.
    await page.click('#viewMenu .titlebar-menu-btn');
    await page.click('[data-grid="2x2"]');
    await page.click('#viewMenu .titlebar-menu-btn');
    await page.$eval('#fontSlider', (el) => {
      el.value = '17';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await shot(page, 'view-font-17');
    await page.click('#fontReset');
    await page.click('#menuToggleSidebar');
    await shot(page, 'sidebar-hidden');
    await page.click('#sidebarShowTab');
    await page.click('#sidebarCollapseBtn');
    await page.click('#sidebarShowTab');
    await page.click('#viewMenu .titlebar-menu-btn');
    await page.click('#menuCheatsheet');
    await shot(page, 'cheatsheet');
    await page.keyboard.press('Escape');

    // Shortcuts from inside a terminal: F1 opens the cheat sheet over it, Escape closes it.
    await page.evaluate((id) => window.__grid.focusTerminal(id), a);
    await page.keyboard.press('F1');
    await shot(page, 'cheatsheet-from-terminal');
    await page.keyboard.press('Escape');

    // The rail: only the sections this (absent) controller context may open.
    await page.keyboard.press('Alt+2');
    await shot(page, 'view-workstations');
    await page.keyboard.press('Alt+1');

    // Sidebar sections of later features say so.
    for (const sec of ['secDevices', 'secAgentConfig', 'secProject', 'secGithub']) {
      await page.click(`#${sec} .sb-section-header`);
    }
    await shot(page, 'sidebar-sections', { x: 0, y: 0, width: 420, height: 860 });

    // Command palette.
    await page.keyboard.press('Control+Shift+P');
    await page.locator('#commandPalette.open').waitFor();
    await page.keyboard.press('ArrowDown');
    await shot(page, 'palette');
    await page.keyboard.type('zzzz');
    await shot(page, 'palette-empty', { x: 350, y: 0, width: 700, height: 200 });
    await page.keyboard.press('Escape');

    // Narrow window.
    await page.setViewportSize({ width: 700, height: 900 });
    await page.waitForTimeout(300);
    await shot(page, 'narrow-drawer');
    await page.mouse.click(650, 500);
    await page.waitForTimeout(300);
    await shot(page, 'narrow');
    await page.click('#sidebarShowTab');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    await shot(page, 'narrow-after-escape');
  } finally {
    await browser.close();
    await host.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
