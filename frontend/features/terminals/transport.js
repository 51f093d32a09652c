// How a panel reaches its terminal. Local terminals of this machine's terminal service today;
// terminals of another instance (reached through the relay) get a transport of the same shape.
import { invoke, listen, onReconnect } from '../../bridge/bridge.js';
import { base64ToBinary, bytesToBase64, encodeUtf8, sendChunked } from '../terminal-logic.js';

function quiet(promise) {
  Promise.resolve(promise).catch(() => {});
}

export class LocalTransport {
  termId;

  constructor(termId) {
    this.termId = termId;
  }

  // Chunked and in order: large inputs go as awaited pieces.
  write(bytes) {
    return sendChunked(bytes, (data) => invoke('pty_write', { termId: this.termId, data }));
  }

  writeText(text) {
    return this.write(encodeUtf8(text));
  }

  // One write of the whole text (slash commands: the text and its Enter together).
  writeOnce(text) {
    quiet(invoke('pty_write', { termId: this.termId, data: bytesToBase64(encodeUtf8(text)) }));
  }

  resize(rows, cols) {
    quiet(invoke('pty_resize', { termId: this.termId, rows, cols }));
  }

  end() {
    quiet(invoke('pty_kill', { termId: this.termId }));
  }

  // The handler's answer (a promise once the view has taken the bytes) is the listener's.
  onOutput(handler) {
    return listen(`pty-data-${this.termId}`, (ev) => handler(ev?.payload));
  }

  onExit(handler) {
    return listen(`pty-exit-${this.termId}`, () => handler());
  }

  // After a reconnection the output stream starts again with the whole buffer.
  onRestart(handler) {
    return onReconnect(() => handler());
  }

  // The terminal's output so far, as a byte-valued string; empty when it cannot be read.
  async replay() {
    try {
      return base64ToBinary(await invoke('get_pty_output_buffer', { termId: this.termId }));
    } catch {
      return '';
    }
  }
}
