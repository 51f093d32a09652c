// The terminal grid: panels on local terminals, their layout, input, output and tools.
import { Terminal } from '../lib/xterm.mjs';
import { FitAddon } from '../lib/addon-fit.mjs';
import { SearchAddon } from '../lib/addon-search.mjs';
import { invoke, listen, open as openDialog } from '../bridge/bridge.js';
import {
  $,
  setStatus,
  getMaxTerminals,
  isMobile,
  panels,
  gridCols,
  gridRows,
  zoomedTermId,
  focusedTermId,
  termFontSize,
  showToolbar,
  autoRefreshTimers,
  locallyCreatedTermIds,
  setGridCols,
  setGridRows,
  setZoomedTermId,
  setFocusedTermId,
  setTermFontSize,
  setShowToolbar,
  setLocalSpawnInProgress,
} from '../app/state.js';
import { renderSessions } from './sessions.js';
import {
  appendTodoItem,
  loadTodos,
  saveTodos,
  toggleTodoPanel,
  sendSelectedTodos,
} from '../ui/components.js';
import {
  AttachSplicer,
  RepeatFilter,
  atPathText,
  atPathsText,
  base64ToBinary,
  binaryToBytes,
  bytesToBase64,
  countText,
  encodeUtf8,
  gridFullMessage,
  gridLayout,
  isPromptChunk,
  localPanelKey,
  moveItem,
  parseGridValue,
  projectLabel,
  sendChunked,
} from './terminal-logic.js';

const ZOOM_GLYPH = '\u25A1';
const ZOOMED_GLYPH = '\u2750';
const IDLE_CHECK_MS = 4000;
const IDLE_OUTPUT_MS = 3000;
const ATTACH_SETTLE_MS = 300;
const DRAG_OVER = 'mirevolt://drag-over';
const DRAG_LEAVE = 'mirevolt://drag-leave';
const DRAG_DROP = 'mirevolt://drag-drop';

const THEME = {
  background: '#1e1e2e',
  foreground: '#cdd6f4',
  cursor: '#f5e0dc',
  selectionBackground: '#45475a',
  black: '#45475a',
  brightBlack: '#585b70',
  red: '#f38ba8',
  brightRed: '#f38ba8',
  green: '#a6e3a1',
  brightGreen: '#a6e3a1',
  yellow: '#f9e2af',
  brightYellow: '#f9e2af',
  blue: '#89b4fa',
  brightBlue: '#89b4fa',
  magenta: '#cba6f7',
  brightMagenta: '#cba6f7',
  cyan: '#94e2d5',
  brightCyan: '#94e2d5',
  white: '#bac2de',
  brightWhite: '#a6adc8',
};

const SLASH_COMMANDS = [
  ['/compact', 'Compact conversation'],
  ['/clear', 'Clear conversation'],
  ['/status', 'Show status'],
  ['/cost', 'Show cost'],
  ['/doctor', 'Run diagnostics'],
  ['/memory', 'Show memory'],
  ['/help', 'Show help'],
];

const decoder = new TextDecoder();
// Keys of panels being opened, so two quick openings never give one terminal two panels.
const opening = new Set();
let spawnsInFlight = 0;

function ignore() {}

function safeInvoke(cmd, args) {
  try {
    return Promise.resolve(invoke(cmd, args)).catch(ignore);
  } catch {
    return Promise.resolve();
  }
}

function callUnlisten(fn) {
  try {
    if (typeof fn === 'function') fn();
  } catch {
    // already released
  }
}

