// Login forms that pages of other origins post to the real remote host: refused before any
// password check, so no page can lock the user out; the login page of our own origin works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startBrowser, startRemoteSide } from './harness.mjs';

let host;
let browser;
let base;
let attacker;
let attackerBase;
const firstPort = 20000 + Math.floor(Math.random() * 1200) * 10 + 5;
const password = 'remote pass';

before(async () => {
  browser = await startBrowser();
  ({ host, base } = await startRemoteSide(browser, { firstPort, ports: 3, password }));
  // Another origin on this machine (same site, another port) whose page posts to our login.
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<form id="f" method="POST" action="${base}/login"><input name="password" value="guess"></form>
<script>document.getElementById('f').submit()</script>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerBase = `http://127.0.0.1:${attacker.address().port}`;
});

after(async () => {
  attacker?.close();
  await browser?.close();
  await host?.stop();
});

// Opens `load(page)` and answers the status of the login post it makes.
async function postedStatus(load) {
  const page = await browser.newPage();
  try {
    const posted = page.waitForResponse((r) => r.url() === `${base}/login` && r.request().method() === 'POST');
    await load(page);
    return (await posted).status();
  } finally {
    await page.close();
  }
}

test('forms posted from other origins are refused and lock nobody out', async () => {
  for (let i = 0; i < 6; i++) {
    assert.equal(await postedStatus((page) => page.goto(attackerBase)), 403, `same-site page, try ${i}`);
  }
  // A page without an origin of its own (about:blank) sends "null".
  const opaque = await postedStatus((page) =>
    page.setContent(`<form id="f" method="POST" action="${base}/login"><input name="password" value="guess"></form>
<script>document.getElementById('f').submit()</script>`));
  assert.equal(opaque, 403);

  // Our own login page still gets the password checked: a wrong one is said so, and the right
  // one logs in.
  const page = await browser.newPage();
  await page.goto(`${base}/login`);
  await page.fill('input[name=password]', 'wrong');
  await page.click('button[type=submit]');
  await page.waitForSelector('.err');
  assert.equal(await page.textContent('.err'), 'Wrong password');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type=submit]')]);
  await page.close();
});
