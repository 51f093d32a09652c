// The cloud stand-in runner as a child process: its first line says where it listens and what
// it trusts; each later line is a request it saw, a host link it accepted, a controller's client
// link that came or left (with `--pair`), or the answer to a command sent on its standard input.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class StandIn {
  // `args`: the runner's own (`--pair` runs a paired instance in the runner's process).
  static async start(args = []) {
    const runner = process.env.MIREVOLT_STANDIN_RUNNER ?? path.join(root, 'build/tests/cloud_standin_runner');
    assert.ok(existsSync(runner), `the stand-in runner ${runner} is missing: run scripts/build.sh`);
    const s = new StandIn();
    s.requests = [];
    s.records = [];
    s.hostLinks = [];
    s.clientLinks = [];
    s.clientsLeft = [];
    s.done = 0;
    s.errors = [];
    s.proc = spawn(runner, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    s.exited = new Promise((resolve) => s.proc.once('exit', resolve));
    const lines = createInterface({ input: s.proc.stdout });
    s.info = await new Promise((resolve, reject) => {
      lines.once('line', (line) => resolve(JSON.parse(line)));
      s.proc.once('exit', () => reject(new Error('the stand-in runner ended')));
    });
    lines.on('line', (line) => {
      const seen = JSON.parse(line);
      if (seen.hostLink) s.hostLinks.push(seen.hostLink);
      else if (seen.clientLink) s.clientLinks.push(seen.clientLink);
      else if (seen.clientLeft) s.clientsLeft.push(seen.clientLeft);
      else if (seen.governance) s.governance = seen.governance;
      else if (seen.done) {
        s.done = seen.done;
        if (seen.error) s.errors.push(seen.error);
      } else if (seen.request) {
        s.requests.push(seen.request);
        s.records.push(seen);
      }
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

// An organisation of a controller profile (GET /api/me): the back end reads all eleven members.
export function organization(fields) {
  return {
    organizationId: 'org-1',
    organizationName: 'Org',
    role: 'member',
    isPersonal: false,
    organizationType: 'shared',
    billingModel: 'org',
    ownershipModel: 'org',
    effectivePlan: 'team',
    effectivePlanSource: 'subscription',
    enforcedPlan: 'team',
    planModelAligned: true,
    ...fields,
  };
}

// The program's cloud settings pointed at this stand-in and its CA.
export function cloudEnv(info) {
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

// The profile GET /api/me answers for a controller of an organisation, complete as the program's
// strict reader wants it.
export function organizationProfile({ role, organizationType = 'shared', organizationName = 'Test Org', email = 'controller@example.com' }) {
  return {
    id: 'user-t',
    email,
    activeOrganization: organization({
      organizationId: 'org-t',
      organizationName,
      role,
      isPersonal: organizationType === 'personal',
      organizationType,
    }),
  };
}

// A controller sign-in as the cloud's page completes it. `start` invokes controller_sign_in in
// the program and answers its {port, nonce}.
export async function signInController(cloud, start, { code, deviceId, ...profile }) {
  await cloud.command({ controllerCode: code, deviceId });
  await cloud.command({ profile: organizationProfile(profile) });
  const started = await start();
  assert.equal((await completeInBrowser(started.port, started.nonce, code)).status, 200);
}
