// The cloud button, the device link and the DEVICES rows: their pure parts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { esc } from '../../frontend/shared/state.js';
import { CLOUD_BASE_URL } from '../../frontend/shared/endpoints.js';
import {
  cloudButtonView,
  cloudDropdownHtml,
  deviceLinkQuery,
  DEVICE_LINK_EVENTS,
  initCloudFeature,
  isLinked,
  KEYRING_WAIT_STATUS,
  revokedMessage,
} from '../../frontend/features/cloud.js';
import {
  DEVICE_STATUS_CLASSES,
  deviceMeta,
  deviceRowsHtml,
  deviceStatusClass,
  effectiveDeviceStatus,
  osLabel,
} from '../../frontend/features/devices.js';

test('the front end opens pages on the web origin the back end is built with', () => {
  const header = fs.readFileSync(new URL('../../src/shell/endpoints.hpp', import.meta.url), 'utf8');
  const origin = header.match(/kCloudWebOrigin\s*=\s*"([^"]+)"/)[1];
  assert.equal(CLOUD_BASE_URL, origin);
});

test('linked only when enabled and holding a token', () => {
  const rows = [
    [{ enabled: true, hasToken: true }, true],
    [{ enabled: true, hasToken: false }, false],
    [{ enabled: false, hasToken: true }, false],
    [{ enabled: 'true', hasToken: true }, false],
    [null, false],
  ];
  for (const [status, linked] of rows) assert.equal(isLinked(status), linked, JSON.stringify(status));
});

test('cloud button: e-mail, else Connected; Sign in when not linked', () => {
  assert.deepEqual(cloudButtonView({ enabled: true, hasToken: true, email: 'a@b.c' }), {
    connected: true,
    label: 'a@b.c',
    title: 'Linked to Cloud: a@b.c',
  });
  assert.deepEqual(cloudButtonView({ enabled: true, hasToken: true, email: null }), {
    connected: true,
    label: 'Connected',
    title: 'Linked to Cloud: Connected',
  });
  assert.deepEqual(cloudButtonView({ enabled: false, hasToken: false, email: 'a@b.c' }), {
    connected: false,
    label: 'Sign in',
    title: 'Link to Mirevolt Cloud',
  });
});

test('dropdown content: the e-mail as text, Linked without one', () => {
  const hostile = { enabled: true, hasToken: true, email: '<img src=x onerror=alert(1)>@x' };
  const html = cloudDropdownHtml(hostile, esc);
  assert.ok(!html.includes('<img'), html);
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;@x'));
  assert.match(html, /Open Dashboard/);
  assert.match(html, /class="dropdown-item danger" data-cloud-action="unlink">Unlink</);
  assert.match(cloudDropdownHtml({ enabled: true, hasToken: true }, esc), />Linked</);
  const notLinked = cloudDropdownHtml({ enabled: true, hasToken: false }, esc);
  assert.match(notLinked, /Access this machine from anywhere/);
  assert.match(notLinked, /data-cloud-action="link">Link to Mirevolt Cloud</);
});

test('device link query: four keys, the instance id fifth only when known', () => {
  const base = { port: 43123, nonce: 'n o&n', os: 'linux' };
  assert.equal(deviceLinkQuery(base), 'port=43123&nonce=n+o%26n&device_type=desktop&os=linux');
  assert.equal(deviceLinkQuery({ ...base, instanceId: null }), 'port=43123&nonce=n+o%26n&device_type=desktop&os=linux');
  assert.equal(deviceLinkQuery({ ...base, instanceId: '' }), 'port=43123&nonce=n+o%26n&device_type=desktop&os=linux');
  assert.equal(
    deviceLinkQuery({ ...base, instanceId: 'inst/1' }),
    'port=43123&nonce=n+o%26n&device_type=desktop&os=linux&instance_id=inst%2F1',
  );
});

test('revocation message', () => {
  assert.equal(revokedMessage({ reason: 'Revoked by admin' }), 'Revoked by admin');
  for (const payload of [null, undefined, {}, { reason: '' }, { reason: 5 }]) {
    assert.equal(revokedMessage(payload), 'This device was unlinked from the cloud.');
  }
});

