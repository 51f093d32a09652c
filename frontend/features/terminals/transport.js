// How a panel reaches its terminal: a terminal of this machine's terminal service, or one of
// another instance reached through a relay-client session. Both transports have one shape.
import { invoke, listen, onReconnect } from '../../bridge/bridge.js';
import { base64ToBinary } from '../terminal-logic.js';
import { encodeUtf8 } from '../../shared/terminal-input.js';
import { InputQueue } from './input-queue.js';

function quiet(promise) {
  Promise.resolve(promise).catch(() => {});
}

// Sizes set by this page, kept for the page that replaces it (a reload, a restarted web
// process) so it writes each terminal's history at the size it was written for.
const SIZE_KEY = 'mirevolt-pty-size-';

function validSize(size) {
  const rows = Number(size?.rows);
  const cols = Number(size?.cols);
  return Number.isInteger(rows) && Number.isInteger(cols) && rows > 0 && cols > 0 ? { rows, cols } : null;
}

function sizeStore() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function rememberSize(termId, size) {
  try {
    sizeStore()?.setItem(SIZE_KEY + termId, JSON.stringify(size));
  } catch {
    // storage full or refused: the next page fits without it
  }
}

function forgetSize(termId) {
  try {
    sizeStore()?.removeItem(SIZE_KEY + termId);
  } catch {
    // nothing kept
  }
}

function rememberedSize(termId) {
  try {
    return validSize(JSON.parse(sizeStore()?.getItem(SIZE_KEY + termId) ?? 'null'));
  } catch {
    return null;
  }
}

export class LocalTransport {
  termId;
  queue;

  // `io`: { invoke, listen } of the bridge; tests hand in fakes.
  constructor(termId, io = { invoke, listen }) {
    this.termId = termId;
    this.io = io;
    // One write in flight: over the remote proxy, writes sent at once could overtake each
    // other; large inputs go in pieces, in order.
    this.queue = new InputQueue((data) => this.io.invoke('pty_write', { termId: this.termId, data }));
  }

  // False when the input was refused (the panel closed, or too much is waiting).
  write(bytes) {
    return this.queue.push(bytes);
  }

  writeText(text) {
    return this.write(encodeUtf8(text));
  }

  // The text and its Enter together (slash commands), in order with the typing before it.
  writeOnce(text) {
    this.writeText(text);
  }

  resize(rows, cols) {
    rememberSize(this.termId, { rows, cols });
    quiet(this.io.invoke('pty_resize', { termId: this.termId, rows, cols }));
  }

  // The terminal's size: the service's answer where it gives one (a remote browser), else the
  // size this page last set; null when neither is known.
  async size() {
    try {
      const size = validSize(await this.io.invoke('pty_get_size', { termId: this.termId }));
      if (size) return size;
    } catch {
      // not offered here: the size this page set
    }
    return rememberedSize(this.termId);
  }

  end() {
    this.queue.close();
    forgetSize(this.termId);
    quiet(this.io.invoke('pty_kill', { termId: this.termId }));
  }

  // The handler's answer (a promise once the view has taken the bytes) is the listener's.
  onOutput(handler) {
    return this.io.listen(`pty-data-${this.termId}`, (ev) => handler(ev?.payload));
  }

  onExit(handler) {
    return this.io.listen(`pty-exit-${this.termId}`, () => handler());
  }

  // After a reconnection the output stream starts again with the whole buffer.
  onRestart(handler) {
    return onReconnect(() => handler());
  }

  // The terminal's output so far, as a byte-valued string; empty when it cannot be read.
  async replay() {
    try {
      return base64ToBinary(await this.io.invoke('get_pty_output_buffer', { termId: this.termId }));
    } catch {
      return '';
    }
  }
}

// A terminal of another instance. Every call goes through the session's `relay_client_invoke`;
// the remote streams arrive as the session's events once `start` has asked for them.
export class RelayTransport {
  sessionId;
  termId;
  io;
  queue;

  // `io`: { invoke, listen } of the bridge; tests hand in fakes.
  constructor(sessionId, termId, io = { invoke, listen }) {
    this.sessionId = sessionId;
    this.termId = termId;
    this.io = io;
    // One write in flight: separate spawned commands could overtake each other.
    this.queue = new InputQueue((data) => this.call('pty_write', { termId: this.termId, data }));
  }

  call(cmd, args) {
    return this.io.invoke('relay_client_invoke', { sessionId: this.sessionId, cmd, args });
  }

  eventName(remoteEvent) {
    return `relay-client-${this.sessionId}-${remoteEvent}-${this.termId}`;
  }

  write(bytes) {
    this.queue.push(bytes);
  }

  writeText(text) {
    this.write(encodeUtf8(text));
  }

  writeOnce(text) {
    this.writeText(text);
  }

  resize(rows, cols) {
    quiet(this.call('pty_resize', { termId: this.termId, rows, cols }));
  }

  // Closing the panel ends the session; the remote terminal keeps running.
  end() {
    this.queue.close();
    quiet(this.io.invoke('relay_client_disconnect', { sessionId: this.sessionId }));
  }

  onOutput(handler) {
    return this.io.listen(this.eventName('pty-data'), (ev) => handler(ev?.payload));
  }

  onExit(handler) {
    return this.io.listen(this.eventName('pty-exit'), () => handler());
  }

  onRestart() {
    return () => {};
  }

  // The session's link to the far side ended: nothing more comes, and input goes nowhere.
  onDisconnect(handler) {
    return this.io.listen(`relay-client-${this.sessionId}-disconnected`, () => handler());
  }

  // The remote side streams its buffered output first: nothing to fetch here.
  async replay() {
    return '';
  }

  async size() {
    return null;
  }

  // Asks the far side for the streams; the panel subscribes before, so the buffered output that
  // comes first is not lost.
  async start() {
    await this.io.invoke('relay_client_listen', { sessionId: this.sessionId, event: `pty-data-${this.termId}` });
    await this.io.invoke('relay_client_listen', { sessionId: this.sessionId, event: `pty-exit-${this.termId}` });
  }
}
