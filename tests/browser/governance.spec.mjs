// The governance views against the cloud stand-in, through the real back end of the browser
// test host: approvals with their step-up, the rights each role and organisation type gives,
// controller revocation, the policy editor, the audit log, hostile texts and the sign-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startHost, openApp, waitFor } from './harness.mjs';
import { StandIn, completeInBrowser, callbackOf, controllerProfile, cloudEnv } from '../window/standin.mjs';

const HOSTILE = `<img src=x onerror="window.__pwned=(window.__pwned||0)+1">"'&<>`;
const LONG = 'L'.repeat(5000);

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// The shared profile with the role and organisation type a row picks.
function profile(role, organizationType, name = 'Acme Shared') {
  const base = controllerProfile(name);
  return {
    ...base,
    activeOrganization: { ...base.activeOrganization, role, organizationType, isPersonal: organizationType === 'personal' },
  };
}

const ISO = (msAgo) => new Date(Date.now() - msAgo).toISOString();

function rotations() {
  return [
    { keyId: 'k1', instanceId: 'i1', instanceName: 'build-box', createdAt: ISO(120_000), requestIp: '10.0.0.7', requestOs: 'linux' },
    { keyId: 'k2', instanceId: 'i2', hostname: 'host-two', createdAt: ISO(7_200_000) },
  ];
}

// One stand-in, host and page; `role`/`type` pick the profile the sign-in reads.
async function withCloud({ role = 'admin', type = 'shared', governance = {} }, body) {
  const cloud = await StandIn.start();
  let host, page;
  try {
    await cloud.command({ profile: profile(role, type) });
    await cloud.command({ governance: { rotations: rotations(), ...governance } });
    host = await startHost({
      config: {},
      // End-to-end mode lets the environment point the back end at the stand-in.
      e2e: true,
      args: ['--memory-keyring'],
      env: cloudEnv(cloud.info),
    });
    page = await openApp(host, browser);
    await body({ cloud, host, page });
    assert.deepEqual(page.errors, []);
    assert.equal(await page.evaluate(() => window.__pwned ?? 0), 0, 'no hostile text ran');
  } finally {
    await page?.close();
    await host?.stop();
    await cloud.stop();
  }
}

const opened = async (host, mode) =>
  (await host.records()).calls
    .filter((c) => c.name === 'opener.openUrl')
    .map((c) => c.args.url)
    .filter((url) => (mode === 'step_up') === (new URL(url).searchParams.get('mode') === 'step_up'));

function waitOpened(host, mode, n) {
  return waitFor(async () => (await opened(host, mode))[n - 1], `${mode} page ${n}`);
}

let codes = 0;

// Signs in as the stand-in's profile says, from the organization view's sign-in button (the
// same flow again once signed in), and waits for the context bar.
async function signIn({ cloud, host, page }) {
  const before = (await opened(host, 'sign_in')).length;
  await section(page, 'organization');
  const button = page.locator('#orgSummary .gov-sign-in');
  if (await button.isVisible()) await button.click();
  else await page.evaluate(() => import('/features/governance/common.js').then((m) => m.startControllerSignIn()));
  const url = await waitOpened(host, 'sign_in', before + 1);
  const { port, nonce } = callbackOf(url);
  const code = `ctl-code-${++codes}`;
  await cloud.command({ controllerCode: code, deviceId: 'ctl-1' });
  const res = await completeInBrowser(port, nonce, code);
  assert.equal(res.status, 200);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('contextBar')).display !== 'none', null, { timeout: 15000 });
}

// Answers the step-up page opened n-th with a code the stand-in accepts.
async function answerStepUp({ cloud, host }, n, { known = true } = {}) {
  const url = await waitOpened(host, 'step_up', n);
  const { port, nonce } = callbackOf(url);
  const code = `stp-code-${++codes}`;
  if (known) await cloud.command({ stepUpCode: code });
  return completeInBrowser(port, nonce, code);
}

async function until(page, fn, arg, label) {
  try {
    await page.waitForFunction(fn, arg, { timeout: 10000 });
  } catch {
    assert.fail(`${label}: ${fn}`);
  }
}

const section = (page, name) => page.click(`.nav-rail-item[data-section="${name}"]`);
const waitStatus = (page, text) =>
  page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout: 15000 });

