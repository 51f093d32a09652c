// The grid of panels: layout, fitting, zoom, focus and the grid-space check.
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
  setZoomedTermId,
  setFocusedTermId,
} from '../../shared/state.js';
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

// The smallest view a grid cell gives: below it an agent's screen is unusable.
export const MIN_VIEW = { cols: 40, rows: 8 };
const GRID_GAP = 1;

// The largest panel size that still holds MIN_VIEW, over the shown panels; null before a view
// has measured its font.
function minimumPanelSize() {
  let size = null;
  for (const p of panels) {
    const m = p.minimumSize?.(MIN_VIEW.cols, MIN_VIEW.rows);
    if (!m) continue;
    size = size ? { width: Math.max(size.width, m.width), height: Math.max(size.height, m.height) } : m;
  }
  return size;
}

function showRoomNote(text) {
  const note = $('gridRoom');
  if (!note) return;
  note.style.display = text ? '' : 'none';
  const label = $('gridRoomText');
  if (label && label.textContent !== text) label.textContent = text;
}

function roomText(count, shownCols, wantedCols) {
  const cols = `${shownCols} column${shownCols === 1 ? '' : 's'}`;
  const fewer = shownCols < wantedCols ? ` (of ${wantedCols})` : '';
  return `The window is too small for ${count} terminals of ${MIN_VIEW.cols} \u00d7 ${MIN_VIEW.rows}: showing ${cols}${fewer}; scroll to the others or zoom one.`;
}

// Columns and rows of the grid; a cell never gets smaller than a view of MIN_VIEW: the grid
// then shows fewer columns, scrolls, and says so. A zoomed panel and a narrow screen (whose
// stylesheet stacks the panels) take the grid as it is.
function layoutGrid() {
  const grid = $('termGrid');
  if (!grid) return;
  const empty = $('termEmpty');
  if (!panels.length) {
    grid.style.gridTemplateColumns = '1fr';
    grid.style.gridTemplateRows = '1fr';
    grid.classList.remove('cramped');
    showRoomNote('');
    if (empty) empty.style.display = '';
    return;
  }
  if (empty) empty.style.display = 'none';
  const { cols, rows } = gridLayout(panels.length, gridCols, gridRows);
  const min = zoomedTermId || isMobile() ? null : minimumPanelSize();
  if (!min) {
    grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    grid.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
    grid.classList.remove('cramped');
    showRoomNote('');
    return;
  }
  const note = $('gridRoom');
  const height = grid.clientHeight + (note && note.style.display !== 'none' ? note.offsetHeight : 0);
  const fitting = Math.floor((grid.clientWidth + GRID_GAP) / (min.width + GRID_GAP));
  const shownCols = Math.max(1, Math.min(cols, fitting));
  const shownRows = Math.max(rows, Math.ceil(panels.length / shownCols));
  grid.style.gridTemplateColumns = `repeat(${shownCols}, minmax(${min.width}px, 1fr))`;
  grid.style.gridTemplateRows = `repeat(${shownRows}, minmax(${min.height}px, 1fr))`;
  const cramped = shownCols < cols || shownRows * (min.height + GRID_GAP) - GRID_GAP > height;
  grid.classList.toggle('cramped', cramped);
  // Fewer columns may still show every panel: the note is for a panel out of view only,
  // measured without the room the note itself takes.
  showRoomNote('');
  showRoomNote(cramped && panelOutOfView(grid) ? roomText(panels.length, shownCols, cols) : '');
}

function panelOutOfView(grid) {
  return grid.scrollHeight > grid.clientHeight + 1 || grid.scrollWidth > grid.clientWidth + 1;
}

export function updateGrid() {
  layoutGrid();
  requestAnimationFrame(() => fitAllTerminals());
}

// Lays the grid out again for the space it has now (a resize, the sidebar), then fits the views.
export function fitAllTerminals() {
  if (panels.length) layoutGrid();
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
  panel.activityShown = false;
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

// The grid's offer when it has too little room: the focused panel (else the first) alone.
export function zoomFocused() {
  const panel = focusedPanel() || panels[0];
  if (panel && zoomedTermId !== panel.key) toggleZoom(panel.key);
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
