// Pure helpers of the terminal grid: layout, output decoding, prompt detection,
// path quoting and the splice of a replay buffer with live output. No DOM here.

// Columns and rows of the grid for `count` panels within the configured grid.
export function gridLayout(count, gridCols, gridRows) {
  if (count <= 0) return { cols: 1, rows: 1 };
  let rows = 1;
  let cols = count;
  while (cols > gridCols && rows < gridRows) {
    rows += 1;
    cols = Math.ceil(count / rows);
  }
  return { cols: Math.min(cols, gridCols), rows };
}

export function gridFullMessage(max) {
  return `Grid full (${max} max). Change grid layout in View menu or close a terminal.`;
}

// "2x3" (rows x columns) -> { rows: 2, cols: 3 }, or null.
export function parseGridValue(value) {
  const m = /^(\d+)x(\d+)$/.exec(String(value || ''));
  if (!m) return null;
  const rows = Number(m[1]);
  const cols = Number(m[2]);
  return rows > 0 && cols > 0 ? { rows, cols } : null;
}

// Base64 to a byte-valued string (one character per byte).
export function base64ToBinary(text) {
  return typeof text === 'string' && text ? atob(text) : '';
}

export function binaryToBytes(bin) {
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const nativeFromBase64 = typeof Uint8Array.fromBase64 === 'function';

// Base64 to bytes in one native pass where the engine has one (no byte-valued string between).
export function base64ToBytes(text) {
  if (typeof text !== 'string' || !text) return new Uint8Array(0);
  return nativeFromBase64 ? Uint8Array.fromBase64(text) : binaryToBytes(atob(text));
}

const nativeSetFromBase64 = typeof Uint8Array.prototype.setFromBase64 === 'function';
const LEAST_BUFFER_BYTES = 64 * 1024;

// Decoded output in buffers that are handed back once the view has parsed them: a flood then
// makes no new array per delivery for the collector to free. Keeps at most `max` buffers.
export class OutputBuffers {
  constructor(max = 16) {
    this.max = max;
    this.free = [];
  }

  // The bytes of base64 `text`, and the buffer to hand back once they are parsed (null when
  // none was used).
  decode(text) {
    if (!nativeSetFromBase64 || typeof text !== 'string' || !text) return { bytes: base64ToBytes(text), buffer: null };
    const need = Math.ceil(text.length / 4) * 3;
    const at = this.free.findIndex((b) => b.length >= need);
    const buffer = at >= 0 ? this.free.splice(at, 1)[0] : new Uint8Array(Math.max(need, LEAST_BUFFER_BYTES));
    try {
      const { written } = buffer.setFromBase64(text);
      return { bytes: buffer.subarray(0, written), buffer };
    } catch {
      this.give(buffer);
      return { bytes: new Uint8Array(0), buffer: null };
    }
  }

  give(buffer) {
    if (buffer && this.free.length < this.max) this.free.push(buffer);
  }

  clear() {
    this.free = [];
  }
}

// Drops repeats of a short input that on-screen keyboards send twice within 100 ms.
export class RepeatFilter {
  constructor(windowMs = 100) {
    this.windowMs = windowMs;
    this.last = null;
    this.lastTime = 0;
  }

  accept(data, now) {
    const candidate = data.length >= 2 && data.length <= 63 && !data.startsWith('\x1b');
    if (candidate && data === this.last && now - this.lastTime < this.windowMs) return false;
    this.last = data;
    this.lastTime = now;
    return true;
  }
}

// Removes CSI (ESC [ digits/semicolons letter) and OSC (ESC ] ... BEL) sequences.
export function stripControlSequences(text) {
  return text.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '').replace(/\x1b\][^\x07]*\x07/g, '');
}

// The last line of an output chunk, cleaned, as the prompt detector sees it.
export function promptLine(chunk) {
  const tail = chunk.slice(chunk.lastIndexOf('\n') + 1);
  return stripControlSequences(tail).trim();
}

// True when the chunk's last line shows the agent waiting for input.
export function isPromptChunk(chunk) {
  const line = promptLine(chunk);
  if (!line) return false;
  return line.endsWith('\u276F') || line.includes('\u256E\u2500');
}

const SAFE_PATH = /^[A-Za-z0-9_./~+:,=%@-]+$/;

