// Workspace panels and agent dashboards in Chromium against the browser test host: a temporary
// HOME and workspace, a git repository made here, stub agents that record their argv and working
// directory, and a fake `gh` that prints recorded JSON.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { RECORD_STATUS, chromiumOptions, spawnHost, statusSaid, stopSpawnedHost, waitFor } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const HOST = process.env.MIREVOLT_TEST_HOST || path.join(ROOT, 'build/test_host/mirevolt_test_host');
const NEEDED = [HOST, chromiumOptions.executablePath, path.join(ROOT, 'frontend/features/settings/sidebar-lists.js')];
const missing = NEEDED.filter((p) => !fs.existsSync(p));
const skip = missing.length ? `not found: ${missing.join(', ')}` : false;
const hasUsage = fs.existsSync(path.join(ROOT, 'src/integrations/usage.cpp'));
const usageSkip = skip || (hasUsage ? false : 'the usage commands are not in this build yet');

const systemGh = (process.env.PATH ?? '').split(':').some((dir) => dir && fs.existsSync(path.join(dir, 'gh')));

const HOUR = 3600;
const MARKUP = '<b onclick=x>bold';
// The global settings hold the effort "high".
const FLAGS = ['--dangerously-skip-permissions', '--effort', 'high'];

let root, home, ws, bin, records, host, port, context, page;

function writeJsonl(file, records_, mtimeAgoSeconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  let text = records_.map((r) => JSON.stringify(r)).join('\n') + '\n';
  while (Buffer.byteLength(text) < 2048) text += JSON.stringify({ type: 'summary', padding: 'x'.repeat(200) }) + '\n';
  fs.writeFileSync(file, text);
  const t = Date.now() / 1000 - mtimeAgoSeconds;
  fs.utimesSync(file, t, t);
}

function session(id, cwd, name, usage = null) {
  const lines = [{ type: 'user', cwd, gitBranch: 'main', message: { role: 'user', content: name } }];
  if (usage) lines.push({ type: 'assistant', message: { role: 'assistant', usage } });
  writeJsonl(path.join(home, '.claude', 'projects', '-ws', `${id}.jsonl`), lines, HOUR);
}

// Each run records its working directory, then its argv, NUL-separated, into one file.
function recorder(name) {
  return (
    `#!/bin/sh\n{ printf '%s\\0' "$PWD"; for a in "$@"; do printf '%s\\0' "$a"; done; } > '${records}/.tmp.'$$\n` +
    `mv '${records}/.tmp.'$$ '${records}/${name}.'$$\necho stub ${name} done\n`
  );
}

function writeExecutable(file, text) {
  fs.writeFileSync(file, text);
  fs.chmodSync(file, 0o755);
}

const GH = {
  pr: [{ number: 12, title: 'Add <script> parser', state: 'OPEN', author: { login: 'ann' }, updatedAt: '', url: 'https://example.test/pr/12' }],
  issue: [{ number: 3, title: 'Crash on start', state: 'OPEN', labels: [{ name: 'bug' }], updatedAt: '', url: 'https://example.test/i/3' }],
  run: [{ databaseId: 1, displayTitle: 'CI build', status: 'completed', conclusion: 'success', url: 'https://example.test/run/1' }],
};

function writeStubs() {
  fs.mkdirSync(bin, { recursive: true });
  writeExecutable(path.join(bin, 'claude'), recorder('claude'));
  const gh = path.join(root, 'gh');
  fs.mkdirSync(gh, { recursive: true });
  for (const [kind, list] of Object.entries(GH)) fs.writeFileSync(path.join(gh, `${kind}.json`), JSON.stringify(list));
  writeExecutable(
    path.join(bin, 'gh'),
    `#!/bin/sh\n[ -f '${root}/gh-off' ] && exit 127\ncat '${gh}/'"$1"'.json'\n`,
  );
  // The installer of the dashboard: records its argv and puts a claude in place.
  writeExecutable(
    path.join(bin, 'npm'),
    `${recorder('npm').replace('echo stub npm done\n', '')}cat > '${bin}/claude' <<'EOF'\n${recorder('claude')}EOF\nchmod +x '${bin}/claude'\n`,
  );
}

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.email=t@example.test', '-c', 'user.name=T', ...args], { cwd, stdio: 'ignore' });
}

