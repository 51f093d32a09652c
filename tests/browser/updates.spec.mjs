// Update checks, the banner, the Help menu and About against the test host's queued updater
// answers, with the page's clock faked so the four-hourly polling can be driven.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startHost } from './harness.mjs';

const POLL_MS = 14400000;
const ALPHA = 'Alpha Channel  \u2713';
const OFFER = { version: '0.5.0', currentVersion: '0.4.3', date: '2026-12-01', body: 'notes' };

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// Every text the status line and the update button take, in order.
const RECORD_TEXTS = `
  document.addEventListener('DOMContentLoaded', () => {
    window.__texts = { status: [], button: [] };
    // Each text set, even several in one turn: the text nodes the setter added.
    const watch = (id, list) =>
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) list.push(n.textContent);
      }).observe(document.getElementById(id), { childList: true });
    watch('status', window.__texts.status);
    watch('updateBtn', window.__texts.button);
  });`;

const REMOTE = `document.addEventListener('DOMContentLoaded', () => document.body.classList.add('remote-mode'));`;

async function openPage(host, { remote = false } = {}) {
  const page = await browser.newPage();
  await page.clock.install();
  await page.addInitScript(RECORD_TEXTS + (remote ? REMOTE : ''));
  await page.goto(host.base + '/');
  await page.waitForFunction(() => window.__texts && document.readyState === 'complete');
  if (!remote) {
    await page.waitForFunction(() => document.getElementById('statusVersion').textContent !== 'v0.0.0');
    await settled(page);
  }
  return page;
}

// Waits until no update check is running.
async function settled(page) {
  for (let i = 0; i < 300; i++) {
    const idle = await page.evaluate(async () => {
      const m = await import('/features/settings/updates.js');
      return m.lastUpdateCheck() !== null && !m.updateCheckRunning();
    });
    if (idle) return;
    await page.waitForTimeout(50);
  }
  assert.fail('an update check never ended');
}

async function withPage(options, body) {
  const host = await startHost({ config: options.config ?? {} });
  let page;
  try {
    for (const [name, value, error] of options.queue ?? []) await host.queue(name, value, error);
    page = await openPage(host, options);
    await body(page, host);
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await host.stop();
  }
}

// The status texts of this feature (session loads write the status line too).
const statusTexts = (page) =>
  page.evaluate(() => window.__texts.status.filter((t) => /update|channel|version/i.test(t)));

const calls = async (host, name) => (await host.records()).calls.filter((c) => c.name === name);
const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const bannerShown = (page) => page.$eval('#updateBanner', (el) => getComputedStyle(el).display !== 'none');

async function help(page, item) {
  await page.click('#helpMenu .titlebar-menu-btn');
  await page.click(`#${item}`);
}

async function waitForStatus(page, wanted) {
  await page.waitForFunction((w) => document.getElementById('status').textContent === w, wanted);
}

async function offerUpdate(page, host, install) {
  await host.queue('updater.check', OFFER);
  if (install) await host.queue('updater.downloadAndInstall', install);
  await help(page, 'menuCheckUpdates');
  await page.waitForFunction(() => document.getElementById('updateMsg').textContent === 'Update available: v0.5.0');
}

test('start-up checks silently once, then every four hours, and polling starts only once', async () => {
  await withPage({}, async (page, host) => {
    assert.equal((await calls(host, 'updater.check')).length, 1);
    assert.deepEqual((await calls(host, 'updater.check'))[0].args, {});
    assert.deepEqual(await statusTexts(page), []);
    await page.evaluate(async () => (await import('/features/settings/index.js')).startUpdatePolling());
    for (const expected of [2, 3]) {
      await page.clock.fastForward(POLL_MS);
      await settled(page);
      assert.equal((await calls(host, 'updater.check')).length, expected);
    }
    assert.equal(await bannerShown(page), false);
  });
});

test('manual checks: latest version, a second click while one runs, a failure', async () => {
  await withPage({}, async (page, host) => {
    await help(page, 'menuCheckUpdates');
    await waitForStatus(page, 'You are on the latest version');
    assert.deepEqual(await statusTexts(page), [
      'Checking for updates...',
      'You are on the latest version',
    ]);

    // Two clicks in one turn: the second finds the first still running and sends nothing.
    const second = await page.evaluate(() => {
      const item = document.getElementById('menuCheckUpdates');
      item.click();
      item.click();
      return document.getElementById('status').textContent;
    });
    assert.equal(second, 'Update check already in progress...');
    await settled(page);
    assert.equal((await calls(host, 'updater.check')).length, 3);

    await host.queue('updater.check', null, 'No update endpoint is configured');
    await page.click('#statusVersion');
    await waitForStatus(page, 'Update check failed: No update endpoint is configured');
    assert.equal(await bannerShown(page), false);
  });
});

