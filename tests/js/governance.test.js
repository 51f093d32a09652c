// The governance views' pure parts, under a pinned time zone and locale.
process.env.TZ = 'America/New_York';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  approvalAge,
  approvalMeta,
  auditAction,
  auditActor,
  auditClass,
  auditDetail,
  auditIcon,
  auditMatches,
  auditTime,
  badgeText,
  buildApproval,
  controllerMeta,
  isControllerSignedIn,
  organizationCards,
  policyFromSwitches,
  policySummary,
  thisDeviceTrust,
} from '../../frontend/features/governance/logic.js';

const locale = 'en-US';

test('audit class and icon by event type, else type', () => {
  const rows = [
    [{}, 'auth', '\u26BF'],
    [{ eventType: 'device.rotation.approved' }, 'rotation', '\u21BB'],
    [{ eventType: 'device.rotationx' }, 'rotation', '\u21BB'],
    [{ eventType: 'device.linked' }, 'auth', '\u26BF'],
    [{ eventType: 'controller.revoked' }, 'controller', '\u2694'],
    [{ eventType: 'controller' }, 'auth', '\u26BF'],
    [{ eventType: 'relay.connected' }, 'relay', '\u2192'],
    [{ eventType: 'org.policy.updated' }, 'security', '\u26A0'],
    [{ eventType: 'security.alert' }, 'security', '\u26A0'],
    [{ type: 'relay.session' }, 'relay', '\u2192'],
    [{ eventType: 'auth.login', type: 'relay.x' }, 'auth', '\u26BF'],
    [{ eventType: 5 }, 'auth', '\u26BF'],
    [{ eventType: '<img src=x onerror=alert(1)>' }, 'auth', '\u26BF'],
  ];
  for (const [event, cls, icon] of rows) {
    assert.equal(auditClass(event), cls, JSON.stringify(event));
    assert.equal(auditIcon(event), icon, JSON.stringify(event));
  }
});

test('audit filter: a prefix of eventType or equality with type', () => {
  const rotationByType = { type: 'rotation' };
  const rotationByEventType = { eventType: 'device.rotation.approved' };
  const rows = [
    ['all', rotationByEventType, true],
    ['rotation', rotationByType, true],
    ['rotation', rotationByEventType, false],
    ['auth', { eventType: 'auth.sign_in' }, true],
    ['auth', { eventType: 'oauth' }, false],
    ['auth', {}, false],
    ['controller', { eventType: 'controller.revoked' }, true],
    ['controller', { type: 'controllers' }, false],
    ['relay', { eventType: 'relay' }, true],
  ];
  for (const [filter, event, kept] of rows) assert.equal(auditMatches(event, filter), kept, `${filter} ${JSON.stringify(event)}`);
});

test('audit detail: the first four payload entries; nested values as compact JSON, cut', () => {
  const six = { payload: { a: 1, b: 'two', c: true, d: null, e: 5, f: 6 } };
  assert.equal(auditDetail(six), 'a=1 · b=two · c=true · d=null');
  assert.equal(auditDetail({ payload: { list: [1, { x: 'y' }], obj: { k: 'v' } } }), 'list=[1,{"x":"y"}] · obj={"k":"v"}');
  const long = auditDetail({ payload: { big: { text: 'z'.repeat(500) } } });
  assert.equal(long.length, 'big='.length + 200);
  assert.ok(long.endsWith('\u2026'));
  assert.equal(auditDetail({ payload: 'text' }), '');
  assert.equal(auditDetail({ payload: [1, 2] }), '');
  assert.equal(auditDetail({ payload: {} }), '');
  assert.equal(auditDetail({ detail: 'plain detail' }), 'plain detail');
  assert.equal(auditDetail({ payload: null, detail: 'd' }), 'd');
  assert.equal(auditDetail({}), '');
});

