// The local view's navigation (sidebar tabs, the rail's Local, the actions that type into the
// sidebar), the dispatch view without a controller, the status texts, and the legibility of
// every main view: text contrast, rail labels, panel toolbars and the agent picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { appSuite } from './app-suite.mjs';
import { waitFor } from './harness.mjs';

const suite = appSuite();

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.email=t@example.test', '-c', 'user.name=T', ...args], { cwd, stdio: 'ignore' });
}

// One project ("app"), one dependency of the workspace, committed by one author; one past
// session.
function writeWorkspace(ws) {
  fs.mkdirSync(path.join(ws, 'app'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'app', 'Cargo.toml'), '[package]\nname = "app"\n');
  fs.writeFileSync(path.join(ws, 'package.json'), '{"dependencies":{"a":"1"}}');
  git(ws, 'init', '-q', '-b', 'main');
  git(ws, 'add', '.');
  git(ws, 'commit', '-q', '-m', 'First');
  const home = path.join(path.dirname(ws), 'home');
  const file = path.join(home, '.claude', 'projects', '-ws', 'one.jsonl');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const line = { type: 'user', cwd: ws, gitBranch: 'main', message: { role: 'user', content: 'one session' } };
  fs.writeFileSync(file, `${JSON.stringify(line)}\n${JSON.stringify({ type: 'summary', padding: 'x'.repeat(2100) })}\n`);
}

// The tab shown: the marked button and the only visible content must agree.
const shownTab = (page) =>
  page.evaluate(() => {
    const marked = [...document.querySelectorAll('.sidebar-tab.active')].map((b) => b.dataset.tab);
    const visible = ['Sessions', 'Projects', 'Files'].filter((n) => document.getElementById(`tab${n}`).offsetParent !== null);
    return { marked, visible: visible.map((n) => n.toLowerCase()) };
  });

async function expectTab(page, tab) {
  await page
    .waitForFunction((t) => document.getElementById(`tab${t[0].toUpperCase()}${t.slice(1)}`).offsetParent !== null, tab, { timeout: 10000 })
    .catch(() => {});
  assert.deepEqual(await shownTab(page), { marked: [tab], visible: [tab] });
}

// A page on a workspace with the project and the session above, loaded once they are there.
function withWorkspace(body) {
  return suite.withApp({ config: {} }, async (page, host) => {
    writeWorkspace(host.workspace);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('statusVersion')?.textContent !== 'v0.0.0');
    await body(page, host);
  });
}

async function palette(page, label) {
  await page.keyboard.press('Control+Shift+P');
  await page.fill('#cpInput', label);
  await page.locator('#cpResults .cp-item', { hasText: label }).first().click();
}

test('the sidebar tabs are shown and switch; Local, Ctrl+T and the palette bring the sessions back', async () => {
  await withWorkspace(async (page) => {
    // A workspace with projects starts on Projects.
    await page.locator('#projectsTabList .project-card').first().waitFor();
    await expectTab(page, 'projects');
    for (const id of ['tabBtnSessions', 'tabBtnProjects', 'tabBtnFiles']) assert.ok(await page.locator(`#${id}`).isVisible(), id);

    await page.click('#tabBtnFiles');
    await expectTab(page, 'files');
    await page.locator('#filesTabList .file-entry').first().waitFor();
    await page.click('#tabBtnSessions');
    await expectTab(page, 'sessions');
    await page.click('#tabBtnProjects');
    await expectTab(page, 'projects');

    await page.click('.nav-rail-item[data-section="local"]');
    await expectTab(page, 'sessions');

    await page.click('#tabBtnProjects');
    await page.locator('#projectSearch').click();
    await page.keyboard.press('Control+t');
    await expectTab(page, 'sessions');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'taskInput');
    await page.keyboard.type('typed here');
    assert.equal(await page.inputValue('#taskInput'), 'typed here');
    await page.fill('#taskInput', '');

    // From another section and a hidden sidebar too.
    await page.click('#tabBtnFiles');
    await page.click('#sidebarCollapseBtn');
    await page.click('.nav-rail-item[data-section="workstations"]');
    await palette(page, 'New Session');
    await expectTab(page, 'sessions');
    assert.ok(await page.locator('#taskInput').isVisible());
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'taskInput');
  });
});

