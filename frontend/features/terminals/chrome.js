// What a panel shows around its terminal view: header (name, rename, zoom, close, reorder;
// a relay panel's badge), search bar, TODO panel and bottom toolbar.
import { open as openDialog, readClipboardText } from '../../bridge/bridge.js';
import { appendTodoItem, saveTodos, toggleTodoPanel, sendSelectedTodos } from '../../ui/components.js';
import { atPathText, projectLabel } from '../terminal-logic.js';

export const ZOOM_GLYPH = '\u25A1';
export const ZOOMED_GLYPH = '\u2750';

const SLASH_COMMANDS = [
  ['/compact', 'Compact conversation'],
  ['/clear', 'Clear conversation'],
  ['/status', 'Show status'],
  ['/cost', 'Show cost'],
  ['/doctor', 'Run diagnostics'],
  ['/memory', 'Show memory'],
  ['/help', 'Show help'],
];

export function el(tag, className, text) {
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

// The zoom and close buttons at a header's right end.
function headerButtons(panel, actions, zoomTitle, closeTitle) {
  const zoom = button('term-header-btn term-zoom', ZOOM_GLYPH, zoomTitle);
  const close = button('term-header-btn term-close', '\u2715', closeTitle);
  zoom.addEventListener('click', (e) => {
    e.stopPropagation();
    actions.zoom(panel);
  });
  close.addEventListener('click', (e) => {
    e.stopPropagation();
    actions.requestClose(panel);
  });
  return [zoom, close];
}

// The zoom button's tooltip: Escape typed in a terminal goes to its program.
const ZOOM_TITLE =
  'Maximize / Restore (click here to restore from inside the terminal; Escape restores when the focus is outside the terminals)';

// `actions`: zoom(panel), requestClose(panel), renamed(panel), reorder(draggedTermId, targetPanel).
export function buildHeader(panel, actions) {
  const header = el('div', 'term-header');
  const name = el('span', 'term-header-name', panel.name);
  name.title = 'Double-click to rename';
  header.appendChild(name);
  if (panel.cwd) {
    const project = el('span', 'term-header-project', projectLabel(panel.cwd));
    project.title = panel.cwd;
    header.appendChild(project);
  }
  const spinner = el('span', 'term-spinner');
  spinner.title = 'Agent is working...';
  header.append(spinner, el('span', 'term-header-spacer'));
  const [zoom, close] = headerButtons(panel, actions, ZOOM_TITLE, 'Close terminal (Ctrl+W)');
  header.append(zoom, close);
  header.addEventListener('dblclick', (e) => {
    if (name.contains(e.target) || e.target.closest('button')) return;
    actions.zoom(panel);
  });
  name.addEventListener('dblclick', (e) => {
    e.stopPropagation();
    startRename(panel, actions);
  });

  panel.header = header;
  panel.headerName = name;
  panel.spinner = spinner;
  panel.zoomBtn = zoom;
  return header;
}

// A terminal of another instance: badge, name, zoom and close; no rename, reorder or spinner.
export function buildRelayHeader(panel, actions, instanceName, instanceId) {
  const header = el('div', 'term-header');
  const badge = el('span', 'term-relay-badge', 'RELAY');
  badge.title = `Connected via relay to ${instanceName}`;
  const name = el('span', 'term-header-name', panel.name);
  name.title = `Relay terminal \u2014 ${instanceId}`;
  const [zoom, close] = headerButtons(panel, actions, 'Maximize / Restore', 'Close relay terminal');
  header.append(badge, name, el('span', 'term-header-spacer'), zoom, close);
  panel.header = header;
  panel.headerName = name;
  panel.zoomBtn = zoom;
  return header;
}

function startRename(panel, actions) {
  const label = panel.headerName;
  if (label.querySelector('input')) return;
  const old = panel.name;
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
    panel.name = next;
    label.textContent = next;
    actions.renamed(panel);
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

export function wireReorder(panel, actions) {
  const { header } = panel;
  const element = panel.panel;
  header.draggable = true;
  header.addEventListener('dragstart', (e) => {
    e.dataTransfer.setData('text/plain', panel.termId);
    e.dataTransfer.effectAllowed = 'move';
    element.classList.add('dragging');
  });
  header.addEventListener('dragend', () => element.classList.remove('dragging'));
  element.addEventListener('dragover', (e) => {
    e.preventDefault();
    element.classList.add('drag-over');
  });
  element.addEventListener('dragleave', (e) => {
    if (!element.contains(e.relatedTarget)) element.classList.remove('drag-over');
  });
  element.addEventListener('drop', (e) => {
    e.preventDefault();
    element.classList.remove('drag-over');
    actions.reorder(e.dataTransfer.getData('text/plain'), panel);
  });
}

// The bar takes rows from the view, so the view is refitted each time it opens or closes;
// closing also drops the match highlights and the selection the last match left.
// `tooltips`: local panels explain the keys; relay panels show the bar plain.
export function buildSearchBar(panel, { tooltips = true } = {}) {
  const bar = el('div', 'term-search');
  bar.style.display = 'none';
  const input = el('input', 'term-search-input');
  input.type = 'text';
  input.placeholder = 'Search...';
  input.spellcheck = false;
  if (tooltips) input.title = 'Search terminal output (Enter=next, Shift+Enter=prev)';
  const close = button('term-search-close', '\u2715', tooltips ? 'Close search (Escape)' : null);
  bar.append(input, close);

  const hide = () => {
    bar.style.display = 'none';
    bar.classList.remove('open');
    panel.searchAddon.clearDecorations();
    panel.terminal.clearSelection();
    panel.fit();
    panel.terminal.focus();
  };
  input.addEventListener('input', () => {
    if (!input.value) panel.searchAddon.clearDecorations();
    else panel.searchAddon.findNext(input.value, { caseSensitive: false, incremental: true });
  });
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!input.value) return;
      if (e.shiftKey) panel.searchAddon.findPrevious(input.value);
      else panel.searchAddon.findNext(input.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      hide();
    }
  });
  close.addEventListener('click', hide);
  panel.openSearch = () => {
    const wasOpen = bar.classList.contains('open');
    bar.style.display = '';
    bar.classList.add('open');
    if (!wasOpen) panel.fit();
    input.focus();
    input.select();
  };
  return bar;
}

