// The terminal area as its users rely on it: Escape for the programs, closing a panel whose
// program runs, the title-bar menus from the keyboard, eight panels in the default window, a
// closed panel's view released, and the automation ids of the control-centre notes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gridAppSuite, screenText, waitForScreen } from './app-suite.mjs';

// Every test here also checks that the page logged no error.
const withApp = gridAppSuite();

const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('open'), id);
const activeId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || '');
const inTerminal = (page) => page.evaluate(() => !!document.activeElement?.classList.contains('xterm-helper-textarea'));
const panelCount = (page) => page.evaluate(() => window.__state.panels.length);
const focus = (page, id) => page.evaluate((t) => window.__grid.focusTerminal(t), id);
const killed = async (host) => (await host.records()).invokes.filter((i) => i.cmd === 'pty_kill').map((i) => i.args.termId);

async function openShell(page, name, command = '') {
  const id = await page.evaluate(([n, c]) => window.__grid.spawnTerminal(null, n, '', c), [name, command]);
  assert.match(String(id), /^term-\d+$/);
  return id;
}

// The shell's prompt ($ or #) is the last thing shown.
async function waitForPrompt(page, id) {
  for (let i = 0; i < 150; i++) {
    if (/[$#] ?$/.test((await screenText(page, id)).trimEnd())) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`no prompt:\n${await screenText(page, id)}`);
}

// Answers the page's confirmations from `answers` (true: accept) and keeps their questions.
function answerDialogs(page, answers) {
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    if (answers.shift()) d.accept();
    else d.dismiss();
  });
  return asked;
}

test('Escape typed in a terminal reaches its program, zoomed or with the editor open; elsewhere the page acts', async () => {
  await withApp({ config: {} }, async (page) => {
    const id = await openShell(page, 'Esc', 'cat -v');
    await page.evaluate((t) => window.__grid.toggleZoom(t), id);
    await page.evaluate(() => document.getElementById('detailOverlay').classList.add('open'));
    await focus(page, id);
    await page.keyboard.press('Escape');
    await page.keyboard.type('zoomed');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, '^[zoomed');
    assert.equal(await page.evaluate(() => window.__state.zoomedTermId), id);
    assert.equal(await isOpen(page, 'detailOverlay'), true);
    // Alt+letter is the program's too (readline's Alt+F), not the File menu's.
    await page.keyboard.press('Alt+f');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, '^[f');
    assert.equal(await isOpen(page, 'fileDropdown'), false);

    // With the focus outside the terminals Escape leaves the zoom, then closes the editor.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__state.zoomedTermId), null);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'detailOverlay'), false);
    await focus(page, id);
    await page.keyboard.type('after');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, 'after');
    assert.match(await screenText(page, id), /^after$/m);

    // The zoom button and the cheat sheet say how to leave the zoom from inside a terminal.
    const title = await page.getAttribute(`[data-term-key="${id}"] .term-zoom`, 'title');
    assert.match(title, /click here to restore from inside the terminal/);
    const sheet = await page.textContent('#cheatsheet');
    assert.match(sheet, /in a terminal, Esc goes to its program/);
    assert.match(sheet, /Unzoom from inside a terminal: the zoom button/);
  });
});

test('closing a panel whose program runs asks first; idle shells and ended terminals close at once', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const busy = await openShell(page, 'Busy', 'sleep 60');
    const idle = await openShell(page, 'Idle');
    const ended = await openShell(page, 'Ended', 'true');
    await waitFor(page, (t) => window.__state.panels.find((p) => p.termId === t).terminated, ended);
    const asked = answerDialogs(page, [false, true, true]);

    await focus(page, busy);
    await page.keyboard.press('Control+w');
    for (let i = 0; i < 50 && !asked.length; i++) await page.waitForTimeout(100);
    assert.deepEqual(asked, ['A program is still running in "Busy". Close it anyway?']);
    assert.equal(await panelCount(page), 3);
    assert.equal(await inTerminal(page), true);
    assert.deepEqual(await killed(host), []);

    await page.click(`[data-term-key="${busy}"] .term-close`);
    await waitFor(page, () => window.__state.panels.length === 2);
    assert.equal(asked.length, 2);

    await waitForPrompt(page, idle);
    await focus(page, idle);
    await page.keyboard.press('Control+w');
    await waitFor(page, () => window.__state.panels.length === 1);
    await page.click(`[data-term-key="${ended}"] .term-close`);
    await waitFor(page, () => window.__state.panels.length === 0);
    assert.equal(asked.length, 2);
    assert.deepEqual(await killed(host), [busy, idle, ended]);

    // A job in a shell's foreground counts as a running program.
    const shell = await openShell(page, 'Job');
    await waitForPrompt(page, shell);
    await focus(page, shell);
    await page.keyboard.type('sleep 30');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(500);
    await page.keyboard.press('Control+w');
    await waitFor(page, () => window.__state.panels.length === 0);
    assert.deepEqual(asked.slice(2), ['A program is still running in "Job". Close it anyway?']);
  });
});

