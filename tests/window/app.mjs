// The program under WebKitWebDriver in a private home: a copy of the binary in a directory of
// its own (its configuration is looked for there) and private XDG folders.
import { mkdtempSync, mkdirSync, copyFileSync, chmodSync, rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startDriver, Session, childPids, isAlive, sleep } from './webdriver.mjs';

export class App {
  // `profile`: the private home's .profile, which the login shell reads (and so the program's
  // idea of what its terminals can run).
  static async start(extraEnv = {}, { profile = null } = {}) {
    const binary = process.env.MIREVOLT_BINARY;
    assert.ok(binary && existsSync(binary), 'MIREVOLT_BINARY must name the built program');
    const app = new App();
    app.work = mkdtempSync(join(tmpdir(), 'mirevolt-window-'));
    mkdirSync(join(app.work, 'bin'));
    app.copy = join(app.work, 'bin', 'mirevolt');
    copyFileSync(binary, app.copy);
    chmodSync(app.copy, 0o755);
    mkdirSync(join(app.work, 'run'), { mode: 0o700 });
    for (const d of ['home', 'data', 'cache', 'config']) mkdirSync(join(app.work, d));
    if (profile !== null) writeFileSync(join(app.work, 'home', '.profile'), profile);
    const env = {
      ...process.env,
      HOME: join(app.work, 'home'),
      XDG_DATA_HOME: join(app.work, 'data'),
      XDG_CACHE_HOME: join(app.work, 'cache'),
      XDG_CONFIG_HOME: join(app.work, 'config'),
      XDG_RUNTIME_DIR: join(app.work, 'run'),
      SHELL: '/bin/bash',
      MIREVOLT_E2E: '1',
      ...extraEnv,
    };
    delete env.MIREVOLT_WORKSPACE;
    app.env = env;
    app.driver = await startDriver(env);
    await app.open();
    return app;
  }

  // Ends the program but keeps its files (configuration beside the binary, private home), then
  // starts it again with `extraEnv` added.
  async restart(extraEnv = {}) {
    if (this.session) await this.session.delete();
    if (this.pid && isAlive(this.pid)) process.kill(this.pid, 'SIGKILL');
    for (let i = 0; i < 50 && this.pid && isAlive(this.pid); i++) await sleep(100);
    this.driver.proc.kill('SIGTERM');
    this.driver = await startDriver({ ...this.env, ...extraEnv });
    await this.open();
  }

  // A new session on the program; the page is ready when it returns.
  async open() {
    this.session = await Session.create(this.driver.base, this.copy);
    await this.session.waitFor('return document.readyState === "complete" && !!window.__MIREVOLT__;', { timeout: 60000 });
    this.pid = this.findPid();
  }

  findPid() {
    for (const pid of childPids(this.driver.proc.pid)) {
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'mirevolt') return pid;
      } catch {}
    }
    return undefined;
  }

  // Opens a grid panel running `command` whose view counts in `window.__counted.taken` every
  // byte it has taken (its write callback ran) from the moment this returns; the terminal id.
  async openCountingPanel(command) {
    const opened = await this.session.executeAsync(`
      (async () => {
        const grid = await import('/features/terminals/index.js');
        const state = await import('/shared/state.js');
        const id = await grid.spawnTerminal(null, 'Counted', '', arguments[0]);
        const panel = state.panels.find((p) => p.termId === id);
        const term = panel.terminal;
        const write = term.write.bind(term);
        const counter = { taken: 0, panel };
        window.__counted = counter;
        term.write = (data, cb) => write(data, () => { counter.taken += data.length; if (cb) cb(); });
        done({ ok: true, id: panel.termId });
      })().catch((e) => done({ ok: false, error: String(e && e.stack || e) }));`, [command]);
    assert.equal(opened.ok, true, opened.error);
    await sleep(500);
    await this.session.execute('window.__counted.taken = 0;');
    return opened.id;
  }

  // The program and its WebKit helper processes, by name.
  processes() {
    const out = { main: this.pid };
    const walk = (pid) => {
      for (const child of childPids(pid)) {
        try {
          const comm = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
          if (comm.startsWith('WebKitWebProces')) out.web = child;
          else if (comm.startsWith('WebKitNetworkPr')) out.network = child;
          else if (comm === 'bwrap') walk(child); // a sandbox between them
        } catch {}
      }
    };
    if (this.pid) walk(this.pid);
    return out;
  }

  async stop() {
    if (this.session) await this.session.delete();
    if (this.pid && isAlive(this.pid)) process.kill(this.pid, 'SIGKILL');
    if (this.driver) this.driver.proc.kill('SIGTERM');
    await sleep(200);
    if (this.work) rmSync(this.work, { recursive: true, force: true });
  }
}

// A grid panel's screen: the view's lines, rows the view wrapped joined again; null without
// the panel (or before the page's state was loaded into `window.__state`).
export const screenOf = (session, id) => session.execute(`
  const panel = window.__state?.panels.find((p) => p.termId === arguments[0]);
  if (!panel) return null;
  const buf = panel.terminal.buffer.active;
  let text = '';
  for (let i = 0; i < buf.length; i++) {
    const line = buf.getLine(i);
    text += (i > 0 && !line.isWrapped ? '\\n' : '') + line.translateToString(true);
  }
  return text;`, [id]);

// Closes every grid panel and waits until the grid has none.
export async function closeAllPanels(session) {
  await session.executeAsync(`
    Promise.all([import('/features/terminals/index.js'), import('/shared/state.js')]).then(([grid, state]) => {
      window.__state = state;
      for (const p of [...state.panels]) grid.closePanel(p.termId);
      done();
    });`);
  await session.waitFor('return window.__state.panels.length === 0;');
}

// Proportional set size of a process in bytes (0 once it is gone); `field` 'Pss_Anon' gives
// its anonymous part, which the sharing of libraries with other processes does not change.
export function pssBytes(pid, field = 'Pss') {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// Resident memory of a process in bytes (0 once it is gone).
export function rssBytes(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// Polls until `predicate` gives a value, at most `timeout` ms.
export async function until(predicate, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const value = await predicate();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}
