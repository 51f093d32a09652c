// The cloud link in the real program: a sign-in through the loopback callback against the
// stand-in (exchange, heartbeat, host link), the key in a real (unlocked) keyring, the link
// again after a restart, and nothing from a workspace window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App } from './app.mjs';
import { sleep } from './webdriver.mjs';

// The stand-in runner: its first line says where it is, each later line is a request it saw.
class StandIn {
  static async start() {
    const runner = process.env.MIREVOLT_STANDIN_RUNNER;
    assert.ok(runner, 'MIREVOLT_STANDIN_RUNNER must name the stand-in runner');
    const s = new StandIn();
    s.requests = [];
    s.proc = spawn(runner, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    s.exited = new Promise((resolve) => s.proc.once('exit', resolve));
    const lines = createInterface({ input: s.proc.stdout });
    s.info = await new Promise((resolve, reject) => {
      lines.once('line', (line) => resolve(JSON.parse(line)));
      s.proc.once('exit', () => reject(new Error('the stand-in runner ended')));
    });
    s.hostLinks = [];
    lines.on('line', (line) => {
      const seen = JSON.parse(line);
      if (seen.hostLink) s.hostLinks.push(seen.hostLink);
      else s.requests.push(seen.request);
    });
    return s;
  }
  count(prefix) {
    return this.requests.filter((r) => r.startsWith(prefix)).length;
  }
  async waitCount(prefix, n, timeout = 20000) {
    const end = Date.now() + timeout;
    while (this.count(prefix) < n) {
      if (Date.now() > end) throw new Error(`no ${n}x ${prefix}; seen: ${this.requests.join(', ')}`);
      await sleep(100);
    }
  }
  async waitHostLinks(n, timeout = 20000) {
    const end = Date.now() + timeout;
    while (this.hostLinks.length < n) {
      if (Date.now() > end) throw new Error(`no host link ${n}; seen: ${this.requests.join(', ')}`);
      await sleep(100);
    }
  }
  async stop() {
    this.proc.stdin.end();
    await this.exited;
  }
}

const KEYRING_PASSWORD = 'mirevolt-window-keyring';
let keyringHome, cloud, app, signedIn;

// A Secret Service of its own on this session bus, unlocked, its files in a private home.
function startKeyring() {
  keyringHome = mkdtempSync(join(tmpdir(), 'mirevolt-keyring-'));
  const run = join(keyringHome, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: keyringHome,
    XDG_DATA_HOME: join(keyringHome, 'data'),
    XDG_CONFIG_HOME: join(keyringHome, 'config'),
    XDG_RUNTIME_DIR: run,
  };
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    input: KEYRING_PASSWORD, env, encoding: 'utf8',
  });
  for (let i = 0; i < 50; i++) {
    const names = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { encoding: 'utf8' });
    if (names.includes('"org.freedesktop.secrets"')) return;
    execFileSync('sleep', ['0.1']);
  }
  throw new Error('gnome-keyring-daemon did not come up');
}

// The daemon started above, found by its private home.
function stopKeyring() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('gnome-keyring')) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${keyringHome}`))
        process.kill(Number(entry), 'SIGTERM');
    } catch {}
  }
  rmSync(keyringHome, { recursive: true, force: true });
}

before(async () => {
  startKeyring();
  cloud = await StandIn.start();
  app = await App.start({
    MIREVOLT_CLOUD_API_URL: cloud.info.api,
    MIREVOLT_CLOUD_WEB_ORIGIN: cloud.info.api,
    MIREVOLT_RELAY_HOST: cloud.info.host,
    MIREVOLT_CLOUD_CA_FILE: cloud.info.ca,
  });
});

after(async () => {
  if (app) await app.stop();
  if (cloud) await cloud.stop();
  if (keyringHome) stopKeyring();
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
  assert.match(await res.text(), /Device linked!/);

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
