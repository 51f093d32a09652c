// The cloud button, the DEVICES section and the controller sign-in and step-up in the page,
// against the real back end pointed at the cloud stand-in and its CA. The pages the program
// opens on the cloud web origin are read from the host's records; the test then does what the
// cloud's page would do in the user's browser: it calls the loopback callback with a code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startHost, openApp, waitFor } from './harness.mjs';
import { StandIn, completeInBrowser, callbackOf, controllerProfile, cloudEnv } from '../window/standin.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
let browser, cloud;
let codes = 0;
const nextCode = (kind) => `${kind}-${++codes}`;

before(async () => {
  cloud = await StandIn.start();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
});

async function withCloudApp(body, config = {}) {
  const host = await startHost({
    config,
    e2e: true,
    args: ['--memory-keyring'],
    env: cloudEnv(cloud.info),
  });
  let page;
  try {
    page = await openApp(host, browser);
    page.dialogs = [];
    page.on('dialog', (d) => {
      page.dialogs.push(d.message());
      d.accept();
    });
    await body(page, host);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup from the cloud ran');
  } finally {
    await page?.close();
    await host.stop();
  }
}

async function openedUrls(host) {
  return (await host.records()).calls.filter((c) => c.name === 'opener.openUrl').map((c) => c.args.url);
}

// Waits for the n-th page opened in the system browser.
function nthOpened(host, n) {
  return waitFor(async () => (await openedUrls(host))[n - 1], `page ${n} opened`);
}

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout: 30000 });
}

// One operation of the controller gateway in the page, with the bridge's functions. The page's
// content security policy allows no evaluation of text, so the operations are named here.
function inPage(page, op, arg = null) {
  return page.evaluate(
    async ([name, value]) => {
      const c = await import('/features/controller.js');
      const bridge = await import('/bridge/bridge.js');
      const state = await import('/shared/state.js');
      const deps = { invoke: bridge.invoke, listen: bridge.listen, openUrl: bridge.openUrl, detectDesktopOs: state.detectDesktopOs };
      const ops = {
        signIn: () => c.controllerSignIn(deps).then(() => true),
        stepUpFromStatus: async () => c.ensureControllerStepUp({ ...deps, status: await c.getControllerStatus(deps) }),
        statusThenStepUp: async () => {
          const status = await c.getControllerStatus(deps);
          return [typeof status.cachedStepUpExpiresAtMs, await c.ensureControllerStepUp({ ...deps, status })];
        },
        stepUpRefused: () =>
          c.ensureControllerStepUp({ ...deps, status: value }).then(
            () => 'resolved',
            (e) => (e instanceof Error ? e.message : `not an Error: ${e}`),
          ),
      };
      return ops[name]();
    },
    [op, arg],
  );
}

async function signInAsController(page, host, profile) {
  const code = nextCode('ctl');
  await cloud.command({ controllerCode: code, deviceId: 'ctl-pw' });
  await cloud.command({ profile });
  const before = (await openedUrls(host)).length;
  await inPage(page, 'signIn');
  const url = await nthOpened(host, before + 1);
  const { port, nonce, query } = callbackOf(url);
  assert.equal(url.split('?')[0], 'https://mirevolt.app/auth/controller');
  assert.deepEqual([...query.keys()], ['callback_port', 'nonce', 'platform', 'display_name']);
  assert.equal(query.get('display_name'), 'Mirevolt Desktop (linux)');
  assert.equal((await completeInBrowser(port, nonce, code)).status, 200);
}

