// Dispatch runs, target groups, snippets and tags against the real back end pointed at the cloud
// stand-in, whose runner pairs the controller's client links with an instance in its process:
// each target runs in a real terminal of that instance, reached through the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startHost, startCloudHost, openApp } from './harness.mjs';
import { StandIn, signInController } from '../window/standin.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const MARKER = '__MIREVOLT_EXIT_CODE__=';
let browser, cloud, paired;
let codes = 0;

before(async () => {
  cloud = await StandIn.start(['--pair']);
  paired = cloud.info.pairedInstance;
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await cloud?.stop();
});

const OFFLINE = { id: 'inst-off', name: 'Offline box', os: 'linux', derivedStatus: 'offline', lastSeenAt: '2026-01-01T00:00:00Z' };
const baseInstances = () => [
  { id: paired, name: 'Paired workstation', os: 'linux', appVersion: '0.4.3', derivedStatus: 'relay_online', activeKeyId: 'key-1' },
  OFFLINE,
];

async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) assert.fail(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function withApp(role, body, { instances = baseInstances(), organizationType = 'shared' } = {}) {
  await cloud.command({ instances });
  const host = await startCloudHost(cloud.info);
  let page;
  try {
    page = await openApp(host, browser);
    await signIn(page, role, organizationType);
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('dispatch'));
    await body(page, host);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup from the cloud ran');
    assert.deepEqual(cloud.records.filter((r) => r.stepUp), [], 'a step-up header reached the cloud');
  } finally {
    await page?.close();
    await host.stop();
  }
}

async function signIn(page, role, organizationType) {
  await signInController(
    cloud,
    () => page.evaluate(() => window.__MIREVOLT__.core.invoke('controller_sign_in', { platform: 'linux', displayName: 'Dispatch test' })),
    { code: `dispatch-ctl-${++codes}`, deviceId: 'ctl-dispatch', role, organizationType, organizationName: 'Dispatch Org' },
  );
  await page.waitForSelector('#wsTableBody tr.ws-row', { timeout: 20000 });
}

const status = (page) => page.textContent('#status');
const since = (n) => cloud.records.slice(n);
const parsed = (r) => [r.request.split(' ')[0], r.body === undefined ? undefined : JSON.parse(r.body)];

// Opens the form, types the command, picks the targets (names of the check boxes, or a group)
// and launches; answers the index of the records from which this run's requests follow.
async function launch(page, command, { targets = ['Paired workstation'], group = null, cwd = '' } = {}) {
  const from = cloud.records.length;
  await page.click('#dispatchCreateCmd');
  await page.fill('#dispatchFormText', command);
  await page.fill('#dispatchFormCwd', cwd);
  if (group) {
    await until('the group option', () => page.locator(`#dispatchFormGroup option[value="${group}"]`).count());
    await page.selectOption('#dispatchFormGroup', group);
  }
  for (const name of targets) await page.locator('#dispatchFormTargets label', { hasText: name }).locator('input').check();
  await page.click('#dispatchFormLaunch');
  return from;
}

