// How a panel reaches its terminal: a terminal of this machine's terminal service, or one of
// another instance reached through a relay-client session. Both transports have one shape.
import { invoke, listen, onReconnect } from '../../bridge/bridge.js';
import { base64ToBinary } from '../terminal-logic.js';
import { encodeUtf8 } from '../../shared/terminal-input.js';
import { InputQueue } from './input-queue.js';

function quiet(promise) {
  Promise.resolve(promise).catch(() => {});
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
    quiet(this.io.invoke('pty_resize', { termId: this.termId, rows, cols }));
  }

  end() {
    this.queue.close();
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

  // Asks the far side for the streams; the panel subscribes before, so the buffered output that
  // comes first is not lost.
  async start() {
    await this.io.invoke('relay_client_listen', { sessionId: this.sessionId, event: `pty-data-${this.termId}` });
    await this.io.invoke('relay_client_listen', { sessionId: this.sessionId, event: `pty-exit-${this.termId}` });
  }
}