function writeWorkspace() {
  fs.mkdirSync(path.join(ws, 'app', 'src'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'app', 'package.json'), '{"dependencies":{"a":"1","b":"2"}}');
  fs.writeFileSync(path.join(ws, 'app', 'src', 'main.js'), '// TODO: handle the empty case\nexport {};\n');
  fs.mkdirSync(path.join(ws, 'tool'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'tool', 'Cargo.toml'), '[package]\nname = "tool"\n');
  fs.mkdirSync(path.join(ws, MARKUP), { recursive: true });
  fs.writeFileSync(path.join(ws, MARKUP, 'package.json'), '{}');
  fs.mkdirSync(path.join(ws, 'appx'), { recursive: true });
  fs.mkdirSync(path.join(ws, 'scratch'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'notes.txt'), 'first notes\n');
  fs.writeFileSync(path.join(ws, 'other.md'), '# other\n');
  git(ws, 'init', '-q', '-b', 'main');
  git(ws, 'add', '.');
  git(ws, 'commit', '-q', '-m', 'Fix parser');
  git(path.join(ws, 'tool'), 'init', '-q');
}

const hostEnv = () => ({
  ...process.env,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_DATA_HOME: path.join(home, '.local', 'share'),
  HOME: home,
  SHELL: '/bin/bash',
  PATH: `${bin}:${process.env.PATH}`,
  MIREVOLT_WORKSPACE: '',
});

async function startHost(config) {
  const cfgDir = path.join(root, 'cfg');
  fs.mkdirSync(cfgDir, { recursive: true });
  fs.writeFileSync(path.join(cfgDir, 'mirevolt.json'), JSON.stringify(config, null, 2));
  ({ child: host, port } = await spawnHost(cfgDir, hostEnv()));
  return cfgDir;
}

// The host's configuration folder is a tmpfs of 256 KiB in a user and mount namespace of the
// host's own, so the test can fill it; the test reaches it through /proc/<pid>/root.
const namespaces = spawnSync('unshare', ['--user', '--map-root-user', '--mount', 'true']).status === 0;
const tmpfsSkip = skip || (namespaces ? false : 'no user and mount namespaces here');
const ON_TMPFS = 'mount -t tmpfs -o size=256k,mode=0755 mirevolt-small "$1" && cp "$2" "$1/mirevolt.json" && shift 2 && exec "$@"';

async function startHostOnTmpfs(config) {
  const cfgDir = path.join(root, 'small-disk');
  fs.mkdirSync(cfgDir, { recursive: true });
  const seed = path.join(root, 'seed.json');
  fs.writeFileSync(seed, JSON.stringify(config, null, 2));
  const wrapper = ['unshare', '--user', '--map-root-user', '--mount', '--', 'sh', '-c', ON_TMPFS, 'sh', cfgDir, seed];
  ({ child: host, port } = await spawnHost(cfgDir, hostEnv(), [], wrapper));
  return { inside: cfgDir, outside: path.join(`/proc/${host.pid}/root`, cfgDir) };
}

// Writes to the folder's file system until no byte is left.
function fillDisk(dir) {
  const fd = fs.openSync(path.join(dir, 'fill'), 'w');
  const chunk = Buffer.alloc(4096, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  } finally {
    fs.closeSync(fd);
  }
}

async function stopHost() {
  await stopSpawnedHost(host);
  host = null;
}

async function openPage({ clock = false } = {}) {
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(root, 'profile-')), chromiumOptions);
  page = context.pages()[0] || (await context.newPage());
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  if (clock) await page.clock.install();
  await page.goto(`http://127.0.0.1:${port}/index.html`);
}

async function closeAll() {
  await context?.close();
  context = null;
  await stopHost();
}

async function hostPost(p, body) {
  const res = await fetch(`http://127.0.0.1:${port}${p}`, { method: 'POST', body: JSON.stringify(body) });
  assert.ok(res.ok, await res.text());
}

async function hostCalls(name) {
  const res = await fetch(`http://127.0.0.1:${port}/__host/records`);
  return (await res.json()).calls.filter((c) => c.name === name);
}

function runFiles(name) {
  return fs.readdirSync(records).filter((f) => f.startsWith(`${name}.`));
}

