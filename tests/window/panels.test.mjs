// Panels of the real window driven with the display's own pointer and keyboard: keys follow
// the click while other panels flood, history comes back at its own width after a reload, and
// the grid's note on room shows only with a panel out of view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { sleep } from './webdriver.mjs';
import { App, screenOf as screenIn, closeAllPanels as closeAllIn, until } from './app.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args.map(String));

let app, session, windowId;
const screenOf = (id) => screenIn(session, id);
const closeAllPanels = () => closeAllIn(session);

before(async () => {
  app = await App.start();
  session = app.session;
  await session.setScriptTimeout(60000);
  await session.setWindowRect({ x: 0, y: 0, width: 1280, height: 800 });
  const found = await until(async () => {
    const { stdout } = await xdotool('search', '--onlyvisible', '--pid', app.pid).catch(() => ({ stdout: '' }));
    return stdout.trim().split('\n').filter(Boolean)[0];
  }, 'the window on the display');
  windowId = found;
  await xdotool('windowfocus', '--sync', windowId);
});

after(async () => {
  if (app) await app.stop();
});

async function loadState() {
  await session.executeAsync(`import('/shared/state.js').then((s) => { window.__state = s; done(); });`);
}

async function openPanel(name, command) {
  const r = await session.executeAsync(`
    import('/features/terminals/index.js').then(async (grid) => {
      const id = await grid.spawnTerminal(null, arguments[0], '', arguments[1]);
      done(id ? { ok: true, id } : { ok: false, error: document.getElementById('status').textContent });
    }).catch((e) => done({ ok: false, error: String(e && e.stack || e) }));`, [name, command]);
  assert.equal(r.ok, true, r.error);
  return r.id;
}

async function outputBuffer(id) {
  const r = await session.bridge('window.__MIREVOLT__.core.invoke("get_pty_output_buffer", { termId: arguments[0] })', [id]);
  assert.equal(r.ok, true, r.error);
  return Buffer.from(r.value || '', 'base64').toString('utf8');
}

// The middle of a panel's view, in window coordinates.
const viewCentre = (id) => session.execute(`
  const panel = window.__state.panels.find((p) => p.termId === arguments[0]);
  const r = panel.terminal.element.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [id]);

// Under a flooding page the page takes keys far slower than they are typed: keys still on their
// way to the last panel when the next click comes, and keys typed right after that click, both
// race the click.
test('keys typed right after a click go to the clicked panel while the others flood', async (t) => {
  t.after(closeAllPanels);
  await loadState();
  await session.execute(`document.querySelector('[data-grid="3x3"]').click();`);
  const ids = [];
  for (let i = 0; i < 8; i++) ids.push(await openPanel(`Flood ${i}`, ''));
  for (const id of ids) await until(async () => /[$#] $/.test(((await screenOf(id)) || '').trimEnd() + ' '), `a prompt in ${id}`);
  const centres = [];
  for (const id of ids) centres.push(await viewCentre(id));

  // Each command prints its mark only when it reaches its shell whole; a key lost to another
  // panel breaks both that command and the other shell's next line.
  for (const [i, id] of ids.entries()) {
    await xdotool('mousemove', '--window', windowId, centres[i].x, centres[i].y, 'click', '1');
    await sleep(50 + ((i * 37) % 101));
    await xdotool('type', '--delay', '15', `seq 1 1000000 && echo mark-$((${i} + 500))`);
    await xdotool('key', 'Return');
    assert.ok(id);
  }
  const finished = async () => {
    for (const [i, id] of ids.entries()) {
      if (!new RegExp(`\\nmark-${500 + i}\\r\\n`).test(await outputBuffer(id))) return false;
    }
    return true;
  };
  try {
    await until(finished, 'every command to finish', 240000);
  } catch (err) {
    const tails = [];
    for (const id of ids) tails.push(JSON.stringify((await outputBuffer(id)).slice(-160)));
    throw new Error(`${err.message}; the terminals end with:\n${tails.join('\n')}`);
  }
  for (const [i, id] of ids.entries()) {
    const out = await outputBuffer(id);
    // Nothing was typed after the prompt that followed the mark: no stray key from a later panel.
    const tail = out.slice(out.lastIndexOf(`mark-${500 + i}`));
    assert.match(tail, new RegExp(`^mark-${500 + i}\\r\\n[^\\n]*[$#] $`), `terminal ${i}: ${JSON.stringify(tail)}`);
  }
  await closeAllPanels();
});

