// Shared interface pieces: QR drawing, the command palette and the per-terminal TODO lists.
import { invoke } from '../bridge/bridge.js';
import {
  $,
  esc,
  errorText,
  setStatus,
  panels,
  sessions,
  cpSelectedIdx,
  setCpSelectedIdx,
} from '../shared/state.js';
import { encodeQr, forEachQrRect } from './qr.js';
import { closeOverlay, openOverlay, toggleOverlay } from './overlays.js';
import { NOT_AVAILABLE } from '../shared/unavailable.js';
import { bytesToBase64, encodeUtf8, sendChunked } from '../shared/terminal-input.js';

// Handed over at start: the terminal and sidebar modules import this one (the TODO lists, the
// palette), so this one cannot import them. Features not built yet are absent, and their palette items say so.
const bound = {
  loadSessions: null,
  openSession: null,
  focusTerminal: null,
  toggleSidebar: null,
  toggleToolbar: null,
  browseFolder: null,
  openProviderModal: null,
  getApplyFontSize: null,
  focusNewSessionInput: null,
  showSidebarTab: null,
  showProjectsTab: null,
};

export function _bindComponents(record) {
  for (const name of Object.keys(bound)) bound[name] = record[name] ?? null;
}

export function drawQrCode(canvas, text) {
  const qr = encodeQr(text);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#000000';
  forEachQrRect(qr, canvas.width, (x, y, w, h) => ctx.fillRect(x, y, w, h));
}

let cpItems = [];

function clickEl(selector) {
  const el = document.querySelector(selector);
  if (el) el.click();
}

// An item whose action is null belongs to a feature not built yet.
function item(label, hint, action) {
  return { label, hint: action ? hint : NOT_AVAILABLE, action };
}

function boundAction(name, ...args) {
  return bound[name] ? () => bound[name](...args) : null;
}

function resetFontSize() {
  const apply = bound.getApplyFontSize?.();
  return apply ? () => apply(13) : null;
}

function buildPaletteItems() {
  const items = [
    item('New Session', 'Ctrl+T', boundAction('focusNewSessionInput')),
    item('Refresh Sessions', 'F5', boundAction('loadSessions')),
    item('Toggle Sidebar', '', boundAction('toggleSidebar')),
    item('Toggle Toolbar', '', boundAction('toggleToolbar')),
    item('Keyboard Shortcuts', 'F1', () => toggleOverlay('cheatsheet')),
    item('Open Folder...', '', boundAction('browseFolder')),
    item('Open Folder in New Window...', '', () => $('menuOpenNewWindow')?.click()),
    item('Claude Code Settings', '', boundAction('openProviderModal', 'claude')),
    item('Codex CLI Settings', '', boundAction('openProviderModal', 'codex')),
    item('Gemini CLI Settings', '', boundAction('openProviderModal', 'gemini')),
    item('Reset Font Size', '', resetFontSize()),
  ];
  for (const g of ['1x1', '1x2', '2x2', '2x3', '3x3']) {
    items.push(item(`Grid ${g}`, '', () => document.querySelector(`[data-grid="${g}"]`)?.click()));
  }
  items.push(
    item('Switch to Sessions tab', '', boundAction('showSidebarTab', 'sessions')),
    item('Switch to Projects tab', '', boundAction('showProjectsTab')),
    item('Switch to Files tab', '', boundAction('showSidebarTab', 'files')),
  );
  for (const s of sessions || []) {
    items.push(item(`Open: ${s.name ?? ''}`, s.project ? String(s.project) : '', boundAction('openSession', s.id)));
  }
  (panels || []).forEach((p, i) => {
    items.push(item(`Focus: ${p.name ?? ''}`, `Ctrl+${i + 1}`, boundAction('focusTerminal', p.key)));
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
  closeOverlay('commandPalette');
}

function runItem(it) {
  closeCommandPalette();
  if (!it) return;
  if (it.action) it.action();
  else setStatus(`${it.label} ${NOT_AVAILABLE.toLowerCase()}`);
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
        `<div class="cp-item${i === cpSelectedIdx ? ' selected' : ''}${it.action ? '' : ' unavailable'}" data-idx="${i}">` +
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
  input.value = '';
  setCpSelectedIdx(0);
  renderPalette('');
  openOverlay('commandPalette');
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
  } catch (err) {
    // Storage full or unavailable: the list stays on screen, unsaved.
    setStatus(`Saving the to-do list failed: ${errorText(err)}`);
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
