// The controller gateway: argument forms of the wrappers, the sign-in and step-up flows, the
// two listen helpers and ensureControllerStepUp.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as ctl from '../../frontend/features/controller.js';
import { CLOUD_BASE_URL } from '../../frontend/shared/endpoints.js';

function recorder(answers = {}) {
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push(args === undefined ? [cmd] : [cmd, args]);
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer.message;
    return typeof answer === 'function' ? answer(args) : answer;
  };
  return { calls, invoke };
}

// A bus that hands listen subscriptions out and records which ended.
function bus() {
  const handlers = new Map();
  const ended = [];
  const listen = async (name, handler) => {
    handlers.set(name, handler);
    return () => {
      ended.push(name);
      handlers.delete(name);
    };
  };
  const emit = (name, payload) => handlers.get(name)?.({ event: name, payload });
  return { listen, emit, ended, handlers };
}

test('event tables', () => {
  assert.deepEqual({ ...ctl.CONTROLLER_EVENTS }, {
    complete: 'controller-auth-complete',
    error: 'controller-auth-error',
    timeout: 'controller-auth-timeout',
    keyring: 'controller-keyring-wait',
  });
  assert.deepEqual({ ...ctl.CONTROLLER_STEP_UP_EVENTS }, {
    complete: 'controller-step-up-complete',
    error: 'controller-step-up-error',
    timeout: 'controller-step-up-timeout',
    keyring: 'controller-step-up-keyring-wait',
  });
});

test('wrappers send their command with undefined left out and null sent', async () => {
  const rows = [
    ['getControllerStatus', {}, ['get_controller_status']],
    ['controllerSignOut', {}, ['controller_sign_out']],
    ['requestRelayTicket', { instanceId: 'i-1' }, ['get_cloud_devices_ticket', { instanceId: 'i-1' }]],
    ['approvePendingRotation', { instanceId: 'i', keyId: 'k' }, ['approve_pending_rotation', { instanceId: 'i', keyId: 'k' }]],
    ['rejectPendingRotation', { instanceId: 'i', keyId: null }, ['reject_pending_rotation', { instanceId: 'i', keyId: null }]],
    ['getControllerInventory', {}, ['get_controller_devices', { scope: null }]],
    ['getControllerInventory', { scope: '' }, ['get_controller_devices', { scope: '' }]],
    ['getControllerInventory', { scope: 'org' }, ['get_controller_devices', { scope: 'org' }]],
    ['revokeControllerDevice', { controllerDeviceId: 'c' }, ['revoke_controller_device', { controllerDeviceId: 'c' }]],
    ['getOrganizationContext', {}, ['get_org_context']],
    ['getOrganizationSecurityPolicy', {}, ['get_org_security_policy']],
    ['updateSecurityPolicy', { policy: { a: 1 } }, ['update_org_security_policy', { policy: { a: 1 } }]],
    ['getAuditEvents', {}, ['get_audit_events', { limit: 200, eventType: null }]],
    ['getAuditEvents', { limit: 5, eventType: 'a b' }, ['get_audit_events', { limit: 5, eventType: 'a b' }]],
    ['listDispatchRuns', {}, ['list_dispatch_runs']],
    [
      'createDispatchRun',
      { mode: 'prompt', promptText: 'hi', targets: null },
      ['create_dispatch_run', { mode: 'prompt', promptText: 'hi', targets: null }],
    ],
    ['getDispatchRunDetail', { runId: 'r' }, ['get_dispatch_run', { runId: 'r' }]],
    [
      'updateDispatchRunStatus',
      { runId: 'r', status: 'done', failedCount: null },
      ['update_dispatch_run_status', { runId: 'r', status: 'done', failedCount: null }],
    ],
    [
      'updateDispatchTargetRun',
      { runId: 'r', targetId: 't', status: 's', exitCode: -1, outputPreview: 'o', durationMs: 3, error: null, createdSessionId: 'x' },
      ['update_dispatch_target_run', { runId: 'r', targetId: 't', status: 's', exitCode: -1, outputPreview: 'o', durationMs: 3, error: null, createdSessionId: 'x' }],
    ],
    ['listTargetGroups', {}, ['list_target_groups']],
    ['createTargetGroup', { name: 'g', selector: { tags: [] } }, ['create_target_group', { name: 'g', selector: { tags: [] } }]],
    ['deleteTargetGroup', { groupId: 'g' }, ['delete_target_group', { groupId: 'g' }]],
    ['listSavedSnippets', {}, ['list_saved_snippets']],
    ['createSavedSnippet', { name: 'n', command: 'ls', workingDir: undefined }, ['create_saved_snippet', { name: 'n', command: 'ls' }]],
    ['deleteSavedSnippet', { snippetId: 's' }, ['delete_saved_snippet', { snippetId: 's' }]],
    ['getInstanceTags', { instanceId: 'i' }, ['get_instance_tags', { instanceId: 'i' }]],
    ['updateInstanceTags', { instanceId: 'i', tags: ['a'] }, ['update_instance_tags', { instanceId: 'i', tags: ['a'] }]],
  ];
  for (const [name, values, sent] of rows) {
    const r = recorder();
    await ctl[name]({ invoke: r.invoke, ...values });
    assert.deepEqual(r.calls, [sent], name);
  }
});

