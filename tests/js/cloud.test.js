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
  BROWSER_WAIT_MS,
  BROWSER_WAIT_STATUS,
  CANCELLED_STATUS,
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
  assert.deepEqual(cloudButtonView({ enabled: false, hasToken: false }, { cancellable: true }), {
    connected: false,
    label: 'Cancel',
    title: 'Cancel linking to Mirevolt Cloud',
  });
  assert.equal(cloudButtonView({ enabled: true, hasToken: true }, { cancellable: true }).label, 'Connected');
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

// The cloud feature on stand-in elements and commands, with the window's focus and the clock in
// the test's hands.
function cloudPage(cloudStatus) {
  const handlers = new Map();
  const listeners = new Map();
  const calls = [];
  const el = (extra = {}) => ({
    textContent: '',
    title: '',
    style: {},
    classList: { toggle() {}, add() {}, remove() {}, contains: () => false },
    addEventListener: (type, fn) => listeners.set(`${extra.id}:${type}`, fn),
    contains: () => false,
    ...extra,
  });
  const elements = Object.fromEntries(['status', 'btnCloud', 'cloudBtnLabel', 'cloudDropdown'].map((id) => [id, el({ id })]));
  const answers = {
    cloud_sign_in: () => ({ port: 41234, nonce: 'n' }),
    get_cloud_status: () => cloudStatus,
    cloud_sign_out: () => null,
  };
  const saved = { document: globalThis.document, addEventListener: globalThis.addEventListener };
  globalThis.document = {
    visibilityState: 'visible',
    addEventListener: (type, fn) => listeners.set(`document:${type}`, fn),
  };
  globalThis.addEventListener = (type, fn) => listeners.set(`window:${type}`, fn);
  let feature;
  try {
    feature = initCloudFeature({
      invoke: async (name) => {
        calls.push(name);
        return answers[name]();
      },
      listen: (name, fn) => handlers.set(name, fn),
      openUrl: async () => {},
      getById: (id) => elements[id] ?? null,
      setStatus: (text) => (elements.status.textContent = text),
      esc,
      detectDesktopOs: () => 'linux',
    });
  } finally {
    globalThis.document = saved.document;
    globalThis.addEventListener = saved.addEventListener;
  }
  const settle = () => new Promise((r) => setImmediate(r)).then(() => new Promise((r) => setImmediate(r)));
  return {
    feature,
    calls,
    settle,
    status: () => elements.status.textContent,
    label: () => elements.cloudBtnLabel.textContent,
    click: async () => {
      await listeners.get('btnCloud:click')({ stopPropagation() {} });
      await settle();
    },
    focus: async () => {
      await listeners.get('window:focus')();
      await settle();
    },
    emit: (name, payload = null) => handlers.get(name)({ payload }),
    setStatus: (text) => (elements.status.textContent = text),
    link: () => Object.assign(cloudStatus, { enabled: true, hasToken: true, instanceId: 'inst' }),
  };
}

test('the browser wait of a device link ends with its flow, and not before', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const waitEnd = BROWSER_WAIT_MS + 5_000;
  // [what happens, the status line after it, the button's label after it]
  const rows = [
    ['focus while waiting', async (p) => p.focus(), BROWSER_WAIT_STATUS, 'Cancel'],
    ['focus after the link was made', async (p) => (p.link(), p.focus()), 'Connected to Mirevolt Cloud!', 'Connected'],
    ['the wait outlives the back end without an event', async (p) => (t.mock.timers.tick(waitEnd), p.settle()), '', 'Sign in'],
    ['focus after that time', async (p) => (t.mock.timers.tick(waitEnd - 1), await p.settle(), t.mock.timers.tick(1), p.focus()), '', 'Sign in'],
    [
      'another flow took the status line',
      async (p) => (p.setStatus('Opening controller sign-in in your browser...'), t.mock.timers.tick(waitEnd), p.settle()),
      'Opening controller sign-in in your browser...',
      'Sign in',
    ],
    ['the timeout event, then the time passes', async (p) => (p.emit('cloud-auth-timeout'), t.mock.timers.tick(waitEnd), p.settle()), 'Cloud sign-in timed out', 'Sign in'],
    ['the keyring event: the browser part is over', async (p) => (p.emit('cloud-keyring-wait'), p.settle()), KEYRING_WAIT_STATUS, 'Sign in'],
    ['the Cancel button', async (p) => p.click(), CANCELLED_STATUS, 'Sign in'],
  ];
  for (const [what, act, status, label] of rows) {
    const p = cloudPage({ enabled: false, hasToken: false, email: null, instanceId: null });
    await p.feature.cloudSignIn();
    assert.equal(p.status(), BROWSER_WAIT_STATUS, what);
    assert.equal(p.label(), 'Cancel', what);
    await act(p);
    assert.equal(p.status(), status, what);
    assert.equal(p.label(), label, what);
    assert.equal(p.calls.includes('cloud_sign_out'), what === 'the Cancel button', what);
  }
});

test('a configured link is never undone to call a link off: the button starts the link again', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  const p = cloudPage({ enabled: true, hasToken: false, email: 'a@b.c', instanceId: 'inst-old' });
  await p.feature.cloudSignIn();
  assert.equal(p.status(), BROWSER_WAIT_STATUS);
  assert.equal(p.label(), 'Sign in');
  await p.click();
  assert.equal(p.status(), BROWSER_WAIT_STATUS);
  assert.deepEqual(
    p.calls.filter((c) => c !== 'get_cloud_status'),
    ['cloud_sign_in', 'cloud_sign_in'],
  );
});
