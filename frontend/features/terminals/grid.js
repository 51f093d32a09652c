// The grid of panels: layout, fitting, zoom, focus and the grid-space check.
import {
  $,
  setStatus,
  getMaxTerminals,
  panels,
  gridCols,
  gridRows,
  zoomedTermId,
  focusedTermId,
  setZoomedTermId,
  setFocusedTermId,
} from '../../app/state.js';
import { gridFullMessage, gridLayout, moveItem } from '../terminal-logic.js';
import { ZOOM_GLYPH, ZOOMED_GLYPH } from './chrome.js';

// Accepts a panel key or a local terminal id.
export function findPanel(id) {
  if (id == null) return null;
  return panels.find((p) => p.key === id) || panels.find((p) => !p.isRelay && p.termId === id) || null;
}

export function focusedPanel() {
  return findPanel(focusedTermId);
}

export function checkGridSpace() {
  const max = getMaxTerminals();
  if (panels.length < max) return true;
  setStatus(gridFullMessage(max));
  const bar = $('statusBar');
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
    if (empty) empty.style.display = '';
  } else {
    if (empty) empty.style.display = 'none';
    const { cols, rows } = gridLayout(panels.length, gridCols, gridRows);
    grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    grid.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
  }
  requestAnimationFrame(() => fitAllTerminals());
}

export function fitAllTerminals() {
  for (const p of panels) {
    try {
      p.fit();
    } catch {
      // one panel's failure does not stop the others
    }
  }
}

export function updateGridSelector() {
  const current = `${gridRows}x${gridCols}`;
  for (const item of document.querySelectorAll('[data-grid]')) {
    item.classList.toggle('active', item.dataset.grid === current);
  }
}

export function setFocused(panel) {
  if (focusedTermId !== panel.key) setFocusedTermId(panel.key);
  panel.header.classList.remove('has-activity');
  for (const p of panels) p.panel.classList.toggle('focused', p === panel);
}

export function focusTerminal(termId) {
  const panel = findPanel(termId);
  if (!panel) return;
  setFocused(panel);
  panel.terminal.focus();
}

function markZoom(zoomed) {
  setZoomedTermId(zoomed ? zoomed.key : null);
  $('termGrid')?.classList.toggle('zoomed', !!zoomed);
  for (const p of panels) {
    p.panel.classList.toggle('zoomed', p === zoomed);
    if (p.zoomBtn) p.zoomBtn.textContent = p === zoomed ? ZOOMED_GLYPH : ZOOM_GLYPH;
  }
}

export function toggleZoom(termId) {
  const panel = findPanel(termId);
  if (!panel) return;
  if (zoomedTermId === panel.key) {
    unzoom();
    return;
  }
  markZoom(panel);
  fitAllTerminals();
}

export function unzoom() {
  markZoom(null);
  fitAllTerminals();
}

// The list of panels changes only here: added at the end, moved by a drop, taken out.
export function addToGrid(panel) {
  panels.push(panel);
}

// Moves the panel of `termId` to the place of `target`; the panels between shift by one.
export function movePanel(termId, target) {
  const from = panels.findIndex((p) => !p.isRelay && p.termId === termId);
  const to = panels.indexOf(target);
  if (from < 0 || to < 0 || from === to) return;
  panels.splice(0, panels.length, ...moveItem(panels, from, to));
  const grid = $('termGrid');
  for (const p of panels) grid.appendChild(p.panel);
  updateGrid();
}

// Takes a panel out of the grid's list; the zoom and the focus do not stay on it.
export function dropFromGrid(panel) {
  const idx = panels.indexOf(panel);
  if (idx >= 0) panels.splice(idx, 1);
  if (zoomedTermId === panel.key) markZoom(null);
  if (focusedTermId === panel.key) {
    const next = panels[0] || null;
    setFocusedTermId(next ? next.key : null);
    for (const p of panels) p.panel.classList.toggle('focused', p === next);
  }
}
