// The cloud link in the real program: a sign-in through the loopback callback against the
// stand-in (exchange, heartbeat, host link), the key in a real (unlocked) keyring, the link
// again after a restart, and nothing from a workspace window. The controller sign-in, step-up
// and sign-out go through the page and the system browser, which here is a desktop entry of
// the test's own XDG folders that records the address it is given.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from './app.mjs';
import { sleep } from './webdriver.mjs';
import { StandIn, cloudEnv, completeInBrowser, callbackOf, controllerProfile } from './standin.mjs';
import { keyringItems, startKeyring, stopKeyring } from './keyring.mjs';

let keyringHome, cloud, app, signedIn, browserDirs;

// The system browser: https and http open a script that appends the address to a file.
function registerRecordingBrowser() {
  const root = mkdtempSync(join(tmpdir(), 'mirevolt-browser-entry-'));
  const data = join(root, 'data');
  const config = join(root, 'config');
  const opened = join(root, 'opened.txt');
  mkdirSync(join(data, 'applications'), { recursive: true });
  mkdirSync(config);
  const script = join(root, 'record-url');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  writeFileSync(join(data, 'applications', 'mirevolt-test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', `Exec=${script} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;', '',
  ].join('\n'));
  writeFileSync(join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/https=mirevolt-test-browser.desktop',
    'x-scheme-handler/http=mirevolt-test-browser.desktop', '',
  ].join('\n'));
  return { root, data, config, opened };
}

function openedUrls() {
  return existsSync(browserDirs.opened) ? readFileSync(browserDirs.opened, 'utf8').split('\n').filter(Boolean) : [];
}

async function nthOpened(n, timeout = 20000) {
  const end = Date.now() + timeout;
  while (openedUrls().length < n) {
    if (Date.now() > end) throw new Error(`no page ${n} opened: ${JSON.stringify(openedUrls())}`);
    await sleep(100);
  }
  return openedUrls()[n - 1];
}

before(async () => {
  keyringHome = startKeyring();
  browserDirs = registerRecordingBrowser();
  cloud = await StandIn.start();
  app = await App.start({
    XDG_DATA_HOME: browserDirs.data,
    XDG_CONFIG_HOME: browserDirs.config,
    ...cloudEnv(cloud.info),
  });
});

after(async () => {
  if (app) await app.stop();
  if (cloud) await cloud.stop();
  if (keyringHome) stopKeyring(keyringHome);
  if (browserDirs) rmSync(browserDirs.root, { recursive: true, force: true });
});

const beat = () => `POST /api/instances/${cloud.info.instanceId}/heartbeat`;

test('cloud_sign_in links the machine through the browser callback', async () => {
  await app.session.executeAsync(`
    window.__cloudEvents = [];
    const api = window.__MIREVOLT__;
    Promise.all(['cloud-auth-complete', 'cloud-auth-error', 'cloud-auth-timeout'].map((name) =>
      api.event.listen(name, (e) => window.__cloudEvents.push({ name, payload: e.payload }))))
      .then(() => done(true));`);
  const started = await app.session.bridge('window.__MIREVOLT__.core.invoke("cloud_sign_in")');
  assert.equal(started.ok, true, started.error);
  assert.match(started.value.nonce, /^[0-9a-f]{32}$/);
  assert.equal(typeof started.value.port, 'number');

  // What the cloud's page does in the user's browser: back to the callback with the code.
  const res = await fetch(`http://127.0.0.1:${started.value.port}/auth/callback` +
    `?nonce=${started.value.nonce}&code=${encodeURIComponent(cloud.info.code)}`);
  assert.equal(res.status, 200);
  // The code is received; the link itself is the application's to report.
  const page = await res.text();
  assert.match(page, /Sign-in received/);
  assert.doesNotMatch(page, /linked!/);

  await cloud.waitCount('POST /api/device/exchange', 1);
  await cloud.waitCount(beat(), 1);
  await cloud.waitHostLinks(1);
  assert.deepEqual(cloud.hostLinks, [cloud.info.instanceId]);
  const events = await app.session.waitFor('return window.__cloudEvents.length ? window.__cloudEvents : null;');
  assert.deepEqual(events, [{
    name: 'cloud-auth-complete',
    payload: { authMode: 'dpop', email: 'user@example.com', instanceId: cloud.info.instanceId, name: 'User' },
  }]);
  const status = await app.session.bridge('window.__MIREVOLT__.core.invoke("get_cloud_status")');
  assert.deepEqual(status, {
    ok: true, value: { email: 'user@example.com', enabled: true, hasToken: true, instanceId: cloud.info.instanceId },
  });
  signedIn = true;
});

