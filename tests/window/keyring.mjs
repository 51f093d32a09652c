// A Secret Service of the test's own on the session bus (gnome-keyring, unlocked with a
// non-empty password), its files in a private home.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const KEYRING_PASSWORD = 'mirevolt-window-keyring';
const SERVICE = 'app.mirevolt.desktop';

// Items of the Secret Service under the program's service name and that entry.
export function keyringItems(entry) {
  const out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.SearchItems',
    `dict:string:string:service,${SERVICE},entry,${entry}`], { encoding: 'utf8' });
  return (out.match(/object path "\/org\/freedesktop\/secrets\/collection\/[^"]+"/g) ?? []).length;
}

// Starts the daemon; answers its private home, which `stopKeyring` takes.
export function startKeyring() {
  const home = mkdtempSync(join(tmpdir(), 'mirevolt-keyring-'));
  const run = join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: run,
  };
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    input: KEYRING_PASSWORD, env, encoding: 'utf8',
  });
  for (let i = 0; i < 50; i++) {
    const names = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { encoding: 'utf8' });
    if (names.includes('"org.freedesktop.secrets"')) return home;
    execFileSync('sleep', ['0.1']);
  }
  throw new Error('gnome-keyring-daemon did not come up');
}

// The daemon started with that home, found by it.
export function stopKeyring(home) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('gnome-keyring')) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`))
        process.kill(Number(entry), 'SIGTERM');
    } catch {}
  }
  rmSync(home, { recursive: true, force: true });
}
