import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_WRITE_BYTES, sendChunked, chunkBytes, bytesToBase64, encodeUtf8 } from '../../frontend/shared/terminal-input.js';
import {
  base64ToBinary,
  base64ToBytes,
  binaryToBytes,
  RepeatFilter,
  atPathText,
  atPathsText,
  AttachSplicer,
} from '../../frontend/features/terminal-logic.js';

const decode = (b64) => binaryToBytes(base64ToBinary(b64));

test('a 40,000 byte paste goes as 16,384 + 16,384 + 7,232 bytes, in order, each awaited', async () => {
  const input = new Uint8Array(40000).map((_, i) => i % 251);
  const sizes = [];
  const received = [];
  let inFlight = 0;
  let maxInFlight = 0;
  await sendChunked(input, async (b64) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    const bytes = decode(b64);
    await new Promise((r) => setTimeout(r, 1));
    sizes.push(bytes.length);
    received.push(...bytes);
    inFlight--;
  });
  assert.deepEqual(sizes, [16384, 16384, 7232]);
  assert.equal(maxInFlight, 1);
  assert.deepEqual(Uint8Array.from(received), input);
});

test('small input is one write; base64 is standard with padding', async () => {
  const writes = [];
  await sendChunked(encodeUtf8('hé'), (b64) => writes.push(b64));
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(writes, ['aMOp']);
  assert.equal(bytesToBase64(encodeUtf8('a')), 'YQ==');
  assert.equal(chunkBytes(new Uint8Array(MAX_WRITE_BYTES)).length, 1);
  assert.equal(chunkBytes(new Uint8Array(MAX_WRITE_BYTES + 1)).length, 2);
});

test('a failing piece stops the rest', async () => {
  let calls = 0;
  await sendChunked(new Uint8Array(50000), async () => {
    calls++;
    throw new Error('Terminal not found');
  });
  assert.equal(calls, 1);
});

test('repeat filter drops quick identical multi-character input only', () => {
  const f = new RepeatFilter();
  assert.equal(f.accept('ab', 0), true);
  assert.equal(f.accept('ab', 50), false);
  assert.equal(f.accept('ab', 120), true); // the dropped one did not renew the time
  const g = new RepeatFilter();
  assert.equal(g.accept('a', 0), true);
  assert.equal(g.accept('a', 10), true);
  assert.equal(g.accept('\x1b[A', 20), true);
  assert.equal(g.accept('\x1b[A', 30), true);
  const long = 'x'.repeat(64);
  assert.equal(g.accept(long, 40), true);
  assert.equal(g.accept(long, 41), true);
});

test('dropped paths are quoted and carry no raw CR or LF', () => {
  assert.equal(atPathText('/tmp/a.txt'), '@/tmp/a.txt ');
  assert.equal(atPathText('C:\\Users\\me\\a.txt'), '@C:/Users/me/a.txt ');
  assert.equal(atPathText('/tmp/my file.txt'), "@'/tmp/my file.txt' ");
  assert.equal(atPathText("/tmp/it's"), "@'/tmp/it'\\''s' ");
  assert.equal(atPathText('/tmp/$(rm -rf x)'), "@'/tmp/$(rm -rf x)' ");
  const evil = atPathText('/tmp/a\nrm -rf ~\r.txt');
  assert.equal(evil, "@$'/tmp/a\\nrm -rf ~\\r.txt' ");
  assert.doesNotMatch(evil, /[\r\n]/);
  assert.equal(atPathsText(['/a', '/b c']), "@/a @'/b c' ");
});

test('attach splice: chunks already in the buffer are not shown twice', () => {
  const s = new AttachSplicer();
  assert.deepEqual(s.chunk('C'), []);
  assert.deepEqual(s.chunk('D'), []);
  assert.deepEqual(s.setBuffer('xxABCD'), ['xxABCD']);
  assert.deepEqual(s.chunk('E'), ['E']);
});

test('attach splice: chunks after the buffer are shown in order', () => {
  const s = new AttachSplicer();
  s.chunk('C');
  s.chunk('D');
  assert.deepEqual(s.setBuffer('xxABC'), ['xxABC', 'D']);
  assert.deepEqual(s.chunk('E'), ['E']);
});

test('attach splice: a chunk delivered after the buffer but contained in it is dropped', () => {
  const s = new AttachSplicer();
  assert.deepEqual(s.setBuffer('hello world, more'), ['hello world, more']);
  assert.deepEqual(s.chunk('world, '), []); // could still be inside the buffer
  assert.deepEqual(s.chunk('more'), []); // it was: the buffer ends with both
  assert.deepEqual(s.chunk('next'), ['next']);
});

test('attach splice: held chunks are released when they cannot be in the buffer', () => {
  const s = new AttachSplicer();
  assert.deepEqual(s.setBuffer('abcabc'), ['abcabc']);
  assert.deepEqual(s.chunk('ab'), []); // "ab" occurs inside the buffer
  assert.deepEqual(s.chunk('Z'), ['ab', 'Z']); // "abZ" does not
});

test('attach splice: settle releases what is still held; empty buffer passes through', () => {
  const s = new AttachSplicer();
  s.setBuffer('prompt$ prompt$ ');
  assert.deepEqual(s.chunk('pro'), []);
  assert.deepEqual(s.settle(), ['pro']);
  const t = new AttachSplicer();
  t.chunk('a');
  assert.deepEqual(t.setBuffer(''), ['a']);
  const u = new AttachSplicer();
  u.chunk('a');
  assert.deepEqual(u.settle(), ['a']); // buffer fetch failed
});

test('attach splice: once live it holds neither the replay nor held chunks', () => {
  const history = 'x'.repeat(4096) + 'prompt$ ';
  const ways = [
    ['the settle timer after the buffer', (s) => (s.setBuffer(history), s.settle())],
    ['a chunk that cannot be inside it', (s) => (s.setBuffer(history), s.chunk('new'))],
    ['the settle timer with a chunk held', (s) => (s.setBuffer(history), s.chunk('pro'), s.settle())],
    ['held chunks the buffer ends with', (s) => (s.chunk('prompt$ '), s.setBuffer(history))],
  ];
  for (const [way, reach] of ways) {
    const s = new AttachSplicer();
    reach(s);
    assert.equal(s.state, 'live', way);
    assert.deepEqual([s.buffer, s.held], ['', []], way);
  }
});

test('attach splice: a restarted stream drops what is held and passes everything after', () => {
  const s = new AttachSplicer();
  s.chunk('held');
  s.restart();
  assert.deepEqual(s.chunk('whole buffer'), ['whole buffer']);
  assert.deepEqual(s.setBuffer('late buffer'), []); // a fetch answered after the restart
  assert.deepEqual(s.settle(), []);
});

test('terminal output payloads are base64 text, decoded to the same bytes in either form', () => {
  const bytes = encodeUtf8('a\u20ac\u00e9\u{1F600}\x1b[0m\r\n');
  const cut = bytes.subarray(0, 3); // a character cut short stays as its bytes
  for (const b of [bytes, cut, new Uint8Array([0, 255, 10])]) {
    assert.deepEqual(base64ToBytes(bytesToBase64(b)), b);
    assert.deepEqual(binaryToBytes(base64ToBinary(bytesToBase64(b))), b);
  }
  for (const bad of [undefined, null, 7, {}, { text: 'a' }, '']) {
    assert.equal(base64ToBytes(bad).length, 0);
    assert.equal(base64ToBinary(bad), '');
  }
});