function rerenderSessions() {
  try {
    renderSessions();
  } catch {
    // the sessions view is not ready
  }
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

function button(className, text, title) {
  const b = el('button', className, text);
  b.type = 'button';
  if (title) b.title = title;
  return b;
}

// Accepts a panel key or a local terminal id.
function findPanel(id) {
  if (id == null) return null;
  return panels.find((p) => p.key === id) || panels.find((p) => !p.isRelay && p.termId === id) || null;
}

function isLive(rec) {
  return panels.includes(rec);
}

// ---- Writing to a local terminal ----

function writeBytes(rec, bytes) {
  return sendChunked(bytes, (data) => invoke('pty_write', { termId: rec.termId, data }));
}

function writeText(rec, text) {
  return writeBytes(rec, encodeUtf8(text));
}

// ---- Activity indicator ----

function setRunning(rec, running) {
  if (rec.running === running) return;
  rec.running = running;
  rec.spinner?.classList.toggle('active', running);
  if (!running && !document.hasFocus()) {
    safeInvoke('send_notification', { title: 'Mirevolt', body: `${rec.openedName} has finished` });
  }
}

function stopIdleTimer(rec) {
  if (rec.idleTimer) clearTimeout(rec.idleTimer);
  rec.idleTimer = null;
}

function restartIdleTimer(rec) {
  stopIdleTimer(rec);
  rec.idleTimer = setTimeout(() => {
    rec.idleTimer = null;
    if (!isLive(rec)) return;
    if (Date.now() - rec.lastOutput > IDLE_OUTPUT_MS) setRunning(rec, false);
    else restartIdleTimer(rec);
  }, IDLE_CHECK_MS);
}

function noteOutputForActivity(rec, bytes) {
  if (!rec.userSentInput) return;
  if (isPromptChunk(decoder.decode(bytes))) {
    setRunning(rec, false);
    stopIdleTimer(rec);
  } else if (rec.running) {
    restartIdleTimer(rec);
  }
}

// ---- View ----

function createView() {
  const terminal = new Terminal({
    fontFamily: "'Cascadia Code', 'JetBrains Mono', 'Fira Code', Consolas, monospace",
    fontSize: termFontSize,
    cursorBlink: true,
    scrollback: 10000,
    allowProposedApi: true,
    theme: THEME,
  });
  const fitAddon = new FitAddon();
  const searchAddon = new SearchAddon();
  terminal.loadAddon(fitAddon);
  terminal.loadAddon(searchAddon);
  return { terminal, fitAddon, searchAddon, takers: new Set() };
}

function copySelection(terminal) {
  const text = terminal.getSelection();
  if (navigator.clipboard) navigator.clipboard.writeText(text).catch(ignore);
  terminal.clearSelection();
}

function pasteClipboardInto(terminal) {
  if (!navigator.clipboard) return;
  navigator.clipboard
    .readText()
    .then((text) => {
      if (text) terminal.paste(text);
    })
    .catch(ignore);
}

function attachKeyFilter(rec) {
  const { terminal } = rec;
  terminal.attachCustomKeyEventHandler((e) => {
    if (e.type !== 'keydown' || !e.ctrlKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'c' && terminal.hasSelection()) {
      e.preventDefault();
      copySelection(terminal);
      return false;
    }
    if (key === 'v' && (!rec.isRelay || !e.shiftKey)) {
      e.preventDefault();
      pasteClipboardInto(terminal);
      return false;
    }
    if (key === 'f' && !e.shiftKey) {
      e.preventDefault();
      rec.openSearch();
      return false;
    }
    return true;
  });
}

function buildSearchBar(rec, local) {
  const bar = el('div', 'term-search');
  bar.style.display = 'none';
  const input = el('input', 'term-search-input');
  input.type = 'text';
  input.placeholder = 'Search...';
  input.spellcheck = false;
  if (local) input.title = 'Search terminal output (Enter=next, Shift+Enter=prev)';
  const close = button('term-search-close', '\u2715', local ? 'Close search (Escape)' : null);
  bar.append(input, close);

  const hide = () => {
    bar.style.display = 'none';
    bar.classList.remove('open');
    rec.searchAddon.clearDecorations();
    rec.terminal.focus();
  };
  input.addEventListener('input', () => {
    if (!input.value) rec.searchAddon.clearDecorations();
    else rec.searchAddon.findNext(input.value, { caseSensitive: false, incremental: true });
  });
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!input.value) return;
      if (e.shiftKey) rec.searchAddon.findPrevious(input.value);
      else rec.searchAddon.findNext(input.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      hide();
    }
  });
  close.addEventListener('click', hide);
  rec.openSearch = () => {
    bar.style.display = '';
    bar.classList.add('open');
    input.focus();
    input.select();
  };
  return bar;
}

