// A dispatch run in the real window: the controller signs in against the cloud stand-in, the
// Dispatch view's form sends `echo dispatch-ok` to the stand-in's paired instance (running in
// the stand-in runner's process), the run ends "completed" and its detail shows the target's
// success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { App } from './app.mjs';
import { sleep } from './webdriver.mjs';
import { StandIn, cloudEnv, signInController } from './standin.mjs';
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

test('sign in, dispatch a command to the paired instance, the run completes', async () => {
  await signInController(
    cloud,
    async () => {
      const started = await app.session.bridge(
        'window.__MIREVOLT__.core.invoke("controller_sign_in", { platform: "linux", displayName: "Window dispatch" })',
      );
      assert.equal(started.ok, true, started.error);
      return started.value;
    },
    { code: 'window-dispatch-code', deviceId: 'ctl-window-dispatch', role: 'member', organizationName: 'Window Org' },
  );
  await app.session.waitFor(
    `return [...document.querySelectorAll('#wsTableBody tr.ws-row')].some((r) => r.textContent.includes('Paired workstation'));`,
    { timeout: 30000 },
  );

  await app.session.click('[data-testid="nav-dispatch"]');
  await app.session.waitFor(`return document.getElementById('view-dispatch').style.display !== 'none';`);
  await app.session.click('#dispatchCreateCmd');
  await app.session.waitFor(`return document.querySelectorAll('#dispatchFormTargets input').length === 1;`);
  await app.session.click('#dispatchFormText');
  await app.session.keys([...'echo dispatch-ok']);
  await app.session.click('#dispatchFormTargets input');
  await app.session.click('#dispatchFormLaunch');

  await app.session.waitFor(`return document.getElementById('status').textContent === 'Dispatch finished: 1/1 succeeded';`, {
    timeout: 60000,
  });
  // The runner reports each request on its own output after answering it: the last one may
  // arrive here just after the page has shown the summary.
  const lastRunPatch = () => cloud.records.filter((r) => r.request.startsWith('PATCH /api/dispatch/')).at(-1);
  for (const end = Date.now() + 5000; Date.now() < end; ) {
    if (JSON.parse(lastRunPatch()?.body ?? '{}').status === 'completed') break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(JSON.parse(lastRunPatch().body).status, 'completed');
  const final = cloud.records.filter((r) => r.request.endsWith('/targets')).at(-1);
  const body = JSON.parse(final.body);
  assert.equal(body.status, 'success');
  assert.equal(body.exitCode, 0);
  assert.equal(body.outputPreview, 'dispatch-ok');
  assert.deepEqual(cloud.records.filter((r) => r.stepUp), []);

  await app.session.waitFor(`return !!document.querySelector('#dispatchRunList .dispatch-run');`);
  await app.session.click('#dispatchRunList .dispatch-run');
  await app.session.waitFor(
    `const d = document.getElementById('dispatchDetail');
     return d.style.display !== 'none' && d.textContent.includes('Targets (1)') &&
       d.querySelector('.dispatch-detail-target .dispatch-badge')?.textContent === 'success' &&
       d.querySelector('.dispatch-detail-head .dispatch-badge')?.textContent === 'completed';`,
    { timeout: 20000 },
  );
  for (let i = 0; i < 100 && cloud.clientsLeft.length < cloud.clientLinks.length; i++) await sleep(100);
  assert.equal(cloud.clientsLeft.length, cloud.clientLinks.length, 'no client link stays open');
});