// "@path " for one file: backslashes become "/"; paths with other than plain characters are
// single-quoted for the shell, and control characters (CR, LF ...) are written as ANSI-C
// escapes so they never reach the terminal as keystrokes.
export function atPathText(path) {
  const p = String(path).replace(/\\/g, '/');
  if (SAFE_PATH.test(p)) return `@${p} `;
  if (/[\x00-\x1f\x7f]/.test(p)) {
    const escaped = p.replace(/[\\'\x00-\x1f\x7f]/g, (ch) => {
      if (ch === '\\') return '\\\\';
      if (ch === "'") return "\\'";
      const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t' }[ch];
      return named || `\\x${ch.charCodeAt(0).toString(16).padStart(2, '0')}`;
    });
    return `@$'${escaped}' `;
  }
  return `@'${p.replace(/'/g, "'\\''")}' `;
}

export function atPathsText(paths) {
  return paths.map(atPathText).join('');
}

// Last component of a working directory, backslashes read as "/".
export function projectLabel(cwd) {
  const parts = String(cwd || '').replace(/\\/g, '/').split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(cwd || '');
}

// Moves list[from] to index `to`; the items between shift by one. Answers a new list.
export function moveItem(list, from, to) {
  const out = list.slice();
  if (from < 0 || to < 0 || from >= out.length || to >= out.length || from === to) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

// Panel keys keep local and relay terminals apart when their ids coincide.
export function localPanelKey(termId) {
  return String(termId);
}

export function relayPanelKey(relaySessionId, termId) {
  return `relay:${relaySessionId}:${termId}`;
}

// A remote terminal's id from a `pty_spawn` answer or a `list_running_terminals` entry: the
// text itself, else its `id`, else its `termId`; null when none is a non-empty text.
export function remoteTerminalId(value) {
  const id = typeof value === 'string' ? value : value?.id || value?.termId;
  return typeof id === 'string' && id ? id : null;
}

export function countText(n, word) {
  if (n <= 0) return '';
  return n === 1 ? `1 ${word}` : `${n} ${word}s`;
}

// Joins a terminal's replay buffer with its live output without overlap or gap.
// Live chunks that arrive before the buffer are held. The buffer ends with the first j of
// them (the ones appended before it was taken); later chunks may also be in it when their
// event is delivered after the buffer's answer, so while the held chunks could still sit
// inside the buffer they are held on, until `settle` or until they no longer can.
// All data are byte-valued strings; each call answers the strings to write, in order.
export class AttachSplicer {
  constructor() {
    this.state = 'waiting';
    this.held = [];
    this.buffer = '';
  }

  chunk(data) {
    if (this.state === 'live') return [data];
    this.held.push(data);
    return this.state === 'settling' ? this._resolve(false) : [];
  }

  setBuffer(buffer) {
    if (this.state !== 'waiting') return [];
    this.buffer = buffer || '';
    this.state = 'settling';
    const out = this.buffer ? [this.buffer] : [];
    return out.concat(this._resolve(false));
  }

  // The stream starts again with the whole buffer as its first chunk: nothing held is needed.
  restart() {
    this.held = [];
    this.buffer = '';
    this.state = 'live';
  }

  settle() {
    if (this.state === 'waiting') return this.setBuffer('');
    return this.state === 'settling' ? this._resolve(true) : [];
  }

  _resolve(force) {
    const b = this.buffer;
    const held = this.held.join('');
    const whole = held.length > 0 && b.endsWith(held);
    if (!force && !whole && this._mayContinueInside(b, held)) return [];
    let j = 0;
    let tail = '';
    for (let i = 1; i <= this.held.length; i++) {
      tail += this.held[i - 1];
      if (tail.length > b.length) break;
      if (b.endsWith(tail)) j = i;
    }
    const out = this.held.slice(j);
    this.held = [];
    // Live output needs no replay: a panel keeps no copy of its terminal's history here.
    this.buffer = '';
    this.state = 'live';
    return out;
  }

  // True when `held` occurs in the buffer with buffer bytes still after it.
  _mayContinueInside(b, held) {
    if (!b || held.length >= b.length) return false;
    const last = b.lastIndexOf(held, b.length - held.length - 1);
    return last >= 0;
  }
}