function buildHeader(rec) {
  const header = el('div', 'term-header');
  const name = el('span', 'term-header-name', rec.name);
  name.title = 'Double-click to rename';
  header.appendChild(name);
  if (rec.cwd) {
    const project = el('span', 'term-header-project', projectLabel(rec.cwd));
    project.title = rec.cwd;
    header.appendChild(project);
  }
  const spinner = el('span', 'term-spinner');
  spinner.title = 'Agent is working...';
  header.appendChild(spinner);
  header.appendChild(el('span', 'term-header-spacer'));
  const zoom = button('term-header-btn term-zoom', ZOOM_GLYPH, 'Maximize / Restore (Escape)');
  const close = button('term-header-btn term-close', '\u2715', 'Close terminal (Ctrl+W)');
  header.append(zoom, close);

  zoom.addEventListener('click', (e) => {
    e.stopPropagation();
    toggleZoom(rec.key);
  });
  close.addEventListener('click', (e) => {
    e.stopPropagation();
    closePanel(rec.key);
  });
  header.addEventListener('dblclick', (e) => {
    if (name.contains(e.target) || e.target.closest('button')) return;
    toggleZoom(rec.key);
  });
  name.addEventListener('dblclick', (e) => {
    e.stopPropagation();
    startRename(rec);
  });

  rec.header = header;
  rec.headerName = name;
  rec.spinner = spinner;
  rec.zoomBtn = zoom;
  return header;
}

function startRename(rec) {
  const label = rec.headerName;
  if (label.querySelector('input')) return;
  const old = rec.name;
  const input = el('input', 'term-header-name-input');
  input.maxLength = 60;
  input.value = old;
  input.spellcheck = false;
  label.textContent = '';
  label.appendChild(input);
  input.focus();
  input.select();
  let done = false;
  const finish = (restore) => {
    if (done) return;
    done = true;
    const next = restore ? old : input.value.trim() || old;
    rec.name = next;
    label.textContent = next;
    saveOpenSessions();
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      finish(false);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finish(true);
    }
  });
  input.addEventListener('blur', () => finish(false));
  input.addEventListener('dblclick', (e) => e.stopPropagation());
}

function wireReorder(rec) {
  const { header, panel } = rec;
  header.draggable = true;
  header.addEventListener('dragstart', (e) => {
    e.dataTransfer.setData('text/plain', rec.termId);
    e.dataTransfer.effectAllowed = 'move';
    panel.classList.add('dragging');
  });
  header.addEventListener('dragend', () => panel.classList.remove('dragging'));
  panel.addEventListener('dragover', (e) => {
    e.preventDefault();
    panel.classList.add('drag-over');
  });
  panel.addEventListener('dragleave', (e) => {
    if (!panel.contains(e.relatedTarget)) panel.classList.remove('drag-over');
  });
  panel.addEventListener('drop', (e) => {
    e.preventDefault();
    panel.classList.remove('drag-over');
    const id = e.dataTransfer.getData('text/plain');
    const from = panels.findIndex((p) => !p.isRelay && p.termId === id);
    const to = panels.indexOf(rec);
    if (from < 0 || to < 0 || from === to) return;
    const order = moveItem(panels, from, to);
    panels.splice(0, panels.length, ...order);
    const grid = $('termGrid');
    for (const p of panels) grid.appendChild(p.panel);
    updateGrid();
  });
}

function buildTodoPanel(rec) {
  const box = el('div', 'todo-panel');
  box.id = `todo-${rec.termId}`;
  const head = el('div', 'todo-header');
  const send = button('todo-send', 'Send', 'Send checked TODOs (or all if none checked)');
  const close = button('todo-close', '×', 'Close');
  head.append(el('span', 'todo-title', 'TODOs'), send, close);
  const list = el('div', 'todo-list');
  const row = el('div', 'todo-add');
  const input = el('input', 'todo-input');
  input.type = 'text';
  input.placeholder = 'Add a TODO...';
  input.spellcheck = false;
  const add = button('todo-add-btn', '+', null);
  row.append(input, add);
  box.append(head, list, row);

  const addItem = () => {
    const text = input.value.trim();
    if (!text) return;
    appendTodoItem(rec.termId, list, text);
    saveTodos(rec.termId, list);
    input.value = '';
    input.focus();
  };
  add.addEventListener('click', addItem);
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      addItem();
    }
  });
  input.addEventListener('keyup', (e) => e.stopPropagation());
  send.addEventListener('click', () => sendSelectedTodos(rec.termId, list));
  close.addEventListener('click', () => box.classList.remove('open'));
  rec.todoList = list;
  return box;
}

