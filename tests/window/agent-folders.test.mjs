// "Codex Config" and "Gemini Config" in the real window: the agent's folder goes to the user's
// default handler for folders (a recorder registered in the window's private XDG folders), while
// the opener still refuses file: addresses from the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { sleep } from './webdriver.mjs';
import { App } from './app.mjs';

let app, session, record;

before(async () => {
  app = await App.start();
  session = app.session;
  record = join(app.work, 'opened-folders');
  const handler = join(app.work, 'record-folder.sh');
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  mkdirSync(join(app.work, 'data', 'applications'), { recursive: true });
  writeFileSync(
    join(app.work, 'data', 'applications', 'mirevolt-test-folders.desktop'),
    `[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=${handler} %f\nMimeType=inode/directory;\nNoDisplay=true\n`,
  );
  writeFileSync(join(app.work, 'config', 'mimeapps.list'), '[Default Applications]\ninode/directory=mirevolt-test-folders.desktop\n');
});

after(async () => {
  if (app) await app.stop();
});

async function recorded() {
  for (let i = 0; i < 100 && !(existsSync(record) && readFileSync(record, 'utf8').endsWith('\n')); i++) await sleep(100);
  return existsSync(record) ? readFileSync(record, 'utf8') : '';
}

test('the agent folder opens with the default folder handler; a missing one is said', async () => {
  const codex = join(app.work, 'home', '.codex');
  mkdirSync(codex);
  const opened = await session.bridge('window.__MIREVOLT__.core.invoke("open_agent_config_dir", { agent: "codex" })');
  assert.deepEqual(opened, { ok: true, value: null });
  assert.equal(await recorded(), `${codex}\n`);

  const missing = await session.bridge('window.__MIREVOLT__.core.invoke("open_agent_config_dir", { agent: "gemini" })');
  assert.deepEqual(missing, { ok: false, error: `Configuration folder not found: ${join(app.work, 'home', '.gemini')}` });

  const refused = await session.bridge('window.__MIREVOLT__.opener.openUrl(arguments[0])', [`file://${codex}`]);
  assert.equal(refused.ok, false);
  assert.equal(await recorded(), `${codex}\n`);
});
