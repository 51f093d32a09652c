// Shared pieces of the browser test files: one Chromium per file, a fresh host and page per
// test, and the text a terminal panel shows.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, startBrowser, openApp } from './harness.mjs';

// Call at the top level of a test file. `withApp(options, body)` runs body(page, host) with a
// fresh host (options as startHost and openApp take them) and closes both afterwards.
export function appSuite() {
  const suite = {
    browser: null,
    async withApp(options, body) {
      const host = await startHost(options);
      let page;
      try {
        page = await openApp(host, suite.browser, options);
        await body(page, host);
      } finally {
        await page?.close();
        await host.stop();
      }
    },
  };
  before(async () => {
    suite.browser = await startBrowser();
  });
  after(async () => {
    await suite.browser?.close();
  });
  return suite;
}

// `withApp` of a new suite with the grid and state modules as window.__grid and
// window.__state; after the body it checks that the page logged no error.
export function gridAppSuite() {
  const suite = appSuite();
  return (options, body) =>
    suite.withApp(options, async (page, host) => {
      await page.evaluate(async () => {
        window.__grid = await import('/features/terminals/index.js');
        window.__state = await import('/shared/state.js');
      });
      await body(page, host);
      assert.deepEqual(page.errors, []);
    });
}

// The visible text of a panel's view, lines joined by "\n" (the page has window.__state);
// `termId` is a terminal id or a panel key.
export function screenText(page, termId) {
  return page.evaluate((id) => {
    const p = window.__state.panels.find((x) => x.key === id) || window.__state.panels.find((x) => x.termId === id);
    const buf = p.terminal.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
    return lines.join('\n');
  }, termId);
}

export async function waitForScreen(page, termId, needle) {
  for (let i = 0; i < 100; i++) {
    if ((await screenText(page, termId)).includes(needle)) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`"${needle}" never appeared:\n${await screenText(page, termId)}`);
}
