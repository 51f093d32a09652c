// Build-time tool: bundles and minifies the page's modules with esbuild, so the page loads its
// code in two requests instead of one per module.
// Usage: node tools/bundle_frontend.mjs FRONTEND_DIR OUT_DIR [lib/NAME=FILE...]
// OUT_DIR/main.js      the page's entry
// OUT_DIR/chunks/      the code: one chunk for the first screen, one per part loaded on first use
// OUT_DIR/<module>     every other module of the page under its own path, re-exporting the
//                      bundle's instance: whoever imports a module by its path shares the page's
//                      state instead of starting a second copy
// OUT_DIR/remote.js    the remote terminal page, whole
// lib/NAME=FILE pairs name the npm files the modules import from lib/.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';

const [frontendArg, outArg, ...libArgs] = process.argv.slice(2);
if (!frontendArg || !outArg) {
  console.error('usage: bundle_frontend.mjs FRONTEND_DIR OUT_DIR [lib/NAME=FILE...]');
  process.exit(2);
}
const frontend = path.resolve(frontendArg);
const out = path.resolve(outArg);
const libFiles = new Map(
  libArgs.map((arg) => {
    const eq = arg.indexOf('=');
    return [path.join(frontend, arg.slice(0, eq)), path.resolve(arg.slice(eq + 1))];
  }),
);

// Page entries and classic scripts keep their own form; every other file with an import or
// export statement is a module of the page.
const PAGE_ENTRIES = new Set(['main.js', 'remote.js']);
const MODULE_SYNTAX = /^\s*(import|export)\b/m;

function sourcesUnder(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...sourcesUnder(full));
    else if (entry.name.endsWith('.js')) found.push(full);
  }
  return found.sort();
}

const modules = sourcesUnder(frontend)
  .map((file) => path.relative(frontend, file).split(path.sep).join('/'))
  .filter((rel) => !PAGE_ENTRIES.has(rel) && MODULE_SYNTAX.test(fs.readFileSync(path.join(frontend, rel), 'utf8')));

// lib/ is the npm files; the remote page's /assets/ stays a request of its own.
const libraryPlugin = {
  name: 'library',
  setup(b) {
    b.onResolve({ filter: /^\/assets\// }, (args) => ({ path: args.path, external: true }));
    b.onResolve({ filter: /\/lib\/[\w.-]+\.m?js$/ }, (args) => {
      const wanted = path.resolve(args.resolveDir, args.path);
      const file = libFiles.get(wanted);
      return file ? { path: file } : { errors: [{ text: `no npm file for ${args.path}` }] };
    });
  },
};

// A module's own path: its exports, from the bundle. Importing the start-up module too makes
// every such entry reach the same code, so the first screen's code stays one chunk.
const STUB = 'module-path';
const stubPlugin = {
  name: STUB,
  setup(b) {
    b.onResolve({ filter: /^stub:/ }, (args) => ({ path: args.path.slice(5), namespace: STUB }));
    b.onLoad({ filter: /.*/, namespace: STUB }, (args) => ({
      contents: `export * from ${JSON.stringify('./' + args.path)};\nimport './app/init.js';\n`,
      resolveDir: frontend,
      loader: 'js',
    }));
  },
};

const common = { bundle: true, format: 'esm', minify: true, logLevel: 'warning', absWorkingDir: frontend };

fs.rmSync(out, { recursive: true, force: true });
await build({
  ...common,
  entryPoints: [
    { in: path.join(frontend, 'main.js'), out: 'main' },
    ...modules.map((rel) => ({ in: `stub:${rel}`, out: rel.replace(/\.js$/, '') })),
  ],
  splitting: true,
  outdir: out,
  // Modules loaded on first use become entries of their own: under chunks/, away from the paths.
  entryNames: '[dir]/[name]',
  chunkNames: 'chunks/[name]-[hash]',
  plugins: [stubPlugin, libraryPlugin],
});
await build({
  ...common,
  entryPoints: [path.join(frontend, 'remote.js')],
  outfile: path.join(out, 'remote.js'),
  plugins: [libraryPlugin],
});