test('after File › Open Folder the tab follows the new workspace, and the palette reaches Projects', async () => {
  await suite.withApp({ config: {} }, async (page, host) => {
    // Started on an empty workspace: Sessions, and the palette says there are no projects.
    await expectTab(page, 'sessions');
    await palette(page, 'Switch to Projects tab');
    await expectTab(page, 'sessions');
    assert.equal(await page.textContent('#status'), 'This workspace has no projects');

    const other = path.join(path.dirname(host.workspace), 'other');
    fs.mkdirSync(other);
    writeWorkspace(other);
    await host.queue('dialog.open', other);
    await page.click('#fileMenu .titlebar-menu-btn');
    await page.click('#menuOpenFolder');
    await page.locator('#projectsTabList .project-card').first().waitFor();
    await expectTab(page, 'projects');
    await palette(page, 'Switch to Sessions tab');
    await expectTab(page, 'sessions');
    await palette(page, 'Switch to Projects tab');
    await expectTab(page, 'projects');

    // And back to a folder without projects.
    const empty = path.join(path.dirname(host.workspace), 'empty');
    fs.mkdirSync(empty);
    await host.queue('dialog.open', empty);
    await page.click('#tabBtnFiles');
    await page.click('#fileMenu .titlebar-menu-btn');
    await page.click('#menuOpenFolder');
    await expectTab(page, 'sessions');
  });
});

test('dispatch without a controller sign-in offers the sign-in as the missing step', async () => {
  await suite.withApp({ config: {} }, async (page, host) => {
    await page.click('.nav-rail-item[data-section="dispatch"]');
    const note = page.locator('#dispatchAccessNote');
    await note.waitFor();
    assert.equal(await note.textContent(), 'Sign in as a controller to create and see command dispatches.');
    const list = page.locator('#dispatchRunList');
    await list.locator('.gov-sign-in').waitFor();
    assert.equal(await list.locator('.cv-empty-title').textContent(), 'No controller session');
    assert.doesNotMatch(await page.locator('#view-dispatch').innerText(), /member access|to get started/);
    assert.equal(await page.locator('#dispatchCreateCmd').isDisabled(), true);
    await list.locator('.gov-sign-in').click();
    await waitFor(async () => (await host.records()).invokes.some((i) => i.cmd === 'controller_sign_in'), 'the controller sign-in');
  });
});

test('counts read "1 session", "1 file", "1 contributor", "1 dependency" and "(max 1 terminal)"', async () => {
  await withWorkspace(async (page) => {
    await page.click('#tabBtnSessions');
    await page.click('#btnRefresh');
    await waitFor(async () => (await page.textContent('#status')) === '1 session', '"1 session"');

    await page.click('#secProject .sb-section-header');
    const project = page.locator('#projectList');
    await project.locator('text=dependency').waitFor({ timeout: 15000 });
    const text = await project.innerText();
    assert.match(text, /\b1 contributor · 2 files\b/);
    assert.match(text, /\bJSON\n1 file\b/);
    assert.match(text, /\b1 dependency\b/);
    assert.doesNotMatch(text, /\b1 (contributors|files|dependencies)\b/);

    await page.click('#viewMenu .titlebar-menu-btn');
    await page.click('[data-grid="1x1"]');
    assert.equal(await page.textContent('#status'), 'Grid: 1 × 1 (max 1 terminal)');
  });
});

// The colour a text is drawn in against what is under it, for every visible text inside `scope`.
// Backgrounds are composed from the element up (a gradient counts by its worst stop); opacity
// applies to the text. Disabled controls, and controls shown only on hover, are exempt.
function contrastFailures(scope) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // Every colour the text may stand on: one, or one per stop of the nearest gradient.
  const backgrounds = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      const stops = style.backgroundImage.includes('gradient') ? style.backgroundImage.match(/rgba?\([^)]+\)/g) ?? [] : [];
      layers.push({ color: parse(style.backgroundColor), stops: stops.map(parse) });
    }
    let colors = [[255, 255, 255, 1]];
    for (const layer of layers.reverse()) {
      colors = colors.map((c) => over(layer.color, c));
      if (layer.stops.length) colors = layer.stops.flatMap((stop) => colors.map((c) => over(stop, c)));
    }
    return colors;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const failures = [];
  const seen = new Set();
  for (const el of document.querySelector(scope).querySelectorAll('*')) {
    if (el.closest('.xterm, canvas, script, style, option')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim()).join(' ');
    if (!own) continue;
    const rect = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (!rect.width || !rect.height || style.visibility !== 'visible' || el.offsetParent === null && style.position !== 'fixed') continue;
    if (el.closest(':disabled, .not-installed')) continue;
    const fg = parse(style.color);
    fg[3] *= opacity(el);
    if (fg[3] < 0.1) continue;
    const value = Math.min(...backgrounds(el).map((bg) => ratio(over(fg, bg), bg)));
    const size = parseFloat(style.fontSize);
    const glyph = !/[\p{L}\p{N}]/u.test(own);
    const large = size >= 18.66 || (size >= 14 && Number(style.fontWeight) >= 600);
    const needed = glyph || large ? 3 : 4.5;
    const key = `${own}|${value.toFixed(2)}`;
    if (value + 0.005 < needed && !seen.has(key)) {
      seen.add(key);
      failures.push(`"${own.slice(0, 40)}" (${el.id || el.className}) ${value.toFixed(2)}:1 < ${needed}:1`);
    }
  }
  return failures;
}