const readRun = (f) => fs.readFileSync(path.join(records, f), 'utf8').split('\0').slice(0, -1);

// Resolves to {cwd, argv} of the next run of the program. Directory listings follow no
// creation order: the new run is a file not seen before.
function nextRun(name) {
  const seen = new Set(runFiles(name));
  return () =>
    waitFor(() => {
      const file = runFiles(name).find((f) => !seen.has(f));
      return file && readRun(file);
    }, `a run of ${name}`).then(([cwd, ...argv]) => ({ cwd, argv }));
}

const config = (extra = {}) => ({ workspaceRoot: ws, skipPermissions: true, gridCols: 3, gridRows: 3, defaultAgent: 'claude', ...extra });
const clickHidden = (id) => page.evaluate((x) => document.getElementById(x).click(), id);
const card = (name) => page.locator('#projectsTabList .project-card').filter({ has: page.locator('.project-name', { hasText: name }) });
const fileEntry = (name) => page.locator(`#filesTabList .file-entry[data-name="${name}"]`);

before(() => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevolt-panels-'));
  home = path.join(root, 'home');
  ws = path.join(root, 'ws');
  bin = path.join(root, 'bin');
  records = path.join(root, 'records');
  for (const d of [home, ws, records]) fs.mkdirSync(d, { recursive: true });
  writeStubs();
  fs.writeFileSync(path.join(home, '.profile'), `export PATH="${bin}:$PATH"\n`);
  writeWorkspace();
  session('s-app', path.join(ws, 'app'), 'app work', { input_tokens: 1000, output_tokens: 200 });
  session('s-appx', path.join(ws, 'appx'), 'next door');
  session('s-home', path.join(ws, 'scratch'), 'scratch chat', { input_tokens: 5, output_tokens: 7 });
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(home, '.claude', 'settings.json'), '{"effortLevel":"high"}');
  // The user's default handler for folders: a recorder of what it is asked to open.
  const handler = path.join(root, 'record-folder.sh');
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(records, 'folders')}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(home, '.local', 'share', 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.local', 'share', 'applications', 'mirevolt-test-folders.desktop'),
    `[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=${handler} %f\nMimeType=inode/directory;\nNoDisplay=true\n`,
  );
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'mimeapps.list'), '[Default Applications]\ninode/directory=mirevolt-test-folders.desktop\n');
});