test('after a reload the history is written at the terminal\'s width before the panel fits', async (t) => {
  t.after(closeAllPanels);
  await loadState();
  const id = await openPanel('Wide', '');
  await until(async () => /[$#] $/.test(((await screenOf(id)) || '').trimEnd() + ' '), 'a prompt');
  const cols = await session.execute(`return window.__state.panels.find((p) => p.termId === arguments[0]).terminal.cols;`, [id]);
  assert.ok(cols > 90, `a view wider than the default 80 columns (${cols})`);
  // A full row, then a space and a carriage return as line editors write at the right margin:
  // right only at the width the program was told.
  const line = `printf '%0${cols}d \\rTAIL\\n' 0`;
  const r = await session.bridge('window.__MIREVOLT__.core.invoke("pty_write", { termId: arguments[0], data: arguments[1] })',
    [id, Buffer.from(`${line}\n`).toString('base64')]);
  assert.equal(r.ok, true, r.error);
  const expected = `${'0'.repeat(cols)}TAIL`;
  await until(async () => (await screenOf(id))?.includes(expected), 'the full row and its tail');

  await session.execute('location.reload();');
  await session.waitFor('return document.readyState === "complete" && !!window.__MIREVOLT__;', { timeout: 60000 });
  await loadState();
  await session.waitFor('return window.__state.panels.length === 1;', { timeout: 30000 });
  const after = await until(async () => {
    const text = await screenOf(id);
    return text?.includes('TAIL') && text;
  }, 'the history back in the panel');
  assert.ok(after.includes(expected), `the row and its tail as before: ${JSON.stringify(after)}`);
  await closeAllPanels();
});

// Every panel lies inside the grid's visible box, and the note's state.
const roomState = () => session.execute(`
  const grid = document.getElementById('termGrid');
  const box = grid.getBoundingClientRect();
  const inView = window.__state.panels.every((p) => {
    const r = p.panel.getBoundingClientRect();
    return r.top >= box.top - 1 && r.left >= box.left - 1 && r.bottom <= box.bottom + 1 && r.right <= box.right + 1;
  });
  return { inView, note: document.getElementById('gridRoom').style.display !== 'none' };`);

test('the note on room shows exactly while a panel is out of view', async (t) => {
  t.after(closeAllPanels);
  await loadState();
  await session.execute(`document.querySelector('[data-grid="3x3"]').click();`);
  const cases = [
    { panels: 2, width: 769, height: 700 },
    { panels: 3, width: 1150, height: 760 },
    { panels: 8, width: 1280, height: 800 },
    { panels: 8, width: 800, height: 560 }, // wider than the narrow layout, which stacks and scrolls
  ];
  let open = 0;
  const seen = [];
  for (const c of cases) {
    await session.setWindowRect({ width: c.width, height: c.height });
    while (open < c.panels) {
      await openPanel(`Room ${open}`, '');
      open += 1;
    }
    await sleep(600); // the resize's fit and the grid's layout
    const state = await roomState();
    seen.push({ ...c, ...state });
    assert.equal(state.note, !state.inView, `note and view at ${JSON.stringify(c)}: ${JSON.stringify(state)}`);
  }
  assert.ok(seen.some((s) => s.note), 'one case has a panel out of view');
  assert.ok(seen.some((s) => s.inView && s.panels > 1), 'one case shows every panel');
  await session.setWindowRect({ width: 1280, height: 800 });
  await closeAllPanels();
});
