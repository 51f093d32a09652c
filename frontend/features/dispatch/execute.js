// The execution of a run, target after target, against injected commands, events and timers:
// connect, spawn the wrapped command, follow its output and exit, read back, report, clean up.
import {
  DISPATCH_TARGET_TIMEOUT_MS,
  MISSING_METADATA,
  PROMPT_NOT_SUPPORTED,
  RELAY_DISCONNECTED,
  CollectedOutput,
  decodeBase64Text,
  finalRunStatus,
  keepTail,
  previewOf,
  runIdOf,
  summaryLine,
  takeExitCode,
  wrapCommand,
} from './logic.js';

function failureText(err) {
  // A command's own error arrives as its text; a failure of these steps as an Error.
  return typeof err === 'string' ? err : String(err);
}

function terminalIdOf(answer) {
  if (typeof answer === 'string') return answer || null;
  const id = answer?.termId ?? answer?.id;
  return typeof id === 'string' && id ? id : null;
}

// The race of one target: exit, disconnect or the time limit, whichever comes first. A signal
// that arrives before the wait begins is kept and settles the wait at once.
function targetRace(deps) {
  let settle = null;
  let early = null;
  return {
    signal(kind) {
      if (settle) settle(kind);
      else early ??= kind;
    },
    wait() {
      return new Promise((resolve) => {
        let timer = null;
        let done = false;
        settle = (kind) => {
          if (done) return;
          done = true;
          if (timer !== null) deps.clearTimeout(timer);
          resolve(kind);
        };
        if (early) settle(early);
        else timer = deps.setTimeout(() => settle('timeout'), DISPATCH_TARGET_TIMEOUT_MS);
      });
    },
  };
}

