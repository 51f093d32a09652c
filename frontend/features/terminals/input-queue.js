// Terminal input for a link where each write is a separate request: one write in flight at a
// time, the rest queued in order and sent in pieces of at most MAX_WRITE_BYTES. No DOM here.
import { MAX_WRITE_BYTES, bytesToBase64 } from '../../shared/terminal-input.js';

// What may wait behind a stalled link (256 full pieces); input beyond it is refused whole.
export const MAX_QUEUED_INPUT = 256 * MAX_WRITE_BYTES;

export class InputQueue {
  // `send(base64)`: one write; its promise settles when the far side answered. A failed write is
  // dropped and the queue goes on.
  constructor(send, { maxPiece = MAX_WRITE_BYTES, cap = MAX_QUEUED_INPUT } = {}) {
    this.send = send;
    this.maxPiece = maxPiece;
    this.cap = cap;
    this.parts = [];
    this.queued = 0;
    this.pumping = false;
    this.closed = false;
    this.idleWaiters = [];
  }

  // False when the input was refused (closed, or over the cap).
  push(bytes) {
    if (this.closed || !bytes?.length) return !this.closed;
    if (this.queued + bytes.length > this.cap) return false;
    this.parts.push(bytes);
    this.queued += bytes.length;
    this.pump();
    return true;
  }

  // The next piece: queued inputs joined in order, up to maxPiece bytes.
  take() {
    const size = Math.min(this.maxPiece, this.queued);
    const piece = new Uint8Array(size);
    let filled = 0;
    while (filled < size) {
      const head = this.parts[0];
      const n = Math.min(head.length, size - filled);
      piece.set(head.subarray(0, n), filled);
      filled += n;
      if (n === head.length) this.parts.shift();
      else this.parts[0] = head.subarray(n);
    }
    this.queued -= size;
    return piece;
  }

  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    try {
      while (this.queued > 0 && !this.closed) {
        const piece = this.take();
        try {
          await this.send(bytesToBase64(piece));
        } catch {
          // dropped; the next piece goes on
        }
      }
    } finally {
      this.pumping = false;
      for (const resolve of this.idleWaiters.splice(0)) resolve();
    }
  }

  // Resolves once nothing is queued or in flight.
  idle() {
    if (!this.pumping) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  close() {
    this.closed = true;
    this.parts = [];
    this.queued = 0;
  }
}
