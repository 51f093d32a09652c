// The scripts that install `__MIREVOLT__` in a page are shipped as these files: each is a classic
// script (no imports), and the desktop window's one behaves as the page expects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { repo } from './lib-files.mjs';

const INSTALLERS = ['frontend/bridge/window-installer.js', 'frontend/remote-proxy.js', 'tools/test_host/bridge-installer.js'];

test('every installer compiles as a classic script and defines __MIREVOLT__', () => {
  for (const rel of INSTALLERS) {
    const source = fs.readFileSync(path.join(repo, rel), 'utf8');
    assert.doesNotThrow(() => new vm.Script(source, { filename: rel }), rel);
    assert.doesNotMatch(source, /^\s*(import|export)\b/m, rel);
    assert.match(source, /defineProperty\(window, ['"]__MIREVOLT__['"]/, rel);
  }
});

test('the window installer installs once, in the top frame only, and carries calls and events', () => {
  const harness = path.join(repo, 'tests/shell/bridge_harness.mjs');
  const run = spawnSync(process.execPath, [harness, path.join(repo, INSTALLERS[0])], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  assert.equal(seen.framedInstalls, false);
  assert.equal(seen.installedOnce, true);
  assert.deepEqual(seen.invokePosted, { id: 1, kind: 'invoke', cmd: 'get_config', args: {} });
  assert.equal(seen.invokeValue, 7);
  // Terminal output comes beside the batch as base64 text; after unlisten no event arrives.
  assert.deepEqual(seen.events, ['x', 'w6kbWzBt']);
});