test('approve with a step-up, then reject within the token\'s life with none', async () => {
  await withCloud({}, async (ctx) => {
    const { cloud, host, page } = ctx;
    await signIn(ctx);
    await section(page, 'approvals');
    await page.waitForSelector('#approvalQueue .approval-item >> nth=1');
    assert.equal(await page.textContent('#navBadgeApprovals'), '2');
    const names = await page.$$eval('#approvalQueue .approval-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['build-box', 'host-two']);
    assert.equal(await page.textContent('#approvalQueue .approval-meta'), 'linux · from 10.0.0.7 · 2m ago');
    assert.equal(await page.textContent('#approvalsAccessNote'), 'You can review and act on pending approvals in this organization.');

    await page.click('#approvalQueue .approval-item[data-index="0"] [data-action="approve"]');
    assert.equal(await page.$eval('#approvalQueue .approval-item[data-index="0"] [data-action="approve"]', (b) => b.disabled), true);
    const answered = await answerStepUp(ctx, 1);
    assert.equal(answered.status, 200);
    await waitStatus(page, 'Approval sent — key rotation approved');
    await page.waitForFunction(() => document.querySelectorAll('#approvalQueue .approval-item').length === 1);
    assert.deepEqual((await cloud.report()).decisions, ['approve k1']);
    assert.equal(await page.textContent('#navBadgeApprovals'), '1');

    await page.click('#approvalQueue [data-action="reject"]');
    await waitStatus(page, 'Key rotation rejected');
    await page.waitForSelector('#approvalQueue .cv-empty-title');
    assert.equal(await page.textContent('#approvalQueue .cv-empty-title'), 'No pending approvals');
    assert.deepEqual((await cloud.report()).decisions, ['approve k1', 'reject k2']);
    assert.equal((await opened(host, 'step_up')).length, 1, 'the second action needed no step-up');
    assert.equal(await page.isVisible('#navBadgeApprovals'), false);
  });
});

test('a failed or timed-out step-up never sends the decision', async () => {
  await withCloud({}, async (ctx) => {
    const { cloud, host, page } = ctx;
    await signIn(ctx);
    await section(page, 'approvals');
    await page.waitForSelector('#approvalQueue .approval-item');
    // The stand-in does not know the code: the exchange fails and the flow reports it.
    await page.click('#approvalQueue .approval-item[data-index="0"] [data-action="approve"]');
    await answerStepUp(ctx, 1, { known: false });
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('approve failed: Error: Controller step-up exchange failed (401 Unauthorized)'));
    assert.equal(await page.$eval('#approvalQueue .approval-item[data-index="0"] [data-action="approve"]', (b) => b.disabled), false);

    await page.click('#approvalQueue .approval-item[data-index="1"] [data-action="reject"]');
    await waitOpened(host, 'step_up', 2);
    await host.emit('controller-step-up-timeout', null);
    await waitStatus(page, 'reject failed: Error: Controller step-up timed out');
    assert.equal(cloud.count('POST /api/device/'), 0);
    assert.deepEqual((await cloud.report()).decisions, []);
  });
});

const ROLE_ROWS = [
  ['personal', 'owner', ['local', 'workstations', 'dispatch', 'organization']],
  ['personal', 'admin', ['local', 'workstations', 'dispatch', 'organization']],
  ['personal', 'member', ['local', 'workstations', 'dispatch', 'organization']],
  ['personal', 'viewer', ['local', 'workstations', 'dispatch', 'organization']],
  ['shared', 'viewer', ['local', 'workstations', 'dispatch', 'approvals', 'organization']],
  ['shared', 'member', ['local', 'workstations', 'dispatch', 'approvals', 'organization']],
  ['shared', 'admin', ['local', 'workstations', 'dispatch', 'approvals', 'governance', 'organization']],
  ['shared', 'owner', ['local', 'workstations', 'dispatch', 'approvals', 'governance', 'organization']],
];

test('each role and organisation type sees exactly its sections, buttons and Edit', async () => {
  await withCloud({ governance: { controllers: [{ id: 'ctl-1', displayName: 'Me' }, { id: 'ctl-2', displayName: 'Other' }] } }, async (ctx) => {
    const { cloud, page } = ctx;
    for (const [type, role, sections] of ROLE_ROWS) {
      const label = `${type} ${role}`;
      await cloud.command({ profile: profile(role, type) });
      await signIn(ctx);
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.nav-rail-item[data-section]')]
          .filter((b) => b.style.display !== 'none').map((b) => b.dataset.section).join() === want,
        sections.join(),
        { timeout: 10000 },
      );
      const admin = role === 'admin' || role === 'owner';
      if (sections.includes('approvals')) {
        await section(page, 'approvals');
        await until(page, (want) => document.querySelectorAll('#approvalQueue [data-action="approve"]').length === want[0]
          && document.querySelectorAll('#approvalQueue .approval-locked').length === want[1], [admin ? 2 : 0, admin ? 0 : 2], label);
      }
      if (sections.includes('governance')) {
        await section(page, 'governance');
        await until(page, (owner) => getComputedStyle(document.getElementById('ctrlPolicyEdit')).display !== 'none' === owner
          && document.querySelectorAll('#ctrlPersonalList .ctrl-revoke').length === 1
          && document.getElementById('ctrlSecuritySummary').textContent.startsWith('No trusted'), role === 'owner', label);
      }
      await section(page, 'organization');
      await until(page, (want) => {
        const rows = [...document.querySelectorAll('#orgSummary .org-row')].map((e) => e.textContent);
        return want.every((w) => rows.includes(w));
      }, [`Role${role}`, `Context${type}`], label);
    }
  });
});