// deps: { commands: controller wrappers and relay calls bound to the back end, listen, now,
// setTimeout, clearTimeout, osOf(instanceId), setStatus }.
export async function executeTarget(run, target, deps) {
  const { commands } = deps;
  const runId = runIdOf(run);
  const targetId = target?.id || target?.targetId || null;
  const instanceId = target?.instanceId || null;
  const display = target?.instanceName || target?.name || target?.instanceId || 'target';
  const executable = wrapCommand(run?.command, deps.osOf(instanceId));
  const update = (fields) => commands.updateDispatchTargetRun({ runId, targetId, ...fields });

  if (!targetId || !instanceId || !executable) {
    await update({ status: 'failed', error: MISSING_METADATA });
    return 'failed';
  }

  const started = deps.now();
  const collected = new CollectedOutput();
  const unlisteners = [];
  let session = null;
  let term = null;
  try {
    await update({ status: 'running' });
    const connected = await commands.relayConnect({ instanceId });
    session = typeof connected?.sessionId === 'string' && connected.sessionId ? connected.sessionId : null;
    if (!session) throw new Error('Relay session could not be created');
    term = terminalIdOf(
      await commands.relayInvoke({
        sessionId: session,
        cmd: 'pty_spawn',
        args: { cwd: run.workingDir || '', command: executable },
      }),
    );
    if (!term) throw new Error('Dispatch PTY did not return a terminal id');
    await update({ status: 'running', createdSessionId: term });

    const race = targetRace(deps);
    const prefix = `relay-client-${session}-`;
    const subscriptions = await Promise.allSettled([
      deps.listen(`${prefix}pty-data-${term}`, (ev) => collected.append(ev?.payload)),
      deps.listen(`${prefix}pty-exit-${term}`, () => race.signal('exit')),
      deps.listen(`${prefix}disconnected`, () => race.signal('disconnect')),
    ]);
    for (const s of subscriptions) if (s.status === 'fulfilled') unlisteners.push(s.value);
    const refused = subscriptions.find((s) => s.status === 'rejected');
    if (refused) throw refused.reason;
    await commands.relayListen({ sessionId: session, event: `pty-data-${term}` });
    await commands.relayListen({ sessionId: session, event: `pty-exit-${term}` });
    const how = await race.wait();

    let output = collected.text;
    try {
      const buffered = await commands.relayInvoke({ sessionId: session, cmd: 'get_pty_output_buffer', args: { termId: term } });
      const decoded = typeof buffered === 'string' && buffered ? decodeBase64Text(buffered) : null;
      if (decoded !== null) output = keepTail(decoded);
    } catch {
      // The collected output stands in for a buffer that cannot be read.
    }
    const { exitCode, cleaned } = takeExitCode(output);
    const outputPreview = previewOf(cleaned);
    const durationMs = deps.now() - started;

    if (how === 'timeout') {
      await commands.relayInvoke({ sessionId: session, cmd: 'pty_kill', args: { termId: term } }).catch(() => {});
      await update({
        status: 'timeout',
        outputPreview,
        durationMs,
        error: `Timed out after ${Math.floor(DISPATCH_TARGET_TIMEOUT_MS / 1000)}s`,
        createdSessionId: term,
      });
      return 'timeout';
    }
    if (how === 'disconnect') {
      await update({ status: 'failed', outputPreview, durationMs, error: RELAY_DISCONNECTED, createdSessionId: term });
      return 'failed';
    }
    const status = exitCode === 0 ? 'success' : 'failed';
    await update({
      status,
      exitCode,
      outputPreview,
      durationMs,
      createdSessionId: term,
      error: exitCode === 0 ? undefined : `Command exited with code ${exitCode}`,
    });
    return status;
  } catch (err) {
    const text = failureText(err);
    deps.setStatus(`Dispatch target failed for ${display}: ${text}`);
    await update({
      status: 'failed',
      outputPreview: previewOf(collected.text),
      durationMs: deps.now() - started,
      error: text,
      createdSessionId: term ?? undefined,
    });
    return 'failed';
  } finally {
    for (const unlisten of unlisteners) {
      try {
        unlisten();
      } catch {
        // Already gone.
      }
    }
    if (session && term) {
      await commands.relayInvoke({ sessionId: session, cmd: 'pty_kill', args: { termId: term } }).catch(() => {});
    }
    if (session) await commands.relayDisconnect({ sessionId: session }).catch(() => {});
  }
}

// deps: those of executeTarget and reload() for the run list.
export async function executeRun(run, deps) {
  const { commands } = deps;
  const runId = runIdOf(run);
  let record = run;
  if (!(Array.isArray(run?.targets) && run.targets.length)) {
    record = { ...run, ...((await commands.getDispatchRunDetail({ runId })) || {}) };
  }
  const targets = Array.isArray(record.targets) ? record.targets : [];
  const report = async (status, counts) => {
    await commands.updateDispatchRunStatus({
      runId,
      status,
      succeededCount: counts.succeeded,
      failedCount: counts.failed,
      timeoutCount: counts.timedOut,
    });
    await deps.reload();
  };

  if (!targets.length) {
    await report('failed', { succeeded: 0, failed: 0, timedOut: 0 });
    return;
  }
  if ((record.mode ?? 'command') !== 'command') {
    for (const target of targets) {
      await commands.updateDispatchTargetRun({ runId, targetId: target?.id, status: 'failed', error: PROMPT_NOT_SUPPORTED });
    }
    await report('failed', { succeeded: 0, failed: targets.length, timedOut: 0 });
    deps.setStatus(PROMPT_NOT_SUPPORTED);
    return;
  }

  const counts = { succeeded: 0, failed: 0, timedOut: 0 };
  await report('running', counts);
  for (const target of targets) {
    const result = await executeTarget(record, target, deps);
    if (result === 'success') counts.succeeded += 1;
    else if (result === 'timeout') counts.timedOut += 1;
    else counts.failed += 1;
    await report('running', counts);
  }
  await report(finalRunStatus(counts), counts);
  deps.setStatus(summaryLine(counts, targets.length));
}