after(async () => {
  await closeAll();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('projects, global sessions and files start claude with exact argv', { skip }, async () => {
  await startHost(config());
  await openPage();
  try {
    await card('app').waitFor();
    assert.ok(await page.locator('#tabProjects').isVisible());
    assert.deepEqual((await page.locator('#projectsTabList .project-name').allTextContents()).sort(), [MARKUP, 'app', 'tool'].sort());
    assert.equal(await page.locator('#projectsTabList b').count(), 0);
    assert.match(await card('app').locator('.project-meta').textContent(), /^node · \d+ sessions$/);
    assert.equal(await card('tool').locator('.project-meta').textContent(), 'rust · git');

    await card('app').locator('.project-name').click();
    await card('app').locator('.ps-entry', { hasText: 'app work' }).waitFor();
    await card('tool').locator('.project-name').click();
    await card('tool').locator('.sb-empty', { hasText: 'No sessions yet' }).waitFor();
    assert.equal(await card('app').locator('.project-sessions').isVisible(), false);
    await card('tool').locator('.project-name').click();
    assert.equal(await card('tool').locator('.project-sessions').isVisible(), false);

    // /ws/appx is not inside /ws/app.
    await page.locator('#globalSessionsHeader').click();
    const globals = await page.locator('#globalSessionsList .ps-name').allTextContents();
    assert.deepEqual(globals.sort(), ['next door', 'scratch chat']);

    let run = nextRun('claude');
    await card('tool').locator('.project-new').click();
    assert.deepEqual(await run(), { cwd: path.join(ws, 'tool'), argv: FLAGS });

    run = nextRun('claude');
    await page.locator('#globalSessionInput').fill('glob');
    await page.locator('#globalSessionInput').press('Enter');
    assert.deepEqual(await run(), { cwd: ws, argv: FLAGS });

    // The filter also holds across a reload of the list.
    await page.locator('#projectSearch').fill(' TOO ');
    await card('app').waitFor({ state: 'hidden' });
    await card('tool').waitFor({ state: 'visible' });
    await page.evaluate(() => import('/features/settings/sidebar-lists.js').then((m) => m.loadProjects()));
    await card('tool').waitFor({ state: 'visible' });
    assert.equal(await card('app').isVisible(), false);

    await clickHidden('tabBtnFiles');
    await fileEntry('main.js').waitFor();
    assert.equal(await fileEntry('main.js').evaluate((e) => e.style.paddingLeft), '30px');
    assert.equal(await fileEntry('main.js').locator('.file-label').textContent(), 'JS');
    assert.equal(await fileEntry('src').locator('.file-analyze').count(), 0);
    run = nextRun('claude');
    await fileEntry('main.js').hover();
    await fileEntry('main.js').locator('.file-analyze').click();
    const analyzed = await run();
    assert.equal(analyzed.cwd, ws);
    assert.deepEqual(analyzed.argv.slice(0, -1), FLAGS);
    assert.match(analyzed.argv.at(-1), new RegExp(`^Read and analyze the file @${path.join(ws, 'app/src/main.js')} in depth\\. `));
    assert.ok(analyzed.argv.at(-1).endsWith(`or a task you'd like me to do with it?"`));
    assert.deepEqual(page.errors, []);
  } finally {
    await closeAll();
  }
});

test('the editor reads, marks dirty, saves with Ctrl+S and asks before losing edits', { skip }, async () => {
  await startHost(config());
  await openPage();
  try {
    await card('app').waitFor();
    await clickHidden('tabBtnFiles');
    await fileEntry('other.md').click();
    await page.locator('#detailOverlay.open').waitFor();
    await fileEntry('notes.txt').click();
    await waitFor(async () => (await page.locator('#detailContent').inputValue()) === 'first notes\n', 'the file');
    assert.equal(await page.locator('#detailTitle').textContent(), 'notes.txt');
    assert.equal(await page.locator('#detailSave.dirty').count(), 0);
    await page.locator('#detailContent').fill('edited notes\n');
    await page.locator('#detailSave.dirty').waitFor();
    await page.keyboard.press('Control+s');
    await waitFor(() => fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8') === 'edited notes\n', 'the save');
    assert.equal(fs.readFileSync(path.join(ws, 'other.md'), 'utf8'), '# other\n');
    await waitFor(async () => (await page.locator('#status').textContent()) === 'Saved: notes.txt', 'the status');
    assert.equal(await page.locator('#detailSave.dirty').count(), 0);

    await page.locator('#detailContent').fill('unsaved');
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Unsaved changes will be lost. Close anyway?');
      d.dismiss();
    });
    await page.locator('#detailClose').click();
    assert.ok(await page.locator('#detailOverlay.open').isVisible());
    assert.equal(await page.locator('#detailContent').inputValue(), 'unsaved');
    page.once('dialog', (d) => d.accept());
    await page.locator('#detailClose').click();
    await page.locator('#detailOverlay.open').waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'edited notes\n');
  } finally {
    await closeAll();
  }
});