async function smartPaste(rec) {
  const clip = navigator.clipboard;
  if (clip) {
    let text = null;
    try {
      const items = await clip.read();
      if (items.some((it) => it.types.some((t) => t.startsWith('image/')))) {
        writeText(rec, '\x1bv');
      } else {
        text = await clip.readText();
      }
    } catch {
      text = await clip.readText().catch(() => null);
    }
    if (text) writeText(rec, text);
  }
  rec.terminal.focus();
}

async function attachFile(rec) {
  let chosen = null;
  try {
    chosen = await openDialog({ directory: false, multiple: false, title: 'Select file to attach' });
  } catch {
    chosen = null;
  }
  if (Array.isArray(chosen)) chosen = chosen[0];
  if (typeof chosen === 'string' && chosen) writeText(rec, atPathText(chosen));
  rec.terminal.focus();
}

let slashCloserInstalled = false;

function closeSlashMenus(except) {
  document.querySelectorAll('.slash-menu.open').forEach((m) => {
    if (m !== except) m.classList.remove('open');
  });
}

function buildToolbar(rec) {
  const bar = el('div', 'term-toolbar');
  const paste = button('term-tool', 'Paste', 'Smart paste — text or image from clipboard');
  const attach = button('term-tool', 'Attach', 'Attach file to conversation (@path)');
  const todo = button('term-tool', 'TODO', 'Add TODOs to send later');
  const slashWrap = el('div', 'slash-wrap');
  const slash = button('term-tool', '/ Cmd', 'Quick slash commands');
  const menu = el('div', 'slash-menu');
  for (const [cmd, desc] of SLASH_COMMANDS) {
    const item = button('slash-item', null, null);
    item.append(el('span', 'slash-cmd', cmd), el('span', 'slash-desc', desc));
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      safeInvoke('pty_write', { termId: rec.termId, data: bytesToBase64(encodeUtf8(`${cmd}\r`)) });
      menu.classList.remove('open');
      rec.terminal.focus();
    });
    menu.appendChild(item);
  }
  slashWrap.append(slash, menu);
  const hide = button('term-tool term-tool-hide', '\u25BE', 'Hide toolbar');
  bar.append(paste, attach, todo, slashWrap, el('span', 'term-toolbar-spacer'), hide);

  paste.addEventListener('click', () => smartPaste(rec));
  attach.addEventListener('click', () => attachFile(rec));
  todo.addEventListener('click', () => toggleTodoPanel(rec.termId));
  slash.addEventListener('click', (e) => {
    e.stopPropagation();
    closeSlashMenus(menu);
    menu.classList.toggle('open');
  });
  hide.addEventListener('click', () => toggleToolbar());
  if (!slashCloserInstalled) {
    slashCloserInstalled = true;
    document.addEventListener('click', () => closeSlashMenus(null));
  }

  const tab = button('term-toolbar-show', '\u25B4', 'Show toolbar');
  tab.addEventListener('click', () => toggleToolbar());
  bar.classList.toggle('hidden', !showToolbar);
  tab.classList.toggle('visible', !showToolbar);
  rec.toolbar = bar;
  rec.toolbarTab = tab;
  return [bar, tab];
}

// ---- Output, exit, file drop ----

// Resolves once the view has taken the output (its write callback), so the back end sends
// more only as fast as the view shows it; a closed panel resolves what it still holds.
function writeOutput(rec, bins) {
  const parts = bins.filter(Boolean);
  if (!parts.length) return undefined;
  return new Promise((resolve) => {
    rec.takers.add(resolve);
    const done = () => {
      rec.takers.delete(resolve);
      resolve();
    };
    parts.forEach((bin, i) => rec.terminal.write(binaryToBytes(bin), i === parts.length - 1 ? done : undefined));
  });
}

