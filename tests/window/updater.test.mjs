// The self-update in the real window: a copy of the program checks a loopback update server,
// refuses a badly signed download, installs a signed one and restarts into it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isAlive, sleep } from './webdriver.mjs';
import { App } from './app.mjs';

const arch = execFileSync('uname', ['-m'], { encoding: 'utf8' }).trim();

let app, keys, session, appPid, server, copy, stub;
const requests = [];
let manifest = null;

function sign(file, comment) {
  execFileSync('minisign', ['-S', '-s', join(keys, 'key.sec'), '-m', file, '-t', comment]);
  return readFileSync(`${file}.minisig`).toString('base64');
}

before(async () => {
  keys = mkdtempSync(join(tmpdir(), 'mirevolt-update-keys-'));
  execFileSync('minisign', ['-G', '-W', '-p', join(keys, 'key.pub'), '-s', join(keys, 'key.sec')]);

  // The new "program": records its arguments, environment and open descriptors.
  const out = join(keys, 'stub-out');
  stub = `#!/bin/sh\nprintf '%s\\n' "$@" > '${out}.argv'\nenv -0 > '${out}.env'\n` +
    // Renamed into place once written: the test reads it as soon as it exists.
    `ls /proc/self/fd > '${out}.fds.tmp' && mv '${out}.fds.tmp' '${out}.fds'\n`;
  writeFileSync(join(keys, 'stub'), stub);
  const stubSig = sign(join(keys, 'stub'), `mirevolt 0.5.0 linux ${arch}`);
  writeFileSync(join(keys, 'other'), stub.replace('printf', 'PRINTF'));

  server = createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    if (req.url === `/linux/${arch}/0.4.3` && manifest) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(manifest(stubSig)));
    } else if (req.url === '/good') {
      res.end(readFileSync(join(keys, 'stub')));
    } else if (req.url === '/bad') {
      res.end(readFileSync(join(keys, 'other')));
    } else {
      res.writeHead(204);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  app = await App.start({
    MIREVOLT_UPDATE_ENDPOINT: base,
    MIREVOLT_UPDATE_PUBKEY: readFileSync(join(keys, 'key.pub')).toString('base64'),
  });
  ({ copy, session, pid: appPid } = app);
});

after(async () => {
  if (app) await app.stop();
  if (server) server.close();
  rmSync(keys, { recursive: true, force: true });
});

// Checks, then installs the offer, collecting its events.
function checkAndInstall() {
  return session.executeAsync(`
    window.__MIREVOLT__.updater.check({ headers: { 'X-Update-Channel': 'alpha' } }).then(async (u) => {
      if (!u) return done({ ok: true, update: null });
      const events = [];
      const info = { version: u.version, currentVersion: u.currentVersion, body: u.body };
      try {
        await u.downloadAndInstall((e) => events.push(e));
        done({ ok: true, info, events });
      } catch (e) {
        done({ ok: false, info, events, error: String(e && e.message || e) });
      }
    }, (e) => done({ ok: false, error: String(e && e.message || e) }));`);
}

test('no update is null', async () => {
  const r = await checkAndInstall();
  assert.deepEqual(r, { ok: true, update: null });
});

test('a download whose signature does not verify leaves the program untouched', async () => {
  const before = readFileSync(copy);
  const inode = statSync(copy).ino;
  manifest = (signature) => ({ version: '0.5.0', url: `http://127.0.0.1:${server.address().port}/bad`,
    size: Buffer.byteLength(stub.replace('printf', 'PRINTF')), signature, notes: 'n' });
  const r = await checkAndInstall();
  assert.equal(r.ok, false);
  assert.equal(r.info.version, '0.5.0');
  assert.equal(r.info.currentVersion, '0.4.3');
  assert.equal(r.error, "The update's signature does not verify");
  assert.ok(readFileSync(copy).equals(before));
  assert.equal(statSync(copy).ino, inode);
  const check = requests.find((q) => q.url === `/linux/${arch}/0.4.3`);
  assert.equal(check.headers['x-update-channel'], 'alpha');
  assert.equal(check.headers['user-agent'], 'Mirevolt/0.4.3');
});

test('a signed update is installed and the program restarts into it', async () => {
  manifest = (signature) => ({ version: '0.5.0', url: `http://127.0.0.1:${server.address().port}/good`,
    size: Buffer.byteLength(stub), signature });
  const r = await checkAndInstall();
  assert.equal(r.ok, true, r.error);
  assert.equal(r.events[0].event, 'Started');
  assert.equal(r.events[0].data.contentLength, Buffer.byteLength(stub));
  assert.equal(r.events.at(-1).event, 'Finished');
  const received = r.events.filter((e) => e.event === 'Progress').reduce((n, e) => n + e.data.chunkLength, 0);
  assert.equal(received, Buffer.byteLength(stub));
  assert.equal(readFileSync(copy, 'utf8'), stub);
  assert.equal(statSync(copy).mode & 0o7777, 0o755);

  const argv = readFileSync(`/proc/${appPid}/cmdline`, 'utf8').split('\0').slice(1, -1);
  const environment = readFileSync(`/proc/${appPid}/environ`, 'utf8').split('\0').filter(Boolean);
  session.bridge('window.__MIREVOLT__.process.relaunch()').catch(() => {});
  const out = join(keys, 'stub-out');
  for (let i = 0; i < 100 && !existsSync(`${out}.fds`); i++) await sleep(100);
  for (let i = 0; i < 50 && isAlive(appPid); i++) await sleep(100);
  assert.equal(isAlive(appPid), false, 'the old process has ended');
  assert.deepEqual(readFileSync(`${out}.argv`, 'utf8').split('\n').slice(0, -1), argv);
  const stubEnv = new Set(readFileSync(`${out}.env`, 'utf8').split('\0').filter(Boolean));
  for (const entry of environment) assert.ok(stubEnv.has(entry), `missing ${entry}`);
  // ls holds the directory it lists as descriptor 3; nothing else of ours is inherited.
  assert.equal(readFileSync(`${out}.fds`, 'utf8'), '0\n1\n2\n3\n');
});