// Runs `body` (an async function of the page's controller gateway and its bridge functions) in
// the page without waiting; the outcome lands in window.__outcomes[key].
function startInPage(key, body) {
  return app.session.execute(`
    window.__outcomes = window.__outcomes || {};
    Promise.all([import('/features/controller.js'), import('/bridge/bridge.js'), import('/shared/state.js')])
      .then(([c, b, s]) => (${body})(c, { invoke: b.invoke, listen: b.listen, openUrl: b.openUrl, detectDesktopOs: s.detectDesktopOs }))
      .then((value) => { window.__outcomes[${JSON.stringify(key)}] = { ok: true, value: value ?? null }; },
            (error) => { window.__outcomes[${JSON.stringify(key)}] = { ok: false, error: String(error?.message ?? error) }; });
    return true;`);
}

function outcome(key, timeout = 20000) {
  return app.session.waitFor(`return window.__outcomes && window.__outcomes[${JSON.stringify(key)}];`, { timeout });
}

test('controller sign-in, step-up and sign-out through the page and the system browser', async () => {
  const orgName = 'Acme <b>Window</b>';
  await cloud.command({ controllerCode: 'window-ctl-code', deviceId: 'ctl-window' });
  await cloud.command({ profile: controllerProfile(orgName) });
  const before = openedUrls().length;
  await startInPage('signIn', '(c, deps) => c.controllerSignIn(deps)');
  assert.equal((await outcome('signIn')).ok, true);
  const signInUrl = await nthOpened(before + 1);
  const signIn = callbackOf(signInUrl);
  assert.equal(signInUrl.split('?')[0], 'https://mirevolt.app/auth/controller');
  assert.equal(signIn.query.get('display_name'), 'Mirevolt Desktop (linux)');
  assert.equal((await completeInBrowser(signIn.port, signIn.nonce, 'window-ctl-code')).status, 200);

  const bar = await app.session.waitFor(`
    const bar = document.getElementById('contextBar');
    const org = document.getElementById('ctxOrg').textContent;
    return bar.style.display !== 'none' && org ? { org, html: document.getElementById('ctxOrg').innerHTML } : null;`);
  assert.equal(bar.org, `${orgName} · Shared org`);
  assert.ok(!bar.html.includes('<b>'), bar.html);
  assert.equal(keyringItems('controller_private_key'), 1);

  await startInPage('stepUp', `async (c, deps) => c.ensureControllerStepUp({ ...deps, status: await c.getControllerStatus(deps) })`);
  const stepUpUrl = await nthOpened(before + 2);
  const stepUp = callbackOf(stepUpUrl);
  assert.equal(stepUp.query.get('mode'), 'step_up');
  assert.equal(stepUp.query.get('controller_device_id'), 'ctl-window');
  await cloud.command({ stepUpCode: 'window-step-code' });
  assert.equal((await completeInBrowser(stepUp.port, stepUp.nonce, 'window-step-code')).status, 200);
  assert.deepEqual(await outcome('stepUp'), { ok: true, value: true });
  const status = await app.session.bridge('window.__MIREVOLT__.core.invoke("get_controller_status")');
  assert.equal(status.ok, true, status.error);
  assert.equal(typeof status.value.cachedStepUpExpiresAtMs, 'number');
  assert.ok(status.value.cachedStepUpExpiresAtMs > Date.now() + 10000, String(status.value.cachedStepUpExpiresAtMs));

  // The sign-out of the governance view: the command, then the context bar again.
  await startInPage('signOut', `async (c, deps) => {
    const answer = await c.controllerSignOut(deps);
    await (await import('/features/context-bar.js')).updateContextBar();
    return answer;
  }`);
  assert.deepEqual(await outcome('signOut'), { ok: true, value: true });
  assert.equal(await app.session.execute(`return document.getElementById('contextBar').style.display;`), 'none');
  assert.equal(keyringItems('controller_private_key'), 0);
});

// A list may be drawn again between finding a button and clicking it: find it again.
async function clickAgainIfRedrawn(selector) {
  for (let i = 0; ; i++) {
    try {
      return await app.session.click(selector);
    } catch (err) {
      if (i >= 30 || !String(err.message).includes('stale element')) throw err;
      await sleep(100);
    }
  }
}

