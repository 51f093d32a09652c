// Every front-end module links: each imported name exists in the module it comes from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const checker = path.join(path.dirname(fileURLToPath(import.meta.url)), 'link-modules.mjs');

function check(dir) {
  const args = ['--experimental-vm-modules', '--no-warnings', checker];
  if (dir) args.push(dir);
  return spawnSync(process.execPath, args, { encoding: 'utf8' });
}

// Checks a tree of files {relative path: text} written to a fresh folder.
function checkTree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevolt-link-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.join(dir, path.dirname(name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    }
    return check(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the front end links', () => {
  const run = check();
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /\d+ modules, 0 failures/);
});

test('a missing name, a missing module and a look-up by name fail', () => {
  const run = checkTree({
    'a.js': "export function present() {}\n",
    'b.js': "import { absent } from './a.js';\nabsent();\n",
    'c.js': "import { x } from './gone.js';\n",
    'd.js': "export const run = (n) => import('./a.js').then((m) => m[n]());\n",
    'e.js': "import * as A from './a.js';\nA.absent();\n",
  });
  assert.equal(run.status, 1);
  assert.match(run.stdout, /b\.js: .*does not provide an export named 'absent'/);
  assert.match(run.stdout, /c\.js: .*no module \.\/gone\.js/);
  assert.match(run.stdout, /d\.js: dynamic import/);
  assert.match(run.stdout, /e\.js: namespace import/);
  assert.match(run.stdout, /5 modules, 4 failures/);
});

test('a module loaded on first use is checked like an import: its path, its names, its floor', () => {
  const run = checkTree({
    'shared/lib.js': 'export const present = 1;\nexport const other = 2;\n',
    'shared/ok.js': "export const ok = () => import('./lib.js').then(({ present, other: o }) => present + o);\n",
    'shared/name.js': "export const name = () => import('./lib.js').then(({ absent }) => absent);\n",
    'shared/gone.js': "export const gone = () => import('./missing.js').then(({ x }) => x);\n",
    'shared/up.js': "export const up = () => import('../features/f.js').then(({ f }) => f);\n",
    'features/f.js': 'export const f = 1;\n',
  });
  assert.equal(run.status, 1);
  const lines = run.stdout.trim().split('\n');
  assert.deepEqual(lines.slice(0, -1).sort(), [
    'shared/gone.js: no module ./missing.js',
    "shared/name.js: ./lib.js does not provide an export named 'absent'",
    'shared/up.js: upward import ../features/f.js',
  ]);
  assert.match(run.stdout, /6 modules, 3 failures/);
});

test('an import up the floors fails, one down or across passes', () => {
  const run = checkTree({
    'bridge/b.js': 'export const b = 1;\n',
    'shared/s.js': "import { b } from '../bridge/b.js';\nexport const s = b;\n",
    'shared/up.js': "import { f } from '../features/f.js';\nexport const up = f;\n",
    'ui/u.js': "import { s } from '../shared/s.js';\nexport const u = s;\n",
    'features/f.js': "import { u } from '../ui/u.js';\nexport const f = u;\n",
    'features/g.js': "import { f } from './f.js';\nexport const g = f;\n",
    'features/up.js': "import { a } from '../app/a.js';\nexport const up = a;\n",
    'app/a.js': "import { g } from '../features/g.js';\nexport const a = g;\n",
    'main.js': "import { a } from './app/a.js';\n",
    'other/o.js': 'export const o = 1;\n',
  });
  assert.equal(run.status, 1);
  const lines = run.stdout.trim().split('\n');
  assert.deepEqual(lines.slice(0, -1).sort(), [
    'features/up.js: upward import ../app/a.js',
    'other/o.js: folder in no floor',
    'shared/up.js: upward import ../features/f.js',
  ]);
  assert.match(run.stdout, /10 modules, 3 failures/);
});
