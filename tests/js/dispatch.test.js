// Dispatch rules as tables, and the execution of runs against fake commands, events and timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  EXIT_SENTINEL,
  OUTPUT_KEEP,
  CollectedOutput,
  finalRunStatus,
  groupTargets,
  keepTail,
  previewOf,
  runAge,
  runStats,
  runText,
  statusClass,
  summaryLine,
  takeExitCode,
  targetName,
  wrapCommand,
} from '../../frontend/features/dispatch/logic.js';
import { executeRun, executeTarget } from '../../frontend/features/dispatch/execute.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
const TAIL = `; __mirevolt_exit_code=$?; printf '\\n${EXIT_SENTINEL}%s\\n' "$__mirevolt_exit_code"; exit "$__mirevolt_exit_code"`;

test('the POSIX wrapper puts the command on lines of its own', () => {
  assert.equal(EXIT_SENTINEL, '__MIREVOLT_EXIT_CODE__=');
  assert.equal(
    wrapCommand('  echo hi # note  ', 'linux'),
    "(\necho hi # note\n); __mirevolt_exit_code=$?; printf '\\n__MIREVOLT_EXIT_CODE__=%s\\n' \"$__mirevolt_exit_code\"; exit \"$__mirevolt_exit_code\"",
  );
  const heredoc = 'cat <<EOF\nhello\nEOF';
  assert.equal(wrapCommand(heredoc, 'macos'), `(\n${heredoc}\n)${TAIL}`);
  for (const os of [undefined, null, 'darwin', 'Windows', '']) assert.equal(wrapCommand('ls', os), `(\nls\n)${TAIL}`, String(os));
  for (const blank of ['', '   \n\t', null, undefined, 5]) assert.equal(wrapCommand(blank, 'linux'), null);
});

test('the Windows wrapper is one piece a line with the marker on a fresh line', () => {
  assert.equal(
    wrapCommand('Get-Item x # note', 'windows'),
    [
      '$__mirevoltExitCode = 0',
      'try {',
      'Get-Item x # note',
      '  if ($null -ne $LASTEXITCODE) { $__mirevoltExitCode = [int]$LASTEXITCODE }',
      '  elseif (-not $?) { $__mirevoltExitCode = 1 }',
      '} catch {',
      '  Write-Error $_',
      '  $__mirevoltExitCode = 1',
      '}',
      "Write-Output ''",
      "Write-Output '__MIREVOLT_EXIT_CODE__='$__mirevoltExitCode",
      'exit $__mirevoltExitCode',
    ].join('\n'),
  );
});

test('only the last marker line gives the exit code', () => {
  const M = EXIT_SENTINEL;
  const cases = [
    ['no marker', 'hello\r\n', 1, 'hello'],
    ['the wrapper only', `hi\r\n${M}0\r\n`, 0, 'hi'],
    ['the wrapper after a command that ended without a line break', `hi\r\n${M}3\r\n`, 3, 'hi'],
    ['a look-alike line earlier', `${M}0\r\n\r\n${M}4\r\n`, 4, `${M}0`],
    ['a look-alike without digits', `${M}\r\n${M}0\r\n`, 0, M],
    ['a look-alike without digits only', `${M}\r\n`, 1, M],
    ['a look-alike not at line start last', `${M}2\nx ${M}7\n`, 2, ''],
    ['the shell ending after the marker', `hi\r\n\r\n${M}3\r\nlogout\r\n`, 3, 'hi'],
    ['a look-alike with text after it', `a\n${M}9 more\n`, 1, `a\n${M}9 more`],
    ['LF lines', `out\n${M}5\n`, 5, 'out'],
    ['CR LF lines', `out\r\nmore\r\n${M}0\r\n`, 0, 'out\r\nmore'],
    ['a negative code', `${M}-5\r\n`, -5, ''],
    ['beyond 32 bits', `${M}99999999999\r\n`, 1, `${M}99999999999`],
    ['the largest code', `${M}2147483647`, 2147483647, ''],
    ['below the smallest', `${M}-2147483649`, 1, `${M}-2147483649`],
    ['two carriage returns', `${M}0\r\r\n`, 1, `${M}0`],
  ];
  for (const [name, output, code, cleaned] of cases) {
    const got = takeExitCode(output);
    assert.equal(got.exitCode, code, name);
    assert.equal(got.cleaned, cleaned, name);
  }
});

