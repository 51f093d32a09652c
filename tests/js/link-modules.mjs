// Links every module under a front-end directory without running it, so an imported name
// that its module does not export fails here, and so does an import that runs up the floors; a
// module loaded on first use is checked the same way. Run with --experimental-vm-modules; prints one
// line per failure and exits 1 when there is any. Usage: link-modules.mjs [frontend-dir]
import vm from 'node:vm';
import fs from 'node:fs';
import path from 'node:path';
import { repo, libFiles as embeddedLibFiles } from './lib-files.mjs';

const root = path.resolve(process.argv[2] ?? path.join(repo, 'frontend'));
const libFiles = embeddedLibFiles(root);

function sourcesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sourcesUnder(full));
    else if (/\.m?js$/.test(entry.name)) out.push(full);
  }
  return out;
}

const modules = new Map();
function moduleFor(file) {
  if (!modules.has(file)) {
    const source = fs.readFileSync(libFiles.get(file) ?? file, 'utf8');
    modules.set(file, new vm.SourceTextModule(source, { identifier: file }));
  }
  return modules.get(file);
}

// The terminal page loads the library from the server's "/assets/", which serves lib/ files.
function resolveSpecifier(specifier, referencing) {
  if (specifier.startsWith('/assets/')) return path.join(root, 'lib', specifier.slice('/assets/'.length));
  return path.resolve(path.dirname(referencing.identifier), specifier);
}

// Floors, lowest first, by top folder; files at the top are the page entries. A module
// imports from its own floor or a lower one.
const FLOORS = [['lib', 'bridge'], ['shared'], ['ui'], ['features'], ['app'], ['']];

function floorOf(file) {
  const rel = path.relative(root, file).split(path.sep);
  const top = rel.length > 1 ? rel[0] : '';
  return FLOORS.findIndex((names) => names.includes(top));
}

const link = (specifier, referencing) => {
  const target = resolveSpecifier(specifier, referencing);
  if (!libFiles.has(target) && !fs.existsSync(target)) {
    throw new Error(`${path.relative(root, referencing.identifier)}: no module ${specifier}`);
  }
  if (floorOf(target) > floorOf(referencing.identifier)) {
    floorFailures.push(`${path.relative(root, referencing.identifier)}: upward import ${specifier}`);
  }
  return moduleFor(target);
};

// A module loaded on first use is named and its names are taken in one written form,
// `import('./x.js').then(({ a, b }) => ...)`, so both are checked like a static import's.
const LAZY_IMPORT = /\bimport\(\s*'([^']+)'\s*\)\s*\.then\(\s*\(\s*\{([^}]*)\}\s*\)\s*=>/g;

async function linked(mod) {
  if (mod.status === 'unlinked') await mod.link(link);
  return mod;
}

async function checkLazyImports(file, text, rel) {
  const lazy = [...text.matchAll(LAZY_IMPORT)];
  // Names looked up at run time escape the check: any other form of dynamic import fails.
  if ((text.match(/\bimport\s*\(/g) ?? []).length !== lazy.length) failures.push(`${rel}: dynamic import`);
  for (const [, specifier, names] of lazy) {
    try {
      const target = await linked(link(specifier, { identifier: file }));
      const exported = Reflect.ownKeys(target.namespace); // names only: nothing has run
      for (const name of names.split(',').map((n) => n.split(':')[0].trim()).filter(Boolean)) {
        if (!exported.includes(name)) failures.push(`${rel}: ${specifier} does not provide an export named '${name}'`);
      }
    } catch (err) {
      failures.push(err.message.startsWith(`${rel}: `) ? err.message : `${rel}: ${err.message}`);
    }
  }
}

const failures = [];
const floorFailures = [];
const files = sourcesUnder(root);
for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  const rel = path.relative(root, file);
  if (floorOf(file) < 0) failures.push(`${rel}: folder in no floor`);
  if (/\bimport\s*\*\s*as\b/.test(text)) failures.push(`${rel}: namespace import`);
  const mod = moduleFor(file);
  if (mod.status === 'unlinked') {
    try {
      await mod.link(link);
    } catch (err) {
      failures.push(`${rel}: ${err.message}`);
    }
  }
  await checkLazyImports(file, text, rel);
}
failures.push(...floorFailures);
for (const f of failures) console.log(f);
console.log(`${files.length} modules, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
