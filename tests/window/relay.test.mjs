// A relay terminal in the real window: the controller signs in against the cloud stand-in, the
// Workstations view lists the stand-in's paired instance (running in the stand-in runner's
// process), Connect opens a relay panel on it, keys typed into the panel reach the remote shell
// and its output the panel, and the close button ends the client link at the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { App } from './app.mjs';
import { sleep } from './webdriver.mjs';
import { StandIn, cloudEnv, completeInBrowser, organization } from './standin.mjs';
import { startKeyring, stopKeyring } from './keyring.mjs';

let keyringHome, cloud, app;

before(async () => {
  keyringHome = startKeyring();
  cloud = await StandIn.start(['--pair']);
  app = await App.start(cloudEnv(cloud.info));
});

after(async () => {
  if (app) await app.stop();
  if (cloud) await cloud.stop();
  if (keyringHome) stopKeyring(keyringHome);
});

// The relay panel's screen text, or null while there is none.
const RELAY_SCREEN = `
  const p = (window.__wsState?.panels ?? []).find((x) => x.isRelay);
  if (!p) return null;
  const buf = p.terminal.buffer.active;
  const lines = [];
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
  return lines.join('\\n');`;

test('sign in, list the workstations, connect, type into the relay terminal, close', async () => {
  await cloud.command({ controllerCode: 'window-relay-code', deviceId: 'ctl-window-relay' });
  await cloud.command({
    profile: {
      id: 'user-w',
      email: 'relay-window@example.com',
      activeOrganization: organization({ organizationName: 'Window Org', role: 'member' }),
    },
  });
  const started = await app.session.bridge(
    'window.__MIREVOLT__.core.invoke("controller_sign_in", { platform: "linux", displayName: "Window relay" })',
  );
  assert.equal(started.ok, true, started.error);
  assert.equal((await completeInBrowser(started.value.port, started.value.nonce, 'window-relay-code')).status, 200);

  // The sign-in leaves the local workspace for the workstations, which lists the paired instance.
  await app.session.waitFor(
    `return [...document.querySelectorAll('#wsTableBody tr.ws-row')].some((r) => r.textContent.includes('Paired workstation'));`,
    { timeout: 30000 },
  );
  await app.session.executeAsync(`import('/shared/state.js').then((s) => { window.__wsState = s; done(true); });`);
  const links = cloud.clientLinks.length;
  await app.session.click('#wsTableBody tr.ws-row [data-action="connect"]');
  await app.session.waitFor(`return document.getElementById('status').textContent === 'Connected to Paired workstation';`, {
    timeout: 30000,
  });
  assert.equal(cloud.clientLinks.length, links + 1);
  await app.session.waitFor(`return document.querySelector('.term-relay-badge')?.textContent === 'RELAY';`);

  // Keys as a user types them, into the focused relay view.
  await sleep(500);
  await app.session.keys([...'echo relay-ok-$((6*7))', '\uE007']);
  await app.session.waitFor(`const text = (() => {${RELAY_SCREEN}})(); return !!text && text.includes('relay-ok-42');`, {
    timeout: 20000,
  });

  const left = cloud.clientsLeft.length;
  await app.session.click('.term-panel .term-relay-badge ~ .term-close');
  await app.session.waitFor(`return !(window.__wsState.panels.some((p) => p.isRelay));`);
  for (let i = 0; i < 100 && cloud.clientsLeft.length === left; i++) await sleep(100);
  assert.equal(cloud.clientsLeft.length, left + 1, 'the client link ended at the relay');
});