function onOutput(rec, payload) {
  if (rec.closed) return undefined;
  const bin = base64ToBinary(payload);
  if (!bin) return undefined;
  rec.lastOutput = Date.now();
  const taken = writeOutput(rec, rec.splicer ? rec.splicer.chunk(bin) : [bin]);
  if (isLive(rec) && focusedTermId !== rec.key) rec.header.classList.add('has-activity');
  noteOutputForActivity(rec, binaryToBytes(bin));
  return taken;
}

function showEnded(rec) {
  if (rec.endedShown || rec.closed) return;
  rec.endedShown = true;
  rec.terminal.write('\r\n\x1b[90m[Session ended \u2014 press any key to close]\x1b[0m\r\n');
}

function onExit(rec) {
  if (rec.closed) return;
  rec.terminated = true;
  stopIdleTimer(rec);
  setRunning(rec, false);
  rec.header.classList.add('terminated');
  // Output still held for the attach splice comes before the notice.
  if (rec.splicer && rec.splicer.state === 'waiting') {
    rec.endedPending = true;
    return;
  }
  if (rec.splicer) writeOutput(rec, rec.splicer.settle());
  showEnded(rec);
}

function panelUnderPoint(rec, position) {
  if (!position) return false;
  const target = document.elementFromPoint(Number(position.x), Number(position.y));
  return !!target && rec.panel.contains(target);
}

async function subscribeFileDrop(rec) {
  rec.unlistenDragOver = await listen(DRAG_OVER, (ev) => {
    if (rec.closed) return;
    rec.panel.classList.toggle('file-drop-target', panelUnderPoint(rec, ev?.payload?.position));
  });
  rec.unlistenDragLeave = await listen(DRAG_LEAVE, () => {
    rec.panel.classList.remove('file-drop-target');
  });
  rec.unlistenDrop = await listen(DRAG_DROP, (ev) => {
    if (rec.closed) return;
    rec.panel.classList.remove('file-drop-target');
    const payload = ev?.payload || {};
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((p) => typeof p === 'string') : [];
    if (!paths.length || !panelUnderPoint(rec, payload.position)) return;
    writeText(rec, atPathsText(paths));
    rec.terminal.focus();
  });
}

function releasePanel(rec) {
  rec.closed = true;
  for (const resolve of rec.takers) resolve();
  rec.takers.clear();
  stopIdleTimer(rec);
  if (rec.settleTimer) clearTimeout(rec.settleTimer);
  for (const k of ['unlisten', 'unlistenExit', 'unlistenDrop', 'unlistenDragOver', 'unlistenDragLeave']) {
    callUnlisten(rec[k]);
    rec[k] = null;
  }
  try {
    rec.terminal.dispose();
  } catch {
    // already disposed
  }
  rec.panel.remove();
}

// ---- Opening local panels ----

function onInput(rec, data) {
  setFocused(rec);
  if (rec.terminated) {
    closePanel(rec.key);
    return;
  }
  if (!rec.repeatFilter.accept(data, Date.now())) return;
  if (data === '\r' || data === '\n') {
    rec.userSentInput = true;
    setRunning(rec, true);
    restartIdleTimer(rec);
  }
  writeText(rec, data);
}