export function buildTodoPanel(panel) {
  const box = el('div', 'todo-panel');
  box.id = `todo-${panel.termId}`;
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
    appendTodoItem(panel.termId, list, text);
    saveTodos(panel.termId, list);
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
  send.addEventListener('click', () => sendSelectedTodos(panel.termId, list));
  close.addEventListener('click', () => box.classList.remove('open'));
  panel.todoList = list;
  return box;
}

async function smartPaste(panel) {
  const clip = navigator.clipboard;
  let image = false;
  try {
    const items = (await clip?.read()) || [];
    image = items.some((it) => it.types.some((t) => t.startsWith('image/')));
  } catch {
    image = false;
  }
  if (image) panel.transport.writeText('\x1bv');
  else {
    const text = await readClipboardText();
    if (text) panel.transport.writeText(text);
  }
  panel.terminal.focus();
}

async function attachFile(panel) {
  let chosen = null;
  try {
    chosen = await openDialog({ directory: false, multiple: false, title: 'Select file to attach' });
  } catch {
    chosen = null;
  }
  if (Array.isArray(chosen)) chosen = chosen[0];
  if (typeof chosen === 'string' && chosen) panel.transport.writeText(atPathText(chosen));
  panel.terminal.focus();
}

function closeSlashMenus(except) {
  for (const m of document.querySelectorAll('.slash-menu.open')) if (m !== except) m.classList.remove('open');
}

let slashCloserInstalled = false;

// Outside any panel's builder: a listener made there would share its scope, and keep the
// first panel (its view and scrollback) alive for as long as the page lives.
function installSlashCloser() {
  if (slashCloserInstalled) return;
  slashCloserInstalled = true;
  document.addEventListener('click', () => closeSlashMenus(null));
}

// `toggleToolbar` hides every panel's toolbar; `showToolbar` is the current setting.
export function buildToolbar(panel, toggleToolbar, showToolbar) {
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
      panel.transport.writeOnce(`${cmd}\r`);
      menu.classList.remove('open');
      panel.terminal.focus();
    });
    menu.appendChild(item);
  }
  slashWrap.append(slash, menu);
  const hide = button('term-tool term-tool-hide', '\u25BE', 'Hide toolbar');
  bar.append(paste, attach, todo, slashWrap, el('span', 'term-toolbar-spacer'), hide);

  paste.addEventListener('click', () => smartPaste(panel));
  attach.addEventListener('click', () => attachFile(panel));
  todo.addEventListener('click', () => toggleTodoPanel(panel.termId));
  slash.addEventListener('click', (e) => {
    e.stopPropagation();
    closeSlashMenus(menu);
    menu.classList.toggle('open');
  });
  hide.addEventListener('click', () => toggleToolbar());
  installSlashCloser();

  const tab = button('term-toolbar-show', '\u25B4', 'Show toolbar');
  tab.addEventListener('click', () => toggleToolbar());
  bar.classList.toggle('hidden', !showToolbar);
  tab.classList.toggle('visible', !showToolbar);
  panel.toolbar = bar;
  panel.toolbarTab = tab;
  return [bar, tab];
}
