// The npm files the page loads under lib/, as cmake/embed.cmake embeds them: URL path under
// frontend/ -> file under node_modules/.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function libFiles(frontendDir = path.join(repo, 'frontend')) {
  const embed = fs.readFileSync(path.join(repo, 'cmake/embed.cmake'), 'utf8');
  return new Map(
    [...embed.matchAll(/(lib\/[\w.-]+\.m?js)=(@[\w./-]+)/g)].map(([, url, rel]) => [
      path.join(frontendDir, url),
      path.join(repo, 'node_modules', rel),
    ]),
  );
}
