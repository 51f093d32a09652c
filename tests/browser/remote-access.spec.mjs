// The Remote menu and the Remote Access overlay in Chromium against the browser test host and
// its real back end: the remote host really starts, stops and takes the password. The tunnel
// controls get their answers from the test through a route of the page's socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { openApp, startBrowser, startHost } from './harness.mjs';

let browser;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 6;

before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPanel(body, { answers = null } = {}) {
  const host = await startHost({ config: {}, args: ['--remote-ports', `${firstPort}-${firstPort + 3}`] });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.base });
  const prepare = answers
    ? (page) =>
        page.routeWebSocket(/\/__host\/ws$/, (ws) => {
          const server = ws.connectToServer();
          ws.onMessage(async (text) => {
            const msg = JSON.parse(text);
            const answer = msg.type === 'invoke' ? answers[msg.cmd] : undefined;
            if (!answer) return server.send(text);
            const { data, error } = await answer(msg.args);
            ws.send(JSON.stringify(error === undefined ? { id: msg.id, type: 'result', data } : { id: msg.id, type: 'error', data: error }));
          });
        })
    : null;
  const page = await openApp(host, browser, { prepare });
  try {
    await body(page, host);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await host.stop();
  }
}

const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);
const disabled = (page, id) => page.$eval(`#${id}`, (el) => el.disabled);
const shown = (page, id) => page.$eval(`#${id}`, (el) => getComputedStyle(el).display !== 'none');

async function waitText(page, id, expected) {
  await page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, expected], { timeout: 10000 }).catch(async () => {
    assert.equal(await text(page, id), expected, id);
  });
}

async function menu(page, item) {
  await page.click('#remoteMenu .titlebar-menu-btn');
  await page.click(`#${item}`);
}

async function invokedCommands(host, cmd) {
  return (await host.records()).invokes.filter((i) => i.cmd === cmd);
}

