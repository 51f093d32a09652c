// The cloud stand-in runner as a child process: its first line says where it listens and what
// it trusts; each later line is a request it saw, a host link it accepted, or the answer to a
// command sent on its standard input.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class StandIn {
  static async start() {
    const runner = process.env.MIREVOLT_STANDIN_RUNNER ?? path.join(root, 'build/tests/cloud_standin_runner');
    assert.ok(existsSync(runner), `the stand-in runner ${runner} is missing: run scripts/build.sh`);
    const s = new StandIn();
    s.requests = [];
    s.hostLinks = [];
    s.done = 0;
    s.errors = [];
    s.proc = spawn(runner, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    s.exited = new Promise((resolve) => s.proc.once('exit', resolve));
    const lines = createInterface({ input: s.proc.stdout });
    s.info = await new Promise((resolve, reject) => {
      lines.once('line', (line) => resolve(JSON.parse(line)));
      s.proc.once('exit', () => reject(new Error('the stand-in runner ended')));
    });
    lines.on('line', (line) => {
      const seen = JSON.parse(line);
      if (seen.hostLink) s.hostLinks.push(seen.hostLink);
      else if (seen.governance) s.governance = seen.governance;
      else if (seen.done) {
        s.done = seen.done;
        if (seen.error) s.errors.push(seen.error);
      } else s.requests.push(seen.request);
    });
    s.sent = 0;
    return s;
  }

  // Sends one command and waits until the runner has applied it.
  async command(cmd) {
    const n = ++this.sent;
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    const end = Date.now() + 10000;
    while (this.done < n) {
      if (Date.now() > end) throw new Error(`the stand-in did not apply ${JSON.stringify(cmd)}`);
      await sleep(20);
    }
    assert.deepEqual(this.errors, [], JSON.stringify(cmd));
  }

  // The governance records as the stand-in holds them now, with the decisions taken.
  async report() {
    await this.command({ report: 'governance' });
    return this.governance;
  }

  count(prefix) {
    return this.requests.filter((r) => r.startsWith(prefix)).length;
  }

  async waitCount(prefix, n, timeout = 20000) {
    const end = Date.now() + timeout;
    while (this.count(prefix) < n) {
      if (Date.now() > end) throw new Error(`no ${n}x ${prefix}; seen: ${this.requests.join(', ')}`);
      await sleep(100);
    }
  }

  async waitHostLinks(n, timeout = 20000) {
    const end = Date.now() + timeout;
    while (this.hostLinks.length < n) {
      if (Date.now() > end) throw new Error(`no host link ${n}; seen: ${this.requests.join(', ')}`);
      await sleep(100);
    }
  }

  async stop() {
    this.proc.stdin.end();
    await this.exited;
  }
}

// The environment that points a program in end-to-end mode at the stand-in.
export function standInEnv(info) {
  return {
    MIREVOLT_CLOUD_API_URL: info.api,
    MIREVOLT_CLOUD_WEB_ORIGIN: info.api,
    MIREVOLT_RELAY_HOST: info.host,
    MIREVOLT_CLOUD_CA_FILE: info.ca,
  };
}

// What the cloud's page does in the user's browser: back to the loopback callback with the code.
export async function completeInBrowser(port, nonce, code) {
  const url = `http://127.0.0.1:${port}/auth/callback?nonce=${encodeURIComponent(nonce)}&code=${encodeURIComponent(code)}`;
  const res = await fetch(url);
  return { status: res.status, text: await res.text() };
}

// The callback port and nonce of a page the program opened on the cloud web origin.
export function callbackOf(openedUrl) {
  const q = new URL(openedUrl).searchParams;
  return { port: Number(q.get('callback_port') ?? q.get('port')), nonce: q.get('nonce'), query: q };
}

// The body of GET /api/me for a user in a shared organisation of that name, where they are owner.
export function controllerProfile(organizationName) {
  return {
    id: 'user-1',
    email: 'ctl@example.com',
    name: 'Ctl User',
    activeOrganization: {
      organizationId: 'org-1',
      organizationName,
      role: 'owner',
      isPersonal: false,
      organizationType: 'shared',
      billingModel: 'seat',
      ownershipModel: 'org_owned',
      effectivePlan: 'pro',
      effectivePlanSource: 'subscription',
      enforcedPlan: 'pro',
      planModelAligned: true,
    },
  };
}
