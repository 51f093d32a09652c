// Rules of the workspace panels and the agent dashboard, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyzePrompt,
  ciRunIcon,
  ciRunMeta,
  currentSettings,
  fileIndentPx,
  fileLabel,
  fileSizeText,
  globalSessions,
  isUnderProject,
  issueMeta,
  issuePrompt,
  languageBars,
  lastPathComponent,
  prMeta,
  prPrompt,
  projectMeta,
  projectTypeClass,
  repoCountText,
  sessionDotClass,
  splitCommit,
  todoPrompt,
  todoSessionName,
  todoText,
  usageRow,
} from '../../frontend/features/settings/logic.js';

test('file labels by extension, compared in lower case', () => {
  const cases = [
    ['rs', '🦀'],
    ['JS', 'JS'],
    ['tsx', 'TX'],
    ['yml', 'YM'],
    ['yaml', 'YM'],
    ['Lock', '🔒'],
    ['env', '\u2699'],
    ['ps1', 'PS'],
    ['txt', null],
    ['', null],
    [undefined, null],
  ];
  for (const [ext, label] of cases) assert.equal(fileLabel(ext), label, String(ext));
});

test('file indent and size', () => {
  for (const [depth, px] of [
    [0, 6],
    [1, 18],
    [3, 42],
  ])
    assert.equal(fileIndentPx(depth), px);
  const sizes = [
    [{ isDir: false, sizeKb: 0 }, ''],
    [{ isDir: false, sizeKb: 12 }, '12KB'],
    [{ isDir: true, sizeKb: 4 }, ''],
  ];
  for (const [entry, text] of sizes) assert.equal(fileSizeText(entry), text);
});

test('project meta line and type class', () => {
  const cases = [
    [{ projectType: 'node', hasGit: true, sessionCount: 3 }, 'node · git · 3 sessions'],
    [{ projectType: 'rust', hasGit: false, sessionCount: 0 }, 'rust'],
    [{ projectType: 'git', hasGit: true, sessionCount: 0 }, 'git · git'],
    [{ projectType: 'go', hasGit: false, sessionCount: 1 }, 'go · 1 session'],
  ];
  for (const [p, meta] of cases) assert.equal(projectMeta(p), meta);
  assert.equal(projectTypeClass('go'), 'ptype-go');
  assert.equal(projectTypeClass('java'), 'ptype-other');
});

test('a session is inside a project by whole path components', () => {
  const cases = [
    ['C:\\work\\app\\src', 'C:\\work\\app', true],
    ['/w/app', '/w/app', true],
    ['/w/app/x', '/w/app', true],
    ['/w/app2/x', '/w/app', false],
    ['/w/ap', '/w/app', false],
    ['/w/app/', '/w/app/', true],
    ['', '/w/app', false],
  ];
  for (const [cwd, project, inside] of cases) assert.equal(isUnderProject(cwd, project), inside, `${cwd} in ${project}`);
});

test('global sessions: outside every project, at most 20', () => {
  const projects = [{ path: '/w/app' }, { path: 'C:\\work\\lib' }];
  const sessions = [
    { id: 'a', cwd: '/w/app/src' },
    { id: 'b', cwd: '/w/app2' },
    { id: 'c', cwd: 'C:\\work\\lib\\x' },
    { id: 'd', cwd: '/home' },
  ];
  assert.deepEqual(
    globalSessions(sessions, projects).map((s) => s.id),
    ['b', 'd'],
  );
  const many = Array.from({ length: 25 }, (_, i) => ({ id: `s${i}`, cwd: '/elsewhere' }));
  const shown = globalSessions(many, projects);
  assert.equal(shown.length, 20);
  assert.equal(shown[19].id, 's19');
});

test('session dots, repo counts and path names', () => {
  for (const [age, cls] of [
    ['5m ago', 'recent'],
    ['2h ago', 'recent'],
    ['3d ago', 'old'],
    ['', 'old'],
  ])
    assert.equal(sessionDotClass(age), cls, age);
  for (const [n, text] of [
    [0, '0 repo'],
    [1, '1 repo'],
    [2, '2 repos'],
  ])
    assert.equal(repoCountText(n), text);
  for (const [p, name] of [
    ['/a/b/c.txt', 'c.txt'],
    ['C:\\w\\app', 'app'],
    ['/a/b/', 'b'],
  ])
    assert.equal(lastPathComponent(p), name);
});