test('device link: the callback links the machine, the e-mail on the button stays text', async () => {
  await withCloudApp(async (page, host) => {
    assert.equal(await page.textContent('#cloudBtnLabel'), 'Sign in');
    assert.equal(await page.getAttribute('#btnCloud', 'title'), 'Link to Mirevolt Cloud');
    await page.click('#btnCloud');
    await waitStatus(page, 'Complete linking in your browser...');
    const url = await nthOpened(host, 1);
    const { port, nonce, query } = callbackOf(url);
    assert.equal(url.split('?')[0], 'https://mirevolt.app/auth/device');
    assert.deepEqual([...query.entries()].slice(2), [['device_type', 'desktop'], ['os', 'linux']]);
    assert.equal([...query.keys()].length, 4);

    const code = nextCode('dev');
    const email = `${HOSTILE}@example.com`;
    await cloud.command({ code, instanceId: 'inst-pw', email });
    assert.equal((await completeInBrowser(port, nonce, code)).status, 200);
    await waitStatus(page, 'Connected to Mirevolt Cloud!');
    await page.waitForFunction(() => document.getElementById('btnCloud').classList.contains('connected'));
    assert.equal(await page.textContent('#cloudBtnLabel'), email);
    assert.equal(await page.getAttribute('#btnCloud', 'title'), `Linked to Cloud: ${email}`);
    assert.equal(await page.$('#btnCloud img'), null);

    // Linked: the button opens the dropdown; Open Dashboard opens the dashboard and closes it.
    await page.click('#btnCloud');
    await page.waitForSelector('#cloudDropdown.open');
    assert.equal(await page.textContent('#cloudDropdown .cloud-dropdown-info'), email);
    assert.equal(await page.$('#cloudDropdown img'), null);
    await page.click('#cloudDropdown [data-cloud-action="dashboard"]');
    assert.equal(await nthOpened(host, 2), 'https://mirevolt.app/dashboard');
    assert.equal(await page.$('#cloudDropdown.open'), null);

    // A click elsewhere closes it; Unlink signs out and says so.
    await page.click('#btnCloud');
    await page.waitForSelector('#cloudDropdown.open');
    await page.click('#status');
    assert.equal(await page.$('#cloudDropdown.open'), null);
    await page.click('#btnCloud');
    await page.click('#cloudDropdown [data-cloud-action="unlink"]');
    await waitStatus(page, 'Unlinked from Mirevolt Cloud');
    await page.waitForFunction(() => document.getElementById('cloudBtnLabel').textContent === 'Sign in');
  });
});

const cloudLabel = (page, text) =>
  page.waitForFunction((t) => document.getElementById('cloudBtnLabel').textContent === t, text, { timeout: 30000 });

// Resolves once nothing listens on the port any more.
const portClosed = (port) =>
  waitFor(() => fetch(`http://127.0.0.1:${port}/auth/callback`).then(() => false, () => true), `port ${port} closed`);

test('a link waiting for the browser: Cancel ends it and its text at once; the link item and the button start it again', async () => {
  await withCloudApp(async (page, host) => {
    await page.click('#btnCloud');
    await waitStatus(page, 'Complete linking in your browser...');
    const first = callbackOf(await nthOpened(host, 1));
    await cloudLabel(page, 'Cancel');
    assert.equal(await page.getAttribute('#btnCloud', 'title'), 'Cancel linking to Mirevolt Cloud');

    await page.click('#btnCloud');
    await waitStatus(page, 'Cloud sign-in cancelled');
    await cloudLabel(page, 'Sign in');
    await portClosed(first.port);
    assert.equal((await openedUrls(host)).length, 1, 'the cancel opened nothing');

    // The DEVICES link item starts a new link while one waits, rather than calling it off.
    await page.click('#btnCloud');
    await waitStatus(page, 'Complete linking in your browser...');
    const second = callbackOf(await nthOpened(host, 2));
    await page.click('#deviceList .device-signin');
    const third = callbackOf(await nthOpened(host, 3));
    await portClosed(second.port);
    await waitStatus(page, 'Complete linking in your browser...');
    await cloudLabel(page, 'Cancel');

    // The flow's own end takes the Cancel away with its text.
    const code = nextCode('dev');
    await cloud.command({ code, instanceId: 'inst-cancel', email: 'c@example.com' });
    assert.equal((await completeInBrowser(third.port, third.nonce, code)).status, 200);
    await waitStatus(page, 'Connected to Mirevolt Cloud!');
    await cloudLabel(page, 'c@example.com');
  });
});