test('an automatic check that fails says nothing', async () => {
  await withPage({ queue: [['updater.check', null, 'network down']] }, async (page, host) => {
    assert.equal((await calls(host, 'updater.check')).length, 1);
    assert.deepEqual(await statusTexts(page), []);
  });
});

test('the alpha channel: the header, the check mark after a restart, and back to stable', async () => {
  await withPage({}, async (page, host) => {
    assert.equal(await text(page, 'menuAlphaChannel'), 'Alpha Channel');
    await help(page, 'menuAlphaChannel');
    await waitForStatus(page, 'You are on the latest version');
    assert.equal(await text(page, 'menuAlphaChannel'), ALPHA);
    assert.deepEqual((await statusTexts(page)).slice(0, 2), [
      'Alpha channel enabled \u2014 checking for updates...',
      'Checking for updates...',
    ]);
    const checks = await calls(host, 'updater.check');
    assert.deepEqual(checks.at(-1).args, { headers: { 'X-Update-Channel': 'alpha' } });
    const cfg = await page.evaluate(() => window.__MIREVOLT__.core.invoke('get_config'));
    assert.equal(cfg.updateChannel, 'alpha');

    // A new page (the program restarted) reads the channel at start.
    await page.reload();
    await page.waitForFunction((t) => document.getElementById('menuAlphaChannel').textContent === t, ALPHA);
    await settled(page);
    assert.deepEqual((await calls(host, 'updater.check')).at(-1).args, { headers: { 'X-Update-Channel': 'alpha' } });

    await help(page, 'menuAlphaChannel');
    await waitForStatus(page, 'You are on the latest version');
    assert.equal(await text(page, 'menuAlphaChannel'), 'Alpha Channel');
    assert.equal((await statusTexts(page))[0], 'Switched to stable channel');
    assert.deepEqual((await calls(host, 'updater.check')).at(-1).args, {});
    const after = await page.evaluate(() => window.__MIREVOLT__.core.invoke('get_config'));
    assert.equal(after.updateChannel, 'stable');
  });
});

test('an offer shows the banner; dismiss hides it', async () => {
  await withPage({}, async (page, host) => {
    assert.equal(await bannerShown(page), false);
    await offerUpdate(page, host);
    assert.equal(await bannerShown(page), true);
    assert.equal(await text(page, 'updateBtn'), 'Update & Restart');
    await page.click('#updateDismiss');
    assert.equal(await bannerShown(page), false);
  });
});

test('a check that finds no update withdraws the offer shown: the banner goes and nothing installs', async () => {
  await withPage({}, async (page, host) => {
    await offerUpdate(page, host);
    assert.equal(await bannerShown(page), true);
    await help(page, 'menuCheckUpdates');
    await waitForStatus(page, 'You are on the latest version');
    assert.equal(await bannerShown(page), false);
    await page.evaluate(() => document.getElementById('updateBtn').click());
    await settled(page);
    assert.deepEqual(await calls(host, 'updater.downloadAndInstall'), []);
  });
});

const started = (contentLength) => ({ event: 'Started', data: contentLength === undefined ? {} : { contentLength } });
const progress = (chunkLength) => ({ event: 'Progress', data: { chunkLength } });
const finished = { event: 'Finished' };

test('Update & Restart: the progress label with and without a length, then the restart', async () => {
  const cases = [
    { events: [started(1000), progress(500), progress(500), finished], labels: ['Downloading...', 'Downloading... 50%', 'Downloading... 100%'] },
    { events: [started(), progress(500), progress(500), finished], labels: ['Downloading...'] },
  ];
  for (const { events, labels } of cases) {
    await withPage({}, async (page, host) => {
      await offerUpdate(page, host, { events });
      await page.click('#updateBtn');
      for (let i = 0; i < 100 && !(await calls(host, 'process.relaunch')).length; i++) await page.waitForTimeout(50);
      assert.equal((await calls(host, 'process.relaunch')).length, 1);
      const texts = await page.evaluate(() => window.__texts.button);
      assert.deepEqual(texts.slice(texts.indexOf('Downloading...')), labels);
    });
  }
});

