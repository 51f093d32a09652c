// The View and Agents menus; the workspace panels, the agent dashboards, the Help menu and
// the update checks live in the modules re-exported here.
import { $, plural, setStatus, panels, setGridRows, setGridCols, setTermFontSize } from '../../shared/state.js';
import { saveShown } from '../../shared/load.js';
import { toggleOverlay } from '../../ui/overlays.js';
import { parseGridValue } from '../terminal-logic.js';
import { terminals, bindTerminals } from './bound.js';
import { initProviderModal } from './provider.js';
import { initHelpMenu } from './updates.js';

export { browseFolder, openFolderNewWindow, initPinButton, showWelcome } from './workspace.js';
export { initDefaultTab, loadProjects, loadFiles } from './sidebar-lists.js';
export { loadAgentConfig, loadProject, loadGithub } from './sidebar-sections.js';
export { showFileDetail, closeDetail, saveDetail, isDetailOpen } from './editor.js';
export { openProviderModal, toggleSkipPerms } from './provider.js';
export { checkForUpdates, startUpdatePolling } from './updates.js';

export const DEFAULT_FONT_SIZE = 13;

// Handed over at start (the terminal module would otherwise import this one in a cycle).
export function _bindSettings(bound) {
  bindTerminals(bound);
  bound.fontSizeSlot.fn = applyFontSize;
}

export function clampFontSize(size) {
  const n = Math.round(Number(size));
  return Number.isFinite(n) ? Math.min(24, Math.max(8, n)) : DEFAULT_FONT_SIZE;
}

// Applies a font size to the slider, its label and every open view.
export function applyFontSize(size) {
  const n = clampFontSize(size);
  setTermFontSize(n);
  const slider = $('fontSlider');
  if (slider) slider.value = String(n);
  const label = $('fontSizeLabel');
  if (label) label.textContent = `${n}px`;
  for (const p of panels) {
    try {
      p.setFontSize(n);
    } catch {
      // a view not laid out yet takes the size when it opens
    }
  }
}

// A grid item of the View menu ("2x3": rows × columns).
function showGrid(rows, cols) {
  setGridRows(rows);
  setGridCols(cols);
  terminals.updateGridSelector();
  terminals.updateGrid();
}

const positive = (n) => Number.isInteger(n) && n > 0;

// Shown at once; a failed save goes back to the saved grid.
export function selectGrid(value) {
  const g = parseGridValue(value);
  if (!g) return Promise.resolve(false);
  showGrid(g.rows, g.cols);
  setStatus(`Grid: ${g.rows} × ${g.cols} (max ${plural(g.rows * g.cols, 'terminal')})`);
  return saveShown('Saving the grid', { gridRows: g.rows, gridCols: g.cols }, (cfg) => {
    if (positive(cfg.gridRows) && positive(cfg.gridCols)) showGrid(cfg.gridRows, cfg.gridCols);
  });
}

// The Agents, View and Help menus.
export function initAgentMenu() {
  initProviderModal();
  for (const item of document.querySelectorAll('#viewDropdown [data-grid]')) {
    item.addEventListener('click', () => selectGrid(item.dataset.grid));
  }
  $('fontSlider')?.addEventListener('input', (e) => applyFontSize(e.target.value));
  $('fontReset')?.addEventListener('click', () => applyFontSize(DEFAULT_FONT_SIZE));
  $('menuToggleSidebar')?.addEventListener('click', () => terminals.toggleSidebar());
  $('menuToggleToolbar')?.addEventListener('click', () => terminals.toggleToolbar());
  $('menuCheatsheet')?.addEventListener('click', () => toggleOverlay('cheatsheet'));
  initHelpMenu();
}
