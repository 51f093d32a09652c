import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  rawToken,
  argToken,
  optionTokens,
  quoteArg,
  joinTokensFor,
  joinShellTokens,
  _setHostOs,
  getHostOs,
  agentFlagTokens,
  resumeTokens,
  sanitizeTask,
  newSessionPlan,
  sessionAgent,
} from '../../frontend/shared/agent-shell.js';

const QUOTING = [
  // value, POSIX, PowerShell
  ['abc-1', `'abc-1'`, `'abc-1'`],
  ["it's", `'it'"'"'s'`, `'it''s'`],
  ['two words', `'two words'`, `'two words'`],
  ['$HOME and $(id)', `'$HOME and $(id)'`, `'$HOME and $(id)'`],
  ['a\nb', `'a\nb'`, `'a\nb'`],
  [`"q" 'x'`, `'"q" '"'"'x'"'"''`, `'"q" ''x'''`],
  ['', `''`, `''`],
  ['`back` ;|&', `'\`back\` ;|&'`, `'\`back\` ;|&'`],
  ['\u2019smart\u2018', `'\u2019smart\u2018'`, `'\u2019\u2019smart\u2018\u2018'`],
];

test('arguments are quoted for POSIX shells and PowerShell', () => {
  for (const [value, posix, windows] of QUOTING) {
    assert.equal(quoteArg(value, 'linux'), posix, `posix ${JSON.stringify(value)}`);
    assert.equal(quoteArg(value, 'macos'), posix, `other host ${JSON.stringify(value)}`);
    assert.equal(quoteArg(value, 'windows'), windows, `windows ${JSON.stringify(value)}`);
  }
});

test('a POSIX shell reads every quoted argument back unchanged', () => {
  for (const [value] of QUOTING) {
    const out = execFileSync('/bin/sh', ['-c', `printf '%s' ${quoteArg(value, 'linux')}`], {
      encoding: 'utf8',
    });
    assert.equal(out, value);
  }
});

test('joining flattens one level, drops empty entries and quotes only arguments', () => {
  const flags = [rawToken('--dangerously-skip-permissions'), ...optionTokens('--model', 'opus')];
  const tokens = [rawToken('claude'), flags, null, [], rawToken(''), rawToken('--resume'), argToken("a 'b'")];
  assert.equal(
    joinTokensFor(tokens, 'linux'),
    `claude --dangerously-skip-permissions --model 'opus' --resume 'a '"'"'b'"'"''`,
  );
  assert.equal(
    joinTokensFor(tokens, 'windows'),
    `claude --dangerously-skip-permissions --model 'opus' --resume 'a ''b'''`,
  );
});

test('option tokens are empty without a value', () => {
  assert.deepEqual(optionTokens('--model', null), []);
  assert.deepEqual(optionTokens('--model', undefined), []);
  assert.deepEqual(optionTokens('--model', ''), []);
  assert.deepEqual(optionTokens('--effort', 'high'), [rawToken('--effort'), argToken('high')]);
});

test('a host that cannot be asked counts as windows', async () => {
  _setHostOs(null);
  assert.equal(await getHostOs(), 'windows');
  _setHostOs('linux');
});

test('entries that are not tokens are left out', () => {
  assert.equal(joinTokensFor([rawToken('claude'), { cfg: {}, flagTokens: [] }, undefined, 'x'], 'linux'), 'claude');
});

test('joinShellTokens quotes for the host the back end reports', async () => {
  _setHostOs('linux');
  assert.equal(await joinShellTokens([rawToken('codex'), argToken("it's")]), `codex 'it'"'"'s'`);
  _setHostOs('windows');
  assert.equal(await joinShellTokens([rawToken('codex'), argToken("it's")]), `codex 'it''s'`);
  _setHostOs('linux');
});

