// The agent-activity indicator of a panel: a spinner from the user's Enter until the agent's
// prompt shows again (or output stays quiet), and a desktop notice when it ends unseen.
import { invoke } from '../../bridge/bridge.js';
import { isPromptChunk } from '../terminal-logic.js';

const IDLE_CHECK_MS = 4000;
const IDLE_OUTPUT_MS = 3000;
const decoder = new TextDecoder();

export class Activity {
  running = false;
  userSentInput = false;
  lastOutput = 0;
  idleTimer = null;
  spinner;
  name;

  constructor(spinner, name) {
    this.spinner = spinner;
    this.name = name;
  }

  set(running) {
    if (this.running === running) return;
    this.running = running;
    this.spinner.classList.toggle('active', running);
    if (!running && !document.hasFocus()) {
      invoke('send_notification', { title: 'Mirevolt', body: `${this.name} has finished` }).catch(() => {});
    }
  }

  enter() {
    this.userSentInput = true;
    this.set(true);
    this.restartIdle();
  }

  // `data`: bytes or text.
  output(data) {
    this.lastOutput = Date.now();
    if (!this.userSentInput) return;
    // Only the last line counts: bytes are decoded from the last line feed on.
    if (isPromptChunk(typeof data === 'string' ? data : decoder.decode(data.subarray(data.lastIndexOf(10) + 1)))) {
      this.set(false);
      this.stopIdle();
    } else if (this.running) {
      this.restartIdle();
    }
  }

  // The terminal ended, or its panel closed.
  stop() {
    this.stopIdle();
    this.set(false);
  }

  stopIdle() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  restartIdle() {
    this.stopIdle();
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      if (Date.now() - this.lastOutput > IDLE_OUTPUT_MS) this.set(false);
      else this.restartIdle();
    }, IDLE_CHECK_MS);
  }
}