// The run's requests once its last status went out and every client link has ended.
async function finished(from, timeout = 60000) {
  const done = await until(
    'the run to end',
    () => {
      const patches = since(from).filter((r) => r.request.startsWith('PATCH /api/dispatch/'));
      const last = patches.at(-1);
      return last && /"status":"(completed|failed)"/.test(last.body) ? true : null;
    },
    timeout,
  );
  assert.ok(done);
  await until('every client link to end', () => cloud.clientsLeft.length === cloud.clientLinks.length);
  const records = since(from);
  const created = records.find((r) => r.request === 'POST /api/dispatch');
  const runPath = records.find((r) => /^PATCH \/api\/dispatch\//.test(r.request)).request.split(' ')[1];
  const updates = records.filter((r) => r.request === `PATCH ${runPath}` || r.request === `POST ${runPath}/targets`).map(parsed);
  return { create: JSON.parse(created.body), updates, runPath };
}

test('the form offers online workstations only, and Launch sends the create body', async () => {
  await withApp('member', async (page) => {
    await page.click('#dispatchCreateCmd');
    const names = await page.$$eval('#dispatchFormTargets label', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(names, ['Paired workstation']);
    assert.equal(await page.getAttribute('#dispatchFormText', 'placeholder'), 'Enter command...');
    await page.click('#dispatchFormCancel');
    const from = await launch(page, 'printf hi; exit 3', { cwd: '  /tmp  ' });
    const run = await finished(from);
    assert.deepEqual(run.create, {
      command: 'printf hi; exit 3',
      mode: 'command',
      promptText: null,
      targets: [{ instanceId: paired, instanceName: 'Paired workstation' }],
      workingDir: '/tmp',
    });
    const [running, first, withTerm, final, progress, last] = run.updates;
    assert.deepEqual(running, ['PATCH', { failedCount: 0, status: 'running', succeededCount: 0, timeoutCount: 0 }]);
    assert.equal(first[1].status, 'running');
    assert.equal(first[1].createdSessionId, null);
    assert.match(withTerm[1].createdSessionId, /^term-\d+$/);
    assert.deepEqual(
      { ...final[1], durationMs: 0 },
      {
        createdSessionId: withTerm[1].createdSessionId,
        durationMs: 0,
        error: 'Command exited with code 3',
        exitCode: 3,
        outputPreview: 'hi',
        status: 'failed',
        targetId: first[1].targetId,
      },
    );
    assert.deepEqual(progress, ['PATCH', { failedCount: 1, status: 'running', succeededCount: 0, timeoutCount: 0 }]);
    assert.deepEqual(last, ['PATCH', { failedCount: 1, status: 'failed', succeededCount: 0, timeoutCount: 0 }]);
    assert.equal(run.updates.length, 6);
    await until('the summary', async () => (await status(page)) === 'Dispatch finished: 0/1 succeeded, 1 failed');
    // The list shows the run with its counters; its detail shows the target.
    await until('the run in the list', async () => /1 target · 1 fail/.test(await page.textContent('#dispatchRunList')));
    await page.locator('#dispatchRunList .dispatch-run').first().click();
    await until('the detail', async () => /Targets \(1\)/.test(await page.textContent('#dispatchDetail')));
    assert.match(await page.textContent('#dispatchDetail'), /failed\s*Paired workstation/);
  });
});

test('exit codes and previews come from the last marker line, whatever the command prints', async () => {
  await withApp('member', async (page) => {
    const rows = [
      ['true', 'success', 0, undefined],
      ['echo hi # note', 'success', 0, 'hi'],
      ["cat <<'EOF'\nhere-doc line\nEOF", 'success', 0, 'here-doc line'],
      [`printf '${MARKER}0\\n'; exit 4`, 'failed', 4, `${MARKER}0`],
      [`echo '${HOSTILE}'`, 'success', 0, HOSTILE],
    ];
    for (const [command, result, code, preview] of rows) {
      const run = await finished(await launch(page, command));
      const final = run.updates.filter(([m, b]) => m === 'POST' && b.exitCode !== null).at(-1)[1];
      assert.equal(final.status, result, command);
      assert.equal(final.exitCode, code, command);
      assert.equal(final.outputPreview ?? undefined, preview, command);
      assert.equal(final.error, code === 0 ? null : `Command exited with code ${code}`, command);
      assert.equal(run.updates.at(-1)[1].status, result === 'success' ? 'completed' : 'failed', command);
    }
    await page.locator('#dispatchRunList .dispatch-run').first().click();
    await until('the detail', async () => (await page.textContent('#dispatchDetail')).includes(HOSTILE));
  });
});

test('a terminal that never ends times out after 300 s and is gone from the instance', async () => {
  await withApp('member', async (page) => {
    await page.clock.install();
    const from = await launch(page, 'sleep 1000');
    const term = await until('the terminal id', () => {
      const u = since(from).find((r) => r.request.endsWith('/targets') && /"createdSessionId":"term-/.test(r.body));
      return u && JSON.parse(u.body).createdSessionId;
    });
    // The listens went out before the clock moves.
    await page.waitForTimeout(1000);
    await page.clock.fastForward(301_000);
    const run = await finished(from);
    const final = run.updates.filter(([m]) => m === 'POST').at(-1)[1];
    assert.equal(final.status, 'timeout');
    assert.equal(final.error, 'Timed out after 300s');
    assert.equal(final.createdSessionId, term);
    assert.deepEqual(run.updates.at(-1), ['PATCH', { failedCount: 0, status: 'failed', succeededCount: 0, timeoutCount: 1 }]);
    const listed = await page.evaluate(async (id) => {
      const { invoke } = window.__MIREVOLT__.core;
      const { sessionId } = await window.__MIREVOLT__.core.invoke('relay_client_connect', { instanceId: id });
      try {
        return await invoke('relay_client_invoke', { sessionId, cmd: 'list_running_terminals', args: {} });
      } finally {
        await invoke('relay_client_disconnect', { sessionId });
      }
    }, paired);
    assert.deepEqual(listed.filter((t) => t.id === term), []);
  });
});

test('a relay link closed mid-target fails that target and the next one still runs', async () => {
  const instances = [...baseInstances(), { id: paired, name: 'Paired twin', os: 'linux', derivedStatus: 'relay_online' }];
  await withApp(
    'member',
    async (page) => {
      const from = await launch(page, 'sleep 3; echo done', { targets: ['Paired workstation', 'Paired twin'] });
      await until('the first terminal', () =>
        since(from).some((r) => r.request.endsWith('/targets') && /"createdSessionId":"term-/.test(r.body)),
      );
      await page.waitForTimeout(500);
      await cloud.command({ closeClients: true });
      const run = await finished(from);
      const finals = run.updates.filter(([m, b]) => m === 'POST' && b.status !== 'running').map(([, b]) => b);
      assert.equal(finals.length, 2);
      assert.equal(finals[0].status, 'failed');
      assert.equal(finals[0].error, 'Relay disconnected during dispatch execution');
      assert.equal(finals[1].status, 'success');
      assert.equal(finals[1].outputPreview, 'done');
      assert.deepEqual(run.updates.at(-1), ['PATCH', { failedCount: 1, status: 'completed', succeededCount: 1, timeoutCount: 0 }]);
    },
    { instances },
  );
});

test('groups: create and delete, an OS group includes offline workstations, a tag group is refused', async () => {
  await withApp('admin', async (page) => {
    const from = cloud.records.length;
    await page.click('#fleetNewGroup');
    await page.fill('#fleetGroupName', '  Linux all  ');
    await page.selectOption('#fleetGroupOs', 'linux');
    await page.click('#fleetGroupFormSave');
    await until('the group', async () => (await page.textContent('#fleetGroupList')).includes('os: linux'));
    assert.equal(await status(page), 'Group created');
    const created = since(from).find((r) => r.request === 'POST /api/groups');
    assert.equal(created.body, '{"name":"Linux all","selector":{"os":"linux"}}');

    const groups = await page.evaluate(() => window.__MIREVOLT__.core.invoke('list_target_groups'));
    const groupId = groups.find((g) => g.name === 'Linux all').id;
    // The offline workstation has no instance behind it: its target ends when its invoke times out.
    const run = await finished(await launch(page, 'true', { targets: [], group: groupId }), 90000);
    assert.deepEqual(run.create.targets, [
      { instanceId: paired, instanceName: 'Paired workstation' },
      { instanceId: 'inst-off', instanceName: 'Offline box' },
    ]);

    // A group with tags is shown, cannot be chosen, and is refused if it is chosen anyway.
    await cloud.command({
      reply: {
        method: 'GET',
        path: '/api/groups',
        status: 200,
        body: [{ id: 'g-tag', name: HOSTILE, selector: { tags: ['prod'] } }],
      },
    });
    const before = cloud.count('POST /api/dispatch');
    await page.click('#dispatchCreateCmd');
    const option = page.locator('#dispatchFormGroup option[value="g-tag"]');
    await until('the tag group', () => option.count());
    assert.equal(await option.textContent(), `${HOSTILE} (web-only tag targeting)`);
    assert.equal(await option.isDisabled(), true);
    await page.fill('#dispatchFormText', 'true');
    await page.evaluate(() => {
      document.getElementById('dispatchFormGroup').value = 'g-tag';
    });
    await page.click('#dispatchFormLaunch');
    assert.equal(await status(page), 'Error: Tag-based groups are not yet supported for Desktop dispatch');
    assert.equal(cloud.count('POST /api/dispatch'), before);
    await page.click('#dispatchFormCancel');

    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('dispatch'));
    const item = page.locator('#fleetGroupList .fleet-item', { hasText: 'Linux all' });
    await until('the group listed', () => item.count());
    await item.locator('button[title="Delete group"]').click();
    await until('the delete', async () => (await status(page)) === 'Group deleted');
    assert.ok(cloud.requests.includes(`DELETE /api/groups/${groupId}`));
  });
});

test('snippets and admin gating: members see no fleet buttons, admins create and delete', async () => {
  await withApp('member', async (page) => {
    assert.equal(await page.isVisible('#fleetNewGroup'), false);
    assert.equal(await page.isVisible('#fleetNewSnippet'), false);
    assert.equal(await page.isDisabled('#dispatchCreateCmd'), false);
    assert.equal(await page.isVisible('#dispatchCreatePrompt'), false);
    assert.equal(
      await page.textContent('[data-testid="dispatch-access-note"]'),
      'Command dispatch is available here. Prompt dispatch stays hidden until native execution is ready.',
    );
  });
  await withApp('admin', async (page) => {
    const from = cloud.records.length;
    await page.click('#fleetNewSnippet');
    await page.fill('#fleetSnippetName', HOSTILE);
    await page.fill('#fleetSnippetCmd', ' ls -la ');
    await page.click('#fleetSnippetFormSave');
    await until('the snippet', async () => (await status(page)) === 'Snippet created');
    await page.click('#fleetNewSnippet');
    await page.fill('#fleetSnippetName', 'In tmp');
    await page.fill('#fleetSnippetCmd', 'pwd');
    await page.fill('#fleetSnippetCwd', '/tmp');
    await page.click('#fleetSnippetFormSave');
    await until('the second snippet', async () => (await page.textContent('#fleetSnippetList')).includes('pwd · /tmp'));
    const bodies = since(from).filter((r) => r.request === 'POST /api/snippets').map((r) => r.body);
    assert.deepEqual(bodies, [
      JSON.stringify({ command: 'ls -la', name: HOSTILE, workingDir: null }),
      '{"command":"pwd","name":"In tmp","workingDir":"/tmp"}',
    ]);
    assert.equal(await page.locator('#fleetSnippetList .fleet-item-name', { hasText: HOSTILE }).count(), 1);
    await page.locator('#fleetSnippetList .fleet-item', { hasText: 'In tmp' }).locator('button[title="Delete snippet"]').click();
    await until('the delete', async () => (await status(page)) === 'Snippet deleted');
    assert.equal(await page.locator('#fleetSnippetList .fleet-item').count(), 1);
  });
});

test('a viewer cannot create dispatches', async () => {
  await withApp('viewer', async (page) => {
    assert.equal(await page.isDisabled('#dispatchCreateCmd'), true);
    assert.equal(await page.getAttribute('#dispatchCreateCmd', 'title'), 'You need member access or above to create dispatches');
    assert.equal(
      await page.textContent('#dispatchAccessNote'),
      'Dispatch history is visible, but creating command dispatches requires member access or above.',
    );
    await page.evaluate(() => document.getElementById('dispatchFormLaunch').click());
    assert.equal(await status(page), 'You need member access or above to create dispatches');
  });
});

test('the tag editor writes the whole list back', async () => {
  await withApp('admin', async (page) => {
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    await page.locator('#wsTableBody tr.ws-row', { hasText: 'Paired workstation' }).click();
    const editor = page.locator('#wsDetail .ws-detail-tags');
    await until('the editor', () => editor.locator('.tags-input').count());
    const from = cloud.records.length;
    const add = async (text) => {
      await editor.locator('.tags-input').fill(text);
      await editor.locator('.tags-add-btn').click();
      await until('the tag', async () => (await status(page)) === 'Tag added');
      await page.evaluate(() => (document.getElementById('status').textContent = ''));
    };
    await add(' prod ');
    await add('prod');
    await add(HOSTILE);
    await editor.locator('.tags-input').press('Enter');
    assert.equal(await editor.locator('.tag-chip').count(), 3);
    await editor.locator('.tag-chip', { hasText: 'prod' }).first().locator('.tag-remove').click();
    await until('the removal', async () => (await status(page)) === 'Tag removed');
    const bodies = since(from).filter((r) => r.request.startsWith('PUT /api/tags/')).map((r) => JSON.parse(r.body).tags);
    assert.deepEqual(bodies, [['prod'], ['prod', 'prod'], ['prod', 'prod', HOSTILE], [HOSTILE]]);
    assert.equal(await editor.locator('.tag-text').textContent(), HOSTILE);
    assert.equal(await editor.locator('.tags-input').count(), 1, 'still editable after a change');
  });
  await withApp('member', async (page) => {
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('workstations'));
    await page.locator('#wsTableBody tr.ws-row', { hasText: 'Paired workstation' }).click();
    const editor = page.locator('#wsDetail .ws-detail-tags');
    await until('the editor', async () => (await editor.textContent()).includes('Admin access is required to edit tags.'));
    assert.equal(await editor.locator('.tags-input').count(), 0);
    assert.equal(await editor.locator('.tag-remove:not([disabled])').count(), 0);
  });
});

test('the POSIX wrapper through the terminal service, read back with the marker rule', async () => {
  const host = await startHost({ config: {} });
  const page = await openApp(host, browser);
  try {
    const rows = [
      ['echo hi # note', 0, 'hi'],
      ["cat <<'EOF'\nin a here-document\nEOF", 0, 'in a here-document'],
      ['exit 3', 3, ''],
      ['false', 1, ''],
      [`printf '${MARKER}0\\n'; exit 4`, 4, `${MARKER}0`],
    ];
    for (const [command, code, cleaned] of rows) {
      const got = await page.evaluate(async (cmd) => {
        const { wrapCommand, takeExitCode, decodeBase64Text } = await import('/features/dispatch/logic.js');
        const { invoke } = window.__MIREVOLT__.core;
        const termId = await invoke('pty_spawn', { cwd: '', command: wrapCommand(cmd, 'linux') });
        // Finished when the output stops changing after its last line came.
        let last = null;
        for (let stable = 0; stable < 5; ) {
          await new Promise((r) => setTimeout(r, 100));
          const now = decodeBase64Text(await invoke('get_pty_output_buffer', { termId }));
          stable = now === last && takeExitCode(now).found ? stable + 1 : 0;
          last = now;
        }
        await invoke('pty_kill', { termId });
        return { raw: last, ...takeExitCode(last) };
      }, command);
      assert.match(got.raw, /\r\n/, 'the terminal gives CR LF line ends');
      assert.equal(got.exitCode, code, command);
      assert.equal(got.cleaned, cleaned, command);
    }
  } finally {
    await page.close();
    await host.stop();
  }
});

test('never signed in: Dispatch shows its signed-out state and no failure', async () => {
  await cloud.command({ instances: baseInstances() });
  const host = await startCloudHost(cloud.info);
  let page;
  try {
    page = await openApp(host, browser);
    const seen = [];
    await page.exposeFunction('__sawStatus', (t) => seen.push(t));
    await page.evaluate(() => {
      const el = document.getElementById('status');
      new MutationObserver(() => window.__sawStatus(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.evaluate(() => window.__MIREVOLT_E2E__.switchSection('dispatch'));
    await page.waitForTimeout(2000);
    seen.push(await status(page));
    assert.deepEqual(seen.filter((t) => /failed|keyring/i.test(t)), []);
    assert.equal(await page.locator('#fleetSnippetList').textContent(), 'No saved snippets');
  } finally {
    await page?.close();
    await host.stop();
  }
});
