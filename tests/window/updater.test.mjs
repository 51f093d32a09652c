// The self-update in the real window, driven through the Help menu and the update banner: a
// copy of the program checks a loopback update server, refuses a badly signed download,
// installs a signed one and restarts into it; without the end-to-end variables nothing is
// configured.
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

const text = (s, id) => s.execute(`return document.getElementById('${id}').textContent;`);
const bannerShown = (s) => s.execute(`return getComputedStyle(document.getElementById('updateBanner')).display !== 'none';`);

// Help, then "Check for Updates", once the start-up check has ended.
async function checkFromHelpMenu(s) {
  const idle = await s.executeAsync(`
    import('/features/settings/updates.js').then(async (m) => {
      for (let i = 0; i < 300 && (m.lastUpdateCheck() === null || m.updateCheckRunning()); i++)
        await new Promise((r) => setTimeout(r, 50));
      done(!m.updateCheckRunning());
    });`);
  assert.equal(idle, true, 'the start-up check ended');
  await s.click('#helpMenu .titlebar-menu-btn');
  await s.click('#menuCheckUpdates');
}

async function waitForText(s, id, wanted, timeout = 15000) {
  await s.waitFor(`return document.getElementById('${id}').textContent === arguments[0];`, { args: [wanted], timeout });
}

test('Help, Check for Updates: no update says so', async () => {
  await checkFromHelpMenu(session);
  await waitForText(session, 'status', 'You are on the latest version');
  assert.equal(await bannerShown(session), false);
});

test('the server answering 200, then 204: the offer is withdrawn and its button installs nothing', async () => {
  const before = readFileSync(copy);
  const good = `http://127.0.0.1:${server.address().port}/good`;
  manifest = (signature) => ({ version: '0.5.0', url: good, size: Buffer.byteLength(stub), signature });
  await checkFromHelpMenu(session);
  await waitForText(session, 'updateMsg', 'Update available: v0.5.0');
  assert.equal(await bannerShown(session), true);
  manifest = null;
  await checkFromHelpMenu(session);
  await waitForText(session, 'status', 'You are on the latest version');
  assert.equal(await bannerShown(session), false);
  assert.equal(await text(session, 'updateMsg'), '');
  const fetched = requests.filter((q) => q.url === '/good').length;
  await session.execute(`document.getElementById('updateBtn').click();`);
  await sleep(1000);
  assert.equal(requests.filter((q) => q.url === '/good').length, fetched);
  assert.ok(readFileSync(copy).equals(before));
  assert.equal(isAlive(appPid), true);
});

test('a download whose signature does not verify shows Retry Update and leaves the program untouched', async () => {
  const before = readFileSync(copy);
  const inode = statSync(copy).ino;
  manifest = (signature) => ({ version: '0.5.0', url: `http://127.0.0.1:${server.address().port}/bad`,
    size: Buffer.byteLength(stub.replace('printf', 'PRINTF')), signature, notes: 'n' });
  // The alpha channel is on: its switch runs a manual check, which finds the offer.
  await session.click('#helpMenu .titlebar-menu-btn');
  await session.click('#menuAlphaChannel');
  await waitForText(session, 'updateMsg', 'Update available: v0.5.0');
  assert.equal(await bannerShown(session), true);
  assert.equal(await text(session, 'menuAlphaChannel'), 'Alpha Channel  \u2713');
  await session.click('#updateBtn');
  await waitForText(session, 'updateBtn', 'Retry Update');
  assert.equal(await text(session, 'updateMsg'), "Update failed: The update's signature does not verify");
  assert.ok(readFileSync(copy).equals(before));
  assert.equal(statSync(copy).ino, inode);
  const check = requests.filter((q) => q.url === `/linux/${arch}/0.4.3`).at(-1);
  assert.equal(check.headers['x-update-channel'], 'alpha');
  assert.equal(check.headers['user-agent'], 'Mirevolt/0.4.3');
});

test('Update & Restart installs a signed update and the program restarts into it', async () => {
  manifest = (signature) => ({ version: '0.5.0', url: `http://127.0.0.1:${server.address().port}/good`,
    size: Buffer.byteLength(stub), signature });
  await checkFromHelpMenu(session);
  await waitForText(session, 'updateBtn', 'Update & Restart');

  const argv = readFileSync(`/proc/${appPid}/cmdline`, 'utf8').split('\0').slice(1, -1);
  const environment = readFileSync(`/proc/${appPid}/environ`, 'utf8').split('\0').filter(Boolean);
  await session.click('#updateBtn');
  const out = join(keys, 'stub-out');
  // The shell creates the file before ls has written to it.
  const listed = () => existsSync(`${out}.fds`) && readFileSync(`${out}.fds`, 'utf8').endsWith('\n');
  for (let i = 0; i < 150 && !listed(); i++) await sleep(100);
  for (let i = 0; i < 50 && isAlive(appPid); i++) await sleep(100);
  assert.equal(readFileSync(copy, 'utf8'), stub);
  assert.equal(statSync(copy).mode & 0o7777, 0o755);
  assert.equal(isAlive(appPid), false, 'the old process has ended');
  assert.deepEqual(readFileSync(`${out}.argv`, 'utf8').split('\n').slice(0, -1), argv);
  const stubEnv = new Set(readFileSync(`${out}.env`, 'utf8').split('\0').filter(Boolean));
  for (const entry of environment) assert.ok(stubEnv.has(entry), `missing ${entry}`);
  // ls holds the directory it lists as descriptor 3; nothing else of ours is inherited.
  assert.equal(readFileSync(`${out}.fds`, 'utf8'), '0\n1\n2\n3\n');
});

test('without the end-to-end variables a manual check says no endpoint is configured', async () => {
  const plain = await App.start({});
  try {
    await checkFromHelpMenu(plain.session);
    await waitForText(plain.session, 'status', 'Update check failed: No update endpoint is configured');
    assert.equal(await bannerShown(plain.session), false);
  } finally {
    await plain.stop();
  }
});