test('a failed install offers Retry Update, which installs again', async () => {
  await withPage({}, async (page, host) => {
    await offerUpdate(page, host, { events: [started(10)], error: "The update's signature does not verify" });
    await page.click('#updateBtn');
    await page.waitForFunction(() => document.getElementById('updateBtn').textContent === 'Retry Update');
    assert.equal(await text(page, 'updateMsg'), "Update failed: The update's signature does not verify");
    assert.equal(await page.$eval('#updateBtn', (b) => b.disabled), false);
    assert.equal((await calls(host, 'process.relaunch')).length, 0);

    await host.queue('updater.downloadAndInstall', { events: [started(4), progress(4), finished] });
    await page.click('#updateBtn');
    for (let i = 0; i < 100 && !(await calls(host, 'process.relaunch')).length; i++) await page.waitForTimeout(50);
    assert.equal((await calls(host, 'updater.downloadAndInstall')).length, 2);
    assert.equal((await calls(host, 'process.relaunch')).length, 1);
  });
});

test('Update & Restart asks only about terminals that have not ended', async () => {
  await withPage({ config: { gridCols: 2, gridRows: 2 } }, async (page, host) => {
    const grid = async (fn, ...args) =>
      page.evaluate(async ([f, a]) => (await import('/features/terminals/index.js'))[f](...a), [fn, args]);
    const ended = await grid('spawnTerminal', null, 'Ended', '', 'exit 0');
    await page.evaluate(async () => {
      window.__state = await import('/shared/state.js');
    });
    await page.waitForFunction(
      (id) => window.__state.panels.find((p) => p.termId === id)?.terminated === true,
      ended,
    );
    await offerUpdate(page, host, { events: [finished] });

    // Only ended terminals: no question.
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    await page.click('#updateBtn');
    for (let i = 0; i < 100 && !(await calls(host, 'process.relaunch')).length; i++) await page.waitForTimeout(50);
    assert.deepEqual(dialogs, []);

    await grid('spawnTerminal', null, 'Running', '', 'sleep 60');
    await offerUpdate(page, host, { events: [finished] });
    await page.click('#updateBtn');
    await page.waitForTimeout(300);
    assert.deepEqual(dialogs, ['1 terminal(s) still running. Update will restart the app. Continue?']);
    // Declined: nothing downloaded.
    assert.equal((await calls(host, 'updater.downloadAndInstall')).length, 1);
    assert.equal(await text(page, 'updateBtn'), 'Update & Restart');
  });
});

test('About: version, links through the opener, Close and the backdrop; "?" when the version fails', async () => {
  await withPage({}, async (page, host) => {
    const version = await page.evaluate(() => window.__MIREVOLT__.app.getVersion());
    await help(page, 'menuAbout');
    await page.waitForFunction((v) => document.getElementById('aboutVersion').textContent === `v${v}`, version);
    assert.equal(await page.$eval('#aboutOverlay', (o) => o.classList.contains('open')), true);
    await page.click('#aboutWebsite');
    await page.click('#aboutGithub');
    const urls = (await calls(host, 'opener.openUrl')).map((c) => c.args.url);
    const { WEBSITE_URL, REPOSITORY_URL } = await page.evaluate(async () => {
      const m = await import('/features/settings/update-logic.js');
      return { WEBSITE_URL: m.WEBSITE_URL, REPOSITORY_URL: m.REPOSITORY_URL };
    });
    assert.deepEqual(urls, [WEBSITE_URL, REPOSITORY_URL]);
    await page.click('#aboutClose');
    assert.equal(await page.$eval('#aboutOverlay', (o) => o.classList.contains('open')), false);

    await host.queue('app.getVersion', null, 'no version');
    await help(page, 'menuAbout');
    await page.waitForFunction(() => document.getElementById('aboutVersion').textContent === 'v?');
    await page.mouse.click(5, 400);
    assert.equal(await page.$eval('#aboutOverlay', (o) => o.classList.contains('open')), false);
  });
});

test('remote mode: no check at start, none when polling, none on the version label', async () => {
  await withPage({ remote: true }, async (page, host) => {
    await page.waitForTimeout(1000);
    await page.evaluate(async () => {
      const m = await import('/features/settings/index.js');
      m.startUpdatePolling();
      await m.checkForUpdates(true);
    });
    await page.click('#statusVersion');
    await page.clock.fastForward(POLL_MS);
    await page.waitForTimeout(300);
    assert.deepEqual(await calls(host, 'updater.check'), []);
    assert.ok(!(await statusTexts(page)).some((t) => /update/i.test(t)));
  });
});