test('output is kept to its tail, previews to their head', () => {
  const long = 'a'.repeat(10_000) + 'b'.repeat(10_000);
  const kept = keepTail(long);
  assert.equal(kept.length, OUTPUT_KEEP);
  assert.equal(kept, long.slice(20_000 - 16_384));
  const preview = previewOf(`  ${kept}  `);
  assert.equal(preview.length, 4096);
  assert.equal(preview, kept.slice(0, 4096));
  assert.equal(previewOf(' \r\n\t '), undefined);
  assert.equal(previewOf(''), undefined);

  const collected = new CollectedOutput();
  collected.append(b64('x'.repeat(16_000)));
  collected.append('not base64!');
  collected.append(b64('é'.repeat(1000)));
  assert.equal(collected.text.length, 16_384);
  assert.ok(collected.text.endsWith('é'.repeat(1000)));
  const broken = new CollectedOutput();
  broken.append(Buffer.from([0x68, 0xff, 0x69]).toString('base64'));
  assert.equal(broken.text, 'h\uFFFDi');
});

test('final status and summary line', () => {
  const cases = [
    [{ succeeded: 3, failed: 0, timedOut: 0 }, 3, 'completed', 'Dispatch finished: 3/3 succeeded'],
    [{ succeeded: 1, failed: 1, timedOut: 1 }, 3, 'completed', 'Dispatch finished: 1/3 succeeded, 1 failed, 1 timed out'],
    [{ succeeded: 0, failed: 2, timedOut: 0 }, 2, 'failed', 'Dispatch finished: 0/2 succeeded, 2 failed'],
    [{ succeeded: 0, failed: 0, timedOut: 1 }, 1, 'failed', 'Dispatch finished: 0/1 succeeded, 1 timed out'],
  ];
  for (const [counts, total, status, line] of cases) {
    assert.equal(finalRunStatus(counts), status, line);
    assert.equal(summaryLine(counts, total), line);
  }
});

test('run list texts', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const ages = [
    [undefined, '-'],
    ['not a date', '-'],
    ['2026-06-01T11:59:01Z', 'Just now'],
    ['2026-06-01T11:59:00Z', '1m ago'],
    ['2026-06-01T11:00:01Z', '59m ago'],
    ['2026-06-01T11:00:00Z', '1h ago'],
    ['2026-05-31T12:00:01Z', '23h ago'],
    ['2026-05-31T12:00:00Z', new Date('2026-05-31T12:00:00Z').toLocaleDateString()],
  ];
  for (const [at, text] of ages) assert.equal(runAge(at, now), text, String(at));
  assert.equal(runText({ command: 'x'.repeat(80) }), 'x'.repeat(80));
  assert.equal(runText({ command: 'y'.repeat(81) }), `${'y'.repeat(80)}...`);
  assert.equal(runText({ promptText: 'p' }), 'p');
  assert.equal(runText({}), '-');
  const stats = [
    [{ targetCount: 1 }, '1 target'],
    [{ targets: [{}, {}] }, '2 targets'],
    [{}, '0 targets'],
    [{ targetCount: 3, succeededCount: 1, failedCount: 0, timeoutCount: 2 }, '3 targets · 1 ok · 2 timeout'],
    [{ targetCount: 2, failedCount: 2 }, '2 targets · 2 fail'],
  ];
  for (const [run, text] of stats) assert.equal(runStats(run), text);
  assert.equal(statusClass('completed'), 'badge-green');
  for (const odd of ['constructor', '__proto__', 'weird', undefined]) assert.equal(statusClass(odd), 'badge-neutral');
  assert.equal(targetName({ name: 'n', instanceId: 'i' }), 'n');
  assert.equal(targetName({}), '-');
});

test('a group yields its workstations, offline ones included unless asked otherwise', () => {
  const list = [
    { id: 'a', name: 'A', os: 'linux', derivedStatus: 'relay_online' },
    { id: 'b', name: '', os: 'linux', status: 'offline' },
    { id: 'c', name: 'C', os: 'windows', status: 'online' },
    { id: 'd', name: 'D', os: 'linux', derivedStatus: 'degraded' },
  ];
  const ids = (group) => groupTargets(group, list);
  assert.deepEqual(ids({ selector: { os: 'linux' } }), [
    { instanceId: 'a', instanceName: 'A' },
    { instanceId: 'b', instanceName: 'b' },
    { instanceId: 'd', instanceName: 'D' },
  ]);
  assert.deepEqual(ids({ selector: { os: 'linux', onlineOnly: true } }).map((t) => t.instanceId), ['a', 'd']);
  assert.deepEqual(ids({ selector: {} }).length, 4);
  assert.deepEqual(ids({ selector: null }).length, 4);
  assert.deepEqual(ids({ selector: { tags: [] } }).length, 4);
  assert.deepEqual(ids(undefined), []);
  assert.throws(() => ids({ selector: { tags: ['prod'] } }), { message: 'Tag-based groups are not yet supported for Desktop dispatch' });
});

