// One terminal panel: its view, its chrome, its subscriptions and its one teardown.
import { listen, readClipboardText } from '../../bridge/bridge.js';
import {
  AttachSplicer,
  OutputBuffers,
  RepeatFilter,
  atPathsText,
  base64ToBinary,
  binaryToBytes,
  localPanelKey,
} from '../terminal-logic.js';
import { Activity } from './activity.js';
import { OutputFeeder } from './feeder.js';
import { buildHeader, buildSearchBar, buildTodoPanel, buildToolbar, el, wireReorder } from './chrome.js';
import { LocalTransport } from './transport.js';
import { emulator } from './emulator.js';
import { TERMINAL_THEME } from '../../ui/terminal-theme.js';

const ATTACH_SETTLE_MS = 300;
const DRAG_OVER = 'mirevolt://drag-over';
const DRAG_LEAVE = 'mirevolt://drag-leave';
const DRAG_DROP = 'mirevolt://drag-drop';
// Shared by every panel; emptied once output has stopped for a while.
const outputBuffers = new OutputBuffers();
// One for the page: every view's output in small pieces under one budget.
const feeder = new OutputFeeder();
const BUFFERS_KEPT_IDLE_MS = 5000;
let buffersIdleTimer = null;

function giveBackBuffer(buffer) {
  if (!buffer) return;
  outputBuffers.give(buffer);
  if (buffersIdleTimer) clearTimeout(buffersIdleTimer);
  buffersIdleTimer = setTimeout(() => {
    buffersIdleTimer = null;
    outputBuffers.clear();
  }, BUFFERS_KEPT_IDLE_MS);
}


function ignore() {}

function copySelection(terminal) {
  const text = terminal.getSelection();
  navigator.clipboard?.writeText(text).catch(ignore);
  terminal.clearSelection();
}

function pasteClipboardInto(terminal) {
  readClipboardText()
    .then((text) => {
      if (text) terminal.paste(text);
    })
    .catch(ignore);
}

export function unlistenQuietly(fn) {
  try {
    if (typeof fn === 'function') fn();
  } catch {
    // already released
  }
}

export class Panel {
  key;
  termId;
  sessionId;
  name;
  cwd;
  isRelay = false;
  host;
  transport;
  terminal;
  fitAddon;
  searchAddon;
  openSearch = () => {};
  panel;
  header;
  headerName;
  spinner;
  zoomBtn;
  toolbar;
  toolbarTab;
  todoList;
  activity;
  repeatFilter = new RepeatFilter();
  // New terminals too: output written before the subscription is only in the replay buffer.
  splicer = new AttachSplicer();
  terminated = false;
  closed = false;
  endedShown = false;
  endedPending = false;
  activityShown = false; // the header's has-activity mark is set
  settleTimer = null;
  takers = new Set(); // resolvers of writes the view has not taken yet
  // The feeder's side of the view.
  sink = {
    write: (data, done) => this.terminal.write(data, done),
    urgent: () => this.host.isFocused(this),
  };
  restartPending = false; // the next output chunk is the whole buffer again
  sizing = false; // the history is being written at the terminal's own size
  unlisten = null;
  unlistenExit = null;
  unlistenRestart = null;
  unlistenDrop = null;
  unlistenDragOver = null;
  unlistenDragLeave = null;

  // `host`: the grid's side of the panel: fontSize, showToolbar, isFocused(panel), focus(panel),
  // close(panel), requestClose(panel) (asks first while a program runs), zoom(panel),
  // renamed(panel), reorder(termId, panel), toggleToolbar(),
  // keyFilter(event) (true: the page takes the key).
  // `transport` and `key` default to this machine's terminal of `termId`. The emulator library
  // must be loaded (loadEmulator).
  constructor(termId, sessionId, name, cwd, host, transport = new LocalTransport(termId), key = localPanelKey(termId)) {
    const { Terminal, FitAddon, SearchAddon } = emulator();
    this.key = key;
    this.termId = termId;
    this.sessionId = sessionId || null;
    this.name = name;
    this.cwd = cwd || '';
    this.host = host;
    this.transport = transport;
    this.terminal = new Terminal({
      fontFamily: "'Cascadia Code', 'JetBrains Mono', 'Fira Code', Consolas, monospace",
      fontSize: host.fontSize,
      cursorBlink: true,
      scrollback: 10000,
      allowProposedApi: true,
      theme: TERMINAL_THEME,
    });
    this.fitAddon = new FitAddon();
    this.searchAddon = new SearchAddon();
    this.terminal.loadAddon(this.fitAddon);
    this.terminal.loadAddon(this.searchAddon);
  }