test('the project and GitHub sections show the repository and start work on it', { skip }, async () => {
  const codex = path.join(bin, 'codex');
  const gemini = path.join(bin, 'gemini');
  for (const stub of [codex, gemini]) fs.writeFileSync(stub, '#!/bin/sh\n', { mode: 0o755 });
  await startHost(config());
  await openPage();
  try {
    await card('app').waitFor();
    await clickHidden('tabBtnSessions');
    await page.locator('#secProject .sb-section-header').click();
    const commit = page.locator('#projectList .sb-item', { hasText: 'Fix parser' });
    await commit.waitFor();
    assert.equal((await commit.locator('.commit-hash').textContent()).length, 7);
    assert.equal(await page.locator('#projectList .sb-item-name').first().textContent(), 'main');
    const todo = page.locator('#projectList .sb-item', { hasText: 'app/src/main.js:1' });
    let run = nextRun('claude');
    await todo.dblclick();
    assert.deepEqual(await run(), {
      cwd: ws,
      argv: [...FLAGS, 'Fix the TODO/FIXME at app/src/main.js:1. Read the file, understand the TODO, and implement the fix.'],
    });

    await page.locator('#secGithub .sb-section-header').click();
    const pr = page.locator('#githubList .sb-item', { hasText: '#12 Add <script> parser' });
    await pr.waitFor();
    assert.equal(await page.locator('#githubList script').count(), 0);
    assert.equal(await pr.locator('.sb-item-meta').textContent(), 'OPEN · ann');
    assert.equal(await page.locator('#githubList .sb-item', { hasText: 'CI build' }).locator('.gh-green').textContent(), '✓');
    run = nextRun('claude');
    await pr.dblclick();
    assert.deepEqual((await run()).argv, [...FLAGS, 'Review PR #12. Run gh pr diff 12 to see changes, then provide a thorough review.']);
    run = nextRun('claude');
    await page.locator('#githubList .sb-item', { hasText: '#3 Crash on start' }).dblclick();
    assert.deepEqual((await run()).argv, [
      ...FLAGS,
      'Work on issue #3. First read the issue with gh issue view 3, understand what needs to be done, then implement a solution.',
    ]);
    const opened = (await hostCalls('opener.openUrl')).map((c) => c.args.url);
    assert.ok(opened.includes('https://example.test/pr/12'));

    // A gh that fails answers empty lists; no gh at all says so.
    fs.writeFileSync(path.join(root, 'gh-off'), '');
    try {
      await page.locator('#btnRefreshGithub').click();
      await page.locator('#githubList .sb-empty', { hasText: 'No GitHub data found. Is this a GitHub repo?' }).waitFor();
    } finally {
      fs.rmSync(path.join(root, 'gh-off'));
    }
    if (!systemGh) {
      fs.renameSync(path.join(bin, 'gh'), path.join(bin, 'gh.off'));
      try {
        await page.locator('#btnRefreshGithub').click();
        await page.locator('#githubList .sb-empty', { hasText: 'GitHub not available (is gh CLI installed?)' }).waitFor();
      } finally {
        fs.renameSync(path.join(bin, 'gh.off'), path.join(bin, 'gh'));
      }
    }

    // The Codex and Gemini entries open the agent's folder in the user's file manager; the back
    // end picks the folder, so no file: address goes through the opener.
    const folders = path.join(records, 'folders');
    fs.mkdirSync(path.join(home, '.codex'), { recursive: true });
    await page.locator('#agentPicker [data-agent="codex"]').click();
    await page.locator('#secAgentConfig .sb-section-header').click();
    await page.locator('#agentConfigList .sb-item', { hasText: 'Codex Config' }).click();
    await waitFor(async () => fs.existsSync(folders) && fs.readFileSync(folders, 'utf8').endsWith('\n'), 'the folder handler to run');
    assert.equal(fs.readFileSync(folders, 'utf8'), `${path.join(home, '.codex')}\n`);
    assert.doesNotMatch((await page.locator('#status').textContent()) || '', /Not allowed/);
    assert.ok(!(await hostCalls('opener.openUrl')).some((c) => String(c.args.url).startsWith('file:')));
    await page.locator('#agentPicker [data-agent="gemini"]').click();
    // Closed and opened again: the section loads for the agent picked now.
    await page.locator('#secAgentConfig .sb-section-header').click();
    await page.locator('#secAgentConfig .sb-section-header').click();
    await page.locator('#agentConfigList .sb-item', { hasText: 'Gemini Config' }).click();
    await waitFor(
      async () =>
        (await page.locator('#status').textContent()) ===
        `Opening the configuration failed: Configuration folder not found: ${path.join(home, '.gemini')}`,
      'the missing folder in the status line',
    );
    assert.equal(fs.readFileSync(folders, 'utf8'), `${path.join(home, '.codex')}\n`);

    // The open section follows the agent pill, without being closed and opened again.
    const picks = [
      ['terminal', 'No agent configuration'],
      ['codex', 'Codex Config'],
      ['claude', 'Skills'],
      ['gemini', 'Gemini Config'],
    ];
    for (const [agent, text] of picks) {
      await page.locator(`#agentPicker [data-agent="${agent}"]`).click();
      await page.locator('#agentConfigList', { hasText: text }).waitFor({ timeout: 5000 });
    }
  } finally {
    for (const stub of [codex, gemini]) fs.rmSync(stub, { force: true });
    await closeAll();
  }
});