test('list answers are normalised; other answers come back as answered', async () => {
  const rows = [
    ['listRemoteWorkstations', 'get_cloud_devices', [{ id: 'a' }], [{ id: 'a' }]],
    ['listRemoteWorkstations', 'get_cloud_devices', { devices: [] }, []],
    ['listRemoteWorkstations', 'get_cloud_devices', null, []],
    ['getPendingRotations', 'get_pending_rotations', { pendingRotations: [1] }, [1]],
    ['getPendingRotations', 'get_pending_rotations', {}, []],
    ['getPendingRotations', 'get_pending_rotations', null, []],
    ['getPendingRotations', 'get_pending_rotations', { pendingRotations: 'x' }, []],
    ['getControllerInventory', 'get_controller_devices', { controllers: [2] }, [2]],
    ['getControllerInventory', 'get_controller_devices', [2], []],
    ['getOrganizationMembers', 'get_org_members', { members: [3] }, [3]],
    ['getOrganizationMembers', 'get_org_members', 'members', []],
    ['getAuditEvents', 'get_audit_events', [4], [4]],
    ['getAuditEvents', 'get_audit_events', { events: [4] }, []],
    ['listDispatchRuns', 'list_dispatch_runs', { runs: [] }, { runs: [] }],
    ['controllerSignOut', 'controller_sign_out', true, true],
  ];
  for (const [name, cmd, answer, expected] of rows) {
    const r = recorder({ [cmd]: answer });
    assert.deepEqual(await ctl[name]({ invoke: r.invoke }), expected, `${name} ${JSON.stringify(answer)}`);
  }
});

test('a rejected command reaches the caller unchanged', async () => {
  const r = recorder({ get_pending_rotations: new Error('Controller is not signed in') });
  await assert.rejects(ctl.getPendingRotations({ invoke: r.invoke }), (e) => e === 'Controller is not signed in');
});

test('default display name', () => {
  const rows = [
    [undefined, 'linux', 'Mirevolt Desktop (linux)'],
    ['', 'macos', 'Mirevolt Desktop (macos)'],
    ['   ', '', 'Mirevolt Desktop (desktop)'],
    [null, undefined, 'Mirevolt Desktop (desktop)'],
    ['  Build box  ', 'linux', 'Build box'],
  ];
  for (const [name, platform, expected] of rows) {
    assert.equal(ctl.defaultControllerDisplayName(name, platform), expected, JSON.stringify([name, platform]));
  }
});

test('query builders: keys in order, form-encoded', () => {
  assert.equal(
    ctl.controllerSignInQuery({ port: 41234, nonce: 'n&1', platform: 'linux', displayName: 'Mirevolt Desktop (linux)' }),
    'callback_port=41234&nonce=n%261&platform=linux&display_name=Mirevolt+Desktop+%28linux%29',
  );
  assert.equal(
    ctl.controllerStepUpQuery({ port: 5, nonce: 'abc', controllerDeviceId: 'cd/1' }),
    'callback_port=5&nonce=abc&mode=step_up&controller_device_id=cd%2F1',
  );
});