test('device status classes: the derived status wins, neither means offline', () => {
  const rows = [
    [{ derivedStatus: 'relay_online' }, 'relay_online', 'relay'],
    [{ derivedStatus: 'offline', status: 'relay_online' }, 'offline', 'offline'],
    [{ status: 'relay_online' }, 'relay_online', 'relay'],
    [{ status: 'online' }, 'online', 'online'],
    [{ status: 'degraded' }, 'degraded', 'online'],
    [{}, 'offline', 'offline'],
    [{ derivedStatus: '', status: '' }, 'offline', 'offline'],
  ];
  for (const [device, effective, kind] of rows) {
    assert.equal(effectiveDeviceStatus(device), effective, JSON.stringify(device));
    assert.equal(deviceStatusClass(device), kind, JSON.stringify(device));
  }
  assert.deepEqual(
    Object.values(DEVICE_STATUS_CLASSES).map((c) => [c.dot, c.label, c.detailLabel]),
    [
      ['green', 'Connected', 'Relay Connected'],
      ['peach', 'Online', 'Online'],
      [null, 'Offline', 'Offline'],
    ],
  );
});

test('device line: OS label, version and class label joined, empty parts skipped', () => {
  const rows = [
    [{ os: 'windows', appVersion: '1.2.3', status: 'relay_online' }, 'Windows · v1.2.3 · Connected'],
    [{ os: 'macos', status: 'online' }, 'macOS · Online'],
    [{ os: 'linux' }, 'Linux · Offline'],
    [{ os: 'freebsd', appVersion: '2' }, 'freebsd · v2 · Offline'],
    [{ appVersion: '', status: 'online' }, 'Online'],
  ];
  for (const [device, line] of rows) assert.equal(deviceMeta(device), line);
  assert.equal(osLabel('toString'), 'toString');
});

test('device rows: names and texts from the cloud stay text; badge only when relay-ready', () => {
  const html = deviceRowsHtml(
    [
      { id: 'a', name: '<b>box</b>', os: '"><script>', status: 'relay_online' },
      { id: 'b', status: 'online' },
      { id: 'c', name: 'off' },
    ],
    esc,
  );
  assert.ok(!html.includes('<b>') && !html.includes('<script>'), html);
  assert.ok(html.includes('&lt;b&gt;box&lt;/b&gt;'));
  const rows = html.split('<div class="sb-item clickable device-row"').slice(1);
  assert.equal(rows.length, 3);
  assert.match(rows[0], /title="Click to connect"/);
  assert.match(rows[0], /device-dot green/);
  assert.match(rows[0], /class="device-connect">Connect</);
  assert.match(rows[1], /title="Online"/);
  assert.match(rows[1], /device-dot peach/);
  assert.match(rows[1], />Unknown</);
  assert.ok(!rows[1].includes('device-connect'));
  assert.match(rows[2], /title="Offline"/);
  assert.match(rows[2], /<span class="device-dot"><\/span>/);
});

test('a sign-in waiting on the keyring says so in the status line, and its end replaces it', async () => {
  const handlers = new Map();
  const statuses = [];
  const saved = globalThis.document;
  globalThis.document = { addEventListener() {} };
  try {
    initCloudFeature({
      invoke: async () => ({ enabled: false, hasToken: false }),
      listen: (name, fn) => handlers.set(name, fn),
      openUrl: async () => {},
      getById: () => null,
      setStatus: (text) => statuses.push(text),
      esc,
      detectDesktopOs: () => 'linux',
    });
  } finally {
    globalThis.document = saved;
  }
  assert.equal(DEVICE_LINK_EVENTS.keyring, 'cloud-keyring-wait');
  handlers.get('cloud-keyring-wait')({ payload: null });
  assert.deepEqual(statuses, [KEYRING_WAIT_STATUS]);
  assert.match(KEYRING_WAIT_STATUS, /keyring/);
  handlers.get('cloud-auth-error')({ payload: 'The keyring did not answer within 120 s; unlock it and try again' });
  assert.equal(statuses.at(-1), 'Cloud sign-in failed: The keyring did not answer within 120 s; unlock it and try again');
});
