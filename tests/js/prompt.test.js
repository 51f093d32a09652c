import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  stripControlSequences,
  promptLine,
  isPromptChunk,
} from '../../frontend/features/terminal-logic.js';

test('CSI and OSC sequences are stripped', () => {
  assert.equal(stripControlSequences('\x1b[1;32mgreen\x1b[0m'), 'green');
  assert.equal(stripControlSequences('\x1b]0;title\x07text'), 'text');
  assert.equal(stripControlSequences('a\x1b[2Kb\x1b[10Gc'), 'abc');
});

test('the prompt line is the cleaned text after the last line feed', () => {
  assert.equal(promptLine('output\r\n\x1b[1m\u276F\x1b[0m '), '\u276F');
  assert.equal(promptLine('no newline  '), 'no newline');
  assert.equal(promptLine('done\n'), '');
});

test('prompt detection', () => {
  const cases = [
    ['working...\r\n\x1b[38;5;2m\u276F\x1b[39m ', true],
    ['\u276F  \t', true],
    ['\x1b]0;claude\x07> \u276F ', true],
    ['\u256D\u2500\u2500\u2500\u256E\u2500', true],
    ['box \u256E\u2500 line', true],
    ['\u276F then text', false],
    ['plain output\n', false],
    ['\x1b[2K\x1b[1G', false],
    ['', false],
    ['line\n\u276F\nnext line', false],
  ];
  for (const [chunk, expected] of cases) assert.equal(isPromptChunk(chunk), expected, JSON.stringify(chunk));
});
