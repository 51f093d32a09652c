// Pure logic of the front-end frame: escaping, platform and width checks, the terminal
// sync filter, quit texts, the context bar's texts and the devices list markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as S from '../../frontend/shared/state.js';
import { normalizeSection, isControlCenterSection } from '../../frontend/features/navigation.js';
import { orgText, controllerLabel, controllerInfo } from '../../frontend/features/context-bar.js';
import { canAccessDesktopSection, getDeniedDesktopSectionMessage, getDesktopAccess } from '../../frontend/features/access.js';

// The modules that import the terminal views load the npm files of lib/ through the hooks.
await import('./load-frontend.mjs');
const init = await import('../../frontend/app/init.js');
const { quitQuestion } = await import('../../frontend/app/events.js');
const { runningCounts, runningText } = await import('../../frontend/app/running.js');
const { shouldAttachCreated } = await import('../../frontend/features/terminals/index.js');

const unescape = (s) =>
  s.replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]);

test('esc replaces all five characters and round-trips', () => {
  assert.equal(S.esc(`&<>"'`), '&amp;&lt;&gt;&quot;&#39;');
  for (const text of ['plain', `a "quoted" value`, `it's <b>bold</b> & more`, '&amp; already']) {
    const out = S.esc(text);
    assert.doesNotMatch(out, /[<>"']/);
    assert.equal(unescape(out), text);
  }
});

test('esc output cannot leave a quoted attribute', () => {
  for (const q of ['"', "'"]) {
    const attr = `title=${q}${S.esc(`x${q} onmouseover=${q}alert(1)`)}${q}`;
    // The only quote characters left are the two delimiters.
    assert.equal(attr.split(q).length - 1, 2);
  }
});

test('esc of null, undefined and numbers', () => {
  assert.equal(S.esc(null), '');
  assert.equal(S.esc(undefined), '');
  assert.equal(S.esc(42), '42');
});

test('escErr', () => {
  assert.equal(S.escErr(null), 'Unknown error');
  assert.equal(S.escErr(undefined), 'Unknown error');
  assert.equal(S.escErr('bad <thing>'), 'bad &lt;thing&gt;');
  assert.equal(S.escErr(new Error('x & y')), 'x &amp; y');
});

test('detectDesktopOs', () => {
  const cases = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['', 'linux'],
    ['Mozilla/5.0 (Windows; U; Win32)', 'windows'],
    ['node/20 win64', 'windows'],
    // "darwin" contains "win" but is a Mac.
    ['Darwin', 'macos'],
    ['curl/8 (x86_64-apple-darwin23)', 'macos'],
  ];
  for (const [ua, os] of cases) assert.equal(S.detectDesktopOs(ua), os, ua);
});

test('isMobile at the 768/769 boundary', () => {
  assert.equal(S.isMobile(768), true);
  assert.equal(S.isMobile(769), false);
  globalThis.innerWidth = 768;
  assert.equal(S.isMobile(), true);
  globalThis.innerWidth = 769;
  assert.equal(S.isMobile(), false);
  delete globalThis.innerWidth;
});

test('getMaxTerminals follows the grid setters', () => {
  S.setGridCols(4);
  S.setGridRows(3);
  assert.equal(S.getMaxTerminals(), 12);
  S.setGridCols(3);
  S.setGridRows(2);
  assert.equal(S.getMaxTerminals(), 6);
});

test('configuration rules of start-up', () => {
  for (const root of ['', undefined, null, 'C:\\Users\\me\\AppData\\Local\\x']) {
    assert.equal(init.needsWelcome({ workspaceRoot: root }), true, String(root));
  }
  assert.equal(init.needsWelcome({ workspaceRoot: '/home/me/work' }), false);
  assert.equal(init.gridSize(0, 3), 3);
  assert.equal(init.gridSize(undefined, 2), 2);
  assert.equal(init.gridSize(4, 3), 4);
});

test('pty-created filter', () => {
  const panels = [
    { termId: 'term-1', sessionId: 's1' },
    { termId: 'term-9', sessionId: null, isRelay: true },
  ];
  const own = new Set(['term-5']);
  const cases = [
    [{ id: 'term-2' }, false, true],
    [{}, false, false],
    [null, false, false],
    [{ id: 'term-1' }, false, false],
    [{ id: 'term-2', sessionId: 's1' }, false, false],
    [{ id: 'term-5' }, false, false],
    [{ id: 'term-2' }, true, false],
    // A relay panel with the same id is another instance's terminal.
    [{ id: 'term-9' }, false, true],
  ];
  for (const [payload, spawning, expected] of cases) {
    assert.equal(shouldAttachCreated(payload, panels, own, spawning), expected, JSON.stringify(payload));
  }
});

test('connected devices markup escapes every field', () => {
  assert.match(init.connectedDevicesHtml(new Map()), /No devices connected/);
  const html = init.connectedDevicesHtml(
    new Map([['c"1', { deviceName: '<img src=x onerror=alert(1)>', ip: '10.0.0.1' }]]),
  );
  assert.doesNotMatch(html, /<img/);
  assert.match(html, /&lt;img src=x onerror=alert\(1\)&gt;/);
  assert.match(html, /data-client-id="c&quot;1"/);
  assert.match(html, /\u25CF/);
});

test('quit question counts agents and terminals apart', () => {
  const cases = [
    [[{ command: 'claude' }], '1 agent still running. Quit anyway?'],
    [[{ command: 'claude --resume x' }, { command: '/opt/bin/codex' }], '2 agents still running. Quit anyway?'],
    [[{ command: '' }, { command: 'npm install -g @openai/codex' }], '2 terminals still running. Quit anyway?'],
    [[{ command: '' }], '1 terminal still running. Quit anyway?'],
    [[{ command: 'gemini' }, { command: '' }, {}], '1 agent and 2 terminals still running. Quit anyway?'],
    [[{ command: 'claudette' }, { command: 'echo claude' }], '2 terminals still running. Quit anyway?'],
  ];
  for (const [list, text] of cases) assert.equal(quitQuestion(runningCounts(list)), text);
  assert.equal(runningText({ agents: 2, terminals: 1 }), '2 agents and 1 terminal');
  assert.equal(runningText({ agents: 0, terminals: 0 }), '');
});

test('sections the controller context may open', () => {
  const cases = [
    // organizationType, orgRole, approvals, governance, governance denial
    [undefined, undefined, false, false, 'This section is only available in shared organizations.'],
    ['personal', 'owner', false, false, 'This section is only available in shared organizations.'],
    ['shared', 'viewer', true, false, 'Governance is reserved for admins and owners in shared organizations.'],
    ['shared', 'member', true, false, 'Governance is reserved for admins and owners in shared organizations.'],
    ['shared', 'admin', true, true, null],
    ['shared', 'owner', true, true, null],
    ['shared', 'superuser', true, false, 'Governance is reserved for admins and owners in shared organizations.'],
  ];
  for (const [organizationType, orgRole, approvals, governance, denied] of cases) {
    const access = getDesktopAccess(organizationType ? { organizationType, orgRole } : null);
    const label = `${organizationType}/${orgRole}`;
    for (const s of ['local', 'workstations', 'dispatch', 'organization']) assert.equal(canAccessDesktopSection(s, access), true);
    assert.equal(canAccessDesktopSection('approvals', access), approvals, label);
    assert.equal(canAccessDesktopSection('governance', access), governance, label);
    assert.equal(canAccessDesktopSection('nope', access), false);
    if (denied) assert.equal(getDeniedDesktopSectionMessage('governance', access), denied, label);
  }
});

test('section names', () => {
  assert.equal(normalizeSection('audit'), 'governance');
  assert.equal(normalizeSection('controllers'), 'governance');
  assert.equal(normalizeSection('settings'), 'organization');
  assert.equal(normalizeSection('dispatch'), 'dispatch');
  assert.equal(isControlCenterSection('local'), false);
  assert.equal(isControlCenterSection('approvals'), true);
  assert.equal(isControlCenterSection('nope'), false);
});

test('context bar texts', () => {
  assert.equal(controllerLabel({}, null), 'Controller: This device');
  assert.equal(controllerLabel({}, 'admin'), 'Controller: This device · admin');
  assert.equal(
    controllerLabel({ controllerDisplayName: 'Laptop', effectivePlan: 'team' }, 'owner'),
    'Controller: Laptop · owner · team',
  );
  assert.equal(orgText({ organizationType: 'shared' }, { organizationName: 'Acme' }), 'Acme · Shared org');
  assert.equal(orgText({ orgName: 'Solo', organizationType: 'personal' }, null), 'Solo · Personal org');
  assert.equal(orgText({ email: 'a@b.c' }, null), 'a@b.c');
  assert.equal(orgText({}, null), 'Connected');
  const info = controllerInfo({ email: 'a@b.c', orgRole: null }, { role: 'member', organizationType: 'shared' });
  assert.deepEqual(info, {
    email: 'a@b.c',
    controllerDeviceId: null,
    org: null,
    trustStatus: 'trusted',
    organizationType: 'shared',
    orgRole: 'member',
    effectivePlan: null,
  });
});

test('page shortcuts: a terminal keeps Escape; F10 opens the menus; Shift+F10 stays the program\'s', async () => {
  const { pageShortcut } = await import('../../frontend/shared/keys.js');
  const key = (k, mods = {}) => ({ key: k, code: '', ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods });
  const cases = [
    [key('Escape'), {}, 'escape'],
    [key('Escape'), { inTerminal: true }, null],
    [key('F10'), { inTerminal: true }, 'menu'],
    [key('F10', { shiftKey: true }), {}, null],
    [key('w', { ctrlKey: true }), { inTerminal: true }, 'closePanel'],
    [key('f', { altKey: true }), { inTerminal: true }, null],
    [key('1', { altKey: true, code: 'Digit1' }), { inTerminal: true }, 'section:1'],
  ];
  for (const [e, opts, want] of cases) assert.equal(pageShortcut(e, opts), want, `${JSON.stringify(e)} ${JSON.stringify(opts)}`);
});