test('the welcome overlay takes a folder from the dialog and the pin button saves it', { skip }, async () => {
  const cfgDir = await startHost(config({ workspaceRoot: '' }));
  await openPage();
  try {
    await page.locator('#welcomeOverlay.visible').waitFor();
    await hostPost('/__host/queue', { name: 'dialog.open', value: ws });
    await page.locator('#welcomeBrowse').click();
    await page.locator('#welcomeOverlay.visible').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#folderPath').textContent(), ws);
    await page.locator('#btnPinWorkspace').click();
    await page.locator('#btnPinWorkspace.pinned').waitFor();
    const saved = JSON.parse(fs.readFileSync(path.join(cfgDir, 'mirevolt.json'), 'utf8'));
    assert.equal(saved.workspaceRoot, ws);
    assert.deepEqual(saved.pinnedWorkspaces, [ws]);
  } finally {
    await closeAll();
  }
});

test('the Claude dashboard sets the model for the next launch and runs /doctor', { skip }, async () => {
  fs.rmSync(path.join(ws, '.claude'), { recursive: true, force: true });
  await startHost(config());
  await openPage();
  try {
    await card('app').waitFor();
    await page.locator('.titlebar-menu-btn', { hasText: 'Agents' }).click();
    await page.locator('#menuProviderClaude').click();
    await page.locator('#providerModal.open').waitFor();
    assert.equal(await page.locator('#providerModalTitle').textContent(), 'Claude Code');
    const active = page.locator('#providerModalContent .pv-choice.active');
    await active.first().waitFor();
    assert.deepEqual(await active.allTextContents(), ['Sonnet', 'High']);
    await page.locator('.pv-choice[data-value="opus"]').click();
    await page.locator('.pv-choice.active[data-value="opus"]').waitFor();
    await waitFor(async () => (await page.locator('#status').textContent()) === 'Model: Opus', 'the model in the status line');
    const settings = JSON.parse(fs.readFileSync(path.join(ws, '.claude', 'settings.local.json'), 'utf8'));
    assert.equal(settings.model, 'opus');

    const run = nextRun('claude');
    await page.locator('#pvDoctor').click();
    assert.equal(await page.locator('#providerModal.open').count(), 0);
    assert.deepEqual(await run(), {
      cwd: ws,
      argv: ['--dangerously-skip-permissions', '--model', 'opus', '--effort', 'high', '/doctor'],
    });

    await page.locator('.titlebar-menu-btn', { hasText: 'Agents' }).click();
    await page.locator('#menuProviderCodex').click();
    await page.locator('#providerModalContent', { hasText: 'npm install -g @openai/codex' }).waitFor();
    assert.match(await page.locator('#providerModalContent').textContent(), /Codex CLI is not installed/);
    await page.locator('#providerModalClose').click();

    await page.locator('#skipToggle').click();
    await waitFor(async () => (await page.locator('#status').textContent()) === 'Skip permissions: OFF', 'the toggle in the status line');
    assert.equal(await page.locator('#skipDot.on').count(), 0);
  } finally {
    await closeAll();
  }
});

test('the usage rows come from the agent logs of HOME', { skip: usageSkip }, async () => {
  await startHost(config());
  await openPage();
  try {
    await card('app').waitFor();
    await page.locator('.titlebar-menu-btn', { hasText: 'Agents' }).click();
    await page.locator('#menuProviderClaude').click();
    await page.locator('.pv-usage').first().waitFor();
    const rows = await page.locator('.pv-usage').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ')));
    assert.deepEqual(rows, ['Total Sessions 2', 'Input Tokens 1005', 'Output Tokens 207', 'Estimated Cost $0.0061']);
  } finally {
    await closeAll();
  }
});

