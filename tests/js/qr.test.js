import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { encodeQr, forEachQrRect, qrGeometry, QR_TOO_LONG } from '../../frontend/ui/qr.js';

// Renders like the canvas does: white background, black squares.
function render(qr, width) {
  const px = new Uint8ClampedArray(width * width * 4).fill(255);
  forEachQrRect(qr, width, (x, y, w, h) => {
    for (let yy = y; yy < y + h; yy++) {
      for (let xx = x; xx < x + w; xx++) {
        const i = (yy * width + xx) * 4;
        px[i] = px[i + 1] = px[i + 2] = 0;
      }
    }
  });
  return px;
}

function decode(text, width) {
  const qr = encodeQr(text);
  const result = jsQR(render(qr, width), width, width);
  assert.ok(result, `no symbol found for ${JSON.stringify(text)} at ${width}px`);
  return { qr, result };
}

test('version follows the UTF-8 byte count', () => {
  const cases = [
    ['', 21],
    ['a'.repeat(17), 21],
    ['a'.repeat(18), 25],
    ['a'.repeat(32), 25],
    ['a'.repeat(33), 29],
    ['a'.repeat(53), 29],
    ['a'.repeat(54), 33],
    ['a'.repeat(78), 33],
    ['é'.repeat(9), 25], // 18 bytes
  ];
  for (const [text, side] of cases) assert.equal(encodeQr(text).size, side, text);
});

test('text over 78 bytes is refused with the fixed message', () => {
  assert.throws(() => encodeQr('a'.repeat(79)), { message: QR_TOO_LONG });
  assert.throws(() => encodeQr('é'.repeat(40)), { message: QR_TOO_LONG });
});

test('symbols of every version decode to exactly the text', () => {
  const texts = [
    'hello',
    'http://192.168.1.23:8765',
    'x'.repeat(32),
    'http://192.168.100.200:8765/?token=abcdef0123456789',
    'ünïcödé → ✓ text',
    'z'.repeat(78),
  ];
  for (const text of texts) {
    const { result } = decode(text, 400);
    assert.equal(result.data, text);
  }
});

test('the mobile link fits version 3 and decodes on the 160 px canvas', () => {
  const link = 'http://192.168.178.42:7681/?pw=Ab3dEf7hJk9m';
  const { qr, result } = decode(link, 160);
  assert.equal(qr.version, 3);
  assert.equal(result.data, link);
});

test('geometry on the 160 px canvas', () => {
  assert.deepEqual(qrGeometry(160, 29), { scale: 5, offset: 7 });
  assert.deepEqual(qrGeometry(160, 33), { scale: 4, offset: 14 });
});

test('fixed patterns: finder corners, timing, dark module, format bits', () => {
  const { size, modules } = encodeQr('abc');
  assert.equal(modules[0][0], true);
  assert.equal(modules[1][1], false);
  assert.equal(modules[3][3], true);
  assert.equal(modules[7][7], false);
  assert.equal(modules[6][8], true);
  assert.equal(modules[8][6], true);
  assert.equal(modules[6][9], false);
  assert.equal(modules[size - 8][8], true);
  const row8 = [0, 1, 2, 3, 4, 5].map((c) => (modules[8][c] ? '1' : '0')).join('');
  assert.equal(row8, '111011');
});