const FLAGS = [
  // skipPermissions, agent settings, expected flags on a POSIX host
  [true, {}, '--dangerously-skip-permissions'],
  [false, {}, ''],
  [undefined, { projectSettings: { model: 'opus', effortLevel: 'auto' } }, `--model 'opus'`],
  [true, { projectSettings: { model: 'opus', effortLevel: 'auto' } }, `--dangerously-skip-permissions --model 'opus'`],
  [false, { globalSettings: { model: 'sonnet', effortLevel: 'high' } }, `--model 'sonnet' --effort 'high'`],
  [
    false,
    { projectSettings: { model: '', effortLevel: 'low' }, globalSettings: { model: 'haiku', effortLevel: 'high' } },
    `--model 'haiku' --effort 'low'`,
  ],
  [false, { projectSettings: null, globalSettings: null }, ''],
];

test('claude flags follow the configuration and the project, then global, settings', () => {
  for (const [skip, settings, expected] of FLAGS) {
    const tokens = agentFlagTokens({ skipPermissions: skip }, settings);
    assert.equal(joinTokensFor(tokens, 'linux'), expected, JSON.stringify(settings));
  }
});

test('past sessions resume with the id as one quoted argument', () => {
  const flags = agentFlagTokens({ skipPermissions: true }, { projectSettings: { model: 'opus', effortLevel: 'auto' } });
  const CASES = [
    ['claude', 'abc-1', [], `claude --resume 'abc-1'`],
    ['claude', 'abc-1', flags, `claude --dangerously-skip-permissions --model 'opus' --resume 'abc-1'`],
    ['codex', 'abc-1', flags, `codex resume 'abc-1'`],
    ['gemini', 'abc-1', flags, `gemini --resume 'abc-1'`],
    ['codex', "x'; rm -rf ~; '", [], `codex resume 'x'"'"'; rm -rf ~; '"'"''`],
    ['gemini', 'a b $c', [], `gemini --resume 'a b $c'`],
    ['terminal', 'abc-1', flags, ''],
  ];
  for (const [agent, id, flagTokens, expected] of CASES) {
    assert.equal(joinTokensFor(resumeTokens(agent, id, flagTokens), 'linux'), expected);
  }
  assert.equal(
    joinTokensFor(resumeTokens('claude', "it's", []), 'windows'),
    `claude --resume 'it''s'`,
  );
});

test('sessions without a known agent are claude sessions', () => {
  assert.equal(sessionAgent({}), 'claude');
  assert.equal(sessionAgent({ agent: 'cursor' }), 'claude');
  assert.equal(sessionAgent({ agent: 'codex' }), 'codex');
});

test('tasks keep only letters, digits, space and _ - / : . ,', () => {
  assert.equal(sanitizeTask('tidy issue #42 in parser!'), 'tidy issue 42 in parser');
  assert.equal(sanitizeTask(`fix "it's" $HOME\n;now`), 'fix its HOMEnow');
  assert.equal(sanitizeTask('src/a_b-c: 1.2, ok'), 'src/a_b-c: 1.2, ok');
  assert.equal(sanitizeTask('héllo → wörld'), 'hllo  wrld');
});

test('new sessions by agent, with and without a task', () => {
  const flags = [rawToken('--dangerously-skip-permissions')];
  const CASES = [
    ['claude', 'tidy issue 42 in parser', `claude --dangerously-skip-permissions 'Starting task: tidy issue 42 in parser'`, 'tidy issue 42 in parser'],
    ['claude', '', 'claude --dangerously-skip-permissions', 'New Session'],
    ['codex', 'fix build', `codex 'fix build'`, 'fix build'],
    ['codex', '', 'codex', 'New Codex Session'],
    ['gemini', 'fix build', `gemini 'fix build'`, 'fix build'],
    ['gemini', '', 'gemini', 'New Gemini Session'],
    ['terminal', 'ls -la /tmp', 'ls -la /tmp', 'ls -la /tmp'],
    ['terminal', '', '', 'Terminal'],
  ];
  for (const [agent, task, command, name] of CASES) {
    const plan = newSessionPlan(agent, task, flags);
    assert.equal(joinTokensFor(plan.tokens, 'linux'), command, `${agent} ${task}`);
    assert.equal(plan.name, name);
  }
  const typed = sanitizeTask(`say "it's done"`);
  assert.equal(joinTokensFor(newSessionPlan('codex', typed).tokens, 'windows'), `codex 'say its done'`);
});
