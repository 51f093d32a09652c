// A panel on a terminal of another instance, reached through a relay-client session: the
// RELAY header and the search bar only, the clipboard keys, and input through the relay queue.
import { relayPanelKey } from '../terminal-logic.js';
import { buildRelayHeader, buildSearchBar } from './chrome.js';
import { Panel, unlistenQuietly } from './panel.js';
import { RelayTransport } from './transport.js';

export class RelayPanel extends Panel {
  isRelay = true;
  relaySessionId;
  relayInstanceId;

  constructor(sessionId, termId, name, instanceId, host) {
    super(termId, null, name, '', host, new RelayTransport(sessionId, termId), relayPanelKey(sessionId, termId));
    this.relaySessionId = sessionId;
    this.relayInstanceId = instanceId;
    // The far side sends its buffered output first, on the stream itself.
    this.splicer.restart();
  }

  buildChrome(body) {
    return [buildRelayHeader(this, this.host, this.name, this.relayInstanceId), buildSearchBar(this, { tooltips: false }), body];
  }

  // The view's own size changes reach the remote terminal too (font size, for one).
  wireChrome() {
    this.terminal.onResize(({ rows, cols }) => {
      if (!this.closed) this.transport.resize(rows, cols);
    });
  }

  // Ctrl+C with a selection and Ctrl+V only.
  takesClipboardKey(e) {
    return !e.shiftKey && !e.altKey;
  }

  // Listening locally first: the buffered output the far side sends at once is not missed.
  async subscribe() {
    await this.subscribeStreams();
    this.unlistenDisconnect = await this.transport.onDisconnect(() => this.disconnected());
    await this.transport.start();
  }

  // The link ended: the panel shows it ended, and the next key closes it.
  disconnected() {
    if (this.closed || this.terminated) return;
    this.linkEnded = true;
    this.exit();
  }

  release() {
    unlistenQuietly(this.unlistenDisconnect);
    this.unlistenDisconnect = null;
    super.release();
  }

  input(data) {
    this.host.focus(this);
    if (this.terminated) {
      this.host.close(this);
      return;
    }
    this.transport.writeText(data);
  }

  endedNotice() {
    return this.linkEnded ? `Disconnected from ${this.name}` : '[Remote session ended]';
  }
}