test('language bars are shares of the largest count, first eight only', () => {
  const bars = languageBars([
    { name: 'Rust', fileCount: 50 },
    { name: 'JS', fileCount: 25 },
    { name: 'Go', fileCount: 10 },
  ]);
  assert.deepEqual(
    bars.map((b) => b.percent),
    [100, 50, 20],
  );
  const nine = Array.from({ length: 9 }, (_, i) => ({ name: `L${i}`, fileCount: 9 - i }));
  assert.equal(languageBars(nine).length, 8);
  assert.deepEqual(languageBars([]), []);
});

test('commit lines split at the first space, hash cut to seven', () => {
  const cases = [
    ['a1b2c3d4e5 Fix parser', { hash: 'a1b2c3d', message: 'Fix parser' }],
    ['abc', { hash: 'abc', message: '' }],
    ['0123456789 two  spaces', { hash: '0123456', message: 'two  spaces' }],
  ];
  for (const [line, parts] of cases) assert.deepEqual(splitCommit(line), parts);
  assert.equal(todoText('x'.repeat(100)).length, 80);
});

test('launch prompts are the exact texts', () => {
  assert.equal(
    analyzePrompt('C:\\w\\a.rs'),
    'Read and analyze the file @C:/w/a.rs in depth. Share one genuinely interesting or non-obvious insight about this file \u2014 ' +
      'something about its design, patterns, hidden complexity, or role in the project that would surprise or inform the developer. ' +
      'Keep it concise (a short paragraph). Then ask: "Is there something specific about this file you\'d like to know, or a task you\'d like me to do with it?"',
  );
  const todo = { file: 'src/a.js', line: 7 };
  assert.equal(todoPrompt(todo), 'Fix the TODO/FIXME at src/a.js:7. Read the file, understand the TODO, and implement the fix.');
  assert.equal(todoSessionName(todo), 'Fix: src/a.js:7');
  assert.equal(prPrompt(12), 'Review PR #12. Run gh pr diff 12 to see changes, then provide a thorough review.');
  assert.equal(
    issuePrompt(3),
    'Work on issue #3. First read the issue with gh issue view 3, understand what needs to be done, then implement a solution.',
  );
});

test('GitHub entries: run icons, meta lines and labels', () => {
  const runs = [
    [{ status: 'completed', conclusion: 'success' }, '✓', 'gh-green', 'completed · success'],
    [{ status: 'completed', conclusion: 'failure' }, '✗', 'gh-red', 'completed · failure'],
    [{ status: 'in_progress', conclusion: '' }, '◎', 'gh-blue', 'in_progress'],
    [{ status: 'queued', conclusion: '' }, '○', 'gh-blue', 'queued'],
  ];
  for (const [run, glyph, cls, meta] of runs) {
    assert.deepEqual(ciRunIcon(run), { glyph, cls });
    assert.equal(ciRunMeta(run), meta);
  }
  assert.equal(prMeta({ state: 'OPEN', author: { login: 'ann' } }), 'OPEN · ann');
  assert.equal(prMeta({ state: 'OPEN', author: {} }), 'OPEN · unknown');
  assert.equal(issueMeta({ state: 'OPEN', labels: [{ name: 'bug' }, 'ui'] }), 'OPEN · bug, ui');
  assert.equal(issueMeta({ state: 'OPEN', labels: [] }), 'OPEN');
});

test('dashboard values: project, else global, else the default', () => {
  const cases = [
    [{}, { model: 'sonnet', effortLevel: 'auto', skipPermissions: false }],
    [
      { globalSettings: { effortLevel: 'high' }, projectSettings: {} },
      { model: 'sonnet', effortLevel: 'high', skipPermissions: false },
    ],
    [
      { globalSettings: { model: 'haiku', skipPermissions: true }, projectSettings: { model: 'opus', skipPermissions: false } },
      { model: 'opus', effortLevel: 'auto', skipPermissions: false },
    ],
    [{ projectSettings: { model: '' }, globalSettings: { model: 'haiku' } }, { model: 'haiku', effortLevel: 'auto', skipPermissions: false }],
  ];
  for (const [settings, current] of cases) assert.deepEqual(currentSettings(settings), current);
});

test('usage rows: label, else model, else Unknown', () => {
  const cases = [
    [{ label: 'Input Tokens', value: '5' }, { label: 'Input Tokens', value: '5' }],
    [{ model: 'opus' }, { label: 'opus', value: '' }],
    [{}, { label: 'Unknown', value: '' }],
  ];
  for (const [entry, row] of cases) assert.deepEqual(usageRow(entry), row);
});
