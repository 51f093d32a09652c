// Rules of the update flow and the Help menu, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  UPDATE_POLL_MS,
  aboutVersionText,
  alphaItemText,
  downloadLabel,
  errorMessage,
  runningQuestion,
  updateCheckOptions,
} from '../../frontend/features/settings/update-logic.js';

test('the download label shows a rounded percentage only when the total is known', () => {
  const cases = [
    [0, 1000, 'Downloading... 0%'],
    [500, 1000, 'Downloading... 50%'],
    [1000, 1000, 'Downloading... 100%'],
    [1, 3, 'Downloading... 33%'],
    [2, 3, 'Downloading... 67%'],
    [5, 1000, 'Downloading... 1%'],
    [500, 0, 'Downloading...'],
    [500, undefined, 'Downloading...'],
  ];
  for (const [received, total, label] of cases) assert.equal(downloadLabel(received, total), label, `${received}/${total}`);
});

test('only the alpha channel asks with a header', () => {
  const cases = [
    ['alpha', { headers: { 'X-Update-Channel': 'alpha' } }],
    ['stable', {}],
    ['Alpha', {}],
    [undefined, {}],
    [null, {}],
  ];
  for (const [channel, options] of cases) assert.deepEqual(updateCheckOptions(channel), options, String(channel));
});

test('menu, question, error and version texts', () => {
  assert.equal(alphaItemText(true), 'Alpha Channel  \u2713');
  assert.equal(alphaItemText(false), 'Alpha Channel');
  assert.equal(runningQuestion(2), '2 terminal(s) still running. Update will restart the app. Continue?');
  const errors = [
    [new Error('boom'), 'boom'],
    ['plain text', 'plain text'],
    [{ message: 'from an object' }, 'from an object'],
  ];
  for (const [err, text] of errors) assert.equal(errorMessage(err), text);
  const versions = [
    ['0.4.3', 'v0.4.3'],
    ['', 'v?'],
    [null, 'v?'],
    [undefined, 'v?'],
    [7, 'v?'],
  ];
  for (const [v, text] of versions) assert.equal(aboutVersionText(v), text, String(v));
  assert.equal(UPDATE_POLL_MS, 14400000);
});