async function openLocalPanel(termId, sessionId, name, cwd, attach) {
  const rec = {
    key: localPanelKey(termId),
    termId,
    sessionId: sessionId || null,
    name,
    openedName: name,
    cwd: cwd || '',
    isRelay: false,
    running: false,
    userSentInput: false,
    lastOutput: 0,
    idleTimer: null,
    repeatFilter: new RepeatFilter(),
    // New terminals too: output written before the subscription is only in the buffer.
    splicer: new AttachSplicer(),
    unlisten: null,
    unlistenExit: null,
    unlistenDrop: null,
    unlistenDragOver: null,
    unlistenDragLeave: null,
  };
  Object.assign(rec, createView());

  const panel = el('div', 'term-panel');
  panel.dataset.termKey = rec.key;
  rec.panel = panel;
  const body = el('div', 'term-body');
  panel.append(buildHeader(rec), buildSearchBar(rec, true), body, buildTodoPanel(rec), ...buildToolbar(rec));
  const grid = $('termGrid');
  const empty = $('termEmpty');
  if (empty) empty.style.display = 'none';
  grid.appendChild(panel);
  rec.terminal.open(body);

  attachKeyFilter(rec);
  rec.terminal.onData((data) => onInput(rec, data));
  body.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (rec.terminal.hasSelection()) copySelection(rec.terminal);
    else pasteClipboardInto(rec.terminal);
  });
  panel.addEventListener('mousedown', () => setFocused(rec));
  wireReorder(rec);

  try {
    rec.unlisten = await listen(`pty-data-${termId}`, (ev) => onOutput(rec, ev?.payload));
    rec.unlistenExit = await listen(`pty-exit-${termId}`, () => onExit(rec));
    await subscribeFileDrop(rec);
  } catch {
    releasePanel(rec);
    if (!panels.length && empty) empty.style.display = '';
    return null;
  }

  panels.push(rec);
  loadTodos(termId, rec.todoList);
  updateGrid();
  rerenderSessions();
  if (!attach) saveOpenSessions();
  focusTerminal(rec.key);
  safeInvoke('update_tray_tooltip');

  let buffer = '';
  try {
    buffer = base64ToBinary(await invoke('get_pty_output_buffer', { termId }));
  } catch {
    buffer = '';
  }
  if (!rec.closed) {
    writeOutput(rec, rec.splicer.setBuffer(buffer));
    rec.settleTimer = setTimeout(() => {
      rec.settleTimer = null;
      if (!rec.closed) writeOutput(rec, rec.splicer.settle());
    }, ATTACH_SETTLE_MS);
    if (rec.endedPending) {
      writeOutput(rec, rec.splicer.settle());
      showEnded(rec);
    }
  }
  setStatus(attach ? `Attached to terminal: ${name}` : `Terminal opened: ${name}`);
  return termId;
}

export async function spawnTerminal(sessionId, name, cwd, command, existingTermId) {
  const panelName = name || 'Terminal';
  let termId = existingTermId;
  if (!termId) {
    setStatus('Starting terminal...');
    spawnsInFlight += 1;
    setLocalSpawnInProgress(true);
    try {
      termId = await invoke('pty_spawn', { cwd: cwd || '', command: command || '' });
      locallyCreatedTermIds.add(termId);
    } catch {
      return null;
    } finally {
      spawnsInFlight -= 1;
      if (spawnsInFlight === 0) setLocalSpawnInProgress(false);
    }
  }
  const key = localPanelKey(termId);
  if (findPanel(key) || opening.has(key)) return existingTermId ? null : termId;
  opening.add(key);
  try {
    return await openLocalPanel(termId, sessionId, panelName, cwd, !!existingTermId);
  } finally {
    opening.delete(key);
  }
}

// Relay panels open on a relay-client session; they share the grid under their own keys.
export async function spawnRelayTerminal() {
  return null;
}

// ---- Focus, zoom, close ----

function setFocused(rec) {
  if (focusedTermId !== rec.key) setFocusedTermId(rec.key);
  rec.header.classList.remove('has-activity');
  for (const p of panels) p.panel.classList.toggle('focused', p === rec);
}

export function focusTerminal(termId) {
  const rec = findPanel(termId);
  if (!rec) return;
  setFocused(rec);
  rec.terminal.focus();
}

export function toggleZoom(termId) {
  const rec = findPanel(termId);
  if (!rec) return;
  if (zoomedTermId === rec.key) {
    unzoom();
    return;
  }
  setZoomedTermId(rec.key);
  $('termGrid')?.classList.add('zoomed');
  for (const p of panels) {
    p.panel.classList.toggle('zoomed', p === rec);
    if (p.zoomBtn) p.zoomBtn.textContent = p === rec ? ZOOMED_GLYPH : ZOOM_GLYPH;
  }
  fitAllTerminals();
}

