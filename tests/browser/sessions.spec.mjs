// Sessions view in Chromium against the browser test host: past sessions of the three agents
// (logs written into a temporary HOME) open and start stub agents with exactly quoted argv.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions, spawnHost, stopSpawnedHost, waitFor } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HOST = process.env.MIREVOLT_TEST_HOST || path.join(ROOT, 'build/test_host/mirevolt_test_host');
const CHROMIUM = chromiumOptions.executablePath;
const NEEDED = [HOST, CHROMIUM, ...['app/init.js', 'features/terminals/index.js'].map((f) => path.join(ROOT, 'frontend', f))];
const missing = NEEDED.filter((p) => !fs.existsSync(p));
const skip = missing.length ? `not found: ${missing.join(', ')}` : false;

const CLAUDE_ID = `abc 'q' "dq" $HOME`;
const CLAUDE_NAME = 'refactor the parser';
const CODEX_ID = `cx 'one' two $x`;
const CODEX_NAME = 'codex thread';
const GEMINI_ID = "gm-1 it's";
const FEATURE_ID = 'feat-0001';
const REAL_ID = '7f3c2a10-real';
const REAL_REPLY = 'All pushed. ' + 'The tree is clean. '.repeat(20);
const HOUR = 3600;
const CLAUDE_FLAGS = ['--dangerously-skip-permissions', '--model', 'opus'];

// Writes a JSON Lines log of compact records, padded past the scanner's minimum size.
function writeJsonl(file, records, minBytes, mtimeAgoSeconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const lines = records.map((r) => JSON.stringify(r));
  let text = lines.join('\n') + '\n';
  while (Buffer.byteLength(text) < minBytes) {
    text += JSON.stringify({ type: 'summary', padding: 'x'.repeat(200) }) + '\n';
  }
  fs.writeFileSync(file, text);
  const t = Date.now() / 1000 - mtimeAgoSeconds;
  fs.utimesSync(file, t, t);
}

function writeFixtures(home, ws) {
  const projects = path.join(home, '.claude', 'projects', '-ws');
  writeJsonl(
    path.join(projects, `${CLAUDE_ID}.jsonl`),
    [
      { type: 'user', cwd: ws, gitBranch: 'main', message: { role: 'user', content: CLAUDE_NAME } },
      {
        type: 'assistant',
        message: { role: 'assistant', content: [{ type: 'text', text: 'Done.' }, { type: 'tool_use', name: 'Bash' }] },
      },
    ],
    2048,
    HOUR,
  );
  // Lines as the agent writes them: the reply in content parts, the line's type after the message.
  const assistant = (content) => ({
    parentUuid: 'p',
    isSidechain: false,
    cwd: ws,
    sessionId: REAL_ID,
    version: '2.1.39',
    gitBranch: 'main',
    message: { model: 'claude-opus', id: 'msg_1', type: 'message', role: 'assistant', content, stop_reason: null },
    type: 'assistant',
    uuid: 'u',
    timestamp: new Date().toISOString(),
  });
  writeJsonl(
    path.join(projects, `${REAL_ID}.jsonl`),
    [
      { type: 'user', cwd: ws, gitBranch: 'main', message: { role: 'user', content: 'push it' } },
      assistant([{ type: 'thinking', thinking: 'check the remote' }, { type: 'text', text: REAL_REPLY }]),
      assistant([{ type: 'tool_use', id: 't1', name: 'Write', input: { file_path: 'a.txt', content: 'file body' } }]),
    ],
    2048,
    HOUR / 2,
  );
  writeJsonl(
    path.join(projects, `${FEATURE_ID}.jsonl`),
    [{ type: 'user', cwd: path.join(ws, 'app'), gitBranch: 'feature/x', message: { content: 'old work' } }],
    2048,
    8 * 24 * HOUR,
  );
  writeJsonl(
    path.join(home, '.codex', 'sessions', '2026', '03', 'rollout-1.jsonl'),
    [
      { type: 'session_meta', payload: { sessionId: CODEX_ID, cwd: ws } },
      { type: 'event_msg', payload: { type: 'user_message', content: 'hello codex' } },
    ],
    512,
    2 * HOUR,
  );
  fs.writeFileSync(
    path.join(home, '.codex', 'session_index.jsonl'),
    JSON.stringify({ id: CODEX_ID, thread_name: CODEX_NAME }) + '\n',
  );
  const chats = path.join(home, '.gemini', 'tmp', 'h1', 'chats');
  fs.mkdirSync(chats, { recursive: true });
  const chat = path.join(chats, 'session-1.json');
  fs.writeFileSync(
    chat,
    JSON.stringify({
      sessionId: GEMINI_ID,
      messages: [{ type: 'user', content: [{ text: 'gemini question' }] }],
      padding: 'x'.repeat(300),
    }),
  );
  const t = Date.now() / 1000 - 3 * HOUR;
  fs.utimesSync(chat, t, t);
}

