// Shared interface pieces: QR drawing, the command palette and the per-terminal TODO lists.
import { invoke } from '../bridge/bridge.js';
import {
  $,
  esc,
  panels,
  sessions,
  cpSelectedIdx,
  setCpSelectedIdx,
  hasSubprojects,
} from '../app/state.js';
import { encodeQr, forEachQrRect } from './qr.js';
import { bytesToBase64, encodeUtf8, sendChunked } from '../features/terminal-logic.js';

const BOUND_NAMES = [
  'loadSessions',
  'openSession',
  'focusTerminal',
  'toggleSidebar',
  'toggleToolbar',
  'browseFolder',
  'openProviderModal',
  'getApplyFontSize',
];
const bound = {};

// Receives the functions of other modules, as one object or in the order above.
export function _bindComponents(...args) {
  if (args.length === 1 && args[0] && typeof args[0] === 'object') {
    Object.assign(bound, args[0]);
  } else {
    BOUND_NAMES.forEach((name, i) => {
      if (args[i]) bound[name] = args[i];
    });
  }
}

function call(name, ...args) {
  const fn = bound[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

// ---- QR code ----

export function drawQrCode(canvas, text) {
  const qr = encodeQr(text);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#000000';
  forEachQrRect(qr, canvas.width, (x, y, w, h) => ctx.fillRect(x, y, w, h));
}

// ---- Command palette ----

let cpItems = [];

function clickEl(selector) {
  const el = document.querySelector(selector);
  if (el) el.click();
}

function buildPaletteItems() {
  const items = [
    { label: 'New Session', hint: 'Ctrl+T', action: () => $('taskInput')?.focus() },
    { label: 'Refresh Sessions', hint: 'F5', action: () => call('loadSessions') },
    { label: 'Toggle Sidebar', hint: '', action: () => call('toggleSidebar') },
    { label: 'Toggle Toolbar', hint: '', action: () => call('toggleToolbar') },
    {
      label: 'Keyboard Shortcuts',
      hint: 'F1',
      action: () => $('cheatsheet')?.classList.toggle('open'),
    },
    { label: 'Open Folder...', hint: '', action: () => call('browseFolder') },
    {
      label: 'Open Folder in New Window...',
      hint: '',
      action: () =>
        import('../features/settings.js').then((m) => m.openFolderNewWindow()).catch(() => {}),
    },
    { label: 'Claude Code Settings', hint: '', action: () => call('openProviderModal', 'claude') },
    { label: 'Codex CLI Settings', hint: '', action: () => call('openProviderModal', 'codex') },
    { label: 'Gemini CLI Settings', hint: '', action: () => call('openProviderModal', 'gemini') },
    {
      label: 'Reset Font Size',
      hint: '',
      action: () => {
        const apply = call('getApplyFontSize');
        if (typeof apply === 'function') apply(13);
      },
    },
  ];
  for (const g of ['1x1', '1x2', '2x2', '2x3', '3x3']) {
    items.push({ label: `Grid ${g}`, hint: '', action: () => clickEl(`[data-grid="${g}"]`) });
  }
  items.push(
    { label: 'Switch to Sessions tab', hint: '', action: () => $('tabBtnSessions')?.click() },
    {
      label: 'Switch to Projects tab',
      hint: '',
      action: () => {
        if (hasSubprojects) $('tabBtnProjects')?.click();
      },
    },
    { label: 'Switch to Files tab', hint: '', action: () => $('tabBtnFiles')?.click() },
  );
  for (const s of sessions || []) {
    items.push({
      label: `Open: ${s.name ?? ''}`,
      hint: s.project ? String(s.project) : '',
      action: () => call('openSession', s.id),
    });
  }
  (panels || []).forEach((p, i) => {
    items.push({
      label: `Focus: ${p.name ?? ''}`,
      hint: `Ctrl+${i + 1}`,
      action: () => call('focusTerminal', p.key || p.termId),
    });
  });
  return items;
}

export function filterPaletteItems(items, query) {
  const q = String(query || '').toLowerCase();
  if (!q) return items;
  return items.filter(
    (it) => it.label.toLowerCase().includes(q) || (it.hint || '').toLowerCase().includes(q),
  );
}

function closeCommandPalette() {
  $('commandPalette')?.classList.remove('open');
}

function runItem(item) {
  closeCommandPalette();
  if (item) item.action();
}

function renderPalette(query) {
  const results = $('cpResults');
  if (!results) return;
  cpItems = filterPaletteItems(buildPaletteItems(), query);
  if (!cpItems.length) {
    results.innerHTML = '<div class="cp-empty">No commands found</div>';
    return;
  }
  if (cpSelectedIdx > cpItems.length - 1) setCpSelectedIdx(cpItems.length - 1);
  results.innerHTML = cpItems
    .map(
      (it, i) =>
        `<div class="cp-item${i === cpSelectedIdx ? ' selected' : ''}" data-idx="${i}">` +
        `<span class="cp-label">${esc(it.label)}</span>` +
        (it.hint ? `<span class="cp-hint">${esc(it.hint)}</span>` : '') +
        '</div>',
    )
    .join('');
  results.querySelectorAll('.cp-item').forEach((row) => {
    row.addEventListener('click', () => runItem(cpItems[Number(row.dataset.idx)]));
  });
}

export function openCommandPalette() {
  const palette = $('commandPalette');
  const input = $('cpInput');
  if (!palette || !input) return;
  palette.classList.add('open');
  input.value = '';
  setCpSelectedIdx(0);
  renderPalette('');
  input.focus();
}

export function initCommandPaletteInput() {
  const palette = $('commandPalette');
  const input = $('cpInput');
  if (!palette || !input) return;
  input.addEventListener('input', () => {
    setCpSelectedIdx(0);
    renderPalette(input.value);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (cpSelectedIdx < cpItems.length - 1) setCpSelectedIdx(cpSelectedIdx + 1);
      renderPalette(input.value);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (cpSelectedIdx > 0) setCpSelectedIdx(cpSelectedIdx - 1);
      renderPalette(input.value);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (cpItems.length) runItem(cpItems[Math.min(cpSelectedIdx, cpItems.length - 1)]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeCommandPalette();
    }
  });
  palette.addEventListener('click', (e) => {
    if (e.target === palette) closeCommandPalette();
  });
}

// ---- TODO lists ----

const TODO_PREFIX = 'mirevolt-todos-';

function todoKey(termId) {
  const panel = (panels || []).find((p) => !p.isRelay && p.termId === termId);
  return TODO_PREFIX + (panel ? panel.name : termId);
}

// Appends one unchecked item; its remove button deletes it and saves the list.
export function appendTodoItem(termId, list, text) {
  const item = document.createElement('div');
  item.className = 'todo-item';
  item.innerHTML =
    '<input type="checkbox" class="todo-check">' +
    `<span class="todo-text">${esc(text)}</span>` +
    '<button class="todo-remove" title="Remove">×</button>';
  item.querySelector('.todo-remove').addEventListener('click', () => {
    item.remove();
    saveTodos(termId, list);
  });
  list.appendChild(item);
  return item;
}

export function saveTodos(termId, list) {
  const texts = [...list.querySelectorAll('.todo-item .todo-text')].map((el) => el.textContent);
  try {
    localStorage.setItem(todoKey(termId), JSON.stringify(texts));
  } catch {
    // storage full or unavailable: the list stays on screen
  }
}

export function loadTodos(termId, list) {
  let raw = null;
  try {
    raw = localStorage.getItem(todoKey(termId));
  } catch {
    return;
  }
  if (raw == null) return;
  let texts;
  try {
    texts = JSON.parse(raw);
  } catch {
    return;
  }
  if (!Array.isArray(texts)) return;
  for (const t of texts) appendTodoItem(termId, list, String(t));
}

export function toggleTodoPanel(termId) {
  const panel = $(`todo-${termId}`);
  if (!panel) return;
  if (panel.classList.toggle('open')) panel.querySelector('.todo-input')?.focus();
}

export function todoMessage(texts) {
  if (texts.length === 1) return texts[0];
  return texts.map((t, i) => `${i + 1}. ${t}`).join('\n');
}

export function sendSelectedTodos(termId, list) {
  const items = [...list.querySelectorAll('.todo-item')];
  let chosen = items.filter((it) => it.querySelector('.todo-check')?.checked);
  if (!chosen.length) {
    if (!items.length) return;
    items.forEach((it) => {
      const box = it.querySelector('.todo-check');
      if (box) box.checked = true;
    });
    chosen = items;
  }
  const message = todoMessage(chosen.map((it) => it.querySelector('.todo-text')?.textContent ?? ''));
  const write = (data) => invoke('pty_write', { termId, data });
  sendChunked(encodeUtf8(message), write).then(() => {
    setTimeout(() => {
      Promise.resolve()
        .then(() => write(bytesToBase64(encodeUtf8('\r'))))
        .catch(() => {});
    }, 100);
  });
  chosen.forEach((it) => it.remove());
  saveTodos(termId, list);
  if (!list.querySelector('.todo-item')) $(`todo-${termId}`)?.classList.remove('open');
}