test('controller sign-in sends platform and default name, opens the page; answered fields take precedence', async () => {
  const rows = [
    [{ port: 4000, nonce: 'n1' }, 'callback_port=4000&nonce=n1&platform=linux&display_name=Mirevolt+Desktop+%28linux%29'],
    [{ port: 4001, nonce: 'n2', platform: 'linux-x', displayName: 'Box' }, 'callback_port=4001&nonce=n2&platform=linux-x&display_name=Box'],
  ];
  for (const [answer, query] of rows) {
    const r = recorder({ controller_sign_in: answer });
    const opened = [];
    const result = await ctl.controllerSignIn({
      invoke: r.invoke,
      openUrl: async (url) => opened.push(url),
      detectDesktopOs: () => 'linux',
    });
    assert.deepEqual(r.calls, [['controller_sign_in', { platform: 'linux', displayName: 'Mirevolt Desktop (linux)' }]]);
    assert.deepEqual(opened, [`${CLOUD_BASE_URL}/auth/controller?${query}`]);
    assert.deepEqual(result, answer);
  }
});

test('a failing controller sign-in opens nothing and rejects with the back end text', async () => {
  const r = recorder({ controller_sign_in: new Error('Controller sign-in failed: x') });
  const opened = [];
  await assert.rejects(
    ctl.controllerSignIn({ invoke: r.invoke, openUrl: async (u) => opened.push(u), detectDesktopOs: () => 'linux' }),
    (e) => e === 'Controller sign-in failed: x',
  );
  assert.deepEqual(opened, []);
});

test('step-up opens the controller page in step-up mode', async () => {
  const answer = { port: 4100, nonce: 'sn', mode: 'step_up', controllerDeviceId: 'cd-1' };
  const r = recorder({ controller_step_up: answer });
  const opened = [];
  assert.deepEqual(await ctl.controllerStepUp({ invoke: r.invoke, openUrl: async (u) => opened.push(u) }), answer);
  assert.deepEqual(r.calls, [['controller_step_up']]);
  assert.deepEqual(opened, [`${CLOUD_BASE_URL}/auth/controller?callback_port=4100&nonce=sn&mode=step_up&controller_device_id=cd-1`]);
});

test('listen helpers hand payloads on and end every subscription', async () => {
  for (const [helper, events, timeoutArgs] of [
    [ctl.listenControllerAuth, ctl.CONTROLLER_EVENTS, ['late']],
    [ctl.listenControllerStepUp, ctl.CONTROLLER_STEP_UP_EVENTS, []],
  ]) {
    const b = bus();
    const seen = [];
    const stop = await helper({
      listen: b.listen,
      onComplete: (p) => seen.push(['complete', p]),
      onError: (p) => seen.push(['error', p]),
      onTimeout: (...a) => seen.push(['timeout', ...a]),
      onKeyringWait: (...a) => seen.push(['keyring', ...a]),
    });
    b.emit(events.keyring, null);
    b.emit(events.complete, { email: 'a@b' });
    b.emit(events.error, 'boom');
    b.emit(events.timeout, 'late');
    assert.deepEqual(seen, [
      ['keyring'],
      ['complete', { email: 'a@b' }],
      ['error', 'boom'],
      ['timeout', ...timeoutArgs],
    ]);
    stop();
    assert.deepEqual(b.ended.sort(), Object.values(events).sort());
  }
});

test('ensureControllerStepUp: margin boundary decides whether the page opens', async () => {
  const now = 1_700_000_000_000;
  const realNow = Date.now;
  Date.now = () => now;
  const rows = [
    [now + 60_000, false],
    [now + 10_001, false],
    [now + 10_000, true],
    [now + 9_999, true],
    [now - 1, true],
    [undefined, true],
    [null, true],
  ];
  for (const [expiresAt, opens] of rows) {
    const b = bus();
    const opened = [];
    const r = recorder({
      controller_step_up: () => {
        queueMicrotask(() => b.emit(ctl.CONTROLLER_STEP_UP_EVENTS.complete, null));
        return { port: 1, nonce: 'n', mode: 'step_up', controllerDeviceId: 'c' };
      },
    });
    const status = expiresAt === undefined ? {} : { cachedStepUpExpiresAtMs: expiresAt };
    const ok = await ctl.ensureControllerStepUp({ invoke: r.invoke, listen: b.listen, openUrl: async (u) => opened.push(u), status });
    assert.equal(ok, true);
    assert.equal(opened.length, opens ? 1 : 0, String(expiresAt && expiresAt - now));
  }
  Date.now = realNow;
});