test('title-bar menus from the keyboard: F10, arrows, Enter, Escape and Alt+letter', async () => {
  await withApp({ config: {} }, async (page) => {
    const id = await openShell(page, 'Menus', 'cat -v');
    await focus(page, id);
    await page.keyboard.press('F10');
    assert.equal(await isOpen(page, 'fileDropdown'), true);
    assert.equal(await activeId(page), 'menuOpenFolder');
    await page.keyboard.press('ArrowDown');
    assert.equal(await activeId(page), 'menuOpenNewWindow');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await activeId(page), 'menuExit');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual([await isOpen(page, 'fileDropdown'), await isOpen(page, 'agentDropdown')], [false, true]);
    assert.equal(await activeId(page), 'menuProviderClaude');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await isOpen(page, 'helpDropdown'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.titlebar-dropdown.open').length), 0);
    assert.equal(await inTerminal(page), true);
    // Neither F10 nor the Escape that closed the menu reached the program.
    await page.keyboard.type('clean');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, 'clean');
    assert.doesNotMatch(await screenText(page, id), /\^\[/);

    // Outside the terminals Alt and the underlined letter open a menu; Enter acts on an item.
    await page.evaluate(() => document.activeElement.blur());
    assert.equal(await page.textContent('#viewMenu .titlebar-menu-btn u'), 'V');
    await page.keyboard.press('Alt+v');
    assert.equal(await isOpen(page, 'viewDropdown'), true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.grid), '1x1');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, 'viewDropdown'), false);
    assert.deepEqual(await page.evaluate(() => [window.__state.gridRows, window.__state.gridCols]), [1, 2]);
    await page.keyboard.press('Alt+h');
    assert.equal(await isOpen(page, 'helpDropdown'), true);
    await page.keyboard.press('End');
    assert.equal(await activeId(page), 'menuAbout');
    await page.keyboard.press('Enter');
    assert.equal(await isOpen(page, 'aboutOverlay'), true);
  });
});

test('eight panels in the default window: every view at least 40 x 8, the grid says so and scrolls', async () => {
  await withApp({ config: { gridRows: 3, gridCols: 3 } }, async (page) => {
    await page.setViewportSize({ width: 820, height: 600 });
    const ids = [];
    for (let i = 0; i < 8; i++) ids.push(await openShell(page, `P${i}`));
    const sizes = () =>
      page.evaluate(() => window.__state.panels.map((p) => [p.terminal.cols, p.terminal.rows]));
    await waitFor(page, () => window.__state.panels.every((p) => p.terminal.cols >= 40 && p.terminal.rows >= 8));
    for (const [cols, rows] of await sizes()) assert.ok(cols >= 40 && rows >= 8, `${cols} x ${rows}`);
    const note = await page.evaluate(() => {
      const el = document.getElementById('gridRoom');
      return getComputedStyle(el).display === 'none' ? '' : el.textContent;
    });
    assert.match(note, /The window is too small for 8 terminals of 40 × 8: showing \d columns? \(of 3\)/);

    // Nothing is out of reach: no sideways overflow, and each panel scrolls fully into view.
    const reach = await page.evaluate(() => {
      const grid = document.getElementById('termGrid');
      const out = { sideways: grid.scrollWidth > grid.clientWidth, scrolls: grid.scrollHeight > grid.clientHeight, hidden: [] };
      for (const p of window.__state.panels) {
        p.panel.scrollIntoView({ block: 'nearest' });
        const g = grid.getBoundingClientRect();
        const r = p.panel.getBoundingClientRect();
        if (r.top < g.top - 1 || r.bottom > g.bottom + 1 || r.left < g.left - 1 || r.right > g.right + 1) out.hidden.push(p.name);
      }
      return out;
    });
    assert.deepEqual(reach, { sideways: false, scrolls: true, hidden: [] });

    // The note's offer: the focused panel alone, over the whole grid.
    await page.click('#gridRoomZoom');
    assert.equal(await page.evaluate(() => window.__state.zoomedTermId), await page.evaluate(() => window.__state.focusedTermId));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('gridRoom')).display), 'none');

    // A large window holds them all without the note.
    await page.evaluate(() => window.__grid.unzoom());
    await page.setViewportSize({ width: 1900, height: 1000 });
    await waitFor(page, () => getComputedStyle(document.getElementById('gridRoom')).display === 'none');
    await waitFor(page, () => window.__state.panels.every((p) => p.terminal.cols >= 40 && p.terminal.rows >= 8));
  });
});

