// Fleet rules as tables: a group's selector and its summary, the tag lists written back whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { groupSelector, selectorSummary, tagsWithAdded, tagsWithout } from '../../frontend/features/fleet/logic.js';

test('selector summaries', () => {
  const cases = [
    [{}, 'all'],
    [null, 'all'],
    [undefined, 'all'],
    [{ tags: [] }, 'all'],
    [{ tags: ['a', 'b'] }, 'web-only tags: a, b'],
    [{ os: 'linux' }, 'os: linux'],
    [{ onlineOnly: true }, 'online only'],
    [{ onlineOnly: false, os: '' }, 'all'],
    [{ onlineOnly: true, os: 'windows', tags: ['prod'] }, 'web-only tags: prod · os: windows · online only'],
  ];
  for (const [selector, text] of cases) assert.equal(selectorSummary(selector), text, JSON.stringify(selector));
});

test('a created selector holds only the OS chosen and online-only when checked', () => {
  const cases = [
    ['', false, {}],
    ['', true, { onlineOnly: true }],
    ['linux', false, { os: 'linux' }],
    ['macos', true, { os: 'macos', onlineOnly: true }],
    ['plan9', false, {}],
  ];
  for (const [os, online, selector] of cases) assert.deepEqual(groupSelector(os, online), selector, `${os} ${online}`);
});

test('tags are added again when present and removed everywhere', () => {
  assert.deepEqual(tagsWithAdded(['prod'], '  prod '), ['prod', 'prod']);
  assert.deepEqual(tagsWithAdded([], 'x'), ['x']);
  assert.equal(tagsWithAdded(['a'], '   '), null);
  assert.deepEqual(tagsWithout(['prod', 'a', 'prod'], 'prod'), ['a']);
  assert.deepEqual(tagsWithout(['prod', 'prod'], 'prod'), []);
  assert.deepEqual(tagsWithout(['a'], 'b'), ['a']);
  const tags = ['a'];
  tagsWithAdded(tags, 'b');
  tagsWithout(tags, 'a');
  assert.deepEqual(tags, ['a'], 'the current list stays as it was');
});