test('stepUpUsable: 10,000 ms margin boundary', () => {
  const now = 1_000_000;
  assert.equal(ctl.stepUpUsable({ cachedStepUpExpiresAtMs: now + 10_001 }, now), true);
  assert.equal(ctl.stepUpUsable({ cachedStepUpExpiresAtMs: now + 10_000 }, now), false);
  assert.equal(ctl.stepUpUsable({ cachedStepUpExpiresAtMs: now + 9_999 }, now), false);
  assert.equal(ctl.stepUpUsable(null, now), false);
});

test('ensureControllerStepUp: first event settles, later ones ignored, subscriptions ended', async () => {
  const E = ctl.CONTROLLER_STEP_UP_EVENTS;
  const rows = [
    [[[E.complete, null], [E.error, 'late'], [E.complete, null]], { value: true }],
    [[[E.error, 'Step-up refused'], [E.complete, null]], { error: 'Step-up refused' }],
    [[[E.timeout, null], [E.complete, null]], { error: 'Controller step-up timed out' }],
  ];
  for (const [events, expected] of rows) {
    const b = bus();
    let subscribedAtStart = 0;
    const r = recorder({
      controller_step_up: () => {
        subscribedAtStart = b.handlers.size;
        return { port: 1, nonce: 'n', mode: 'step_up', controllerDeviceId: 'c' };
      },
    });
    const done = ctl.ensureControllerStepUp({ invoke: r.invoke, listen: b.listen, openUrl: async () => {}, status: {} });
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(subscribedAtStart, 4, 'subscribed to every event before starting');
    const handlers = [...b.handlers.entries()];
    for (const [name, payload] of events) handlers.find(([n]) => n === name)[1]({ payload });
    if ('value' in expected) assert.equal(await done, expected.value);
    else await assert.rejects(done, (e) => e instanceof Error && e.message === expected.error);
    assert.equal(b.handlers.size, 0);
    assert.deepEqual(b.ended.sort(), Object.values(E).sort());
  }
});

test('ensureControllerStepUp: a failing step-up command rejects with its text and ends the subscriptions', async () => {
  const b = bus();
  const r = recorder({ controller_step_up: new Error('Controller device is not enrolled') });
  const opened = [];
  await assert.rejects(
    ctl.ensureControllerStepUp({ invoke: r.invoke, listen: b.listen, openUrl: async (u) => opened.push(u), status: null }),
    (e) => e === 'Controller device is not enrolled',
  );
  assert.equal(b.handlers.size, 0);
  assert.equal(b.ended.length, 4);
  assert.deepEqual(opened, []);
});

test('ensureControllerStepUp: a wait for the keyring is told and settles nothing', async () => {
  const E = ctl.CONTROLLER_STEP_UP_EVENTS;
  const b = bus();
  const told = [];
  const r = recorder({ controller_step_up: { port: 1, nonce: 'n', mode: 'step_up', controllerDeviceId: 'c' } });
  const done = ctl.ensureControllerStepUp({
    invoke: r.invoke,
    listen: b.listen,
    openUrl: async () => {},
    status: {},
    onKeyringWait: () => told.push('keyring'),
  });
  await new Promise((resolve) => setImmediate(resolve));
  b.emit(E.keyring, null);
  assert.deepEqual(told, ['keyring']);
  b.emit(E.error, 'The keyring did not answer within 120 s; unlock it and try again');
  await assert.rejects(done, (e) => e.message === 'The keyring did not answer within 120 s; unlock it and try again');
  b.emit(E.keyring, null);
  assert.deepEqual(told, ['keyring']);
});