// Stub agents record their argv (NUL-separated) into one file per run.
function writeStubs(bin, records) {
  fs.mkdirSync(bin, { recursive: true });
  for (const agent of ['claude', 'codex', 'gemini']) {
    const file = path.join(bin, agent);
    fs.writeFileSync(
      file,
      `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done > '${records}/.tmp.'$$\nmv '${records}/.tmp.'$$ '${records}/${agent}.'$$\necho stub ${agent} done\n`,
    );
    fs.chmodSync(file, 0o755);
  }
}

let root, home, ws, records, host, port, context, page;

async function startHost(config) {
  const cfgDir = path.join(root, 'cfg');
  fs.mkdirSync(cfgDir, { recursive: true });
  fs.writeFileSync(path.join(cfgDir, 'mirevolt.json'), JSON.stringify(config, null, 2));
  ({ child: host, port } = await spawnHost(cfgDir, {
      ...process.env,
      HOME: home,
      SHELL: '/bin/bash',
      PATH: process.env.PATH,
      MIREVOLT_WORKSPACE: '',
      CORVALIND_WORKSPACE: '',
    }));
  return cfgDir;
}

async function stopHost() {
  await stopSpawnedHost(host);
  host = null;
}

async function openPage() {
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'profile-')), {
    ...chromiumOptions,
    acceptDownloads: true,
  });
  page = context.pages()[0] || (await context.newPage());
  await page.goto(`http://127.0.0.1:${port}/index.html`);
}

async function closePage() {
  await context?.close();
  context = null;
}

function runFiles(agent) {
  return fs.readdirSync(records).filter((f) => f.startsWith(`${agent}.`));
}

const readRun = (f) => fs.readFileSync(path.join(records, f), 'utf8').split('\0').slice(0, -1);

function runsOf(agent) {
  return runFiles(agent).map(readRun);
}

// Directory listings follow no creation order: a new run is a file not seen before.
async function nextRun(agent) {
  const seen = new Set(runFiles(agent));
  return async () =>
    waitFor(() => {
      const file = runFiles(agent).find((f) => !seen.has(f));
      return file && readRun(file);
    }, `a run of ${agent}`);
}

const entry = (id, extra = '') =>
  page.locator(`#sessionList .session${extra}[data-id="${id.replace(/["\\]/g, '\\$&')}"]`);

function baseConfig(extra = {}) {
  return { workspaceRoot: ws, skipPermissions: true, gridCols: 3, gridRows: 3, defaultAgent: 'claude', ...extra };
}

before(() => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevolt-sessions-'));
  home = path.join(root, 'home');
  ws = path.join(root, 'ws');
  records = path.join(root, 'records');
  for (const d of [home, ws, path.join(ws, 'app'), records]) fs.mkdirSync(d, { recursive: true });
  writeStubs(path.join(root, 'bin'), records);
  // The agents are on PATH only through .bashrc, below its usual guard, as nvm and npm prefixes
  // put them there; .profile resets PATH the way /etc/profile does, then reads .bashrc.
  fs.writeFileSync(
    path.join(home, '.profile'),
    'PATH=/usr/local/bin:/usr/bin:/bin\nif [ -n "$BASH_VERSION" ] && [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi\n',
  );
  fs.writeFileSync(
    path.join(home, '.bashrc'),
    `case $- in *i*) ;; *) return;; esac\nexport PATH="${path.join(root, 'bin')}:$PATH"\n`,
  );
  writeFixtures(home, ws);
  // Project settings win over global ones; an effort of "auto" adds no flag.
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(home, '.claude', 'settings.json'), '{"model":"sonnet","effortLevel":"high"}');
  fs.mkdirSync(path.join(ws, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(ws, '.claude', 'settings.local.json'), '{"model":"opus","effortLevel":"auto"}');
});

