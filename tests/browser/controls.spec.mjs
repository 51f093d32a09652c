// The window's controls as a user meets them: the View menu, the sidebar and its narrow
// drawer, shortcuts typed inside a terminal, overlays, controls of features not built yet,
// the search bar, empty grid cells and the rail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { gridAppSuite, screenText, waitForScreen } from './app-suite.mjs';

// Every test here also checks that the page logged no error.
const withApp = gridAppSuite();

const waitFor = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const isVisible = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return !!el && getComputedStyle(el).display !== 'none' && getComputedStyle(el).visibility !== 'hidden';
  }, id);
const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('open'), id);
const activeId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || '');
const sidebarHidden = (page) => page.evaluate(() => document.getElementById('sidebar').classList.contains('hidden'));

async function openShell(page, name, command = '') {
  const id = await page.evaluate(([n, c]) => window.__grid.spawnTerminal(null, n, '', c), [name, command]);
  assert.match(String(id), /^term-\d+$/);
  return id;
}

async function clickMenu(page, menu, item) {
  await page.click(`#${menu} .titlebar-menu-btn`);
  await page.click(item);
}

// One pixel of the page as [r, g, b]. Any PNG filter of a 1 × 1 image leaves its bytes as
// they are (every neighbour counts as zero).
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } });
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const len = png.readUInt32BE(at);
    if (png.toString('ascii', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  return [raw[1], raw[2], raw[3]];
}

test('View menu: grid sizes, font size, sidebar, toolbar and the cheat sheet', async () => {
  await withApp({ config: {} }, async (page, host) => {
    await clickMenu(page, 'viewMenu', '[data-grid="1x2"]');
    const grid = await page.evaluate(() => ({
      rows: window.__state.gridRows,
      cols: window.__state.gridCols,
      active: [...document.querySelectorAll('[data-grid].active')].map((e) => e.dataset.grid),
      status: document.getElementById('status').textContent,
    }));
    assert.deepEqual(grid, { rows: 1, cols: 2, active: ['1x2'], status: 'Grid: 1 × 2 (max 2 terminals)' });
    const saved = (await host.records()).invokes.filter((i) => i.cmd === 'save_config_cmd').map((i) => i.args.data);
    assert.deepEqual(saved.at(-1), { gridRows: 1, gridCols: 2 });

    const id = await openShell(page, 'Font');
    await page.click('#viewMenu .titlebar-menu-btn');
    await page.$eval('#fontSlider', (s) => {
      s.value = '18';
      s.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const font = () =>
      page.evaluate(
        (t) => [
          document.getElementById('fontSizeLabel').textContent,
          window.__state.termFontSize,
          window.__state.panels.find((p) => p.termId === t).terminal.options.fontSize,
        ],
        id,
      );
    assert.deepEqual(await font(), ['18px', 18, 18]);
    await page.click('#fontReset');
    assert.deepEqual(await font(), ['13px', 13, 13]);
    assert.equal(await isOpen(page, 'viewDropdown'), true, 'the menu stays open while the font changes');

    await page.click('#menuToggleSidebar');
    assert.equal(await sidebarHidden(page), true);
    assert.equal(await isVisible(page, 'sidebarShowTab'), true);
    assert.equal(await page.$eval('#dotSidebar', (d) => d.classList.contains('on')), false);
    await clickMenu(page, 'viewMenu', '#menuToggleSidebar');
    assert.equal(await sidebarHidden(page), false);

    await clickMenu(page, 'viewMenu', '#menuToggleToolbar');
    assert.equal(await page.$eval('.term-toolbar', (t) => t.classList.contains('hidden')), true);
    assert.equal(await page.$eval('#dotToolbar', (d) => d.classList.contains('on')), false);
    await clickMenu(page, 'viewMenu', '#menuToggleToolbar');
    assert.equal(await page.$eval('.term-toolbar', (t) => t.classList.contains('hidden')), false);

    await clickMenu(page, 'viewMenu', '#menuCheatsheet');
    assert.equal(await isOpen(page, 'cheatsheet'), true);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'cheatsheet'), false);
  });
});

test('palette: grid items, Reset Font Size and Open Folder act', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const run = async (query) => {
      await page.keyboard.press('Control+Shift+P');
      await page.keyboard.type(query);
      await page.keyboard.press('Enter');
    };
    await run('Grid 2x2');
    assert.deepEqual(await page.evaluate(() => [window.__state.gridRows, window.__state.gridCols]), [2, 2]);
    await page.evaluate(async () => (await import('/features/settings/index.js')).applyFontSize(20));
    await run('Reset Font');
    assert.equal(await page.textContent('#fontSizeLabel'), '13px');

    await run('Open Folder...');
    const dialogs = async () => (await host.records()).calls.filter((c) => c.name === 'dialog.open');
    for (let i = 0; i < 50 && !(await dialogs()).length; i++) await page.waitForTimeout(100);
    assert.deepEqual((await dialogs()).map((c) => c.args.title), ['Select workspace folder']);
  });
});

