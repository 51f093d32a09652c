import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  detailHtml,
  filterWorkstations,
  platformLabel,
  rePairUrl,
  rowsHtml,
  sortWorkstations,
  workstationAge,
} from '../../frontend/features/workstations/logic.js';
import { connectWorkstation } from '../../frontend/features/workstations/connect.js';
import { deviceStatusClass } from '../../frontend/features/devices.js';
import { CLOUD_BASE_URL } from '../../frontend/shared/endpoints.js';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (ms) => new Date(NOW - ms).toISOString();
const ws = (id, status, seenMsAgo, extra = {}) => ({
  id,
  name: `name-${id}`,
  os: 'linux',
  derivedStatus: status,
  ...(seenMsAgo == null ? {} : { lastSeenAt: ago(seenMsAgo) }),
  ...extra,
});

test('workstations sort by class rank, then most recently seen, ties in answered order', () => {
  const list = [
    ws('off-now', 'offline', 0),
    ws('relay-never', 'relay_online', null),
    ws('degraded', 'degraded', 1000),
    ws('online-old', 'online', 3_600_000),
    ws('relay-minute', 'relay_online', 60_000),
    ws('online-new', 'online', 5_000),
    ws('tie-a', 'online', 3_600_000),
    { id: 'bare', name: 'no status at all' },
    ws('bad-date', 'relay_online', null, { lastSeenAt: 'not a date' }),
  ];
  assert.deepEqual(
    sortWorkstations(list).map((w) => w.id),
    ['relay-minute', 'relay-never', 'bad-date', 'online-new', 'online-old', 'tie-a', 'off-now', 'degraded', 'bare'],
  );
  assert.equal(list[0].id, 'off-now', 'the answer itself is not reordered');
});

test('age texts at their boundaries', () => {
  const cases = [
    [undefined, '-'],
    ['', '-'],
    ['garbage', '-'],
    [ago(-5_000), 'Just now'],
    [ago(0), 'Just now'],
    [ago(59_999), 'Just now'],
    [ago(60_000), '1m ago'],
    [ago(3_599_999), '59m ago'],
    [ago(3_600_000), '1h ago'],
    [ago(86_399_999), '23h ago'],
    [ago(86_400_000), '1d ago'],
    [ago(604_799_999), '6d ago'],
    [ago(604_800_000), new Date(NOW - 604_800_000).toLocaleDateString()],
  ];
  for (const [at, text] of cases) assert.equal(workstationAge(at, NOW), text, String(at));
});

test('the filter matches name, os and id in any case, trimmed', () => {
  const list = [
    { id: 'a1', name: 'Build Box', os: 'linux' },
    { id: 'LAB-7', name: 'Studio', os: 'macos' },
    { id: 'x', name: null, os: 'windows' },
  ];
  const ids = (f) => filterWorkstations(list, f).map((w) => w.id);
  assert.deepEqual(ids('LIN'), ['a1']);
  assert.deepEqual(ids('  box '), ['a1']);
  assert.deepEqual(ids('lab'), ['LAB-7']);
  assert.deepEqual(ids('WIN'), ['x']);
  assert.deepEqual(ids(''), ['a1', 'LAB-7', 'x']);
  assert.deepEqual(ids('nothing'), []);
});

test('device classes and platform labels', () => {
  const cases = [
    [{ derivedStatus: 'relay_online' }, 'relay'],
    [{ derivedStatus: 'offline', status: 'relay_online' }, 'offline'],
    [{ status: 'relay_online' }, 'relay'],
    [{ derivedStatus: 'degraded' }, 'online'],
    [{}, 'offline'],
  ];
  for (const [d, cls] of cases) assert.equal(deviceStatusClass(d), cls, JSON.stringify(d));
  const labels = [
    ['windows', 'Windows'],
    ['macos', 'macOS'],
    ['linux', 'Linux'],
    ['ios', 'iOS'],
    ['android', 'Android'],
    ['plan9', 'plan9'],
    ['toString', 'toString'],
    [undefined, '-'],
    [null, '-'],
    ['', '-'],
  ];
  for (const [os, label] of labels) assert.equal(platformLabel(os), label, String(os));
});