test('audit action, actor and time', () => {
  assert.equal(auditAction({ eventType: 'a', action: 'b' }), 'a');
  assert.equal(auditAction({ action: 'b' }), 'b');
  assert.equal(auditAction({}), 'Event');
  assert.equal(auditActor({ userId: 'u', actor: 'x' }), 'u');
  assert.equal(auditActor({ actor: 'x' }), 'x');
  assert.equal(auditActor({}), '');
  // 2026-01-05 14:03:09 UTC is 09:03:09 in New York.
  assert.equal(auditTime({ createdAt: '2026-01-05T14:03:09Z' }, { locale }), '09:03:09 Jan 5');
  assert.equal(auditTime({ timestamp: Date.UTC(2026, 6, 4, 3, 4, 5) }, { locale }), '23:04:05 Jul 3');
  assert.equal(auditTime({ createdAt: 'not a date', timestamp: '2026-01-05T14:03:09Z' }, { locale }), '');
  assert.equal(auditTime({}, { locale }), '');
});

test('approval age texts', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  const ago = (ms) => new Date(now - ms).toISOString();
  const rows = [
    [undefined, ''],
    ['garbage', ''],
    [ago(0), 'Just now'],
    [ago(59_999), 'Just now'],
    [ago(60_000), '1m ago'],
    [ago(3_599_999), '59m ago'],
    [ago(3_600_000), '1h ago'],
    [ago(86_399_999), '23h ago'],
    // A day or more: the local date and HH:MM.
    [ago(86_400_000), '1/9/2026 07:00'],
    ['2025-12-31T23:05:00Z', '12/31/2025 18:05'],
    [new Date(now + 5_000).toISOString(), 'Just now'],
  ];
  for (const [at, text] of rows) assert.equal(approvalAge(at, { now, locale }), text, String(at));
});

test('approvals: id from keyId, the name fallbacks and the meta line', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  const a = buildApproval({
    keyId: 'k1', instanceId: 'i1', hostname: 'host-a', createdAt: new Date(now - 120_000).toISOString(),
    requestIp: '10.0.0.1', requestOs: 'linux',
  });
  assert.deepEqual(
    { id: a.id, type: a.type, instanceId: a.instanceId, instanceName: a.instanceName },
    { id: 'k1', type: 'key_rotation', instanceId: 'i1', instanceName: 'host-a' },
  );
  assert.equal(approvalMeta(a, { now, locale }), 'linux · from 10.0.0.1 · 2m ago');
  assert.equal(buildApproval({ instanceName: 'n', hostname: 'h' }).instanceName, 'n');
  assert.equal(buildApproval({}).instanceName, 'Unknown');
  assert.equal(buildApproval(null).instanceName, 'Unknown');
  assert.equal(approvalMeta(buildApproval({ requestIp: '1.2.3.4' }), { now, locale }), 'from 1.2.3.4');
});

test('badge text', () => {
  for (const [n, text] of [[0, '0'], [1, '1'], [9, '9'], [10, '9+'], [250, '9+']]) assert.equal(badgeText(n), text);
});

test('policy summary and the saved policy', () => {
  assert.equal(policySummary(null), 'No trusted-controller requirements are enabled for this organization.');
  assert.equal(policySummary({ requireTrustedControllerForRelay: 'yes' }),
    'No trusted-controller requirements are enabled for this organization.');
  assert.equal(policySummary({ requireTrustedControllerForControllerGovernance: true, requireTrustedControllerForRelay: true }),
    'Trusted controllers are required for relay access, controller governance.');
  assert.equal(policySummary({
    requireTrustedControllerForRelay: true, requireTrustedControllerForDispatch: true,
    requireTrustedControllerForRotationApproval: true, requireTrustedControllerForControllerGovernance: true,
  }), 'Trusted controllers are required for relay access, dispatch, rotation approvals, controller governance.');
  assert.deepEqual(policyFromSwitches((key) => key === 'requireTrustedControllerForDispatch'), {
    requireTrustedControllerForRelay: false,
    requireTrustedControllerForDispatch: true,
    requireTrustedControllerForRotationApproval: false,
    requireTrustedControllerForControllerGovernance: false,
  });
  assert.deepEqual(Object.keys(policyFromSwitches(() => undefined)).length, 4);
});