test('without a password the overlay opens stopped with the refusal; password, start, QR, copy, open, remove, stop', async () => {
  await withPanel(async (page, host) => {
    assert.equal(await disabled(page, 'menuRemoteStop'), true);
    await menu(page, 'menuRemoteAccess');
    await waitText(page, 'status', 'Remote access failed');
    assert.equal(await page.$eval('#remoteOverlay', (o) => o.classList.contains('visible')), true);
    assert.equal(await text(page, 'remoteStatus'), 'Stopped');
    assert.equal(await text(page, 'remotePort'), '-');
    assert.equal(await text(page, 'remoteUrls'), 'Set a remote password before starting remote access');
    for (const id of ['remoteOpenBtn', 'remoteCopyBtn', 'remoteStopBtn']) assert.equal(await disabled(page, id), true, id);
    await page.click('#remoteQrBtn');
    await waitText(page, 'status', 'Start remote access first');

    // Enter on an empty field sends nothing; the text goes untrimmed.
    await waitText(page, 'remotePasswordState', 'Not set');
    await page.click('#remotePasswordInput');
    await page.keyboard.press('Enter');
    await page.click('#remotePasswordSet');
    await page.waitForTimeout(300);
    assert.deepEqual(await invokedCommands(host, 'set_remote_password'), []);
    await page.fill('#remotePasswordInput', ' pass word ');
    await page.keyboard.press('Enter');
    await waitText(page, 'remotePasswordState', 'Enabled');
    assert.equal(await text(page, 'status'), 'Remote password set');
    assert.deepEqual((await invokedCommands(host, 'set_remote_password')).map((i) => i.args), [{ password: ' pass word ' }]);
    assert.equal(await shown(page, 'remotePasswordForm'), false);
    assert.equal(await shown(page, 'remotePasswordClearRow'), true);

    await page.click('#remoteClose');
    await menu(page, 'menuRemoteAccess');
    await waitText(page, 'remoteStatus', 'Running');
    const port = Number(await text(page, 'remotePort'));
    assert.ok(port >= firstPort && port <= firstPort + 3, `port ${port}`);
    const urls = await page.$$eval('#remoteUrls .remote-url', (rows) => rows.map((r) => r.textContent));
    assert.equal(urls[0], `http://localhost:${port}/`);
    await waitText(page, 'status', 'Remote URL copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[0]);
    assert.equal(await disabled(page, 'menuRemoteStop'), false);
    assert.equal(await disabled(page, 'remoteStopBtn'), false);

    await page.click('#remoteQrBtn');
    assert.equal(await text(page, 'remoteQrBtn'), 'Hide QR Code');
    const pixels = await page.$eval('#remoteQrCanvas', (c) => [...c.getContext('2d').getImageData(0, 0, c.width, c.height).data]);
    const code = jsQR(Uint8ClampedArray.from(pixels), 160, 160);
    assert.equal(code?.data, `mirevolt://connect?host=localhost&port=${port}`);
    await page.click('#remoteQrBtn');
    assert.equal(await shown(page, 'remoteQrCanvas'), false);
    assert.equal(await text(page, 'remoteQrBtn'), 'Show QR Code');
    await page.click('#remoteQrBtn');
    assert.equal(await shown(page, 'remoteQrCanvas'), true);

    await page.evaluate(() => navigator.clipboard.writeText('something else'));
    await page.click('#remoteCopyBtn');
    await waitText(page, 'status', 'Remote URL copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[0]);
    await page.click('#remoteOpenBtn');
    await page.waitForTimeout(200);
    const opened = (await host.records()).calls.filter((c) => c.name === 'opener.openUrl').map((c) => c.args.url);
    assert.deepEqual(opened, [urls[0]]);

    await page.click('#remotePasswordRemove');
    await waitText(page, 'remotePasswordState', 'Not set');
    assert.equal(await text(page, 'status'), 'Remote password removed');

    await page.click('#remoteStopBtn');
    await waitText(page, 'remoteStatus', 'Stopped');
    assert.equal(await text(page, 'status'), 'Remote access: OFF');
    assert.equal(await text(page, 'remotePort'), '-');
    assert.equal(await text(page, 'remoteUrls'), 'No remote URL available yet.');
    assert.equal(await disabled(page, 'menuRemoteStop'), true);
    assert.equal(await disabled(page, 'remoteCopyBtn'), true);
    assert.equal(await shown(page, 'remoteQrCanvas'), false);

    // The close button and a click on the backdrop close the overlay; a click inside does not.
    await page.click('#remoteStatus');
    assert.equal(await page.$eval('#remoteOverlay', (o) => o.classList.contains('visible')), true);
    await page.click('#remoteClose');
    assert.equal(await page.$eval('#remoteOverlay', (o) => o.classList.contains('visible')), false);
  });
});

test('the menu reflects a server already running at start, and its Stop item stops it', async () => {
  await withPanel(async (page) => {
    await page.evaluate(async () => {
      const core = window.__MIREVOLT__.core;
      await core.invoke('set_remote_password', { password: 'pw' });
      await core.invoke('start_remote_host');
    });
    await page.reload();
    await page.waitForFunction(() => document.getElementById('menuRemoteStop')?.disabled === false, null, { timeout: 10000 });
    await menu(page, 'menuRemoteStop');
    await waitText(page, 'status', 'Remote access: OFF');
    assert.equal(await text(page, 'remoteStatus'), 'Stopped');
    assert.equal(await disabled(page, 'menuRemoteStop'), true);
    page.errors.length = 0; // the reload cut the first page's sockets
  });
});

test('Connect to Remote opens a typed web address in a new window, nothing else', async () => {
  await withPanel(async (page) => {
    const answers = ['   ', 'javascript:alert(1)', '  http://127.0.0.1:9/  '];
    page.on('dialog', (d) => {
      assert.equal(d.message(), 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)');
      d.accept(answers.shift());
    });
    const popups = [];
    page.on('popup', (p) => popups.push(p));
    await menu(page, 'menuConnectRemote');
    await page.waitForTimeout(200);
    assert.equal(popups.length, 0);
    await menu(page, 'menuConnectRemote');
    await waitText(page, 'status', 'Failed to open remote URL');
    assert.equal(popups.length, 0);
    const target = 'http://127.0.0.1:9/';
    await browser.context.route(`${target}**`, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: 'remote' }));
    try {
      const popup = page.waitForEvent('popup');
      await menu(page, 'menuConnectRemote');
      const opened = await popup;
      await opened.waitForLoadState();
      assert.equal(opened.url(), target);
      await opened.close();
    } finally {
      await browser.context.unroute(`${target}**`);
    }
  });
});