export function unzoom() {
  setZoomedTermId(null);
  $('termGrid')?.classList.remove('zoomed');
  for (const p of panels) {
    p.panel.classList.remove('zoomed');
    if (p.zoomBtn) p.zoomBtn.textContent = ZOOM_GLYPH;
  }
  fitAllTerminals();
}

export function closePanel(termId) {
  const rec = findPanel(termId);
  if (!rec) return;
  releasePanel(rec);
  if (rec.isRelay) safeInvoke('relay_client_disconnect', { sessionId: rec.relaySessionId });
  else safeInvoke('pty_kill', { termId: rec.termId });
  const idx = panels.indexOf(rec);
  if (idx >= 0) panels.splice(idx, 1);
  if (zoomedTermId === rec.key) {
    setZoomedTermId(null);
    $('termGrid')?.classList.remove('zoomed');
  }
  if (focusedTermId === rec.key) {
    const next = panels[0] || null;
    setFocusedTermId(next ? next.key : null);
    for (const p of panels) p.panel.classList.toggle('focused', p === next);
  }
  updateGrid();
  rerenderSessions();
  if (!rec.isRelay) {
    saveOpenSessions();
    safeInvoke('update_tray_tooltip');
  }
}

// ---- Grid ----

export function checkGridSpace() {
  const max = getMaxTerminals();
  if (panels.length < max) return true;
  setStatus(gridFullMessage(max));
  const bar = $('status')?.closest('.statusbar, .status-bar, footer') || $('status')?.parentElement;
  if (bar) {
    bar.style.background = 'var(--red)';
    setTimeout(() => {
      bar.style.background = '';
    }, 1500);
  }
  return false;
}

export function updateGrid() {
  const grid = $('termGrid');
  if (!grid) return;
  const empty = $('termEmpty');
  if (!panels.length) {
    grid.style.gridTemplateColumns = '1fr';
    grid.style.gridTemplateRows = '1fr';
    grid.style.background = 'var(--bg)';
    if (empty) empty.style.display = '';
  } else {
    if (empty) empty.style.display = 'none';
    const { cols, rows } = gridLayout(panels.length, gridCols, gridRows);
    grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    grid.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
    grid.style.background = 'var(--border)';
  }
  requestAnimationFrame(() => fitAllTerminals());
}

function fitPanel(rec) {
  const dims = rec.fitAddon.proposeDimensions();
  if (!dims || !(dims.cols > 0) || !(dims.rows > 0)) return;
  rec.fitAddon.fit();
  const { rows, cols } = dims;
  if (rec.isRelay) {
    safeInvoke('relay_client_invoke', {
      sessionId: rec.relaySessionId,
      cmd: 'pty_resize',
      args: { termId: rec.termId, rows, cols },
    });
  } else {
    safeInvoke('pty_resize', { termId: rec.termId, rows, cols });
  }
}

export function fitAllTerminals() {
  for (const rec of panels) {
    try {
      fitPanel(rec);
    } catch {
      // one panel's failure does not stop the others
    }
  }
}

export function updateGridSelector() {
  const current = `${gridRows}x${gridCols}`;
  document.querySelectorAll('[data-grid]').forEach((item) => {
    item.classList.toggle('active', item.dataset.grid === current);
  });
}

// A choice of the View menu's grid items ("2x3": rows x columns).
export function selectGrid(value) {
  const g = parseGridValue(value);
  if (!g) return;
  setGridRows(g.rows);
  setGridCols(g.cols);
  safeInvoke('save_config_cmd', { data: { gridRows: g.rows, gridCols: g.cols } });
  updateGridSelector();
  updateGrid();
  setStatus(`Grid: ${g.rows} × ${g.cols} (max ${g.rows * g.cols} terminals)`);
}

// ---- Font size ----

export function applyFontSize(size) {
  const n = Math.min(24, Math.max(8, Math.round(Number(size)) || 13));
  setTermFontSize(n);
  const slider = $('fontSlider');
  if (slider) slider.value = String(n);
  const label = $('fontSizeLabel');
  if (label) label.textContent = `${n}px`;
  for (const rec of panels) {
    try {
      rec.terminal.options.fontSize = n;
      rec.fitAddon.fit();
    } catch {
      // view not laid out
    }
  }
}