after(async () => {
  await closePage();
  await stopHost();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('past sessions open their agents with the session id as one quoted argument', { skip }, async () => {
  await startHost(baseConfig());
  await openPage();
  try {
    await entry(CLAUDE_ID).waitFor();
    assert.equal(await page.locator('#sessionList .session').count(), 5);
    assert.deepEqual(
      await page.locator('#sessionList .session-group-title').allTextContents(),
      ['Today', 'Older'],
    );
    assert.equal(await entry(CLAUDE_ID).locator('.session-name').textContent(), CLAUDE_NAME);
    assert.equal(await entry(CODEX_ID).locator('.session-name').textContent(), CODEX_NAME);

    let run = await nextRun('claude');
    await entry(CLAUDE_ID).click();
    assert.deepEqual(await run(), [...CLAUDE_FLAGS, '--resume', CLAUDE_ID]);
    await entry(CLAUDE_ID, '.active').waitFor();

    run = await nextRun('codex');
    await entry(CODEX_ID).click();
    assert.deepEqual(await run(), ['resume', CODEX_ID]);

    run = await nextRun('gemini');
    await entry(GEMINI_ID).click();
    assert.deepEqual(await run(), ['--resume', GEMINI_ID]);

    // A session that a panel already shows is focused, not started again.
    const before = runsOf('claude').length;
    await entry(CLAUDE_ID).click();
    await page.waitForTimeout(300);
    assert.equal(runsOf('claude').length, before);
  } finally {
    await closePage();
    await stopHost();
  }
});

test('agents found through .bashrc; a real log shows its last reply and resumes', { skip }, async () => {
  assert.ok(!process.env.PATH.split(':').includes(path.join(root, 'bin')));
  await startHost(baseConfig());
  await openPage();
  try {
    await entry(REAL_ID).waitFor();
    assert.equal(await entry(REAL_ID).getAttribute('title'), REAL_REPLY.slice(0, 120));
    assert.equal(await entry(REAL_ID).locator('.session-name').textContent(), 'push it');
    await page.waitForFunction(
      () =>
        document.querySelectorAll('#agentPicker .agent-pill').length > 0 &&
        !document.querySelector('#agentPicker .agent-pill.not-installed'),
    );

    const run = await nextRun('claude');
    await entry(REAL_ID).click();
    assert.deepEqual(await run(), [...CLAUDE_FLAGS, '--resume', REAL_ID]);
  } finally {
    await closePage();
    await stopHost();
  }
});

test('new sessions pass the sanitised task as one argument of the picked agent', { skip }, async () => {
  await startHost(baseConfig());
  await openPage();
  try {
    await entry(CLAUDE_ID).waitFor();
    const input = page.locator('#taskInput');

    let run = await nextRun('claude');
    await input.fill('tidy issue #42 in parser!');
    await input.press('Enter');
    assert.deepEqual(await run(), [...CLAUDE_FLAGS, 'Starting task: tidy issue 42 in parser']);
    assert.equal(await input.inputValue(), '');

    await page.locator('#agentPicker [data-agent="codex"]').click();
    assert.equal(await input.getAttribute('placeholder'), 'New Codex session...');
    run = await nextRun('codex');
    await input.fill(`fix "it's" $HOME; now`);
    await input.press('Enter');
    assert.deepEqual(await run(), ['fix its HOME now']);

    await page.locator('#agentPicker [data-agent="gemini"]').click();
    run = await nextRun('gemini');
    await input.press('Enter');
    assert.deepEqual(await run(), []);

    const saved = JSON.parse(fs.readFileSync(path.join(root, 'cfg', 'mirevolt.json'), 'utf8'));
    assert.equal(saved.defaultAgent, 'gemini');
  } finally {
    await closePage();
    await stopHost();
  }
});

test('the global session input starts claude with the agent flags', { skip }, async () => {
  await startHost(baseConfig());
  await openPage();
  try {
    await entry(CLAUDE_ID).waitFor();
    const run = await nextRun('claude');
    const input = page.locator('#globalSessionInput');
    // The projects tab that holds the input belongs to the workspace panels; show it directly.
    await page.evaluate(() => {
      document.getElementById('tabProjects').style.display = '';
    });
    await input.fill('Scratch');
    await input.press('Enter');
    assert.deepEqual(await run(), CLAUDE_FLAGS);
  } finally {
    await closePage();
    await stopHost();
  }
});

test('filter, pin and export', { skip }, async () => {
  const cfgDir = await startHost(baseConfig());
  await openPage();
  try {
    await entry(CLAUDE_ID).waitFor();
    await page.locator('#sessionSearch').fill('FEAT');
    await page.waitForFunction(() => document.querySelectorAll('#sessionList .session').length === 1);
    assert.equal(await entry(FEATURE_ID).count(), 1);
    await page.locator('#sessionSearch').fill('no such thing');
    await page.locator('#sessionList', { hasText: 'No matches' }).waitFor();
    await page.locator('#sessionSearch').fill('');
    await entry(CLAUDE_ID).waitFor();

    await entry(FEATURE_ID).locator('[data-action="pin"]').click();
    await page.locator('#sessionList .session-group-title', { hasText: 'Pinned' }).waitFor();
    assert.equal(runsOf('claude').filter((argv) => argv.includes(FEATURE_ID)).length, 0);
    await waitFor(() => {
      const cfg = JSON.parse(fs.readFileSync(path.join(cfgDir, 'mirevolt.json'), 'utf8'));
      return JSON.stringify(cfg.pinnedSessions) === JSON.stringify([FEATURE_ID]);
    }, 'pinnedSessions saved');

    const download = page.waitForEvent('download');
    await entry(CLAUDE_ID).locator('[data-action="export"]').click();
    const file = await download;
    assert.equal(file.suggestedFilename(), `${CLAUDE_NAME}.md`);
    const text = fs.readFileSync(await file.path(), 'utf8');
    assert.equal(text, `# Session Export\n\n## User\n\n${CLAUDE_NAME}\n\n## Assistant\n\nDone.\n\n### Tool: Bash\n\n`);
    // Said only once the window reports the file written; a cancelled Save says nothing.
    const status = () => page.locator('#status').textContent();
    const emit = (event, payload) =>
      fetch(`http://127.0.0.1:${port}/__host/emit`, { method: 'POST', body: JSON.stringify({ event, payload }) });
    await page.waitForTimeout(300);
    assert.notEqual(await status(), 'Session exported as Markdown');
    await emit('download-finished', '/home/me/Downloads/x.md');
    await waitFor(async () => (await status()) === 'Session exported as Markdown', 'the export status');
    await page.evaluate(() => (document.getElementById('status').textContent = 'Ready'));
    await entry(CLAUDE_ID).locator('[data-action="export"]').click();
    await page.waitForTimeout(300);
    assert.equal(await status(), 'Ready');
    await emit('download-failed', 'No space left on device');
    await waitFor(async () => (await status()) === 'Export failed: No space left on device', 'the failure');
    await emit('download-finished', '/elsewhere.md');
    await page.waitForTimeout(300);
    assert.equal(await status(), 'Export failed: No space left on device');
  } finally {
    await closePage();
    await stopHost();
  }
});

test('a plain click after a multi-selection opens the selected sessions only', { skip }, async () => {
  await startHost(baseConfig());
  await openPage();
  try {
    await entry(CLAUDE_ID).waitFor();
    const runs = await Promise.all(['claude', 'codex', 'gemini'].map(nextRun));
    for (const id of [CLAUDE_ID, CODEX_ID, GEMINI_ID]) await entry(id).click({ modifiers: ['Control'] });
    assert.equal(await page.locator('#sessionList .session.multi-selected').count(), 3);
    await entry(FEATURE_ID).click();
    const [claude, codex, gemini] = await Promise.all(runs.map((run) => run()));
    assert.deepEqual(claude, [...CLAUDE_FLAGS, '--resume', CLAUDE_ID]);
    assert.deepEqual(codex, ['resume', CODEX_ID]);
    assert.deepEqual(gemini, ['--resume', GEMINI_ID]);
    assert.equal(await page.locator('#sessionList .session.multi-selected').count(), 0);
    await entry(GEMINI_ID, '.active').waitFor();
    assert.equal(runsOf('claude').filter((argv) => argv.includes(FEATURE_ID)).length, 0);
  } finally {
    await closePage();
    await stopHost();
  }
});

test('saved open sessions are resumed at start under their scanned names', { skip }, async () => {
  const cfgDir = await startHost(
    baseConfig({
      openSessions: [
        { sessionId: 'no-longer-there', name: 'gone', cwd: ws },
        { sessionId: CODEX_ID, name: 'an old name', cwd: '/nowhere' },
      ],
    }),
  );
  const run = await nextRun('codex');
  await openPage();
  try {
    assert.deepEqual(await run(), ['resume', CODEX_ID]);
    await page.locator('.term-header-name', { hasText: CODEX_NAME }).first().waitFor();
    await waitFor(() => {
      const cfg = JSON.parse(fs.readFileSync(path.join(cfgDir, 'mirevolt.json'), 'utf8'));
      const open = cfg.openSessions || [];
      return open.length === 1 && open[0].sessionId === CODEX_ID && open[0].name === CODEX_NAME;
    }, 'openSessions saved again');
  } finally {
    await closePage();
    await stopHost();
  }
});