test('revoke another device after a step-up; this device offers none', async () => {
  const controllers = [
    { id: 'ctl-1', displayName: 'This desktop', platform: 'linux', status: 'active', trustedState: 'trusted' },
    { id: 'ctl/2', displayName: 'Laptop', type: 'desktop', trustedState: 'pending' },
  ];
  await withCloud({ role: 'admin', governance: { controllers } }, async (ctx) => {
    const { cloud, page } = ctx;
    await signIn(ctx);
    await section(page, 'governance');
    await page.waitForSelector('#ctrlPersonalList .ctrl-item >> nth=1');
    const items = await page.$$eval('#ctrlPersonalList .ctrl-item', (els) => els.map((e) => ({
      text: e.textContent, revoke: !!e.querySelector('.ctrl-revoke'), dot: e.querySelector('.ctrl-dot').className,
    })));
    assert.deepEqual(items, [
      { text: 'This desktopThis devicelinux · active · trusted', revoke: false, dot: 'ctrl-dot trusted' },
      { text: 'Laptopdesktop · active · pendingRevoke', revoke: true, dot: 'ctrl-dot untrusted' },
    ]);
    assert.equal(await page.textContent('#ctrlThisStatus'), 'Enrolled');
    assert.equal(await page.textContent('#ctrlThisLastUsed'), 'Active now');
    assert.equal(await page.textContent('#ctrlThisTrust'), 'Trusted');

    await page.click('#ctrlPersonalList .ctrl-revoke');
    await answerStepUp(ctx, 1);
    await page.waitForFunction(() => document.querySelectorAll('#ctrlPersonalList .ctrl-item').length === 1);
    assert.deepEqual((await cloud.report()).controllers.map((c) => c.id), ['ctl-1']);
    assert.equal(cloud.count('DELETE /api/controllers/ctl%2F2'), 1);
  });
});

test('Save sends all four flags after a step-up', async () => {
  await withCloud({ role: 'owner', governance: { policy: { requireTrustedControllerForRelay: true } } }, async (ctx) => {
    const { cloud, page } = ctx;
    await signIn(ctx);
    await section(page, 'governance');
    await page.waitForFunction(() => document.getElementById('ctrlSecuritySummary').textContent === 'Trusted controllers are required for relay access.');
    assert.equal(await page.textContent('#governanceAccessNote'),
      'You can review audit activity, manage controllers, and edit organization security policy.');
    await page.click('#ctrlPolicyEdit');
    assert.equal(await page.isVisible('#ctrlSecurityEditor'), true);
    assert.equal(await page.isVisible('#ctrlSecuritySummary'), false);
    await page.click('#ctrlSecurityEditor .policy-cancel');
    assert.equal(await page.isVisible('#ctrlSecurityEditor'), false);
    await page.click('#ctrlPolicyEdit');
    await page.check('#ctrlSecurityEditor input[data-flag="requireTrustedControllerForDispatch"]');
    await page.click('#ctrlSecurityEditor .policy-save');
    await answerStepUp(ctx, 1);
    await waitStatus(page, 'Security policy updated');
    assert.deepEqual((await cloud.report()).policy, {
      requireTrustedControllerForRelay: true,
      requireTrustedControllerForDispatch: true,
      requireTrustedControllerForRotationApproval: false,
      requireTrustedControllerForControllerGovernance: false,
    });
    await page.waitForFunction(() => document.getElementById('ctrlSecuritySummary').textContent === 'Trusted controllers are required for relay access, dispatch.');
  });
});