  // Builds the element into the grid and opens the view in it.
  mount(grid) {
    const panel = el('div', 'term-panel');
    panel.dataset.termKey = this.key;
    this.panel = panel;
    const body = el('div', 'term-body');
    panel.append(...this.buildChrome(body));
    grid.appendChild(panel);
    this.terminal.open(body);

    this.terminal.attachCustomKeyEventHandler((e) => this.filterKey(e));
    this.terminal.onData((data) => this.input(data));
    panel.addEventListener('mousedown', () => this.host.focus(this));
    panel.addEventListener('focusin', () => this.host.focus(this));
    this.wireChrome(body);
  }

  // The panel's elements around the view's `body`, top to bottom.
  buildChrome(body) {
    const header = buildHeader(this, this.host);
    this.activity = new Activity(this.spinner, this.name);
    return [
      header,
      buildSearchBar(this),
      body,
      buildTodoPanel(this),
      ...buildToolbar(this, this.host.toggleToolbar, this.host.showToolbar),
    ];
  }

  wireChrome(body) {
    body.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (this.terminal.hasSelection()) copySelection(this.terminal);
      else pasteClipboardInto(this.terminal);
    });
    wireReorder(this, this.host);
  }

  // False keeps the key from the shell: the page's shortcuts, and the clipboard keys.
  filterKey(e) {
    if (this.host.keyFilter(e)) return false;
    if (e.type !== 'keydown' || !e.ctrlKey || !this.takesClipboardKey(e)) return true;
    const key = e.key.toLowerCase();
    if (key === 'c' && this.terminal.hasSelection()) {
      e.preventDefault();
      copySelection(this.terminal);
      return false;
    }
    if (key === 'v') {
      e.preventDefault();
      pasteClipboardInto(this.terminal);
      return false;
    }
    return true;
  }

  // Ctrl+C / Ctrl+V, with or without Shift.
  takesClipboardKey() {
    return true;
  }

  async subscribeStreams() {
    this.unlisten = await this.transport.onOutput((payload) => this.output(payload));
    this.unlistenExit = await this.transport.onExit(() => this.exit());
    this.unlistenRestart = this.transport.onRestart(() => {
      this.restartPending = true;
    });
  }

  async subscribe() {
    await this.subscribeStreams();
    this.unlistenDragOver = await listen(DRAG_OVER, (ev) => {
      if (!this.closed) this.panel.classList.toggle('file-drop-target', this.under(ev?.payload?.position));
    });
    this.unlistenDragLeave = await listen(DRAG_LEAVE, () => this.panel.classList.remove('file-drop-target'));
    this.unlistenDrop = await listen(DRAG_DROP, (ev) => this.drop(ev?.payload || {}));
  }

  under(position) {
    if (!position) return false;
    const target = document.elementFromPoint(Number(position.x), Number(position.y));
    return !!target && this.panel.contains(target);
  }

  drop(payload) {
    if (this.closed) return;
    this.panel.classList.remove('file-drop-target');
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
    if (!paths.length || !this.under(payload.position)) return;
    this.transport.writeText(atPathsText(paths));
    this.terminal.focus();
  }

  // Byte-valued strings to the view; resolves once the view has taken the last of them, or
  // the panel closed (a disposed view never calls back).
  write(bins) {
    return this.writeBytes(bins.filter(Boolean).map(binaryToBytes));
  }

  // Chunks are bytes or text.
  writeBytes(chunks) {
    return new Promise((resolve) => {
      if (!chunks.length || this.closed) {
        resolve();
        return;
      }
      this.takers.add(resolve);
      feeder.feed(this.sink, chunks).then(() => {
        this.takers.delete(resolve);
        resolve();
      });
    });
  }

  // No style or layout work here beyond the first output of an unfocused panel: a flood calls
  // this for every delivery.
  output(payload) {
    if (this.closed) return undefined;
    let data;
    let written;
    // Live output goes to the view as bytes decoded in one native pass; a restart and the
    // splice of the replay need byte-valued strings.
    if (this.splicer.state === 'live' && !this.restartPending) {
      const { bytes, buffer } = outputBuffers.decode(payload);
      data = bytes;
      if (!data.length) {
        giveBackBuffer(buffer);
        return undefined;
      }
      written = this.writeBytes([data]);
      written.then(() => giveBackBuffer(buffer));
    } else {
      const bin = base64ToBinary(payload);
      if (!bin) return undefined;
      data = binaryToBytes(bin);
      written = this.restartPending ? this.restart(bin) : this.write(this.splicer.chunk(bin));
    }
    if (!this.activityShown && !this.host.isFocused(this)) {
      this.activityShown = true;
      this.header.classList.add('has-activity');
    }
    this.activity?.output(data);
    return written;
  }

  // The screen starts over (RIS, in order with the writes before it), so nothing shows twice.
  restart(bin) {
    this.restartPending = false;
    this.splicer.restart();
    const ended = this.endedShown;
    this.endedShown = false;
    const written = this.write(['\x1bc', bin]);
    if (ended) this.showEnded();
    return written;
  }

  exit() {
    if (this.closed) return;
    this.terminated = true;
    this.activity?.stop();
    this.header.classList.add('terminated');
    // Output still held for the attach splice comes before the notice.
    if (this.splicer.state === 'waiting') {
      this.endedPending = true;
      return;
    }
    this.write(this.splicer.settle());
    this.showEnded();
  }

  showEnded() {
    if (this.endedShown || this.closed) return;
    this.endedShown = true;
    this.writeBytes([`\r\n\x1b[90m${this.endedNotice()}\x1b[0m\r\n`]);
  }

  endedNotice() {
    return '[Session ended \u2014 press any key to close]';
  }

  // Joins the replay buffer with the live output that arrived meanwhile. The history is
  // written at the terminal's size, the one its program wrote it for; the panel is fitted only
  // after that, so the view reflows what it holds instead of garbling its first lines.
  async replay() {
    this.sizing = true;
    const [buffer, size] = await Promise.all([this.transport.replay(), this.transport.size()]);
    if (this.closed) return;
    if (size) this.terminal.resize(Math.max(size.cols, 2), Math.max(size.rows, 1)); // the view's least
    const written = this.write(this.splicer.setBuffer(buffer));
    written.then(() => {
      this.sizing = false;
      if (!this.closed) this.fit();
    });
    this.settleTimer = setTimeout(() => {
      this.settleTimer = null;
      if (!this.closed) this.write(this.splicer.settle());
    }, ATTACH_SETTLE_MS);
    if (this.endedPending) {
      this.write(this.splicer.settle());
      this.showEnded();
    }
  }

  input(data) {
    this.host.focus(this);
    if (this.terminated) {
      this.host.close(this);
      return;
    }
    if (!this.repeatFilter.accept(data, Date.now())) return;
    if (data === '\r' || data === '\n') this.activity.enter();
    this.transport.writeText(data);
  }

  // Resizes the view to its element and the terminal to the view.
  fit() {
    if (this.sizing) return; // fitted once the history is written
    const dims = this.fitAddon.proposeDimensions();
    if (!dims || !(dims.cols > 0) || !(dims.rows > 0)) return;
    this.fitAddon.fit();
    this.transport.resize(dims.rows, dims.cols);
  }

  // The panel size whose view holds `cols` × `rows` (as the fit add-on measures: the view's
  // padding and scroll bar, and the chrome above and below it); null while nothing is measured.
  minimumSize(cols, rows) {
    const cell = this.terminal._core?._renderService?.dimensions?.css?.cell;
    const view = this.terminal.element;
    const body = view?.parentElement;
    if (!cell?.width || !cell?.height || !body || !this.panel?.isConnected) return null;
    const style = getComputedStyle(view);
    const px = (name) => parseInt(style.getPropertyValue(name), 10) || 0;
    const scrollbar = this.terminal.options.scrollback === 0 ? 0 : this.terminal.options.overviewRuler?.width || 14;
    let chrome = 0;
    for (const child of this.panel.children) {
      if (child !== body && getComputedStyle(child).position !== 'absolute') chrome += child.offsetHeight;
    }
    return {
      width: Math.ceil(cols * cell.width) + px('padding-left') + px('padding-right') + scrollbar + 2,
      height: Math.ceil(rows * cell.height) + px('padding-top') + px('padding-bottom') + chrome + 2,
    };
  }

  setFontSize(size) {
    this.terminal.options.fontSize = size;
    this.fitAddon.fit();
  }

  // The one teardown: subscriptions, timers, search highlights, view (with its add-ons, its
  // listeners and observers) and element. The scrollback goes first, so a reference that
  // outlives the panel holds no history.
  release() {
    if (this.closed) return;
    this.closed = true;
    for (const resolve of this.takers) resolve();
    this.takers.clear();
    feeder.drop(this.sink);
    this.activity?.stopIdle();
    if (this.settleTimer) clearTimeout(this.settleTimer);
    this.settleTimer = null;
    for (const k of ['unlisten', 'unlistenExit', 'unlistenRestart', 'unlistenDrop', 'unlistenDragOver', 'unlistenDragLeave']) {
      unlistenQuietly(this[k]);
      this[k] = null;
    }
    try {
      this.searchAddon.clearDecorations();
      this.terminal.reset();
      this.terminal.dispose();
    } catch (err) {
      console.warn('terminal view teardown:', err);
    }
    this.panel?.remove();
  }
}