// Governance in the window: the approvals queue, an approval behind a step-up answered in the
// system browser, and the audit log of the governance view.
test('approve a key rotation with a step-up, then read the audit log', async () => {
  await cloud.command({ controllerCode: 'window-gov-code', deviceId: 'ctl-gov' });
  const owner = controllerProfile('Governed');
  await cloud.command({ profile: { ...owner, activeOrganization: { ...owner.activeOrganization, role: 'admin' } } });
  await cloud.command({ governance: {
    rotations: [{ keyId: 'k-win', instanceId: 'i-win', instanceName: 'window-box', createdAt: new Date().toISOString() }],
    auditCount: 5,
  } });
  const before = openedUrls().length;
  try {
    await approveAndReadAudit(before);
  } finally {
    // Signed out again, so the later restarts ask the cloud nothing.
    await app.session.bridge('window.__MIREVOLT__.core.invoke("controller_sign_out")');
  }
});

async function approveAndReadAudit(before) {
  await startInPage('govSignIn', '(c, deps) => c.controllerSignIn(deps)');
  const signIn = callbackOf(await nthOpened(before + 1));
  assert.equal((await completeInBrowser(signIn.port, signIn.nonce, 'window-gov-code')).status, 200);
  await app.session.waitFor(`return document.getElementById('contextBar').style.display !== 'none'
    && document.querySelector('.nav-rail-item[data-section="approvals"]').style.display !== 'none';`);

  await clickAgainIfRedrawn('.nav-rail-item[data-section="approvals"]');
  const names = await app.session.waitFor(`
    const names = [...document.querySelectorAll('#approvalQueue .approval-name')].map((e) => e.textContent);
    return names.length ? names : null;`);
  assert.deepEqual(names, ['window-box']);
  await clickAgainIfRedrawn('#approvalQueue [data-action="approve"]');
  const stepUp = callbackOf(await nthOpened(before + 2));
  assert.equal(stepUp.query.get('mode'), 'step_up');
  assert.equal(stepUp.query.get('controller_device_id'), 'ctl-gov');
  await cloud.command({ stepUpCode: 'window-gov-step' });
  assert.equal((await completeInBrowser(stepUp.port, stepUp.nonce, 'window-gov-step')).status, 200);
  await app.session.waitFor(`return document.querySelector('#approvalQueue .cv-empty-title')?.textContent === 'No pending approvals';`);
  assert.equal(await app.session.execute(`return document.getElementById('status').textContent;`),
    'Approval sent — key rotation approved');
  assert.deepEqual((await cloud.report()).decisions, ['approve k-win']);

  await clickAgainIfRedrawn('.nav-rail-item[data-section="governance"]');
  const actions = await app.session.waitFor(`
    const rows = [...document.querySelectorAll('#auditLog .audit-action')].map((e) => e.textContent);
    return rows.length === 5 ? rows : null;`);
  assert.deepEqual(actions, ['auth.sign_in', 'device.rotation.approved', 'controller.revoked', 'relay.connected',
    'org.policy.updated']);
  assert.ok(cloud.count('GET /api/audit?limit=200') >= 1);

  // The view's own sign-out button.
  await app.session.waitFor(`return !!document.querySelector('#ctrlThisActions .ctrl-sign-out');`);
  await clickAgainIfRedrawn('#ctrlThisActions .ctrl-sign-out');
  await app.session.waitFor(`return document.getElementById('contextBar').style.display === 'none'
    && document.querySelector('.nav-rail-item[data-section="governance"]').style.display === 'none';`);
  assert.equal(keyringItems('controller_private_key'), 0);
}

test('after a restart the setup hook finds the credentials and links again', async () => {
  assert.ok(signedIn, 'needs the sign-in above');
  const beats = cloud.count(beat());
  const tokens = cloud.count('POST /api/device/token');
  await app.restart();
  // A new process has no token in memory: it proves the stored key to get one, then beats.
  await cloud.waitCount('POST /api/device/token', tokens + 1);
  await cloud.waitCount(beat(), beats + 1);
  await cloud.waitHostLinks(2);
  assert.equal(cloud.count('POST /api/device/exchange'), 1);
});

test('a workspace window links nothing', async () => {
  assert.ok(signedIn, 'needs the sign-in above');
  const workspace = mkdtempSync(join(tmpdir(), 'mirevolt-workspace-'));
  try {
    await app.restart({ MIREVOLT_WORKSPACE: workspace });
    const seen = cloud.requests.length;
    const status = await app.session.bridge('window.__MIREVOLT__.core.invoke("get_cloud_status")');
    assert.equal(status.value.hasToken, true, 'the credentials are there');
    const links = cloud.hostLinks.length;
    await sleep(4000);
    assert.deepEqual(cloud.requests.slice(seen), []);
    assert.equal(cloud.hostLinks.length, links);
  } finally {
    rmSync(workspace, { recursive: true, force: true });
  }
});