test('organisation cards and their fallbacks', () => {
  const values = (cards) => cards.map(([title, rows]) => [title, rows.map(([label, value]) => `${label}=${value}`)]);
  assert.deepEqual(values(organizationCards(null, [], null)), [
    ['Organization', ['Name=-', 'Role=-', 'Context=-', 'Effective plan=-', 'Members=0']],
    ['Controller session', ['Email=-', 'Device=-', 'Billing model=-', 'Ownership model=-']],
  ]);
  const status = { email: 'e@x', controllerDeviceId: 'ctl-1', effectivePlan: 'pro', billingModel: 'seat', ownershipModel: 'org' };
  assert.deepEqual(values(organizationCards({ isPersonal: false }, [{}, {}], status)), [
    ['Organization', ['Name=-', 'Role=-', 'Context=shared', 'Effective plan=pro', 'Members=2']],
    ['Controller session', ['Email=e@x', 'Device=ctl-1', 'Billing model=seat', 'Ownership model=org']],
  ]);
  const context = {
    organizationName: 'Acme', role: 'owner', organizationType: 'shared', isPersonal: true,
    effectivePlan: 'team', billingModel: 'usage', ownershipModel: 'company',
  };
  assert.deepEqual(values(organizationCards(context, 'not a list', status)), [
    ['Organization', ['Name=Acme', 'Role=owner', 'Context=shared', 'Effective plan=team', 'Members=0']],
    ['Controller session', ['Email=e@x', 'Device=ctl-1', 'Billing model=usage', 'Ownership model=company']],
  ]);
  assert.equal(organizationCards({ isPersonal: true }, [], null)[0][1][2][1], 'personal');
  assert.equal(organizationCards(null, [], status)[1][1][1][2], true, 'the device id is in the monospace font');
});

test('this device trust: only from its own entry in a loaded list', () => {
  const rows = [
    [null, 'ctl-1', '-'],
    [[], 'ctl-1', 'Untrusted'],
    [[{ id: 'ctl-2', trustedState: 'trusted' }], 'ctl-1', 'Untrusted'],
    [[{ id: 'ctl-1', trustedState: 'trusted' }], 'ctl-1', 'Trusted'],
    [[{ id: 'ctl-1', trustedState: 'Trusted' }], 'ctl-1', 'Untrusted'],
    [[{ id: undefined, trustedState: 'trusted' }], undefined, 'Untrusted'],
    [[null, 'x', { id: 'ctl-1', trustedState: 'trusted' }], 'ctl-1', 'Trusted'],
  ];
  for (const [list, own, text] of rows) assert.equal(thisDeviceTrust(list, own), text, JSON.stringify(list));
});

test('controller line and the signed-in test', () => {
  assert.equal(controllerMeta({ platform: 'linux', status: 'active', trustedState: 'trusted' }), 'linux · active · trusted');
  assert.equal(controllerMeta({ type: 'desktop' }), 'desktop · active · untrusted');
  assert.equal(controllerMeta({}), 'controller · active · untrusted');
  assert.equal(isControllerSignedIn({ enabled: true, hasToken: true }), true);
  assert.equal(isControllerSignedIn({ enabled: true, hasToken: false }), false);
  assert.equal(isControllerSignedIn({ enabled: 'true', hasToken: true }), false);
  assert.equal(isControllerSignedIn(null), false);
});

test('overlapping loads: only the newest renders', async () => {
  const { latestOnly } = await import('../../frontend/features/governance/common.js');
  const rendered = [];
  const gates = [];
  const load = latestOnly(async (current, name) => {
    await new Promise((resolve) => gates.push(resolve));
    if (current()) rendered.push(name);
  });
  const slow = load('slow');
  const fresh = load('fresh');
  gates[1]();
  await fresh;
  gates[0]();
  await slow;
  assert.deepEqual(rendered, ['fresh']);
});

test('failure texts: a command\'s text as it is, the front end\'s own errors as "Error: …"', async () => {
  const { failureText } = await import('../../frontend/features/governance/common.js');
  assert.equal(failureText('POST /api/device/approve-rotation failed (403 Forbidden): nope'),
    'POST /api/device/approve-rotation failed (403 Forbidden): nope');
  assert.equal(failureText(new Error('Controller step-up timed out')), 'Error: Controller step-up timed out');
});

test('a refresh timer runs once however often it is started, and stops', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const { refreshTimer } = await import('../../frontend/features/governance/common.js');
  let runs = 0;
  const timer = refreshTimer(() => runs++, 30_000);
  timer.start();
  timer.start();
  t.mock.timers.tick(30_000);
  assert.equal(runs, 1);
  t.mock.timers.tick(30_000);
  assert.equal(runs, 2);
  timer.stop();
  t.mock.timers.tick(90_000);
  assert.equal(runs, 2);
});
