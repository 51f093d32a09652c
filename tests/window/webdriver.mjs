// A small WebDriver client for WebKitWebDriver: start the driver, open a session on the
// program, run scripts in its page.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startDriver(env) {
  const port = await freePort();
  const proc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) return { proc, base };
    } catch {}
    await sleep(100);
  }
  proc.kill('SIGKILL');
  throw new Error('WebKitWebDriver did not start');
}

async function request(method, url, body) {
  const r = await fetch(url, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  static async create(base, binary) {
    const value = await request('POST', `${base}/session`, {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
      },
    });
    return new Session(base, value.sessionId);
  }
  url(path) {
    return `${this.base}/session/${this.id}${path}`;
  }
  // Runs an async script: `body` gets `done` as its last argument.
  executeAsync(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];\n${body}`;
    return request('POST', this.url('/execute/async'), { script, args });
  }
  execute(body, args = []) {
    return request('POST', this.url('/execute/sync'), { script: body, args });
  }
  // Calls a bridge function in the page and returns {ok, value} or {ok: false, error}.
  bridge(expression, args = []) {
    return this.executeAsync(
      `Promise.resolve().then(() => ${expression}).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: String(error && error.message || error) }));`,
      args,
    );
  }
  async waitFor(predicateBody, { timeout = 15000, args = [] } = {}) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        last = await this.execute(predicateBody, args);
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${predicateBody} (last: ${last})`);
  }
  // How long an async script may run before the driver gives up on it.
  setScriptTimeout(ms) {
    return request('POST', this.url('/timeouts'), { script: ms });
  }
  // Presses keys as a user would, to whatever has the focus. Each entry is a key, or an
  // array of keys held together (a modifier first).
  keys(entries) {
    const actions = [];
    for (const entry of entries) {
      const chord = Array.isArray(entry) ? entry : [entry];
      for (const value of chord) actions.push({ type: 'keyDown', value });
      for (const value of [...chord].reverse()) actions.push({ type: 'keyUp', value });
    }
    return request('POST', this.url('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  // Clicks the element a CSS selector finds, as a user would (the driver scrolls it into view).
  async click(selector) {
    const found = await request('POST', this.url('/element'), { using: 'css selector', value: selector });
    const id = found['element-6066-11e4-a52e-4f735466cecc'] ?? Object.values(found)[0];
    if (id === undefined) throw new Error(`no element for ${selector}: ${JSON.stringify(found)}`);
    return request('POST', this.url(`/element/${id}/click`), {});
  }
  // The page's open alert, confirm or prompt, as the driver sees it.
  alertText() {
    return request('GET', this.url('/alert/text'));
  }
  acceptAlert() {
    return request('POST', this.url('/alert/accept'), {});
  }
  setWindowRect(rect) {
    return request('POST', this.url('/window/rect'), rect);
  }
  windowRect() {
    return request('GET', this.url('/window/rect'));
  }
  async delete() {
    try {
      await request('DELETE', this.url(''));
    } catch {}
  }
}

// Children of a process, from /proc.
export function childPids(pid) {
  try {
    const tasks = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8');
    return tasks.split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

export { sleep };