test('a closed panel leaves nothing behind: view, add-ons, listeners and the panel itself are freed', async () => {
  await withApp({ config: {} }, async (page) => {
    const cdp = await page.context().newCDPSession(page);
    const ids = [await openShell(page, 'Kept'), await openShell(page, 'Freed', 'seq 1 3000; exec cat')];
    await waitForScreen(page, ids[1], '3000');
    await page.evaluate(async (id) => {
      const panel = window.__state.panels.find((p) => p.termId === id);
      panel.openSearch();
      panel.searchAddon.findNext('2999', { decorations: { matchOverviewRuler: '#888', activeMatchColorOverviewRuler: '#fff' } });
      window.__grid.focusTerminal(id);
      window.__freed = {
        panel: new WeakRef(panel),
        terminal: new WeakRef(panel.terminal),
        element: new WeakRef(panel.panel),
        search: new WeakRef(panel.searchAddon),
      };
    }, ids[1]);
    // A reference that outlives the panel (here the test's own) holds no history and no
    // highlights of it.
    const held = await page.evaluate((id) => {
      const panel = window.__state.panels.find((p) => p.termId === id);
      const core = panel.terminal._core;
      window.__grid.closePanel(id);
      return { lines: core.buffers.normal.lines.length, decorations: [...core._decorationService.decorations].length };
    }, ids[1]);
    assert.ok(held.lines < 100, `${held.lines} lines kept`);
    assert.equal(held.decorations, 0);
    await page.evaluate(() => window.__state.panels.forEach((p) => p.fit()));
    let left = [];
    for (let i = 0; i < 10; i++) {
      await cdp.send('HeapProfiler.collectGarbage');
      left = await page.evaluate(() => Object.entries(window.__freed).filter(([, r]) => r.deref()).map(([k]) => k));
      if (!left.length) break;
      await page.waitForTimeout(200);
    }
    assert.deepEqual(left, []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.term-panel').length), 1);
  });
});

test('the control-centre notes carry their automation ids', async () => {
  await withApp({ config: {} }, async (page) => {
    const ids = await page.evaluate(() =>
      ['approvalsAccessNote', 'orgSummary', 'governanceAccessNote'].map((id) => document.getElementById(id)?.dataset.testid),
    );
    assert.deepEqual(ids, ['approval-access-note', 'organization-summary', 'governance-access-note']);
  });
});

// Live instances of the class a module exports (and of its subclasses), after a full collection.
async function liveInstances(cdp, moduleUrl, className) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { result } = await cdp.send('Runtime.evaluate', {
    expression: `import('${moduleUrl}').then((m) => m.${className}.prototype)`,
    awaitPromise: true,
  });
  const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
  const { result: count } = await cdp.send('Runtime.callFunctionOn', {
    objectId: objects.objectId,
    // A subclass's prototype (RelayPanel's) is no instance.
    functionDeclaration: "function () { return this.filter((o) => !Object.hasOwn(o, 'constructor')).length; }",
    returnByValue: true,
  });
  return count.value;
}

test('rounds of eight panels opened, printed into and closed leave no view or panel behind', async () => {
  await withApp({ config: {} }, async (page) => {
    const cdp = await page.context().newCDPSession(page);
    for (let round = 0; round < 2; round++) {
      const ids = [];
      for (let i = 0; i < 8; i++) ids.push(await openShell(page, `Round ${i}`, 'seq 1 3000; exec cat'));
      for (const id of ids) await waitForScreen(page, id, '3000');
      await page.evaluate(() => [...window.__state.panels].forEach((p) => window.__grid.closePanel(p.key)));
    }
    let left = {};
    for (let i = 0; i < 10; i++) {
      left = {
        views: await liveInstances(cdp, '/features/terminals/emulator-library.js', 'Terminal'),
        panels: await liveInstances(cdp, '/features/terminals/panel.js', 'Panel'),
      };
      if (!left.views && !left.panels) break;
      await page.waitForTimeout(200);
    }
    assert.deepEqual(left, { views: 0, panels: 0 });
    assert.equal(await page.evaluate(() => document.querySelectorAll('.term-panel, .xterm').length), 0);
    // Nor the ids of the terminals the window opened, once they ended.
    await waitFor(page, () => window.__state.locallyCreatedTermIds.size === 0);
  });
});
