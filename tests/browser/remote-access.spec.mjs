// The Remote menu and the Remote Access overlay in Chromium against the browser test host and
// its real back end: the remote host really starts, stops and takes the password. The tunnel
// controls get their answers from the test through a route of the page's socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { defaultConfig, openApp, startBrowser, startHost } from './harness.mjs';

let browser;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 6;

before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

// `answers` maps a command to the answer the page gets instead of the back end's (or is a
// function of the host giving that map).
async function withPanel(body, { answers: given = null } = {}) {
  const host = await startHost({ config: {}, args: ['--remote-ports', `${firstPort}-${firstPort + 3}`] });
  const answers = typeof given === 'function' ? given(host) : given;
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
    // The refusal is gone and the next step, Start, is offered in place.
    assert.equal(await text(page, 'remoteUrls'), 'No remote URL available yet.');
    assert.equal(await disabled(page, 'remoteStartBtn'), false);

    await page.click('#remoteStartBtn');
    await waitText(page, 'remoteStatus', 'Running');
    assert.equal(await disabled(page, 'remoteStartBtn'), true);
    const port = Number(await text(page, 'remotePort'));
    assert.ok(port >= firstPort && port <= firstPort + 3, `port ${port}`);
    const urls = await page.$$eval('#remoteUrls .remote-url', (rows) => rows.map((r) => r.textContent));
    assert.equal(urls[0], `http://localhost:${port}/`);
    await waitText(page, 'status', 'Remote URL copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[0]);
    assert.equal(await disabled(page, 'menuRemoteStop'), false);
    assert.equal(await disabled(page, 'remoteStopBtn'), false);

    // Loopback only (the default): no code a phone could not use, but the reason.
    assert.equal(await shown(page, 'remoteQrCanvas'), false);
    assert.equal(await shown(page, 'remoteQrNote'), true);
    assert.equal(await text(page, 'remoteQrNote'), 'Only this machine can connect: remote access listens on loopback only.');
    assert.equal(await disabled(page, 'remoteQrBtn'), true);
    assert.equal(await text(page, 'remoteQrBtn'), 'Show QR Code');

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
    assert.equal(await shown(page, 'remoteQrNote'), false);
    // Without a password Start is not the next step.
    assert.equal(await disabled(page, 'remoteStartBtn'), true);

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

test('Connect to Remote opens a typed web address in the system browser, refuses other schemes, shows a failure', async () => {
  await withPanel(async (page, host) => {
    const answers = ['   ', 'javascript:alert(1)', '  http://127.0.0.1:9/  ', 'https://example.test/x'];
    page.on('dialog', (d) => {
      assert.equal(d.message(), 'Enter remote Mirevolt URL:\n(e.g. http://192.168.1.10:3210)');
      d.accept(answers.shift());
    });
    const popups = [];
    page.on('popup', (p) => popups.push(p));
    const opened = async () => (await host.records()).calls.filter((c) => c.name === 'opener.openUrl').map((c) => c.args.url);
    await page.evaluate(() => {
      document.getElementById('status').textContent = 'Ready';
    });
    await menu(page, 'menuConnectRemote');
    await page.waitForTimeout(200);
    assert.equal(await text(page, 'status'), 'Ready');
    await menu(page, 'menuConnectRemote');
    await waitText(page, 'status', 'Connect to Remote opens http:// and https:// addresses only');
    assert.deepEqual(await opened(), []);

    await menu(page, 'menuConnectRemote');
    await waitText(page, 'status', 'Opened http://127.0.0.1:9/ in the browser');
    assert.deepEqual(await opened(), ['http://127.0.0.1:9/']);

    await host.queue('opener.openUrl', null, 'No browser is installed');
    await menu(page, 'menuConnectRemote');
    await waitText(page, 'status', 'Failed to open remote URL: No browser is installed');
    assert.equal(popups.length, 0);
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
    download_cloudflared: [{ error: 'Download failed' }, { error: 'Checksum mismatch: expected aa, got bb' }, { data: true }],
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

      // The program's own "Download failed" is said once.
      await page.click('#tunnelDownloadBtn');
      await waitText(page, 'tunnelDownloadBtn', 'Download failed - retry');
      assert.equal(await text(page, 'status'), 'Download failed');
      await page.click('#tunnelDownloadBtn');
      await waitText(page, 'status', 'Download failed: Checksum mismatch: expected aa, got bb');
      await waitText(page, 'tunnelDownloadBtn', 'Download failed - retry');
      assert.equal(await disabled(page, 'tunnelDownloadBtn'), false);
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

// The page's own answers for the exposure mode and the tunnel; the server itself runs on
// loopback as in every test.
function exposure(mode, tunnel = null) {
  return (host) => ({
    get_config: async () => ({ data: { ...defaultConfig(host.workspace), remoteExposureMode: mode } }),
    ...(tunnel
      ? {
          get_tunnel_status: async () => ({ data: { running: true, url: tunnel, hasCloudflared: true } }),
        }
      : {}),
  });
}

async function qrText(page) {
  const pixels = await page.$eval('#remoteQrCanvas', (c) => [...c.getContext('2d').getImageData(0, 0, c.width, c.height).data]);
  return jsQR(Uint8ClampedArray.from(pixels), 160, 160)?.data ?? null;
}

async function startFromPanel(page) {
  await page.evaluate(() => window.__MIREVOLT__.core.invoke('set_remote_password', { password: 'pw' }));
  await menu(page, 'menuRemoteAccess');
  await waitText(page, 'remoteStatus', 'Running');
}

test('in LAN mode the QR names the first address another device can reach; box and button agree after reopening', async () => {
  await withPanel(
    async (page) => {
      await startFromPanel(page);
      const urls = await page.$$eval('#remoteUrls .remote-url', (rows) => rows.map((r) => r.textContent));
      const lan = new URL(urls.find((u) => new URL(u).hostname !== 'localhost'));
      assert.equal(await shown(page, 'remoteQrNote'), false);
      await page.click('#remoteQrBtn');
      assert.equal(await text(page, 'remoteQrBtn'), 'Hide QR Code');
      assert.equal(await qrText(page), `mirevolt://connect?host=${encodeURIComponent(lan.hostname)}&port=${lan.port}`);

      // Closed and opened again from the menu: the code is drawn again, or the button says Show.
      await page.click('#remoteClose');
      await menu(page, 'menuRemoteAccess');
      await waitText(page, 'remoteStatus', 'Running');
      const label = await text(page, 'remoteQrBtn');
      assert.equal(await shown(page, 'remoteQrCanvas'), label === 'Hide QR Code');
      if (label === 'Hide QR Code') assert.ok(await qrText(page));

      await page.click('#remoteStopBtn');
      await waitText(page, 'remoteStatus', 'Stopped');
      assert.equal(await shown(page, 'remoteQrCanvas'), false);
      assert.equal(await text(page, 'remoteQrBtn'), 'Show QR Code');
    },
    { answers: exposure('lan') },
  );
});

test('while a tunnel runs the QR names the tunnel, even in loopback-only mode', async () => {
  await withPanel(
    async (page) => {
      await startFromPanel(page);
      assert.equal(await text(page, 'tunnelUrl'), 'https://quick-brown-fox.trycloudflare.com/');
      assert.equal(await text(page, 'tunnelStartBtn'), 'Tunnel Active');
      assert.equal(await disabled(page, 'tunnelStopBtn'), false);
      assert.equal(await shown(page, 'remoteQrNote'), false);
      await page.click('#remoteQrBtn');
      assert.equal(await qrText(page), 'mirevolt://connect?host=quick-brown-fox.trycloudflare.com&port=443');
    },
    { answers: exposure('loopbackOnly', 'https://quick-brown-fox.trycloudflare.com') },
  );
});
