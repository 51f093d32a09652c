import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  gridLayout,
  gridFullMessage,
  parseGridValue,
  moveItem,
  projectLabel,
  countText,
  localPanelKey,
  relayPanelKey,
} from '../../frontend/features/terminal-logic.js';

test('grid layout within the configured grid', () => {
  const cases = [
    // count, gridCols, gridRows, cols, rows
    [0, 3, 2, 1, 1],
    [1, 3, 2, 1, 1],
    [2, 3, 2, 2, 1],
    [3, 3, 2, 3, 1],
    [4, 3, 2, 2, 2],
    [5, 3, 2, 3, 2],
    [6, 3, 2, 3, 2],
    [7, 3, 2, 3, 2], // attached beyond the grid: flows into a further row
    [1, 1, 1, 1, 1],
    [2, 1, 1, 1, 1],
    [5, 4, 3, 3, 2],
    [12, 4, 3, 4, 3],
    [3, 2, 2, 2, 2],
  ];
  for (const [count, gc, gr, cols, rows] of cases) {
    assert.deepEqual(gridLayout(count, gc, gr), { cols, rows }, `${count} in ${gc}x${gr}`);
  }
});

test('grid values and the full message', () => {
  assert.deepEqual(parseGridValue('2x3'), { rows: 2, cols: 3 });
  assert.deepEqual(parseGridValue('3x4'), { rows: 3, cols: 4 });
  assert.equal(parseGridValue('0x3'), null);
  assert.equal(parseGridValue('bad'), null);
  assert.equal(
    gridFullMessage(6),
    'Grid full (6 max). Change grid layout in View menu or close a terminal.',
  );
});

test('reorder moves the dragged panel to the target position', () => {
  assert.deepEqual(moveItem(['a', 'b', 'c', 'd'], 0, 1), ['b', 'a', 'c', 'd']);
  assert.deepEqual(moveItem(['a', 'b', 'c', 'd'], 3, 0), ['d', 'a', 'b', 'c']);
  assert.deepEqual(moveItem(['a', 'b', 'c', 'd'], 1, 3), ['a', 'c', 'd', 'b']);
  assert.deepEqual(moveItem(['a', 'b'], 1, 1), ['a', 'b']);
  assert.deepEqual(moveItem(['a', 'b'], -1, 1), ['a', 'b']);
});

test('labels and counts', () => {
  assert.equal(projectLabel('/home/u/work/proj'), 'proj');
  assert.equal(projectLabel('C:\\Users\\u\\proj\\'), 'proj');
  assert.equal(projectLabel(''), '');
  assert.equal(countText(0, 'terminal'), '');
  assert.equal(countText(1, 'terminal'), '1 terminal');
  assert.equal(countText(3, 'terminal'), '3 terminals');
});

test('local and relay panels never share a key', () => {
  assert.notEqual(localPanelKey('term-1'), relayPanelKey('s1', 'term-1'));
  assert.notEqual(relayPanelKey('s1', 'term-1'), relayPanelKey('s2', 'term-1'));
});