test('tunnel controls: missing program, failed and good download, start, stop, escaped errors', async () => {
  let release;
  const started = new Promise((r) => (release = r));
  const queue = {
    start_tunnel: [
      { error: 'cloudflared not found. Click Download to install it.' },
      { error: '<img src=x onerror="window.injected=1">' },
      async () => {
        await started;
        return { data: 'https://quick-brown-fox.trycloudflare.com' };
      },
    ],
    download_cloudflared: [{ error: 'Checksum mismatch: expected aa, got bb' }, { data: true }],
    stop_tunnel: [{ data: true }],
  };
  const answers = Object.fromEntries(
    Object.keys(queue).map((cmd) => [
      cmd,
      async () => {
        const next = queue[cmd].shift();
        return typeof next === 'function' ? next() : next;
      },
    ]),
  );
  await withPanel(
    async (page) => {
      await page.evaluate(() => document.getElementById('remoteOverlay').classList.add('visible'));
      assert.equal(await text(page, 'tunnelUrl'), 'Not running');
      assert.equal(await disabled(page, 'tunnelStopBtn'), true);
      assert.equal(await shown(page, 'tunnelDownloadBtn'), false);

      await page.click('#tunnelStartBtn');
      await waitText(page, 'tunnelUrl', 'cloudflared not found. Click Download to install it.');
      assert.equal(await page.$eval('#tunnelUrl .remote-err', (e) => getComputedStyle(e).color), 'rgb(243, 139, 168)');
      assert.equal(await shown(page, 'tunnelDownloadBtn'), true);
      assert.equal(await text(page, 'tunnelStartBtn'), 'Enable Internet Access');
      assert.equal(await disabled(page, 'tunnelStartBtn'), false);

      await page.click('#tunnelDownloadBtn');
      await waitText(page, 'tunnelDownloadBtn', 'Download failed - retry');
      assert.equal(await disabled(page, 'tunnelDownloadBtn'), false);
      assert.equal(await text(page, 'status'), 'Download failed: Checksum mismatch: expected aa, got bb');
      await page.click('#tunnelDownloadBtn');
      await waitText(page, 'status', 'cloudflared downloaded! Click Enable Internet Access.');
      assert.equal(await shown(page, 'tunnelDownloadBtn'), false);
      assert.equal(await disabled(page, 'tunnelStartBtn'), false);

      await page.click('#tunnelStartBtn');
      await waitText(page, 'tunnelUrl', '<img src=x onerror="window.injected=1">');
      assert.equal(await page.evaluate(() => window.injected), undefined);

      await page.click('#tunnelStartBtn');
      await waitText(page, 'tunnelStartBtn', 'Starting tunnel...');
      assert.equal(await disabled(page, 'tunnelStartBtn'), true);
      release();
      await waitText(page, 'tunnelUrl', 'https://quick-brown-fox.trycloudflare.com/');
      assert.equal(await text(page, 'tunnelStartBtn'), 'Tunnel Active');
      assert.equal(await disabled(page, 'tunnelStartBtn'), true);
      assert.equal(await disabled(page, 'tunnelStopBtn'), false);
      await waitText(page, 'status', 'Tunnel URL copied!');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://quick-brown-fox.trycloudflare.com');

      await page.click('#tunnelStopBtn');
      await waitText(page, 'tunnelUrl', 'Not running');
      assert.equal(await text(page, 'status'), 'Tunnel stopped');
      assert.equal(await disabled(page, 'tunnelStopBtn'), true);
      assert.equal(await text(page, 'tunnelStartBtn'), 'Enable Internet Access');
      assert.equal(await disabled(page, 'tunnelStartBtn'), false);
    },
    { answers },
  );
});