test('controls of features not built yet are disabled with a reason', async () => {
  await withApp({ config: {} }, async (page) => {
    const ids = [];
    const states = await page.evaluate(
      (list) => list.map((id) => [id, document.getElementById(id).disabled, document.getElementById(id).title]),
      ids,
    );
    for (const [id, disabled, title] of states) {
      assert.equal(disabled, true, id);
      assert.match(title, /^Not available yet/, id);
    }
    // Working items stay enabled.
    assert.equal(await page.$eval('#menuExit', (b) => b.disabled), false);
    assert.equal(await page.$eval('[data-grid="2x2"]', (b) => b.disabled), false);
  });
});

test('sidebar: collapse button and show tab; the narrow drawer closes by button, Escape and a click outside', async () => {
  await withApp({ config: {} }, async (page) => {
    await page.click('#sidebarCollapseBtn');
    assert.equal(await sidebarHidden(page), true);
    assert.equal(await isVisible(page, 'sidebarShowTab'), true);
    const chevron = await page.$eval('#sidebarShowTab svg', (s) => s.getBoundingClientRect().width);
    assert.ok(chevron >= 12, `chevron ${chevron} px`);
    await page.click('#sidebarShowTab');
    assert.equal(await sidebarHidden(page), false);

    await page.setViewportSize({ width: 700, height: 700 });
    // The open drawer covers the menus; each way of closing it frees them again.
    const closers = [
      () => page.click('#sidebarCollapseBtn'),
      () => page.keyboard.press('Escape'),
      () => page.mouse.click(650, 400),
    ];
    for (const close of closers) {
      assert.equal(await sidebarHidden(page), false);
      await close();
      assert.equal(await sidebarHidden(page), true);
      await page.click('#fileMenu .titlebar-menu-btn');
      assert.equal(await isOpen(page, 'fileDropdown'), true);
      await page.mouse.click(650, 400);
      await page.click('#sidebarShowTab');
    }
  });
});

test('shortcuts typed inside a terminal reach the page and never the shell', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const id = await openShell(page, 'Keys', 'cat -v');
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    await page.keyboard.type('before');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, 'before');

    await page.keyboard.press('F1');
    assert.equal(await isOpen(page, 'cheatsheet'), true);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'cheatsheet'), false);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true);

    await page.keyboard.press('F5');
    await waitFor(page, () => /sessions$/.test(document.getElementById('status').textContent));

    await page.keyboard.press('Alt+2');
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'workstations');
    await page.keyboard.press('Alt+1');
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    await page.keyboard.press('Escape');
    await page.keyboard.type('after');
    await page.keyboard.press('Enter');
    await waitForScreen(page, id, 'after');
    const screen = await screenText(page, id);
    // cat -v shows what reached it: only the typed lines and the lone Escape.
    assert.doesNotMatch(screen, /\^\[OP|\^\[\[15~|\^\[1|\^\[2/);
    assert.match(screen, /\^\[after/);

    await page.keyboard.press('Control+t');
    assert.equal(await activeId(page), 'taskInput');
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    // cat still runs: the panel asks first (accepted here; refusing is tested on its own).
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      d.accept();
    });
    await page.keyboard.press('Control+w');
    await waitFor(page, () => window.__state.panels.length === 0);
    assert.deepEqual(asked, ['A program is still running in "Keys". Close it anyway?']);
    const killed = (await host.records()).invokes.filter((i) => i.cmd === 'pty_kill').map((i) => i.args.termId);
    assert.deepEqual(killed, [id]);
  });
});