test('the audit log: 200 asked, classes, filter and detail lines', async () => {
  await withCloud({ governance: { auditCount: 260 } }, async (ctx) => {
    const { cloud, page } = ctx;
    await signIn(ctx);
    await section(page, 'governance');
    await page.waitForFunction(() => document.querySelectorAll('#auditLog .audit-entry').length === 200, null, { timeout: 15000 });
    assert.ok(cloud.count('GET /api/audit?limit=200') >= 1);
    assert.equal(await page.textContent('#auditLog .audit-detail'), 'n=0');
    await page.selectOption('#auditFilter', 'rotation');
    assert.equal(await page.locator('#auditLog .audit-entry').count(), 0);
    assert.equal(await page.textContent('#auditLog .cv-empty-title'), 'No audit events');
    await page.selectOption('#auditFilter', 'controller');
    assert.equal(await page.locator('#auditLog .audit-entry').count(), 40);
    const icons = await page.$$eval('#auditLog .audit-icon', (els) => [...new Set(els.map((e) => e.className + ' ' + e.textContent))]);
    assert.deepEqual(icons, ['audit-icon audit-controller \u2694']);
  });
});

test('hostile texts in every list stay text', async () => {
  const governance = {
    rotations: [{ keyId: HOSTILE, instanceId: HOSTILE, instanceName: HOSTILE, requestIp: HOSTILE, requestOs: LONG, createdAt: HOSTILE }],
    controllers: [
      { id: HOSTILE, displayName: HOSTILE, platform: HOSTILE, status: HOSTILE, trustedState: HOSTILE },
      { id: 'ctl-1', displayName: LONG },
    ],
    members: [{ email: HOSTILE }],
    policy: { [HOSTILE]: true, requireTrustedControllerForRelay: HOSTILE },
    audit: [
      { eventType: HOSTILE, payload: { [HOSTILE]: HOSTILE, nested: { x: HOSTILE }, long: LONG }, userId: HOSTILE, createdAt: HOSTILE },
      { type: HOSTILE, action: HOSTILE, detail: HOSTILE, actor: HOSTILE, payload: HOSTILE },
    ],
    org: { organizationName: HOSTILE, role: 'admin', organizationType: 'shared', effectivePlan: HOSTILE, billingModel: HOSTILE, ownershipModel: LONG },
  };
  await withCloud({ role: 'admin', governance }, async (ctx) => {
    const { page } = ctx;
    await signIn(ctx);
    await section(page, 'approvals');
    await page.waitForSelector('#approvalQueue .approval-item');
    assert.equal(await page.textContent('#approvalQueue .approval-name'), HOSTILE);
    await section(page, 'governance');
    await page.waitForSelector('#ctrlPersonalList .ctrl-item >> nth=1');
    await page.waitForSelector('#auditLog .audit-entry >> nth=1');
    assert.equal(await page.textContent('#ctrlPersonalList .ctrl-name-text'), HOSTILE);
    assert.equal(await page.textContent('#auditLog .audit-action'), HOSTILE);
    assert.ok((await page.textContent('#auditLog .audit-detail')).startsWith(`${HOSTILE}=${HOSTILE} · nested={"x":`));
    assert.equal(await page.textContent('#ctrlSecuritySummary'), 'No trusted-controller requirements are enabled for this organization.');
    await section(page, 'organization');
    await page.waitForSelector('#orgSummary .org-card');
    assert.ok((await page.textContent('#orgSummary')).includes(HOSTILE));
    for (const id of ['view-approvals', 'view-governance', 'view-organization']) {
      assert.equal(await page.locator(`#${id} img`).count(), 0, id);
    }
    assert.equal(await page.locator('.audit-entry [class*="<"], .ctrl-item [class*="<"]').count(), 0);
    await page.waitForTimeout(300);
  });
});

test('signing out hides the context bar, approvals and governance', async () => {
  await withCloud({ role: 'owner' }, async (ctx) => {
    const { page } = ctx;
    await signIn(ctx);
    await section(page, 'governance');
    await page.waitForSelector('#ctrlThisActions .ctrl-sign-out');
    await page.click('#ctrlThisActions .ctrl-sign-out');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('contextBar')).display === 'none');
    await page.waitForFunction(() => document.querySelector('.nav-rail-item[data-section="governance"]').style.display === 'none');
    assert.equal(await page.isVisible('.nav-rail-item[data-section="approvals"]'), false);
    assert.equal(await page.evaluate(() => import('/shared/state.js').then((m) => m.activeSection)), 'workstations');
    await section(page, 'organization');
    await page.waitForFunction(() => document.querySelector('#orgSummary .cv-empty-title')?.textContent === 'No controller session');
  });
});
