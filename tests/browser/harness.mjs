// Starts the browser test host and headless Chromium for one test file.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { cloudEnv } from '../window/standin.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const hostBinary = process.env.MIREVOLT_TEST_HOST ?? path.join(root, 'build/test_host/mirevolt_test_host');

// Every key of the configuration file, as the program writes it by default.
export function defaultConfig(workspaceRoot) {
  const fresh = JSON.parse(execFileSync(hostBinary, ['--default-config'], { encoding: 'utf8' }));
  return { ...fresh, workspaceRoot };
}

// Starts the test host on a configuration folder; it prints its port as its first line.
// `wrapper`: a command line that runs the host's command line given after it.
export async function spawnHost(configDir, env, args = [], wrapper = []) {
  const argv = [...wrapper, hostBinary, '--config-dir', configDir, ...args];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(Number(out.split('\n')[0]));
    });
    child.on('exit', (code) => reject(new Error(`test host exited with ${code}`)));
    child.on('error', reject);
  });
  return { child, port };
}

// Ends a host started by spawnHost.
export async function stopSpawnedHost(child) {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
}

// `env` adds to the host's environment (the cloud settings of end-to-end mode, for one).
export async function startHost({ config = null, e2e = false, args = [], env: extraEnv = {} } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'mirevolt-browser-'));
  const home = path.join(dir, 'home');
  const configDir = path.join(dir, 'config');
  const workspace = path.join(dir, 'workspace');
  for (const d of [home, configDir, workspace]) mkdirSync(d);
  if (config) {
    const cfg = { ...defaultConfig(workspace), ...config };
    writeFileSync(path.join(configDir, 'mirevolt.json'), JSON.stringify(cfg, null, 2));
  }
  const env = { ...process.env, HOME: home, ...extraEnv };
  delete env.MIREVOLT_WORKSPACE;
  delete env.CORVALIND_WORKSPACE;
  if (e2e) env.MIREVOLT_E2E = '1';
  else delete env.MIREVOLT_E2E;
  const { child, port } = await spawnHost(configDir, env, args);
  const base = `http://127.0.0.1:${port}`;
  const post = async (p, body) => {
    const res = await fetch(base + p, { method: 'POST', body: JSON.stringify(body ?? {}) });
    if (!res.ok) throw new Error(`${p}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    base,
    workspace,
    emit: (event, payload = null) => post('/__host/emit', { event, payload }),
    queue: (name, value, error) => post('/__host/queue', error ? { name, value, error } : { name, value }),
    records: async () => (await fetch(base + '/__host/records')).json(),
    reset: () => post('/__host/reset'),
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      // The host's terminals may still be writing their history as they end.
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// A host whose back end talks to the cloud stand-in (`info`: its first line), keys in memory.
export function startCloudHost(info) {
  return startHost({ config: {}, e2e: true, args: ['--memory-keyring'], env: cloudEnv(info) });
}

// Polls `check` (sync or async) until it gives a truthy value, for as long as Playwright's own
// waits: a terminal's login shell is slow on a busy machine.
export async function waitFor(check, what, ms = 30_000) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// `promise`, or a failure naming `what` once `ms` have passed without it settling.
export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer in ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Records every text the status line takes, in order, as `window.__said`: an init script, or
// evaluated in a page already loaded.
export const RECORD_STATUS = `(() => {
  const start = () => {
    window.__said = [];
    const status = document.getElementById('status');
    new MutationObserver(() => window.__said.push(status.textContent)).observe(status, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})()`;

// Waits until the status line has shown the text.
export function statusSaid(page, text) {
  return waitFor(() => page.evaluate((t) => window.__said?.includes(t), text), `the status "${text}"`);
}

// Debian's Chromium, headless, with nothing that reaches beyond this machine.
export const chromiumOptions = {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
};

export async function startBrowser({ width = 1280, height = 800 } = {}) {
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'mirevolt-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    ...chromiumOptions,
    viewport: { width, height },
  });
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (err) => page.errors.push(String(err)));
      page.on('console', (msg) => {
        if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) page.errors.push(msg.text());
      });
      page.on('response', (res) => {
        if (res.status() >= 400 && !res.url().endsWith('/favicon.ico')) page.errors.push(`${res.status()} ${res.url()}`);
      });
      return page;
    },
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits until start-up has passed its subscriptions: the version text is
// filled near the end of the sequence.
// `stubs` maps URL paths to module text served in place of the real file (for modules
// another part of the front end has not delivered yet).
// `initScript` runs in the page before any of its scripts; `prepare(page)` before it loads
// (routes of the page's own socket, for one).
export async function openApp(host, browser, { waitReady = true, stubs = {}, initScript = null, prepare = null } = {}) {
  const page = await browser.newPage();
  if (initScript) await page.addInitScript(initScript);
  if (prepare) await prepare(page);
  for (const [urlPath, body] of Object.entries(stubs)) {
    await page.route(host.base + urlPath, (route) =>
      route.fulfill({ status: 200, contentType: 'text/javascript', body }),
    );
  }
  await page.goto(host.base + '/');
  if (waitReady) {
    await page.waitForFunction(
      () => document.getElementById('statusVersion')?.textContent !== 'v0.0.0',
      null,
      { timeout: 15000 },
    );
  }
  return page;
}

// The browser test host as the desktop side, with its real remote host started on a port range
// of its own and the browser logged in there. `invoke` runs a command in the desktop page.
export async function startRemoteSide(browser, { firstPort, ports = 2, password = 'remote pass' }) {
  const host = await startHost({ config: {}, args: ['--remote-ports', `${firstPort}-${firstPort + ports - 1}`] });
  const desktop = await openApp(host, browser);
  // Bounded: a desktop page that stops answering fails the test instead of hanging it.
  const invoke = (cmd, args) =>
    withTimeout(
      desktop.evaluate(([c, a]) => window.__MIREVOLT__.core.invoke(c, a), [cmd, args]),
      60_000,
      `the desktop page's answer to ${cmd}`,
    );
  await invoke('set_remote_password', { password });
  const status = await invoke('start_remote_host');
  const base = `http://127.0.0.1:${status.port}`;
  const login = await browser.newPage();
  await login.goto(`${base}/login`);
  await login.fill('input[name=password]', password);
  await Promise.all([login.waitForURL(`${base}/`), login.click('button[type=submit]')]);
  await login.close();
  return { host, desktop, invoke, base };
}