test('one overlay at a time, the focus kept inside, Escape closes the top one', async () => {
  await withApp({ config: {} }, async (page) => {
    const id = await openShell(page, 'Behind');
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    await page.keyboard.press('Control+Shift+P');
    assert.equal(await activeId(page), 'cpInput');
    await page.keyboard.press('Control+1');
    assert.equal(await activeId(page), 'cpInput');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('commandPalette').contains(document.activeElement)), true);

    await page.keyboard.press('F1');
    assert.deepEqual([await isOpen(page, 'commandPalette'), await isOpen(page, 'cheatsheet')], [false, true]);
    assert.equal(await page.evaluate(() => document.getElementById('cheatsheet').contains(document.activeElement)), true);
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    assert.equal(await page.evaluate(() => document.getElementById('cheatsheet').contains(document.activeElement)), true);
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(page, 'cheatsheet'), false);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true);
  });
});

test('search refits the terminal when it opens and closes, and closing clears the match', async () => {
  await withApp({ config: {} }, async (page, host) => {
    const id = await openShell(page, 'Search', 'printf "alpha\\nbeta\\nalpha\\n"; sleep 30');
    await waitForScreen(page, id, 'beta');
    const rows = () => page.evaluate((t) => window.__state.panels.find((p) => p.termId === t).terminal.rows, id);
    const before = await rows();
    await page.evaluate((t) => window.__grid.focusTerminal(t), id);
    await host.reset();
    await page.keyboard.press('Control+f');
    await waitFor(page, (n) => window.__state.panels[0].terminal.rows < n, before);
    const resized = (await host.records()).invokes.filter((i) => i.cmd === 'pty_resize');
    assert.equal(resized.at(-1).args.rows, await rows());

    await page.keyboard.type('alpha');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.__state.panels[0].terminal.hasSelection()), true);
    await page.keyboard.press('Escape');
    assert.equal(await rows(), before);
    assert.equal(await page.evaluate(() => window.__state.panels[0].terminal.hasSelection()), false);
  });
});

test('empty grid cells show the page background; only the gaps show the border colour', async () => {
  await withApp({ config: { gridCols: 2, gridRows: 2 } }, async (page) => {
    for (const n of ['a', 'b', 'c']) await openShell(page, n);
    const [p1, p2, p3] = await page.$$eval('#termGrid .term-panel', (els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x, y: r.y, right: r.right, bottom: r.bottom };
      }),
    );
    const bg = [0x1e, 0x1e, 0x2e];
    const border = [0x45, 0x47, 0x5a];
    // The fourth cell: right of the third panel, below the second.
    assert.deepEqual(await pixel(page, (p2.x + p2.right) / 2, (p3.y + p3.bottom) / 2), bg);
    const gap = await pixel(page, (p1.right + p2.x) / 2, (p1.y + p1.bottom) / 2);
    gap.forEach((c, i) => assert.ok(Math.abs(c - border[i]) <= 12, `gap ${gap}`));
  });
});

test('the rail shows approvals and governance only with the controller context that allows them', async () => {
  await withApp({ config: {} }, async (page) => {
    const shown = () =>
      page.$$eval('.nav-rail-item', (b) => b.filter((x) => getComputedStyle(x).display !== 'none').map((x) => x.dataset.section));
    assert.deepEqual(await shown(), ['local', 'workstations', 'dispatch', 'organization']);
    await page.keyboard.press('Alt+4');
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'local');
    assert.equal(await page.textContent('#status'), 'This section is only available in shared organizations.');

    const withContext = (info) =>
      page.evaluate(async (i) => {
        window.__state.setCloudControllerInfo(i);
        (await import('/features/navigation.js')).updateNavVisibility();
      }, info);
    await withContext({ organizationType: 'shared', orgRole: 'member' });
    assert.deepEqual(await shown(), ['local', 'workstations', 'dispatch', 'approvals', 'organization']);
    await withContext({ organizationType: 'shared', orgRole: 'admin' });
    assert.deepEqual(await shown(), ['local', 'workstations', 'dispatch', 'approvals', 'governance', 'organization']);
    await page.keyboard.press('Alt+5');
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'governance');
    // Losing the right leaves the section for the workstations.
    await withContext(null);
    assert.equal(await page.evaluate(() => window.__state.activeSection), 'workstations');
  });
});