async function showView(page, section) {
  // Governance is offered to admins only; its page is forced into view to measure it.
  await page.evaluate((s) => {
    document.querySelectorAll('.cloud-view').forEach((v) => (v.style.display = 'none'));
    const local = s === 'local';
    document.getElementById('sidebar').style.display = local ? '' : 'none';
    document.getElementById('terminalArea').style.display = local ? '' : 'none';
    if (!local) document.getElementById(`view-${s}`).style.display = 'flex';
  }, section);
}

test('every visible text of the main views meets its contrast minimum', async () => {
  await withWorkspace(async (page) => {
    await page.locator('#projectsTabList .project-card').first().waitFor();
    const failures = {};
    const measure = async (name, scope = 'body') => {
      const found = await page.evaluate(contrastFailures, scope);
      if (found.length) failures[name] = found;
    };
    await measure('projects');
    await page.click('#tabBtnFiles');
    await page.locator('#filesTabList .file-entry').first().waitFor();
    await measure('files');
    await page.click('#tabBtnSessions');
    for (const id of ['secDevices', 'secAgentConfig', 'secProject', 'secGithub']) await page.click(`#${id} .sb-section-header`);
    await page.locator('#projectList .sb-group').first().waitFor({ timeout: 15000 });
    await page.locator('#agentConfigList .sb-group').first().waitFor({ timeout: 15000 });
    await page.locator('#sessionList .session').first().waitFor({ timeout: 15000 });
    await page.click('.agent-pill-terminal');
    await page.fill('#taskInput', 'measured');
    await page.press('#taskInput', 'Enter');
    await page.locator('.term-panel').first().waitFor();
    await measure('sessions and agent config, with a terminal panel');
    for (const section of ['workstations', 'dispatch', 'governance']) {
      await page.click(`.nav-rail-item[data-section="${section}"]`).catch(() => {});
      await showView(page, section);
      await page.waitForTimeout(300);
      await measure(section);
    }
    await showView(page, 'local');
    await page.evaluate(() => document.getElementById('remoteOverlay').classList.add('visible'));
    await page.click('#remoteQrBtn');
    await measure('remote-access panel', '#remoteOverlay');
    assert.deepEqual(failures, {});
  });
});

test('at 769 px the rail labels fit on one line, no word broken', async () => {
  await suite.withApp({ config: {} }, async (page) => {
    await page.setViewportSize({ width: 769, height: 700 });
    const clipped = await page.$$eval('.nav-rail-label', (labels) =>
      labels
        .filter((l) => l.getClientRects().length > 0)
        .filter((l) => l.scrollWidth > l.clientWidth + 0.5
          || l.getBoundingClientRect().height > parseFloat(getComputedStyle(l).lineHeight) * 1.5
          || l.getBoundingClientRect().right > l.closest('.nav-rail').getBoundingClientRect().right)
        .map((l) => l.textContent),
    );
    assert.deepEqual(clipped, []);
  });
});

test('no agent pill clips its icon and name, the selected Terminal pill included', async () => {
  await suite.withApp({ config: {} }, async (page) => {
    await page.setViewportSize({ width: 769, height: 700 });
    await page.click('.agent-pill-terminal');
    const pills = await page.$$eval('.agent-pill', (ps) => ps.map((p) => ({ name: p.textContent.trim(), scroll: p.scrollWidth, client: p.clientWidth })));
    assert.ok(pills.some((p) => p.name === 'Terminal'), JSON.stringify(pills));
    for (const p of pills) assert.ok(p.scroll <= p.client, `${p.name}: ${p.scroll} px of content in ${p.client} px`);
  });
});

test('at 769 px every control of each panel toolbar stays inside it', async () => {
  await suite.withApp({ config: {} }, async (page) => {
    await page.setViewportSize({ width: 769, height: 700 });
    await page.click('.agent-pill-terminal');
    for (let i = 0; i < 2; i++) {
      await page.fill('#taskInput', `panel ${i}`);
      await page.press('#taskInput', 'Enter');
    }
    await waitFor(() => page.evaluate(() => document.querySelectorAll('.term-toolbar').length === 2), 'two panels');
    const outside = await page.$$eval('.term-toolbar', (bars) =>
      bars.flatMap((bar) => {
        const box = bar.getBoundingClientRect();
        return [...bar.querySelectorAll(':scope > button, :scope > .slash-wrap > button')]
          .filter((b) => {
            const r = b.getBoundingClientRect();
            return r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5;
          })
          .map((b) => b.textContent);
      }),
    );
    assert.deepEqual(outside, []);
  });
});