test('Install now runs the installer and the picker shows the agent ten seconds later', { skip }, async () => {
  fs.rmSync(path.join(bin, 'claude'));
  await startHost(config({ gridCols: 1, gridRows: 1 }));
  await openPage({ clock: true });
  try {
    // The Projects content is shown, so the picker is attached but hidden.
    await page.locator('#agentPicker .agent-pill-claude.not-installed').waitFor({ state: 'attached' });
    await page.locator('.titlebar-menu-btn', { hasText: 'Agents' }).click();
    await page.locator('#menuProviderClaude').click();
    await page.locator('#providerModalContent', { hasText: 'npm install -g @anthropic-ai/claude-code' }).waitFor();
    const run = nextRun('npm');
    await page.locator('#pvInstall').click();
    assert.deepEqual(await run(), { cwd: ws, argv: ['install', '-g', '@anthropic-ai/claude-code'] });
    await page.locator('#providerModal.open').waitFor({ state: 'detached' });
    await page.locator('.term-header-name', { hasText: 'Install Claude Code' }).waitFor();
    await page.clock.fastForward(10000);
    await page.locator('#agentPicker .agent-pill-claude:not(.not-installed)').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#providerStatusClaude').textContent(), 'Installed');
  } finally {
    await closeAll();
    if (!fs.existsSync(path.join(bin, 'claude'))) writeExecutable(path.join(bin, 'claude'), recorder('claude'));
  }
});

test('on a full disk every save says so and each control keeps showing the saved state', { skip: tmpfsSkip }, async () => {
  fs.rmSync(path.join(ws, '.claude'), { recursive: true, force: true });
  const disk = await startHostOnTmpfs(config({ pinnedSessions: [] }));
  await openPage();
  try {
    await card('app').waitFor();
    await page.evaluate(RECORD_STATUS);
    const said = (text) => statusSaid(page, text);
    const file = path.join(disk.outside, 'mirevolt.json');
    const saved = () => JSON.parse(fs.readFileSync(file, 'utf8'));
    const full = (name) => `Failed to write ${path.join(disk.inside, name)}: No space left on device`;
    const doctor = async () => {
      await page.locator('.titlebar-menu-btn', { hasText: 'Agents' }).click();
      await page.locator('#menuProviderClaude').click();
      await page.locator('#pvDoctor').waitFor();
      const run = nextRun('claude');
      await page.locator('#pvDoctor').click();
      return (await run()).argv;
    };
    fillDisk(disk.outside);

    await page.locator('#skipToggle').click();
    await said(`Skip permissions failed: ${full('mirevolt.json')}`);
    assert.equal(await page.locator('#skipDot.on').count(), 1);
    assert.equal(saved().skipPermissions, true);
    assert.deepEqual(await doctor(), [...FLAGS, '/doctor']);
    await said(`Saving the open sessions failed: ${full('mirevolt.json')}`);

    await clickHidden('tabBtnSessions');
    await page.locator('#sessionList .session[data-id="s-app"] [data-action="pin"]').click();
    await said(`Pinning the session failed: ${full('mirevolt.json')}`);
    assert.equal(await page.locator('#sessionList .session-pin-mark').count(), 0);
    assert.deepEqual(saved().pinnedSessions, []);

    await page.locator('#agentPicker [data-agent="terminal"]').click();
    await said(`Saving the default agent failed: ${full('mirevolt.json')}`);
    await page.locator('#agentPicker .agent-pill-claude.selected').waitFor();
    assert.equal(saved().defaultAgent, 'claude');

    await page.locator('.titlebar-menu-btn', { hasText: 'View' }).click();
    await page.locator('[data-grid="1x2"]').click();
    await said(`Saving the grid failed: ${full('mirevolt.json')}`);
    await page.locator('[data-grid="3x3"].active').waitFor({ state: 'attached' });
    assert.equal(saved().gridRows, 3);

    // A file that does not parse stays as it is while its copy cannot be written.
    fs.writeFileSync(file, '{broken');
    await page.locator('#skipToggle').click();
    await said(`Skip permissions failed: ${full('mirevolt.json.invalid')}`);
    assert.equal(fs.readFileSync(file, 'utf8'), '{broken');
    assert.equal(await page.locator('#skipDot.on').count(), 1);

    fs.rmSync(path.join(disk.outside, 'fill'));
    await page.locator('#skipToggle').click();
    await said('Skip permissions: OFF');
    assert.equal(await page.locator('#skipDot.on').count(), 0);
    assert.equal(saved().skipPermissions, false);
    assert.equal(fs.readFileSync(`${file}.invalid`, 'utf8'), '{broken');
    assert.deepEqual(await doctor(), ['--effort', 'high', '/doctor']);
    assert.deepEqual(page.errors, []);
  } finally {
    await closeAll();
  }
});
