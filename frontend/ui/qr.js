// QR Code Model 2 encoder: byte mode, error-correction level L, mask 0, versions 1-4.
// Pure: no DOM, so it can be checked outside the page.

export const QR_TOO_LONG = 'Text too long for QR V4';

// Per version: byte capacity, data codewords, error-correction codewords (one block each).
const VERSIONS = [
  null,
  { capacity: 17, data: 19, ec: 7 },
  { capacity: 32, data: 34, ec: 10 },
  { capacity: 53, data: 55, ec: 15 },
  { capacity: 78, data: 80, ec: 20 },
];

// Level L, mask 0.
const FORMAT_BITS = 0b111011111000100;

const GF_EXP = new Uint8Array(512);
const GF_LOG = new Uint8Array(256);
(() => {
  let x = 1;
  for (let i = 0; i < 255; i++) {
    GF_EXP[i] = x;
    GF_LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) GF_EXP[i] = GF_EXP[i - 255];
})();

function gfMul(a, b) {
  if (a === 0 || b === 0) return 0;
  return GF_EXP[GF_LOG[a] + GF_LOG[b]];
}

// Generator polynomial coefficients, highest degree first, leading 1 omitted.
function rsGenerator(degree) {
  let poly = [1];
  for (let i = 0; i < degree; i++) {
    const next = new Array(poly.length + 1).fill(0);
    for (let j = 0; j < poly.length; j++) {
      next[j] ^= poly[j];
      next[j + 1] ^= gfMul(poly[j], GF_EXP[i]);
    }
    poly = next;
  }
  return poly.slice(1);
}

export function rsRemainder(data, degree) {
  const gen = rsGenerator(degree);
  const rem = new Array(degree).fill(0);
  for (const byte of data) {
    const factor = byte ^ rem.shift();
    rem.push(0);
    for (let i = 0; i < degree; i++) rem[i] ^= gfMul(gen[i], factor);
  }
  return rem;
}

export function utf8Bytes(text) {
  return new TextEncoder().encode(String(text));
}

// Smallest version that holds n bytes, or 0 when none does.
export function qrVersionFor(byteCount) {
  for (let v = 1; v <= 4; v++) if (byteCount <= VERSIONS[v].capacity) return v;
  return 0;
}

export function qrDataCodewords(bytes, version) {
  const total = VERSIONS[version].data * 8;
  const bits = [];
  const put = (value, len) => {
    for (let i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  put(0b0100, 4);
  put(bytes.length, 8);
  for (const b of bytes) put(b, 8);
  put(0, Math.min(4, total - bits.length));
  while (bits.length % 8) bits.push(0);
  const out = [];
  for (let i = 0; i < bits.length; i += 8) {
    let v = 0;
    for (let j = 0; j < 8; j++) v = (v << 1) | bits[i + j];
    out.push(v);
  }
  for (let pad = 0xec; out.length < VERSIONS[version].data; pad ^= 0xec ^ 0x11) out.push(pad);
  return out;
}

// Encodes text; answers { version, size, modules } with modules[row][col] true for dark.
// Throws QR_TOO_LONG when the text needs more than version 4.
export function encodeQr(text) {
  const bytes = utf8Bytes(text);
  const version = qrVersionFor(bytes.length);
  if (!version) throw new Error(QR_TOO_LONG);
  const size = 17 + 4 * version;
  const modules = Array.from({ length: size }, () => new Array(size).fill(false));
  const reserved = Array.from({ length: size }, () => new Array(size).fill(false));
  const set = (r, c, dark) => {
    if (r < 0 || c < 0 || r >= size || c >= size) return;
    modules[r][c] = dark;
    reserved[r][c] = true;
  };

  // Finder patterns with their separators.
  for (const [fr, fc] of [[0, 0], [0, size - 7], [size - 7, 0]]) {
    for (let dr = -1; dr <= 7; dr++) {
      for (let dc = -1; dc <= 7; dc++) {
        const inside = dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6;
        const ring = dr === 0 || dr === 6 || dc === 0 || dc === 6;
        const centre = dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4;
        set(fr + dr, fc + dc, inside && (ring || centre));
      }
    }
  }
  // Timing patterns.
  for (let i = 8; i < size - 8; i++) {
    set(6, i, i % 2 === 0);
    set(i, 6, i % 2 === 0);
  }
  // Alignment pattern.
  if (version >= 2) {
    const a = size - 7;
    for (let dr = -2; dr <= 2; dr++) {
      for (let dc = -2; dc <= 2; dc++) {
        set(a + dr, a + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }
  }
  // Format areas (filled below) and the dark module.
  for (let i = 0; i < 9; i++) {
    if (i === 6) continue;
    set(8, i, false);
    set(i, 8, false);
  }
  for (let i = 0; i < 8; i++) {
    set(8, size - 1 - i, false);
    set(size - 1 - i, 8, false);
  }
  set(size - 8, 8, true);

  const data = qrDataCodewords(bytes, version);
  const codewords = data.concat(rsRemainder(data, VERSIONS[version].ec));
  const bitCount = codewords.length * 8;
  let k = 0;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upward = ((right + 1) & 2) === 0;
    for (let vert = 0; vert < size; vert++) {
      const r = upward ? size - 1 - vert : vert;
      for (let j = 0; j < 2; j++) {
        const c = right - j;
        if (reserved[r][c]) continue;
        if (k < bitCount) {
          modules[r][c] = ((codewords[k >>> 3] >>> (7 - (k & 7))) & 1) === 1;
          k++;
        }
      }
    }
  }

  // Mask pattern 0.
  for (let r = 0; r < size; r++) {
    for (let c = 0; c < size; c++) {
      if (!reserved[r][c] && (r + c) % 2 === 0) modules[r][c] = !modules[r][c];
    }
  }

  const bit = (i) => ((FORMAT_BITS >>> i) & 1) === 1;
  for (let i = 0; i <= 5; i++) modules[i][8] = bit(i);
  modules[7][8] = bit(6);
  modules[8][8] = bit(7);
  modules[8][7] = bit(8);
  for (let i = 9; i < 15; i++) modules[8][14 - i] = bit(i);
  for (let i = 0; i < 8; i++) modules[8][size - 1 - i] = bit(i);
  for (let i = 8; i < 15; i++) modules[size - 15 + i][8] = bit(i);

  return { version, size, modules };
}

// Module size and offset of a symbol of `side` modules on a square canvas `width` pixels wide.
export function qrGeometry(width, side) {
  const scale = Math.floor(width / (side + 2));
  const offset = Math.floor((width - side * scale) / 2);
  return { scale, offset };
}

// Calls fillRect(x, y, w, h) for each dark module; the caller paints the background first.
export function forEachQrRect(qr, width, fillRect) {
  const { scale, offset } = qrGeometry(width, qr.size);
  for (let r = 0; r < qr.size; r++) {
    for (let c = 0; c < qr.size; c++) {
      if (qr.modules[r][c]) fillRect(offset + c * scale, offset + r * scale, scale, scale);
    }
  }
}
