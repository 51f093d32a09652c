// Input to a terminal as the bridge carries it: UTF-8 bytes in base64, split into writes of at
// most MAX_WRITE_BYTES.

export const MAX_WRITE_BYTES = 16384;

export function encodeUtf8(text) {
  return new TextEncoder().encode(text);
}

export function bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  }
  return btoa(bin);
}

export function chunkBytes(bytes, max = MAX_WRITE_BYTES) {
  const pieces = [];
  for (let i = 0; i < bytes.length; i += max) pieces.push(bytes.subarray(i, i + max));
  return pieces;
}

// Sends bytes through write(base64): one unawaited write when small, else consecutive
// pieces, each awaited before the next. A failed piece stops the rest.
export async function sendChunked(bytes, write, max = MAX_WRITE_BYTES) {
  if (bytes.length === 0) return;
  if (bytes.length <= max) {
    Promise.resolve()
      .then(() => write(bytesToBase64(bytes)))
      .catch(() => {});
    return;
  }
  for (const piece of chunkBytes(bytes, max)) {
    try {
      await write(bytesToBase64(piece));
    } catch {
      return;
    }
  }
}