// The slot that the View menu's wiring may fill with its own font-size function.
export const fontSizeSlot = { fn: null };

export function getApplyFontSize() {
  return fontSizeSlot.fn || applyFontSize;
}

// ---- Sessions ----

export function saveOpenSessions() {
  const openSessions = panels
    .filter((p) => !p.isRelay && p.sessionId)
    .map((p) => ({ sessionId: p.sessionId, name: p.name, cwd: p.cwd || '' }));
  safeInvoke('save_config_cmd', { data: { openSessions } });
}

export async function getAgentFlags() {
  const cfg = (await invoke('get_config')) || {};
  let settings = {};
  try {
    settings = (await invoke('get_agent_settings_cmd')) || {};
  } catch {
    settings = {};
  }
  const { agentFlagTokens } = await import('../app/agent-shell.js');
  return { cfg, flagTokens: agentFlagTokens(cfg, settings) };
}

// ---- Section auto-refresh ----

function timerMap() {
  return autoRefreshTimers instanceof Map ? autoRefreshTimers : null;
}

export function stopAutoRefresh(sectionId) {
  const map = timerMap();
  const t = map ? map.get(sectionId) : autoRefreshTimers?.[sectionId];
  if (t) clearInterval(t);
  if (map) map.delete(sectionId);
  else if (autoRefreshTimers) delete autoRefreshTimers[sectionId];
}

export function startAutoRefresh(sectionId, fn, intervalMs) {
  stopAutoRefresh(sectionId);
  const t = setInterval(() => {
    const section = $(sectionId);
    if (!section || !section.classList.contains('open')) {
      stopAutoRefresh(sectionId);
      return;
    }
    fn();
  }, intervalMs);
  const map = timerMap();
  if (map) map.set(sectionId, t);
  else if (autoRefreshTimers) autoRefreshTimers[sectionId] = t;
}

// ---- Toolbar, sidebar, status bar ----

export function toggleToolbar() {
  setShowToolbar(!showToolbar);
  for (const rec of panels) {
    rec.toolbar?.classList.toggle('hidden', !showToolbar);
    rec.toolbarTab?.classList.toggle('visible', !showToolbar);
  }
  $('dotToolbar')?.classList.toggle('on', showToolbar);
  fitAllTerminals();
}

function sidebarEl() {
  return document.querySelector('.sidebar');
}

export function toggleSidebar() {
  const sidebar = sidebarEl();
  if (!sidebar) return;
  const hidden = sidebar.classList.toggle('hidden');
  $('sidebarShowTab')?.classList.toggle('visible', hidden);
  $('dotSidebar')?.classList.toggle('on', !hidden);
  fitAllTerminals();
}

function hideSidebar() {
  const sidebar = sidebarEl();
  if (!sidebar || sidebar.classList.contains('hidden')) return;
  toggleSidebar();
}

function setCount(id, sepId, text) {
  const node = $(id);
  if (node) node.textContent = text;
  let sep = $(sepId);
  const prev = node?.previousElementSibling;
  if (!sep && prev && prev.textContent.trim() === '\u00B7') sep = prev;
  if (sep) sep.style.display = text ? '' : 'none';
}

export function updateStatusBar() {
  const running = panels.filter((p) => p.spinner?.classList.contains('active')).length;
  setCount('statusTerminals', 'statusTerminalsSep', countText(panels.length, 'terminal'));
  const runText = running > 0 ? `${running} running` : '';
  const node = $('statusRunning');
  if (node) node.textContent = runText;
  const sep = $('statusRunningSep');
  if (sep) sep.style.display = runText ? '' : 'none';
}

// Narrow remote browsers start with the sidebar hidden; a tap on the terminals hides it.
function initNarrowBrowser() {
  if (!document.body.classList.contains('remote-mode') || !isMobile()) return;
  hideSidebar();
  document.querySelector('.terminal-area')?.addEventListener('click', hideSidebar);
}

if (typeof document !== 'undefined') {
  document.addEventListener('DOMContentLoaded', initNarrowBrowser);
}
