// Module hooks that let node import the front end: lib/ resolves to the npm files.
import { fileURLToPath, pathToFileURL } from 'node:url';
import { libFiles } from './lib-files.mjs';

const files = libFiles();

export async function resolve(specifier, context, next) {
  const resolved = await next(specifier, context).catch((err) => {
    if (err.code !== 'ERR_MODULE_NOT_FOUND') throw err;
    return { url: new URL(specifier, context.parentURL).href };
  });
  const target = resolved.url.startsWith('file:') ? files.get(fileURLToPath(resolved.url)) : undefined;
  return target ? { url: pathToFileURL(target).href, shortCircuit: true } : resolved;
}