test('rows escape every cloud text and offer Connect only to relay-ready rows the user may connect', () => {
  const hostile = '<img src=x onerror=alert(1)>"\'';
  const list = [
    ws(hostile, 'relay_online', 0, { name: hostile, os: hostile, appVersion: hostile, activeKeyId: 'k' }),
    ws('deg', 'degraded', 0),
  ];
  const html = rowsHtml(list, { loaded: true, selectedId: hostile, canConnect: true, now: NOW });
  assert.ok(!html.includes('<img'), html);
  assert.ok(!html.includes(`"'`), 'quotes are escaped in attributes');
  assert.equal((html.match(/data-action="connect"/g) || []).length, 1);
  assert.match(html, /ws-row selected" data-index="0"/);
  assert.match(html, /ws-dot-online" title="degraded"/);
  assert.match(html, /Verified/);
  assert.match(html, /No key/);
  const viewer = rowsHtml(list, { loaded: true, selectedId: null, canConnect: false, now: NOW });
  assert.ok(!viewer.includes('data-action="connect"'));
  assert.match(rowsHtml([], { loaded: true }), /No matching workstations/);
  assert.match(rowsHtml([], { loaded: false }), /No workstations linked/);
});

test('the detail follows the rights', () => {
  const relay = ws('r', 'relay_online', 0, { activeKeyId: 'key-1', appVersion: '1.2.3' });
  const viewer = { canConnectWorkstations: false, canManageWorkstations: false, canViewApprovals: false };
  const member = { canConnectWorkstations: true, canManageWorkstations: false, canViewApprovals: true };
  const admin = { canConnectWorkstations: true, canManageWorkstations: true, canViewApprovals: true };
  const actions = (html) => [...html.matchAll(/data-action="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual(actions(detailHtml(relay, viewer, NOW)), []);
  assert.deepEqual(actions(detailHtml(relay, member, NOW)), ['connect']);
  assert.deepEqual(actions(detailHtml(relay, admin, NOW)), ['connect', 'repair']);
  assert.deepEqual(actions(detailHtml(ws('o', 'online', 0), admin, NOW)), ['repair']);
  assert.match(detailHtml(relay, viewer, NOW), /reviewed by organization admins/);
  assert.match(detailHtml(relay, member, NOW), /reviewed from the Approvals queue/);
  assert.match(detailHtml(relay, member, NOW), /Relay Connected/);
  assert.match(detailHtml(relay, member, NOW), /v1\.2\.3/);
  assert.match(detailHtml(ws('n', 'offline', null), member, NOW), /None/);
});

test('re-pair opens the device page with its three keys in order', () => {
  assert.equal(rePairUrl('inst/1 a', 'linux'), `${CLOUD_BASE_URL}/auth/device?device_type=desktop&os=linux&instance_id=inst%2F1+a`);
});

// A fake back end and grid: records commands; `spawn` decides what the grid does.
function rig({ connect = { sessionId: 'sess-1' }, spawn = async () => true } = {}) {
  const calls = [];
  const statuses = [];
  const switched = [];
  const deps = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'relay_client_connect') {
        if (connect instanceof Error) throw connect.message;
        return connect;
      }
      if (cmd === 'relay_client_disconnect') throw 'Relay client session not found';
      return null;
    },
    spawnRelayTerminal: spawn,
    switchSection: (s) => switched.push(s),
    setStatus: (s) => statuses.push(s),
  };
  return { calls, statuses, switched, deps };
}

const settle = () => new Promise((r) => setImmediate(r));

test('Connect outcomes: each refusal disconnects its session once and stays put', async () => {
  const station = { id: 'inst-1', name: 'Lab' };
  const cases = [
    {
      label: 'panel opened',
      spawn: async () => true,
      opened: true,
      disconnects: 0,
      status: 'Connected to Lab',
      switched: ['local'],
    },
    {
      label: 'grid full',
      spawn: async () => {
        statusesRef.push('Grid full (6 max). Change grid layout in View menu or close a terminal.');
        return false;
      },
      opened: false,
      disconnects: 1,
      status: 'Grid full (6 max). Change grid layout in View menu or close a terminal.',
    },
    {
      label: 'no terminal id',
      spawn: async () => {
        statusesRef.push('Failed to get remote terminal ID');
        return false;
      },
      opened: false,
      disconnects: 1,
      status: 'Failed to get remote terminal ID',
    },
    {
      label: 'failed listen',
      spawn: async () => {
        throw 'Failed to send listen: broken pipe';
      },
      opened: false,
      disconnects: 1,
      status: 'Connect failed: Failed to send listen: broken pipe',
    },
    { label: 'grid not bound', spawn: null, opened: false, disconnects: 1, status: /^Connect failed: / },
    {
      label: 'connect refused',
      connect: new Error('Relay client connection failed: 401 Unauthorized'),
      opened: false,
      disconnects: 0,
      status: 'Connect failed: Relay client connection failed: 401 Unauthorized',
    },
    { label: 'answer without a session', connect: {}, opened: false, disconnects: 0, status: /^Connect failed: / },
  ];
  let statusesRef;
  for (const c of cases) {
    const r = rig({ connect: c.connect, spawn: c.spawn });
    statusesRef = r.statuses;
    const opened = await connectWorkstation(station, r.deps);
    await settle();
    assert.equal(opened, c.opened, c.label);
    const disconnects = r.calls.filter(([cmd]) => cmd === 'relay_client_disconnect');
    assert.equal(disconnects.length, c.disconnects, c.label);
    for (const [, args] of disconnects) assert.deepEqual(args, { sessionId: 'sess-1' }, c.label);
    assert.deepEqual(r.calls[0], ['relay_client_connect', { instanceId: 'inst-1' }], c.label);
    assert.equal(r.statuses[0], 'Connecting to Lab...', c.label);
    const last = r.statuses.at(-1);
    if (c.status instanceof RegExp) assert.match(last, c.status, c.label);
    else assert.equal(last, c.status, c.label);
    assert.deepEqual(r.switched, c.switched ?? [], c.label);
    assert.ok(!r.statuses.some((s) => s.startsWith('Connected to')) || c.opened, c.label);
  }
});

test('Connect hands the grid the session, the display name and the instance', async () => {
  const seen = [];
  const r = rig({ spawn: async (...args) => seen.push(args) > 0 });
  await connectWorkstation({ id: 'i-9', name: '' }, r.deps);
  assert.deepEqual(seen, [['sess-1', 'Unnamed', 'i-9']]);
  assert.equal(r.statuses[0], 'Connecting to Unnamed...');
});