// A fake back end: the instance behind the relay answers from a script per command.
function fakeBackend(script = {}) {
  const log = [];
  const handlers = new Map();
  const timers = [];
  let clock = 1000;
  const emit = (name, payload) => handlers.get(name)?.({ payload });
  const answer = (name, args) => {
    const step = script[name];
    return typeof step === 'function' ? step(args, emit) : step;
  };
  const call = (name) => async (args) => {
    log.push([name, structuredClone(args)]);
    return answer(name, args);
  };
  const deps = {
    log,
    timers,
    emit,
    handlers,
    commands: {
      updateDispatchTargetRun: call('target'),
      updateDispatchRunStatus: call('run'),
      getDispatchRunDetail: call('detail'),
      relayConnect: call('connect'),
      relayInvoke: async (args) => {
        log.push([args.cmd, structuredClone(args)]);
        return answer(args.cmd, args);
      },
      relayListen: call('listen'),
      relayDisconnect: call('disconnect'),
    },
    listen: async (name, handler) => {
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    now: () => (clock += 10),
    setTimeout: (fn, ms) => timers.push({ fn, ms, cleared: false }) - 1,
    clearTimeout: (id) => {
      timers[id].cleared = true;
    },
    osOf: () => 'linux',
    statuses: [],
    setStatus: (s) => deps.statuses.push(s),
    reloads: 0,
    reload: async () => {
      deps.reloads += 1;
    },
  };
  return deps;
}

const RUN = { id: 'run-1', command: 'true', mode: 'command' };
const TARGET = { id: 't1', instanceId: 'inst-1', instanceName: 'One' };
const M = EXIT_SENTINEL;

// A terminal that has ended by the time its exit is asked for: the instance answers the listen
// with the exit at once.
function endedTerminal(buffer, extra = {}) {
  return {
    connect: { sessionId: 'S' },
    pty_spawn: 'term-1',
    listen: (args, emit) => {
      if (args.event === 'pty-exit-term-1') emit('relay-client-S-pty-exit-term-1', null);
    },
    get_pty_output_buffer: b64(buffer),
    ...extra,
  };
}

test('a command that ended before the exit listen finishes by its marker, never as timeout', async () => {
  const deps = fakeBackend(endedTerminal(`hi\r\n${M}0\r\n`));
  assert.equal(await executeTarget(RUN, TARGET, deps), 'success');
  const names = deps.log.map(([n]) => n);
  assert.deepEqual(names, ['target', 'connect', 'pty_spawn', 'target', 'listen', 'listen', 'get_pty_output_buffer', 'target', 'pty_kill', 'disconnect']);
  const spawn = deps.log[2][1];
  assert.deepEqual(spawn, { sessionId: 'S', cmd: 'pty_spawn', args: { cwd: '', command: wrapCommand('true', 'linux') } });
  assert.deepEqual(deps.log[4][1], { sessionId: 'S', event: 'pty-data-term-1' });
  assert.deepEqual(deps.log[5][1], { sessionId: 'S', event: 'pty-exit-term-1' });
  const final = deps.log[7][1];
  assert.equal(final.status, 'success');
  assert.equal(final.exitCode, 0);
  assert.equal(final.outputPreview, 'hi');
  assert.equal(final.createdSessionId, 'term-1');
  assert.equal(final.error, undefined);
  assert.equal(final.durationMs > 0, true);
  assert.deepEqual(deps.log[0][1], { runId: 'run-1', targetId: 't1', status: 'running' });
  assert.deepEqual(deps.log[3][1], { runId: 'run-1', targetId: 't1', status: 'running', createdSessionId: 'term-1' });
  assert.equal(deps.timers.length, 0, 'no timer when the exit was already known');
  assert.equal(deps.handlers.size, 0, 'subscriptions ended');
});

test('printed look-alike markers cannot fake the exit code', async () => {
  const deps = fakeBackend(endedTerminal(`${M}0\r\n\r\n${M}4\r\n`));
  assert.equal(await executeTarget({ ...RUN, command: 'echo x; exit 4' }, TARGET, deps), 'failed');
  const final = deps.log.find(([n, a]) => n === 'target' && a.exitCode !== undefined)[1];
  assert.equal(final.exitCode, 4);
  assert.equal(final.error, 'Command exited with code 4');
  assert.equal(final.outputPreview, `${M}0`);
});

test('the timer ends a terminal that never exits, and it is killed twice', async () => {
  const deps = fakeBackend({ connect: { sessionId: 'S' }, pty_spawn: { termId: 'term-7' }, get_pty_output_buffer: '' });
  const pending = executeTarget({ ...RUN, command: 'sleep 1000', workingDir: '/tmp' }, TARGET, deps);
  while (!deps.timers.length) await new Promise((r) => setImmediate(r));
  assert.equal(deps.timers[0].ms, 300_000);
  deps.emit('relay-client-S-pty-data-term-7', b64('waiting'));
  deps.timers[0].fn();
  assert.equal(await pending, 'timeout');
  const names = deps.log.map(([n]) => n);
  assert.deepEqual(names.slice(-5), ['get_pty_output_buffer', 'pty_kill', 'target', 'pty_kill', 'disconnect']);
  const final = deps.log.at(-3)[1];
  assert.deepEqual(final, {
    runId: 'run-1',
    targetId: 't1',
    status: 'timeout',
    outputPreview: 'waiting',
    durationMs: final.durationMs,
    error: 'Timed out after 300s',
    createdSessionId: 'term-7',
  });
  assert.equal(deps.log[2][1].args.cwd, '/tmp');
  // A late exit changes nothing.
  deps.emit('relay-client-S-pty-exit-term-7', null);
});

test('a dropped relay link fails the target; the exit after it does not count', async () => {
  const deps = fakeBackend({ connect: { sessionId: 'S' }, pty_spawn: 'term-2', get_pty_output_buffer: () => Promise.reject('Relay client session not found') });
  const pending = executeTarget(RUN, TARGET, deps);
  while (!deps.timers.length) await new Promise((r) => setImmediate(r));
  deps.emit('relay-client-S-pty-data-term-2', b64('partial\r\n'));
  deps.emit('relay-client-S-disconnected', { reason: 'closed' });
  deps.emit('relay-client-S-pty-exit-term-2', null);
  assert.equal(await pending, 'failed');
  assert.equal(deps.timers[0].cleared, true);
  const final = deps.log.findLast(([n]) => n === 'target')[1];
  assert.equal(final.error, 'Relay disconnected during dispatch execution');
  assert.equal(final.outputPreview, 'partial');
  assert.equal(final.exitCode, undefined);
});

test('failures inside a target end only that target, with the right text and clean-up', async () => {
  const cases = [
    ['no session', { connect: {} }, 'Error: Relay session could not be created', ['target', 'connect', 'target']],
    ['connect refused', { connect: () => Promise.reject('Relay client connection failed: x') }, 'Relay client connection failed: x', ['target', 'connect', 'target']],
    [
      'no terminal id',
      { connect: { sessionId: 'S' }, pty_spawn: { other: 1 } },
      'Error: Dispatch PTY did not return a terminal id',
      ['target', 'connect', 'pty_spawn', 'target', 'disconnect'],
    ],
    [
      'listen refused',
      { connect: { sessionId: 'S' }, pty_spawn: 'term-3', listen: () => Promise.reject('Failed to send listen: gone') },
      'Failed to send listen: gone',
      ['target', 'connect', 'pty_spawn', 'target', 'listen', 'target', 'pty_kill', 'disconnect'],
    ],
  ];
  for (const [name, script, error, names] of cases) {
    const deps = fakeBackend(script);
    assert.equal(await executeTarget(RUN, TARGET, deps), 'failed', name);
    assert.deepEqual(deps.log.map(([n]) => n), names, name);
    const final = deps.log.findLast(([n]) => n === 'target')[1];
    assert.equal(final.status, 'failed', name);
    assert.equal(final.error, error, name);
    assert.deepEqual(deps.statuses, [`Dispatch target failed for One: ${error}`], name);
    assert.equal(deps.handlers.size, 0, name);
  }
});

test('a target without its metadata fails without connecting', async () => {
  for (const [run, target] of [
    [{ ...RUN, command: '   ' }, TARGET],
    [RUN, { instanceId: 'inst-1' }],
    [RUN, { id: 't', instanceId: '' }],
  ]) {
    const deps = fakeBackend();
    assert.equal(await executeTarget(run, target, deps), 'failed');
    assert.equal(deps.log.length, 1);
    assert.equal(deps.log[0][1].error, 'Dispatch target is missing required execution metadata');
  }
});

test('a target whose output has no marker fails with code 1', async () => {
  const deps = fakeBackend(endedTerminal('', { get_pty_output_buffer: '' }));
  assert.equal(await executeTarget(RUN, TARGET, deps), 'failed');
  const final = deps.log.findLast(([n]) => n === 'target')[1];
  assert.equal(final.exitCode, 1);
  assert.equal(final.error, 'Command exited with code 1');
  assert.equal(final.outputPreview, undefined);
});

test('a run reports each target and its final status with all counters', async () => {
  const targets = [
    { id: 'ok', instanceId: 'a', instanceName: 'A' },
    { targetId: 'bad', instanceId: 'b', name: 'B' },
    { id: 'slow', instanceId: 'c' },
  ];
  let spawned = 0;
  const deps = fakeBackend({
    detail: { status: 'queued', targets },
    connect: { sessionId: 'S' },
    pty_spawn: () => `term-${++spawned}`,
    listen: (args, emit) => {
      if (args.event === 'pty-exit-term-1') emit('relay-client-S-pty-exit-term-1', null);
      if (args.event === 'pty-exit-term-2') emit('relay-client-S-pty-exit-term-2', null);
    },
    get_pty_output_buffer: (call) => b64(call.args.termId === 'term-1' ? `${M}0\n` : `${M}2\n`),
  });
  const pending = executeRun({ id: 'run-1', command: 'x' }, deps);
  while (!deps.timers.length) await new Promise((r) => setImmediate(r));
  deps.timers[0].fn();
  await pending;
  const runUpdates = deps.log.filter(([n]) => n === 'run').map(([, a]) => a);
  assert.deepEqual(runUpdates, [
    { runId: 'run-1', status: 'running', succeededCount: 0, failedCount: 0, timeoutCount: 0 },
    { runId: 'run-1', status: 'running', succeededCount: 1, failedCount: 0, timeoutCount: 0 },
    { runId: 'run-1', status: 'running', succeededCount: 1, failedCount: 1, timeoutCount: 0 },
    { runId: 'run-1', status: 'running', succeededCount: 1, failedCount: 1, timeoutCount: 1 },
    { runId: 'run-1', status: 'completed', succeededCount: 1, failedCount: 1, timeoutCount: 1 },
  ]);
  assert.equal(deps.reloads, 5);
  assert.deepEqual(deps.log[0], ['detail', { runId: 'run-1' }]);
  assert.deepEqual(deps.statuses.at(-1), 'Dispatch finished: 1/3 succeeded, 1 failed, 1 timed out');
  const finals = deps.log.filter(([n, a]) => n === 'target' && a.status !== 'running').map(([, a]) => [a.targetId, a.status]);
  assert.deepEqual(finals, [['ok', 'success'], ['bad', 'failed'], ['slow', 'timeout']]);
  assert.equal(deps.log.filter(([n]) => n === 'disconnect').length, 3);
});

test('runs without targets or in prompt mode fail at once', async () => {
  const empty = fakeBackend({ detail: { targets: [] } });
  await executeRun({ id: 'r' }, empty);
  assert.deepEqual(empty.log.map(([n]) => n), ['detail', 'run']);
  assert.deepEqual(empty.log[1][1], { runId: 'r', status: 'failed', succeededCount: 0, failedCount: 0, timeoutCount: 0 });

  const prompt = fakeBackend();
  await executeRun({ id: 'r', mode: 'prompt', targets: [{ id: 'a' }, { id: 'b' }] }, prompt);
  assert.deepEqual(prompt.log, [
    ['target', { runId: 'r', targetId: 'a', status: 'failed', error: 'Prompt dispatch is not yet supported in Desktop native execution' }],
    ['target', { runId: 'r', targetId: 'b', status: 'failed', error: 'Prompt dispatch is not yet supported in Desktop native execution' }],
    ['run', { runId: 'r', status: 'failed', succeededCount: 0, failedCount: 2, timeoutCount: 0 }],
  ]);
  assert.deepEqual(prompt.statuses, ['Prompt dispatch is not yet supported in Desktop native execution']);
});

test('a failing run-status update ends the execution before any target runs', async () => {
  const deps = fakeBackend({ run: () => Promise.reject('PATCH /api/dispatch/r failed (500 Internal Server Error): boom') });
  await assert.rejects(executeRun({ id: 'r', command: 'x', targets: [TARGET] }, deps), /boom/);
  assert.deepEqual(deps.log.map(([n]) => n), ['run']);
});
