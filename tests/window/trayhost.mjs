// A tray host of our own on the test's session bus: owns org.kde.StatusNotifierWatcher and
// reports each item that registers ("registered {service}").
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { sleep } from './webdriver.mjs';

export class TrayHost {
  lines = [];

  static async start() {
    const host = new TrayHost();
    const binary = join(dirname(process.env.MIREVOLT_BINARY), 'mirevolt_sni_watcher');
    host.proc = spawn(binary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    let buffered = '';
    host.proc.stdout.on('data', (chunk) => {
      buffered += chunk;
      const lines = buffered.split('\n');
      buffered = lines.pop();
      host.lines.push(...lines);
    });
    await host.waitForLine((l) => l === 'ready', 'the tray host to own its name');
    return host;
  }

  async waitForLine(match, what, timeout = 15000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      const line = this.lines.find(match);
      if (line) return line;
      if (this.proc.exitCode !== null) throw new Error(`the tray host ended before ${what}`);
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  // The bus name of the first item that registered.
  async item() {
    const line = await this.waitForLine((l) => l.startsWith('registered '), 'an item to register');
    return line.slice('registered '.length);
  }

  async stop() {
    if (this.proc.exitCode !== null) return;
    const ended = new Promise((resolve) => this.proc.on('exit', resolve));
    this.proc.kill('SIGTERM');
    await ended;
  }
}