test('a link over a configured one whose key is missing offers no Cancel: a sign-out would undo it', async () => {
  await withCloudApp(
    async (page, host) => {
      await cloudLabel(page, 'Sign in');
      await page.click('#btnCloud');
      await waitStatus(page, 'Complete linking in your browser...');
      const first = callbackOf(await nthOpened(host, 1));
      assert.equal(first.query.get('instance_id'), 'inst-kept');
      assert.equal(await page.textContent('#cloudBtnLabel'), 'Sign in');
      // The button starts the link again, as before.
      await page.click('#btnCloud');
      await nthOpened(host, 2);
      await portClosed(first.port);
      await host.emit('cloud-auth-timeout');
      await waitStatus(page, 'Cloud sign-in timed out');
      const status = await page.evaluate(async () => (await import('/bridge/bridge.js')).invoke('get_cloud_status'));
      assert.deepEqual([status.enabled, status.instanceId], [true, 'inst-kept']);
    },
    { cloudEnabled: true, cloudInstanceId: 'inst-kept' },
  );
});

test('a revoked link: the reason, else the default text, in the status line and an alert', async () => {
  await withCloudApp(async (page, host) => {
    const rows = [
      [{ reason: 'Revoked by <b>admin</b>' }, 'Revoked by <b>admin</b>'],
      [{}, 'This device was unlinked from the cloud.'],
      [null, 'This device was unlinked from the cloud.'],
    ];
    for (const [payload, text] of rows) {
      await page.evaluate(() => (document.getElementById('status').textContent = ''));
      await host.emit('cloud-session-revoked', payload);
      await waitStatus(page, text);
    }
    for (let i = 0; i < 50 && page.dialogs.length < rows.length; i++) await page.waitForTimeout(100);
    assert.deepEqual(page.dialogs, rows.map(([, text]) => text));
    assert.equal(await page.$('#status b'), null);
  });
});

test('DEVICES: the link item while not linked, the failure line without the controller sign-in', async () => {
  await withCloudApp(async (page, host) => {
    // Start-up opened the section with the link item, which starts the device link.
    await page.waitForSelector('#secDevices.open .device-signin');
    assert.equal(await page.textContent('#deviceList .device-signin-title'), 'Link to Mirevolt Cloud');
    await page.click('#deviceList .device-signin');
    assert.match(await nthOpened(host, 1), /^https:\/\/mirevolt\.app\/auth\/device\?port=\d+&nonce=/);

    await page.click('#btnRefreshDevices');
    await page.waitForFunction(() => document.getElementById('deviceList').textContent === 'Sign in to Cloud to see devices');
    assert.equal(await page.$eval('#secDevices', (s) => s.classList.contains('open')), true, 'the refresh button does not fold the section');
  });
});

test('controller sign-in shows the organisation in the context bar; step-up once while usable; a refused step-up', async () => {
  await withCloudApp(async (page, host) => {
    const org = `${HOSTILE} Acme`;
    await signInAsController(page, host, controllerProfile(org));
    await page.waitForFunction((o) => document.getElementById('ctxOrg').textContent.startsWith(o), org, { timeout: 30000 });
    assert.equal(await page.textContent('#ctxOrg'), `${org} · Shared org`);
    assert.equal(await page.$('#ctxOrg img'), null);
    assert.equal(await page.evaluate(() => window.__MIREVOLT_E2E__.getActiveSection()), 'workstations');

    // No step-up yet: the page opens once, the callback completes it.
    const opened = (await openedUrls(host)).length;
    const pending = inPage(page, 'stepUpFromStatus');
    const url = await nthOpened(host, opened + 1);
    const { port, nonce, query } = callbackOf(url);
    assert.deepEqual([...query.keys()], ['callback_port', 'nonce', 'mode', 'controller_device_id']);
    assert.equal(query.get('mode'), 'step_up');
    assert.equal(query.get('controller_device_id'), 'ctl-pw');
    const code = nextCode('step');
    await cloud.command({ stepUpCode: code });
    assert.equal((await completeInBrowser(port, nonce, code)).status, 200);
    assert.equal(await pending, true);

    // Usable now: nothing is opened.
    const again = await inPage(page, 'statusThenStepUp');
    assert.deepEqual(again, ['number', true]);
    assert.equal((await openedUrls(host)).length, opened + 1);

    // Without a usable token a new step-up starts; the stand-in refuses the code.
    const refused = inPage(page, 'stepUpRefused', {});
    const second = callbackOf(await nthOpened(host, opened + 2));
    await completeInBrowser(second.port, second.nonce, 'never-issued');
    const message = await refused;
    assert.match(message, /^Controller step-up exchange failed/);
    assert.match(message, /check failed: code/);
  });
});
